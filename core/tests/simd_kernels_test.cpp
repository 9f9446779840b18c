// Every kernel level this processor runs gives the scalar walks' and the
// reference scan's answers, on random trees, bins and values, for row counts
// that leave rows over after the vector groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <optional>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../src/runtime/prepared.hpp"
#include "../src/runtime/simd_kernels.hpp"
#include "gravelwick/core/model/numeric_binning.hpp"
#include "gravelwick/core/tree/preprocessing.hpp"

namespace {

namespace gc = gravelwick_core;
namespace rt = gc::runtime;
namespace simd = gc::runtime::simd;
using RegNode = gc::OptimizedBinaryRegressorNode;

// Trees and oblivious levels draw feature indices modulo this, and random_columns makes this many
// columns, so a drawn feature has a column to read.
constexpr std::size_t kFeatures = 5;

// Relies on the Level values being ordered from Portable up to Avx512. The bound is
// supported_level(), not level(), which GRAVELWICK_SIMD can lower; running a level above it could
// execute instructions the processor lacks.
std::vector<simd::Level> supported_levels() {
  std::vector<simd::Level> levels;
  for (const simd::Level level : {simd::Level::Portable, simd::Level::Avx2, simd::Level::Avx512}) {
    if (level <= simd::supported_level()) levels.push_back(level);
  }
  return levels;
}

// Thresholds mostly inside the u8 range, some at 254 and 255 (the edge of
// what a u8 bin can pass) and above it.
std::uint16_t random_threshold(std::mt19937_64& rng) {
  // Rows pass on bin > threshold, so 254 lets only bin 255 through, while 255, 300 and 0xFFFE let
  // no u8 bin through. About one draw in six comes from this list.
  const std::uint16_t edges[] = {0, 254, 255, 300, 0xFFFE};
  if (rng() % 6 == 0) return edges[rng() % 5];
  return static_cast<std::uint16_t>(rng() % 256);
}

// A random flat tree in layout order of at most `depth` levels; leaves come
// early on some paths, so the complete tree holds leaves above its last level.
void grow(std::vector<RegNode>& nodes, std::uint32_t depth, std::mt19937_64& rng) {
  const std::size_t at = nodes.size();
  // The at > 0 test keeps chance from turning the root into a leaf; only a starting depth of 0
  // does that.
  if (depth == 0 || (at > 0 && rng() % 5 == 0)) {
    // Values are whole numbers less 500.25, which a double holds exactly, so the tests can compare
    // them with ==.
    nodes.emplace_back(RegNode::Leaf{static_cast<double>(rng() % 1000) - 500.25});
    return;
  }
  // The jump index stays 0 until the first subtree has been written, because its length is not
  // known yet.
  nodes.emplace_back(gc::OptimizedBranch{rng() % kFeatures, random_threshold(rng), 0, rng() % 2 == 0});
  grow(nodes, depth - 1, rng);
  const std::size_t jump = nodes.size();
  // The branch is looked up again by index since the recursive call may have reallocated the
  // vector. The first subtree starts at at + 1 and the second at jump: a branch at 0 with two
  // leaves has them at 1 and 2, so jump is 2.
  std::get<gc::OptimizedBranch>(nodes[at]).jump_index = jump;
  grow(nodes, depth - 1, rng);
}

// Gives the expected answer one row at a time: the index in p.nodes of the leaf reached. A bin
// equal to the threshold takes child[0], a greater one child[1].
std::uint32_t flat_leaf(const rt::PreparedLayout& p, const std::uint8_t* const* cols, std::size_t row) {
  std::uint32_t index = 0;
  while (p.nodes[index].is_leaf == 0) {
    const rt::FlatNode& node = p.nodes[index];
    index = node.child[cols[node.feature][row] > node.threshold];
  }
  return index;
}

// The pointers refer to the buffers inside bins, so resizing a column invalidates its pointer, and
// a copy of the struct would still point into the original's buffers.
struct Columns {
  std::vector<std::vector<std::uint8_t>> bins;
  std::vector<const std::uint8_t*> pointers;
};

// Bins drawn mostly low (so thresholds split rows both ways), some at 255.
Columns random_columns(std::size_t n, std::mt19937_64& rng) {
  Columns c;
  c.bins.assign(kFeatures, std::vector<std::uint8_t>(n));
  for (auto& column : c.bins) {
    for (auto& b : column) b = rng() % 8 == 0 ? 255 : static_cast<std::uint8_t>(rng() % 256);
  }
  // Taken only once the columns have their final size.
  for (const auto& column : c.bins) c.pointers.push_back(column.data());
  return c;
}

// Rows [begin, begin + count): two full 64-row groups and 11 rows over,
// starting inside the columns.
constexpr std::size_t kBegin = 7;
constexpr std::size_t kCount = 139;

// Six random trees for each depth up to kCompleteDepth run through every supported level, and both
// kernels must agree with flat_leaf. The fixed seed makes a failure repeatable.
TEST(SimdKernels, CompleteTreesGiveTheFlatWalksLeavesAndValues) {
  std::mt19937_64 rng(11);
  const Columns columns = random_columns(kBegin + kCount, rng);
  for (std::uint32_t depth = 1; depth <= rt::kCompleteDepth; ++depth) {
    for (int trial = 0; trial < 6; ++trial) {
      gc::OptimizedRuntime runtime{gc::optimized_runtime::BinaryRegressor{}};
      auto& nodes = std::get<gc::optimized_runtime::BinaryRegressor>(runtime).nodes;
      grow(nodes, depth, rng);
      const rt::PreparedLayout p = rt::prepare_layout(runtime);
      ASSERT_TRUE(p.fast);
      if (p.complete_tests.empty()) continue;  // a lone leaf
      for (const simd::Level level : supported_levels()) {
        const std::string what = std::string(simd::level_name(level)) + " depth " + std::to_string(depth);
        // Fresh buffers for each level, so results of the previous level cannot hide rows that a
        // kernel leaves unwritten.
        std::vector<std::uint32_t> leaves(kCount);
        std::vector<double> values(kCount);
        // Input starts at row kBegin but output starts at 0, so leaves[j] belongs to row kBegin +
        // j.
        simd::kernels(level).complete_tree_leaves(p, columns.pointers.data(), kBegin, kCount, leaves.data());
        simd::kernels(level).complete_tree_values(p, columns.pointers.data(), kBegin, kCount,
                                                  p.complete_values.data(), values.data());
        for (std::size_t j = 0; j < kCount; ++j) {
          const std::uint32_t expected = flat_leaf(p, columns.pointers.data(), kBegin + j);
          ASSERT_EQ(leaves[j], expected) << what << " row " << j;
          // The kernel read complete_values while the expectation comes from values, so this also
          // checks that prepare_layout filled both tables consistently.
          ASSERT_EQ(values[j], p.values[expected]) << what << " row " << j;
        }
      }
    }
  }
}

// Covers zero levels too, where every row must land in leaf 0. With eight levels the leaf index
// reaches at most 255.
TEST(SimdKernels, ObliviousLeavesTakeOneBitPerLevel) {
  std::mt19937_64 rng(12);
  const Columns columns = random_columns(kBegin + kCount, rng);
  for (std::size_t levels = 0; levels <= 8; ++levels) {
    // Filled by hand with just the level features and thresholds, without going through
    // prepare_layout.
    rt::PreparedLayout p;
    for (std::size_t l = 0; l < levels; ++l) {
      p.level_features.push_back(static_cast<std::uint32_t>(rng() % kFeatures));
      p.level_thresholds.push_back(random_threshold(rng));
    }
    for (const simd::Level level : supported_levels()) {
      std::vector<std::uint32_t> leaves(kCount);
      simd::kernels(level).oblivious_leaves(p, columns.pointers.data(), kBegin, kCount, leaves.data());
      for (std::size_t j = 0; j < kCount; ++j) {
        std::uint32_t expected = 0;
        for (std::size_t l = 0; l < levels; ++l) {
          // The first level ends up as the highest bit: outcomes 1, 0, 1 take expected through 1,
          // 2 and 5.
          expected = 2 * expected + (columns.bins[p.level_features[l]][kBegin + j] > p.level_thresholds[l] ? 1 : 0);
        }
        ASSERT_EQ(leaves[j], expected) << simd::level_name(level) << " levels " << levels << " row " << j;
      }
    }
  }
}

// The kernel's table form of a bound list (see Kernels::bin_values_u8).
struct BinTable {
  // Unused slots stay at +inf, which no value exceeds, so they never count as bounds below a
  // value.
  std::vector<double> bounds = std::vector<double>(256, std::numeric_limits<double>::infinity());
  std::vector<std::uint8_t> bins;
  std::uint8_t last = 0;
};

// Needs 1 to 128 boundaries: back() requires one, and the ordered half of the table holds 128.
BinTable bin_table(const std::vector<gc::NumericBinBoundary>& boundaries) {
  BinTable t;
  t.last = static_cast<std::uint8_t>(boundaries.back().bin);
  // One entry for each possible count of bounds below a value, 0 to 128. Entries from the list's
  // size onwards keep the last bin, which a value above every bound takes.
  t.bins.assign(129, t.last);
  for (std::size_t j = 0; j < boundaries.size(); ++j) {
    t.bounds[j] = boundaries[j].upper_bound;
    t.bins[j] = static_cast<std::uint8_t>(boundaries[j].bin);
  }
  // The upper half repeats the bounds as eight runs of 16, each taking every eighth bound. Bound
  // 10 goes to 128 + 16 * 2 + 1 = 161, and the run from 240 holds the last bound of each group of
  // eight. This must follow the loop above, which fills the lower half.
  for (std::size_t j = 0; j < 128; ++j) t.bounds[128 + 16 * (j % 8) + j / 8] = t.bounds[j];
  return t;
}

TEST(SimdKernels, BinningReadsEveryValueAsTheReferenceScan) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 1, 7, 8, 9, 120 and 128 bounds (group edges and a full table), repeated
  // bounds, and a last bound of +inf.
  std::vector<std::vector<gc::NumericBinBoundary>> lists;
  for (const std::size_t size : {1u, 7u, 8u, 9u, 120u, 128u}) {
    std::vector<gc::NumericBinBoundary> list;
    for (std::size_t b = 0; b < size; ++b) list.push_back({static_cast<std::uint16_t>(b), -6.0 + 0.1 * b});
    lists.push_back(list);
  }
  lists.push_back({{0, -1.0}, {1, -1.0}, {2, -1.0}, {3, 0.5}, {4, 0.5}, {5, 2.0}});
  // The bins 3, 9 and 200 differ from their positions, so a kernel returning the position instead
  // of the bin would fail.
  lists.push_back({{3, 0.0}, {9, 1.0}, {200, inf}});
  std::mt19937_64 rng(13);
  std::uniform_real_distribution<double> uniform(-8.0, 8.0);
  // Besides NaN, infinities and both zeros, these hit bounds of the lists: -6.0 is the first
  // evenly spaced bound, and -5.3 and 6.7 are the 8th and 128th up to rounding.
  const std::vector<double> specials = {nan, inf, -inf, 0.0, -0.0, -1.0, 0.5, 2.0, -6.0, -5.3, 6.7};
  std::vector<double> values(kBegin + kCount);
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = i % 3 == 0 ? specials[(i / 3) % specials.size()] : uniform(rng);
  }
  // Puts exact group-ending bounds, numbers 7, 15 and so on to 63, among the values, since
  // equality is where a strict and a non-strict comparison differ. Index 5 is the 128-bound list,
  // so this depends on the order in which lists was filled.
  for (std::size_t b = 0; b < 8 && b < lists[5].size(); ++b) values[kBegin + 100 + b] = lists[5][8 * b + 7].upper_bound;
  for (const auto& list : lists) {
    const BinTable t = bin_table(list);
    for (const simd::Level level : supported_levels()) {
      std::vector<std::uint8_t> out(kCount);
      simd::kernels(level).bin_values_u8(t.bounds.data(), t.bins.data(), t.last, values.data() + kBegin, kCount,
                                         out.data());
      for (std::size_t j = 0; j < kCount; ++j) {
        const double v = values[kBegin + j];
        // The scan reads the original boundary list rather than the table, so a mistake in
        // bin_table would show as well.
        ASSERT_EQ(out[j], gc::bin_by_scan(list, v))
            << simd::level_name(level) << " bounds " << list.size() << " value " << v;
      }
    }
  }
}

