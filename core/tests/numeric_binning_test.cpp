/*
 * Compares NumericBinSearch, built once from a boundary list, with bin_by_scan, which gets the
 * list on each call. The shared rule is that a value takes the bin of the first boundary in list
 * order whose bound is at least the value, and the last entry's bin when none qualifies. Fixed
 * lists pin that rule by number, then random lists hold the single and batch lookups to the scan.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "gravelwick/core/model/numeric_binning.hpp"

namespace gc = gravelwick_core;
namespace ir = gravelwick_core::ir;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
}  // namespace

// With bounds 3, 5, 8 and 10, the value 4.0 passes over 3 and stops at 5, bin 1, while 11.0 and
// NaN meet no bound and fall to bin 3. An empty list gives 0.
TEST(NumericBinning, CapturedBoundariesFixture) {
  std::vector<ir::NumericBinBoundary> boundaries = {{0, 3.0}, {1, 5.0}, {2, 8.0}, {3, 10.0}};
  gc::NumericBinSearch search(boundaries);
  const std::vector<std::pair<double, std::uint16_t>> cases = {
      {3.0, 0}, {4.0, 1}, {10.0, 3}, {11.0, 3}, {kNaN, 3}, {-1e300, 0}, {5.0, 1}, {8.0000001, 3},
      {-kInf, 0}, {kInf, 3}};
  for (const auto& [value, bin] : cases) {
    EXPECT_EQ(search.bin(value), bin) << value;
    EXPECT_EQ(gc::bin_by_scan(boundaries, value), bin) << value;
  }
  gc::NumericBinSearch empty(std::span<const ir::NumericBinBoundary>{});
  EXPECT_EQ(empty.bin(42.0), 0);
  EXPECT_EQ(empty.bin(kNaN), 0);
}

TEST(NumericBinning, SignedZeroAndNaNBounds) {
  // A -0.0 bound takes +0.0 (IEEE equality); a NaN bound never qualifies.
  std::vector<ir::NumericBinBoundary> zero = {{0, -1.0}, {1, -0.0}, {2, 4.0}, {3, kNaN}};
  gc::NumericBinSearch search(zero);
  EXPECT_EQ(search.bin(0.0), 1);
  EXPECT_EQ(search.bin(-0.0), 1);
  EXPECT_EQ(search.bin(5.0), 3);  // above every number: last bin, the NaN one
  EXPECT_EQ(search.bin(kNaN), 3);
  // A hand-edited list in no order is still answered by the rule.
  std::vector<ir::NumericBinBoundary> shuffled = {{7, 9.0}, {2, 1.0}, {5, kNaN}, {1, 4.0}};
  gc::NumericBinSearch odd(shuffled);
  // The answer is the entry's own bin number, not its position: 0.5 stops at the first entry, 9.0,
  // for bin 7, and 10.0 passes all four for the last entry's bin 1.
  EXPECT_EQ(odd.bin(0.5), 7);
  EXPECT_EQ(odd.bin(10.0), 1);
}

TEST(NumericBinning, SearchEqualsScanOnRandomLists) {
  std::mt19937_64 rng(12345);
  const std::vector<double> specials = {0.0, -0.0, kInf, -kInf, kNaN, 1.0, -1.0, 0.5};
  for (int trial = 0; trial < 2000; ++trial) {
    const std::size_t n = rng() % 12;
    std::vector<ir::NumericBinBoundary> boundaries;
    double current = -5.0 + static_cast<double>(rng() % 5);
    for (std::size_t i = 0; i < n; ++i) {
      const int step = static_cast<int>(rng() % 4);  // 0 repeats the previous bound
      current += step * 0.5;
      double bound = current;
      if (bound == 0.0 && rng() % 2) bound = -0.0;
      boundaries.push_back({static_cast<std::uint16_t>(i), bound});
    }
    const int shape = static_cast<int>(rng() % 4);
    if (shape == 1) {
      for (std::size_t k = rng() % 3; k > 0; --k) boundaries.push_back({99, kNaN});
    } else if (shape == 2 && !boundaries.empty()) {
      std::swap(boundaries.front(), boundaries.back());  // unsorted
    } else if (shape == 3 && !boundaries.empty()) {
      boundaries[rng() % boundaries.size()].upper_bound = kNaN;  // NaN in the middle
    }
    gc::NumericBinSearch search(boundaries);
    std::vector<double> values = specials;
    for (const auto& b : boundaries) {
      values.push_back(b.upper_bound);
      // Finite bounds are multiples of 0.5, so a probe 0.25 to either side of one never lands on
      // another bound.
      values.push_back(b.upper_bound + 0.25);
      values.push_back(b.upper_bound - 0.25);
    }
    for (double v : values) {
      ASSERT_EQ(search.bin(v), gc::bin_by_scan(boundaries, v)) << "trial " << trial << " v " << v;
    }
    std::vector<std::uint16_t> many(values.size());
    search.bin_many(values.data(), values.size(), many.data());
    for (std::size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(many[i], gc::bin_by_scan(boundaries, values[i])) << "trial " << trial << " v " << values[i];
    }
  }
}
