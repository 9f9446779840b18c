// Raw rows binned straight into compact columns read exactly as the input
// table bins them.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "../src/runtime/input_binning.hpp"
#include "gravelwick/core/model/model_errors.hpp"
#include "gravelwick/core/model/numeric_binning.hpp"
#include "gravelwick/data/parallel.hpp"

namespace {

namespace gc = gravelwick_core;
using gc::FeaturePreprocessing;
using gc::NumericBinBoundary;

FeaturePreprocessing numeric(std::vector<NumericBinBoundary> boundaries) {
  return FeaturePreprocessing::Numeric{std::move(boundaries)};
}

gc::StridedRows row_major(const std::vector<double>& values, std::size_t n_cols) {
  return gc::StridedRows{reinterpret_cast<const char*>(values.data()), values.size() / n_cols, n_cols,
                         static_cast<std::ptrdiff_t>(n_cols * sizeof(double)), sizeof(double)};
}

TEST(InputBinning, EveryValueReadsAsTheReferenceScan) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Bound lists of several shapes: 1, 3, 5 (padded), 128 and 200 bins (u16
  // bins above 255), one ending in a NaN bound, one with +inf, an empty one,
  // one out of order (answered by the scan), and two that crowd any grid's
  // cell (searched instead).
  std::vector<std::vector<NumericBinBoundary>> lists = {
      {{0, 1.0}},
      {{0, -1.0}, {1, 0.0}, {2, 2.5}},
      {{0, -3.0}, {1, -1.0}, {2, 0.0}, {3, 1.0}, {4, 7.0}},
      {{0, -2.0}, {1, 3.0}, {2, nan}},
      {{0, 0.0}, {1, inf}},
      {},
      {{0, 5.0}, {1, 1.0}, {2, 3.0}},
      {{0, 2.0}, {1, 2.0}, {2, 2.0}, {3, 2.0}, {4, 2.0}, {5, 3.0}},
      {{0, 0.0}, {1, 1e-9}, {2, 2e-9}, {3, 3e-9}, {4, 4e-9}, {5, 1e6}},
  };
  std::vector<NumericBinBoundary> wide, wider;
  for (std::uint16_t b = 0; b < 128; ++b) wide.push_back({b, -10.0 + 0.15 * b});
  for (std::uint16_t b = 0; b < 200; ++b) wider.push_back({static_cast<std::uint16_t>(b + 100), -10.0 + 0.1 * b});
  lists.push_back(wide);
  lists.push_back(wider);
  std::vector<FeaturePreprocessing> preprocessing;
  for (const auto& list : lists) preprocessing.push_back(numeric(list));

  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> uniform(-12.0, 12.0);
  const std::vector<double> specials = {nan, inf, -inf, 0.0, -0.0, 1.0, 2.5, -3.0, 7.0, 3.0, -10.0};
  const std::size_t n_cols = preprocessing.size();
  const std::size_t n_rows = 1000;
  std::vector<double> values(n_rows * n_cols);
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = i % 3 == 0 ? specials[(i / 3) % specials.size()] : uniform(rng);
  }
  const gc::runtime::InputBinner binner(preprocessing);
  gravelwick_data::Pool pool(3);
  for (gravelwick_data::Pool* p : {static_cast<gravelwick_data::Pool*>(nullptr), &pool}) {
    const gc::ColumnMajorBinnedMatrix matrix = binner.bin(row_major(values, n_cols), p);
    ASSERT_EQ(matrix.columns.size(), n_cols);
    EXPECT_FALSE(matrix.columns.back().is_u8());
    for (std::size_t f = 0; f < n_cols; ++f) {
      for (std::size_t r = 0; r < n_rows; ++r) {
        const double v = values[r * n_cols + f];
        ASSERT_EQ(matrix.bin(f, r), gc::bin_by_scan(lists[f], v)) << "feature " << f << " value " << v;
      }
    }
  }
}