// Bounds and bins as the grid takes them: the bin of each count of bounds
// below a value, the last one also the bin of NaN.
struct GridInput {
  std::vector<double> bounds;
  std::vector<std::uint8_t> bins;
  std::uint8_t last = 0;
};

// Needs at least one boundary, because back() is read.
GridInput grid_input(const std::vector<gc::NumericBinBoundary>& boundaries) {
  GridInput g;
  g.last = static_cast<std::uint8_t>(boundaries.back().bin);
  for (const auto& b : boundaries) {
    g.bounds.push_back(b.upper_bound);
    g.bins.push_back(static_cast<std::uint8_t>(b.bin));
  }
  // Makes bins one longer than bounds: with n bounds, a value above them all has count n and reads
  // this entry.
  g.bins.push_back(g.last);
  return g;
}

TEST(SimdKernels, GridBinningReadsEveryValueAsTheReferenceScan) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::mt19937_64 rng(14);
  struct Case {
    const char* name;
    std::vector<double> bounds;
  };
  // The four equal bounds must still build, whereas the next test expects five to be refused. The
  // span of the last case, 2e308, overflows a double to infinity.
  std::vector<Case> cases = {
      {"one bound", {0.5}},
      {"two bounds", {-1.0, 2.0}},
      {"four equal bounds", {1.0, 1.0, 1.0, 1.0}},
      {"equal runs", {-1.0, -1.0, -1.0, 0.5, 0.5, 2.0}},
      {"infinite ends", {-inf, 0.0, 1.0, inf}},
      {"only +inf", {inf}},
      {"only infinities", {-inf, inf}},
      {"tiny span", {1.0, std::nextafter(1.0, 2.0), std::nextafter(std::nextafter(1.0, 2.0), 2.0)}},
      {"zero and its neighbours", {-std::numeric_limits<double>::denorm_min(), 0.0,
                                   std::numeric_limits<double>::denorm_min()}},
      {"huge span", {-1e308, 0.0, 1e308}},
  };
  // With 255 bounds there are 256 possible counts, as many as a u8 can tell apart.
  for (const std::size_t size : {127u, 128u, 255u}) {
    std::vector<double> even;
    for (std::size_t b = 0; b < size; ++b) even.push_back(-6.0 + 0.09 * static_cast<double>(b));
    cases.push_back({"evenly spread", even});
  }
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> quantiles(128);
  for (double& q : quantiles) q = normal(rng);
  // The draws come in random order, and the bounds have to ascend.
  std::sort(quantiles.begin(), quantiles.end());
  cases.push_back({"normal draws", quantiles});

  std::uniform_real_distribution<double> uniform(-8.0, 8.0);
  // Counts the grids built with the single flag set, so the end of the test can require both
  // forms.
  std::size_t single = 0;
  for (const Case& c : cases) {
    std::vector<gc::NumericBinBoundary> list;
    for (std::size_t b = 0; b < c.bounds.size(); ++b) {
      // Since 7 and 256 share no factor, up to 255 bounds get distinct bins in scattered order: 3,
      // 10, 17, and after 255 at b = 36 comes 6. A result one bound off is therefore a visibly
      // wrong bin.
      list.push_back({static_cast<std::uint16_t>((7 * b + 3) % 256), c.bounds[b]});
    }
    const GridInput input = grid_input(list);
    const std::optional<simd::BinGrid> grid = simd::BinGrid::build(input.bounds, input.bins);
    ASSERT_TRUE(grid.has_value()) << c.name;
    single += grid->single ? 1 : 0;
    // Every bound, its neighbours, the specials and random values; the
    // count leaves values over after the vector groups.
    std::vector<double> values = {nan, inf, -inf, 0.0, -0.0, -nan};
    // The nearest doubles on each side catch a bound misplaced by a single rounding step. An
    // infinite bound has a neighbour only on its finite side; the other step returns the infinity
    // itself.
    for (const double b : c.bounds) {
      values.insert(values.end(), {b, std::nextafter(b, -inf), std::nextafter(b, inf)});
    }
    // NaN of either sign and several payloads in every lane of the vector
    // groups (a NaN every fifth value), among values of the top cells.
    for (std::uint64_t k = 0; k < 80; ++k) {
      // Multiples of 5 become NaN, 16 in all. As 5 shares no factor with 8 or 16, they fall on
      // every position of groups of either size.
      if (k % 5 != 0) {
        values.push_back(c.bounds.back() - static_cast<double>(k % 3));
        continue;
      }
      // An all-ones exponent with a zero fraction would be infinity, so k + 1 keeps the fraction
      // non-zero. k = 0 gives 0xFFF0000000000001 and k = 5 gives 0x7FF0000000000006.
      const std::uint64_t bits = 0x7FF0000000000000ULL | (k % 2 == 0 ? 0x8000000000000000ULL : 0) | (k + 1);
      double payload;
      // Copies the bit pattern; a cast would convert the integer to an ordinary large number.
      std::memcpy(&payload, &bits, sizeof payload);
      values.push_back(payload);
    }
    while (values.size() % 64 != 37) values.push_back(uniform(rng));
    // Contiguous, and three values apart from an address off the double
    // alignment.
    for (const std::size_t apart : {1u, 3u}) {
      std::vector<char> storage(values.size() * apart * sizeof(double) + 1);
      for (std::size_t i = 0; i < values.size(); ++i) {
        // The destination is not aligned for a double, so the bytes are copied. With three apart,
        // value 1 starts at byte 25, and the gaps stay zero, so a kernel ignoring the stride would
        // read wrong values.
        std::memcpy(storage.data() + 1 + i * apart * sizeof(double), &values[i], sizeof(double));
      }
      const char* from = apart == 1 ? reinterpret_cast<const char*>(values.data()) : storage.data() + 1;
      // The stride is in bytes, not elements: 8 or 24 with eight-byte doubles.
      const auto stride = static_cast<std::ptrdiff_t>(apart * sizeof(double));
      for (const simd::Level level : supported_levels()) {
        std::vector<std::uint8_t> out(values.size());
        simd::kernels(level).bin_values_grid_u8(*grid, from, stride, values.size(), out.data());
        for (std::size_t j = 0; j < values.size(); ++j) {
          ASSERT_EQ(out[j], gc::bin_by_scan(list, values[j]))
              << c.name << " " << simd::level_name(level) << " apart " << apart << " value " << values[j];
        }
      }
    }
  }
  // Both forms of the grid were read.
  EXPECT_GT(single, 0u);
  EXPECT_LT(single, cases.size());
}

// A refusal is an empty optional, so callers must check the result before using the grid.
TEST(SimdKernels, GridsThatWouldCrowdACellAreRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<double> bounds;
  };
  std::vector<double> crowded = {1e6};
  for (int b = 0; b < 5; ++b) crowded.insert(crowded.begin(), 1e-9 * b);
  const Case cases[] = {
      {"five equal bounds", {2.0, 2.0, 2.0, 2.0, 2.0}},
      {"five close bounds far from the last", crowded},
      {"none", {}},
  };
  for (const Case& c : cases) {
    // Bins keep the length of one more than the bounds, even for the empty list, so the refusal
    // comes from the bounds.
    const std::vector<std::uint8_t> bins(c.bounds.size() + 1, 0);
    EXPECT_FALSE(simd::BinGrid::build(c.bounds, bins).has_value()) << c.name;
  }
}

// Names must match exactly: an unknown word, or a known one in capitals, gives Portable instead of
// being ignored.
TEST(SimdKernels, TheCapReadsAsDocumented) {
  struct Case {
    const char* value;
    std::optional<simd::Level> cap;
  };
  const Case cases[] = {{"", std::nullopt},
                        {"avx512", simd::Level::Avx512},
                        {"avx2", simd::Level::Avx2},
                        {"portable", simd::Level::Portable},
                        {"AVX2", simd::Level::Portable},
                        {"sse4", simd::Level::Portable}};
  for (const Case& c : cases) EXPECT_EQ(simd::parse_level(c.value), c.cap) << c.value;
  // The per-level test runs set the cap; it must be the level they run at.
  const char* cap_value = std::getenv("GRAVELWICK_SIMD");
  // getenv returns null for an unset variable, so that is replaced before parsing.
  const std::optional<simd::Level> cap = simd::parse_level(cap_value == nullptr ? "" : cap_value);
  // A cap can only lower the level: avx512 on a processor that stops at Avx2 still gives Avx2.
  EXPECT_EQ(simd::level(), cap && *cap < simd::supported_level() ? *cap : simd::supported_level());
}

}  // namespace