// Rows are moved into feature order eight by eight: every value must land on
// its own row and feature, for row counts and feature counts that are not
// multiples of eight and for rows padded past their last feature.
TEST(InputBinning, EveryValueKeepsItsRowAndFeature) {
  std::vector<NumericBinBoundary> steps;
  for (std::uint16_t b = 0; b < 40; ++b) steps.push_back({b, b + 0.5});
  for (const auto& [n_rows, n_cols, stride] : std::vector<std::array<std::size_t, 3>>{
           {21, 11, 11}, {21, 11, 13}, {8, 8, 8}, {137, 3, 3}, {5, 17, 17}}) {
    const std::vector<FeaturePreprocessing> preprocessing(n_cols, numeric(steps));
    std::vector<double> values(n_rows * stride, -1.0);
    for (std::size_t r = 0; r < n_rows; ++r) {
      for (std::size_t c = 0; c < n_cols; ++c) values[r * stride + c] = static_cast<double>((r * 7 + c * 3) % 41);
    }
    const gc::StridedRows rows{reinterpret_cast<const char*>(values.data()), n_rows, n_cols,
                               static_cast<std::ptrdiff_t>(stride * sizeof(double)), sizeof(double)};
    const gc::ColumnMajorBinnedMatrix matrix = gc::runtime::InputBinner(preprocessing).bin(rows, nullptr);
    for (std::size_t f = 0; f < n_cols; ++f) {
      for (std::size_t r = 0; r < n_rows; ++r) {
        ASSERT_EQ(matrix.bin(f, r), gc::bin_by_scan(steps, values[r * stride + f]))
            << n_rows << " x " << n_cols << " (stride " << stride << "), row " << r << " feature " << f;
      }
    }
  }
}

TEST(InputBinning, StridesShapesAndRefusals) {
  const std::vector<FeaturePreprocessing> preprocessing = {numeric({{0, 0.0}, {1, 10.0}}), FeaturePreprocessing::Binary{}};
  // Column-major storage of rows (5, 1), (-1, 0), (20, 1).
  const std::vector<double> column_major = {5.0, -1.0, 20.0, 1.0, 0.0, 1.0};
  const gc::StridedRows rows{reinterpret_cast<const char*>(column_major.data()), 3, 2, sizeof(double),
                             3 * sizeof(double)};
  const gc::runtime::InputBinner binner(preprocessing);
  const auto matrix = binner.bin(rows, nullptr);
  EXPECT_EQ(std::get<gc::CompactBinnedColumn::U8>(matrix.columns[0]), (std::vector<std::uint8_t>{1, 0, 1}));
  EXPECT_EQ(std::get<gc::CompactBinnedColumn::U8>(matrix.columns[1]), (std::vector<std::uint8_t>{1, 0, 1}));

  struct Case {
    std::vector<double> values;
    std::size_t n_cols;
    const char* message;
  };
  const Case cases[] = {
      {{1.0, 0.0, 2.0}, 3, "Ragged inference row at index 0: expected 2 columns, found 3."},
      // The first refused value by feature, then row.
      {{1.0, 0.5, 2.0, 2.0}, 2, "Feature 1 at row 0 must be binary for inference, found 0.5."},
      // Only +0.0 and 1.0 are binary, bit for bit.
      {{1.0, 1.0, 2.0, -0.0}, 2, "Feature 1 at row 1 must be binary for inference, found -0."},
      {{1.0, 1.0, 2.0, 0.0}, 2, nullptr},
  };
  for (const Case& c : cases) {
    const gc::StridedRows strided = row_major(c.values, c.n_cols);
    try {
      (void)binner.bin(strided, nullptr);
      EXPECT_EQ(c.message, nullptr);
    } catch (const gc::PredictError& error) {
      ASSERT_NE(c.message, nullptr) << error.what();
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // No rows: nothing to refuse, one empty column per feature.
  const std::vector<double> none;
  const auto empty = binner.bin(gc::StridedRows{nullptr, 0, 5, 0, 0}, nullptr);
  EXPECT_EQ(empty.n_rows, 0u);
  EXPECT_EQ(empty.columns.size(), 2u);
}

}  // namespace
