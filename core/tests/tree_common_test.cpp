// Shared tree machinery: seeds, candidate columns, the best-candidate rule,
// partitions, the growth driver's post-order and histogram hand-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <span>
#include <string>

#include <tbb/cache_aligned_allocator.h>
#include <tbb/task_arena.h>

#include "../src/tree/bin_transpose.hpp"
#include "gravelwick/core/tree/sampling.hpp"
#include "gravelwick/core/tree/common.hpp"
#include "gravelwick/data/rng.hpp"
#include "tree_test_tables.hpp"

namespace gc = gravelwick_core;
namespace gt = gravelwick_core::tree;

namespace {

TEST(SampleFeatureSubset, AllColumnsInOrderWhenKReachesN) {
  for (const std::uint64_t seed : {0ull, 1ull, 0xDEADBEEFull, ~0ull}) {
    const std::vector<std::size_t> expected{0, 1, 2, 3, 4};
    EXPECT_EQ(gc::sampling::sample_feature_subset(5, 5, seed), expected);
    EXPECT_EQ(gc::sampling::sample_feature_subset(5, 9, seed), expected);
  }
}

TEST(SampleFeatureSubset, DistinctColumnsDecidedBySeedAlone) {
  std::set<std::vector<std::size_t>> seen;
  for (std::uint64_t seed = 0; seed < 64; ++seed) {
    const auto a = gc::sampling::sample_feature_subset(5, 2, seed);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_NE(a[0], a[1]);
    EXPECT_LT(a[0], 5u);
    EXPECT_LT(a[1], 5u);
    EXPECT_EQ(a, gc::sampling::sample_feature_subset(5, 2, seed));
    seen.insert(a);
  }
  // Ordered pairs of 5 columns: 20; 64 seeds must reach many of them.
  EXPECT_GT(seen.size(), 10u);
}

TEST(SampleFeatureSubset, PrefixOfTheFisherYatesShuffle) {
  // The subset is the first k entries of the full shuffle, in shuffled order.
  for (std::uint64_t seed = 0; seed < 16; ++seed) {
    const auto full = gc::sampling::sample_feature_subset(40, 39, seed);
    const auto part = gc::sampling::sample_feature_subset(40, 7, seed);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), full.begin()));
    // Draw by hand: i from 39 down to 1, j uniform in 0..i with 32-bit draws.
    std::vector<std::size_t> values(40);
    std::iota(values.begin(), values.end(), std::size_t{0});
    auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(seed);
    for (std::size_t i = 39; i >= 1; --i) {
      const std::uint32_t range = static_cast<std::uint32_t>(i + 1);
      const std::uint32_t zone = (range << std::countl_zero(range)) - 1u;
      std::uint64_t product;
      do {
        product = static_cast<std::uint64_t>(rng.next_u32()) * range;
      } while (static_cast<std::uint32_t>(product) > zone);
      std::swap(values[i], values[static_cast<std::size_t>(product >> 32)]);
    }
    EXPECT_TRUE(std::equal(part.begin(), part.end(), values.begin()));
  }
}

TEST(Seeds, RandomizedThresholdSeedClosedFormEqualsRowFold) {
  std::mt19937_64 gen(7);
  for (const std::size_t n : {0u, 1u, 2u, 3u, 17u, 1000u}) {
    std::vector<std::size_t> rows(n);
    for (auto& r : rows) r = static_cast<std::size_t>(gen() % 100000);
    const auto fold = gt::RandomizedRowFold::from_rows(rows);
    for (const std::size_t feature : {0u, 3u, 77u}) {
      for (const std::uint64_t constant : {gt::kClassifierThresholdSeed, gt::kRegressorThresholdSeed}) {
        EXPECT_EQ(fold.threshold_seed(feature, constant), gt::randomized_threshold_seed(feature, constant, rows))
            << "n=" << n << " feature=" << feature;
      }
    }
  }
}

TEST(Seeds, ThresholdSeedOfAnEmptyNodeAndRowOrder) {
  // No rows: ((f << 32) | c) ^ 0.
  EXPECT_EQ(gt::randomized_threshold_seed(3, gt::kClassifierThresholdSeed, {}), (3ull << 32) | 0xC1A551F1ull);
  // One row r: s0 * A + r + 1.
  const std::vector<std::size_t> one{5};
  const std::uint64_t s0 = ((3ull << 32) | 0xC1A551F1ull) ^ 1ull;
  EXPECT_EQ(gt::randomized_threshold_seed(3, gt::kClassifierThresholdSeed, one), s0 * 0x5851F42D4C957F2Dull + 6u);
  // Same rows, another order: another seed.
  const std::vector<std::size_t> a{1, 2, 3};
  const std::vector<std::size_t> b{3, 2, 1};
  EXPECT_NE(gt::randomized_threshold_seed(3, gt::kClassifierThresholdSeed, a),
            gt::randomized_threshold_seed(3, gt::kClassifierThresholdSeed, b));
}

TEST(Seeds, NodeAndLevelSeedValues) {
  // Depth 0: rotl(0, 11) = 0, so the start is seed ^ constant.
  EXPECT_EQ(gt::node_seed(0, 0, gt::kClassifierNodeSeed, {}), 0xC1A55EEDull);
  const std::vector<std::size_t> rows{4};
  EXPECT_EQ(gt::node_seed(0, 0, gt::kClassifierNodeSeed, rows),
            (4ull + 0xE7037ED1A0B428DBull) ^ (0xC1A55EEDull * 0xA0761D6478BD642Full));
  const std::uint64_t depth1 = std::rotl(0x9E3779B97F4A7C15ull, 11);
  EXPECT_EQ(gt::node_seed(9, 1, gt::kRegressorNodeSeed, {}), 9ull ^ depth1 ^ 0xA11CE5E1ull);
  EXPECT_EQ(gt::level_seed(9, 0), 9ull ^ 0xB11A10Cull);
  EXPECT_EQ(gt::level_seed(9, 1), 9ull ^ 0xB11A10Cull ^ depth1);
}

TEST(Seeds, RandomizedDrawUses64BitOutputs) {
  for (std::uint64_t seed = 0; seed < 32; ++seed) {
    for (const std::size_t m : {1u, 2u, 3u, 7u, 128u}) {
      auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(seed);
      const std::uint64_t zone = (static_cast<std::uint64_t>(m) << std::countl_zero(static_cast<std::uint64_t>(m))) - 1;
      unsigned __int128 product;
      do {
        product = static_cast<unsigned __int128>(rng.next_u64()) * m;
      } while (static_cast<std::uint64_t>(product) > zone);
      EXPECT_EQ(gt::draw_randomized_index(seed, m), static_cast<std::size_t>(product >> 64));
    }
  }
}

struct Scored {
  std::size_t feature;
  double gain;
};

TEST(BestCandidate, LargestInTotalOrderAndLaterOnTies) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<std::optional<double>> gains;  // by candidate position
    std::optional<std::size_t> winner;
  };
  const std::vector<Case> cases = {
      {{1.0, 2.0, 2.0, 0.5}, 2},        // tie: later wins
      {{std::nullopt, std::nullopt}, std::nullopt},
      {{std::nullopt, -1.0, std::nullopt}, 1},
      {{-0.0, 0.0}, 1},                 // +0.0 > -0.0
      {{0.0, -0.0}, 0},
      {{inf, nan}, 1},                  // +NaN above +inf
      {{-nan, -inf}, 1},                // -NaN below -inf
      {{3.0, 1.0, 3.0, 3.0, 2.0}, 3},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> candidates(c.gains.size());
    std::iota(candidates.begin(), candidates.end(), std::size_t{0});
    auto score = [&](std::size_t column) -> std::optional<gt::SplitChoice> {
      if (!c.gains[column]) return std::nullopt;
      return gt::SplitChoice{column, *c.gains[column], 0};
    };
    for (const bool parallel : {false, true}) {
      std::vector<std::optional<gt::SplitChoice>> scratch;
      tbb::task_arena arena(4);
      const auto best = arena.execute([&] {
        return gt::select_best_candidate<gt::SplitChoice>(candidates, parallel, score, scratch);
      });
      ASSERT_EQ(best.has_value(), c.winner.has_value());
      if (best) {
        EXPECT_EQ(best->feature, *c.winner);
      }
    }
  }
}

TEST(BestCandidate, ParallelEqualsSequentialOnManyTies) {
  std::mt19937 gen(3);
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<std::size_t> candidates(200);
    std::iota(candidates.begin(), candidates.end(), std::size_t{0});
    std::shuffle(candidates.begin(), candidates.end(), gen);
    std::vector<double> gains(200);
    for (auto& g : gains) g = static_cast<double>(gen() % 4);
    auto score = [&](std::size_t column) -> std::optional<gt::SplitChoice> {
      if (column % 7 == 0) return std::nullopt;
      return gt::SplitChoice{column, gains[column], 0};
    };
    std::vector<std::optional<gt::SplitChoice>> scratch;
    const auto sequential = gt::select_best_candidate<gt::SplitChoice>(candidates, false, score, scratch);
    tbb::task_arena arena(8);
    const auto parallel =
        arena.execute([&] { return gt::select_best_candidate<gt::SplitChoice>(candidates, true, score, scratch); });
    ASSERT_TRUE(sequential && parallel);
    EXPECT_EQ(sequential->feature, parallel->feature);
    // The winner is the last candidate (in list order) holding the maximum.
    std::size_t expected = 0;
    for (const std::size_t c : candidates) {
      if (c % 7 != 0 && gains[c] == 3.0) expected = c;
    }
    EXPECT_EQ(sequential->feature, expected);
  }
}

TEST(Partition, ForwardSwapLeavesTheSpecifiedOrder) {
  // Left rows: 1, 3, 4. Swaps at positions 1, 3 and 4 leave [1 3 4 0 2 5].
  std::vector<std::size_t> rows{0, 1, 2, 3, 4, 5};
  const std::set<std::size_t> left{1, 3, 4};
  const std::size_t k = gt::partition_forward_swap(rows, [&](std::size_t r) { return left.count(r) != 0; });
  EXPECT_EQ(k, 3u);
  EXPECT_EQ(rows, (std::vector<std::size_t>{1, 3, 4, 0, 2, 5}));

  // The same through a column view, on a non-identity slice order.
  auto table = gravelwick_test::HandTable::numeric({{5, 0, 5, 1, 0, 9, 2}}, {0, 0, 0, 0, 0, 0, 0});
  std::vector<std::size_t> slice{6, 5, 4, 3, 2, 1, 0};  // bins 2 9 0 1 5 0 5
  const std::size_t left_count = gt::partition_by_split(table, slice, gt::SplitChoice{0, 1.0, 1});
  EXPECT_EQ(left_count, 3u);
  EXPECT_EQ(slice, (std::vector<std::size_t>{4, 3, 1, 5, 2, 6, 0}));
}

namespace {

// Dense u8 columns of `n_rows` random bins, column c below limits[c].
std::vector<std::vector<std::uint8_t>> random_u8_columns(std::size_t n_rows, const std::vector<std::size_t>& limits,
                                                        unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::vector<std::uint8_t>> columns(limits.size(), std::vector<std::uint8_t>(n_rows));
  for (std::size_t c = 0; c < limits.size(); ++c) {
    for (auto& bin : columns[c]) bin = static_cast<std::uint8_t>(gen() % limits[c]);
  }
  return columns;
}

std::vector<gravelwick_data::BinnedColumnView> u8_views(const std::vector<std::vector<std::uint8_t>>& columns) {
  std::vector<gravelwick_data::BinnedColumnView> views(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    views[c].storage = gravelwick_data::BinnedColumnView::Storage::U8;
    views[c].n_rows = columns[c].size();
    views[c].u8 = columns[c].data();
  }
  return views;
}

}  // namespace

TEST(Partition, ParallelSidesLeaveTheSequentialOrder) {
  // Large enough for the parallel path (several row blocks), through a plain
  // column and through a row map, at thresholds sending few, half and all
  // rows left.
  const std::size_t n = 100000;
  const auto columns = random_u8_columns(n, {200}, 11);
  const auto views = u8_views(columns);
  std::mt19937 gen(5);
  std::vector<std::size_t> map(n);
  for (auto& r : map) r = gen() % n;
  std::vector<std::size_t> start(n);
  std::iota(start.begin(), start.end(), std::size_t{0});
  std::shuffle(start.begin(), start.end(), gen);
  tbb::task_arena arena(4);
  for (const bool mapped : {false, true}) {
    const auto view = mapped ? views[0].with_row_map(map.data(), n) : views[0];
    for (const std::uint16_t threshold : {std::uint16_t{3}, std::uint16_t{100}, std::uint16_t{255}}) {
      std::vector<std::size_t> sequential = start;
      std::vector<std::size_t> parallel = start;
      const std::size_t k_sequential = gt::partition_rows_by_threshold(view, sequential, threshold);
      gt::ForwardSwapScratch scratch;
      const std::size_t k_parallel = arena.execute(
          [&] { return gt::partition_rows_by_threshold(view, parallel, threshold, true, scratch); });
      EXPECT_EQ(k_parallel, k_sequential) << mapped << " " << threshold;
      EXPECT_EQ(parallel, sequential) << mapped << " " << threshold;
      // And the sequential one is the forward-swap rule.
      std::vector<std::size_t> reference = start;
      const std::size_t k_reference = gt::partition_forward_swap(
          reference, [&](std::size_t r) { return view.bin(r) <= threshold; });
      EXPECT_EQ(k_sequential, k_reference);
      EXPECT_EQ(sequential, reference);
    }
  }
}

TEST(Partition, BlockAndCarryingSwapsEqualTheSequentialSwap) {
  // Sides per position; the block partition must leave exactly the sequential
  // forward swap's order for every size (around block edges), block size,
  // worker count and mix of sides, including the ones that need many levels
  // of the queue (nearly every row left) or none (all left, all right), and
  // move the carried values with their rows: in place, or into spare buffers
  // when it gathers, also over a window of a larger scratch's arrays (as
  // subtrees side by side partition their slices). So must the carrying swap
  // of one worker, with and without values, on every size (around the end of
  // its fetches ahead).
  struct Pattern {
    const char* name;
    std::function<bool(std::size_t, std::size_t, std::mt19937&)> left;  // (position, size, gen)
  };
  auto random_left = [](double p) {
    return [p](std::size_t, std::size_t, std::mt19937& gen) { return std::bernoulli_distribution(p)(gen); };
  };
  const std::vector<Pattern> patterns{
      {"none left", random_left(0.0)},
      {"few left", random_left(0.02)},
      {"third left", random_left(0.3)},
      {"half left", random_left(0.5)},
      {"nearly all left", random_left(0.999)},
      {"all left", random_left(1.0)},
      {"alternating", [](std::size_t i, std::size_t, std::mt19937&) { return i % 2 == 0; }},
      {"one right first", [](std::size_t i, std::size_t, std::mt19937&) { return i != 0; }},
      {"one right last", [](std::size_t i, std::size_t n, std::mt19937&) { return i + 1 != n; }},
      {"one right in the middle", [](std::size_t i, std::size_t n, std::mt19937&) { return i != n / 2; }},
      {"one left last", [](std::size_t i, std::size_t n, std::mt19937&) { return i + 1 == n; }},
      {"runs of 37 left, 23 right", [](std::size_t i, std::size_t, std::mt19937&) { return i % 60 < 37; }},
      {"left prefix, then half",
       [](std::size_t i, std::size_t, std::mt19937& gen) { return i < 700 || std::bernoulli_distribution(0.5)(gen); }},
  };
  enum class Carry { None, InPlace, Spare, SpareWindow };
  std::mt19937 gen(17);
  std::vector<std::unique_ptr<tbb::task_arena>> arenas;
  for (const int workers : {1, 2, 3, 8}) arenas.push_back(std::make_unique<tbb::task_arena>(workers));
  for (const Pattern& pattern : patterns) {
    for (const std::size_t block : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
      std::vector<std::size_t> sizes{1, 2, 5, 1000, 5003};
      for (const std::size_t ahead : {gt::kFetchNear, gt::kFetchAhead, 2 * gt::kFetchAhead}) {
        for (const std::size_t size : {ahead - 1, ahead, ahead + 1}) sizes.push_back(size);
      }
      for (const std::size_t edge : {block, 2 * block, 5 * block}) {
        for (const std::size_t size : {edge - 1, edge, edge + 1}) {
          if (size > 0) sizes.push_back(size);
        }
      }
      for (const std::size_t n : sizes) {
        // Rows are distinct labels in a shuffled order; the side belongs to
        // the position the row starts at.
        std::vector<std::size_t> start(n);
        std::iota(start.begin(), start.end(), std::size_t{0});
        std::shuffle(start.begin(), start.end(), gen);
        std::vector<std::uint8_t> side_of_row(n);
        for (std::size_t i = 0; i < n; ++i) side_of_row[start[i]] = pattern.left(i, n, gen) ? 1 : 0;
        std::vector<std::size_t> expected = start;
        const std::size_t expected_left =
            gt::partition_forward_swap(expected, [&](std::size_t r) { return side_of_row[r] != 0; });
        for (const bool carried : {false, true}) {
          std::vector<std::size_t> rows = start;
          std::vector<double> first(n), second(n);
          for (std::size_t i = 0; i < n; ++i) {
            first[i] = static_cast<double>(start[i]) + 0.25;
            second[i] = -static_cast<double>(start[i]);
          }
          const gt::CarriedValues values =
              carried ? gt::CarriedValues{first.data(), second.data()} : gt::CarriedValues{};
          const std::size_t left = gt::partition_forward_swap_carrying(
              rows, values, [&](std::size_t r) { return side_of_row[r] != 0; },
              [&](std::size_t r) { return side_of_row.data() + r; });
          const std::string where = std::string(pattern.name) + ", n " + std::to_string(n) + ", carrying swap";
          ASSERT_EQ(left, expected_left) << where;
          ASSERT_EQ(rows, expected) << where;
          for (std::size_t i = 0; carried && i < n; ++i) {
            ASSERT_EQ(first[i], static_cast<double>(rows[i]) + 0.25) << where << " at " << i;
            ASSERT_EQ(second[i], -static_cast<double>(rows[i])) << where << " at " << i;
          }
        }
        // The same sides over the rows 0 .. n-1 in order, which the block
        // partition of a growth's first node takes without copying them.
        std::vector<std::size_t> in_order(n);
        std::iota(in_order.begin(), in_order.end(), std::size_t{0});
        std::vector<std::uint8_t> side_in_order(n);
        for (std::size_t i = 0; i < n; ++i) side_in_order[i] = side_of_row[start[i]];
        std::vector<std::size_t> expected_in_order = in_order;
        gt::partition_forward_swap(expected_in_order, [&](std::size_t r) { return side_in_order[r] != 0; });
        for (std::size_t w = 0; w < arenas.size(); ++w) {
          for (const Carry carry : {Carry::None, Carry::InPlace, Carry::Spare, Carry::SpareWindow}) {
            for (const std::size_t levels : {std::size_t{0}, std::size_t{3}, std::size_t{64}}) {
              for (const bool ordered : {false, true}) {
                const std::string where = std::string(pattern.name) + ", n " + std::to_string(n) + ", block " +
                                          std::to_string(block) + ", arena " + std::to_string(w) + ", carry " +
                                          std::to_string(static_cast<int>(carry)) + ", levels " + std::to_string(levels) +
                                          (ordered ? ", rows in order" : "");
                const std::vector<std::size_t>& from = ordered ? in_order : start;
                const std::vector<std::uint8_t>& sides_of = ordered ? side_in_order : side_of_row;
                const std::vector<std::size_t>& wanted = ordered ? expected_in_order : expected;
                // Row r carries r + 0.25 and -r; spare buffers start as NaN.
                std::vector<std::size_t> rows = from;
                std::vector<double> first(n), second(n);
                for (std::size_t i = 0; i < n; ++i) {
                  first[i] = static_cast<double>(from[i]) + 0.25;
                  second[i] = -static_cast<double>(from[i]);
                }
                const std::vector<double> first_before = first;
                std::vector<double> first_out(n, std::nan("")), second_out(n, std::nan(""));
                bool moved = false;
                gt::CarriedValues values;
                if (carry != Carry::None) values = gt::CarriedValues{first.data(), second.data()};
                if (carry == Carry::Spare || carry == Carry::SpareWindow) {
                  values.first_out = first_out.data();
                  values.second_out = second_out.data();
                  values.moved = &moved;
                }
                gt::ForwardSwapScratch scratch;
                // A window 5 positions into arrays of stale entries, 3 past the node.
                gt::ForwardSwapScratch arrays;
                if (carry == Carry::SpareWindow) {
                  arrays.sides.assign(n + 8, 1);
                  arrays.rows.assign(n + 8, 12345);
                  arrays.sources.assign(n + 8, 7);
                  scratch.window_of = &arrays;
                  scratch.window_begin = 5;
                }
                gt::PartitionBlocks shape{block, levels};
                shape.rows_in_order = ordered;
                const std::size_t left = arenas[w]->execute([&] {
                  return gt::partition_forward_swap_blocks(
                      rows,
                      [&](const std::size_t* block_rows, std::size_t count, std::uint8_t* sides) {
                        for (std::size_t i = 0; i < count; ++i) sides[i] = sides_of[block_rows[i]];
                      },
                      scratch, shape, values);
                });
                ASSERT_EQ(left, expected_left) << where;
                ASSERT_EQ(rows, wanted) << where;
                if (carry == Carry::SpareWindow) {
                  // Nothing outside the window is written.
                  for (const std::size_t i : {std::size_t{0}, std::size_t{4}, n + 5, n + 7}) {
                    ASSERT_EQ(arrays.sides[i], 1) << where << " at " << i;
                    ASSERT_EQ(arrays.rows[i], 12345u) << where << " at " << i;
                    ASSERT_EQ(arrays.sources[i], 7u) << where << " at " << i;
                  }
                }
                if (carry == Carry::None) continue;
                // A partition that moves rows gathers into the spare buffers
                // and leaves the inputs; one that moves none leaves the values.
                const bool rows_move = expected_left != 0 && expected_left != n;
                EXPECT_EQ(moved, (carry == Carry::Spare || carry == Carry::SpareWindow) && rows_move) << where;
                const double* f = moved ? first_out.data() : first.data();
                const double* g = moved ? second_out.data() : second.data();
                if (moved) {
                  EXPECT_EQ(first, first_before) << where;
                }
                for (std::size_t i = 0; i < n; ++i) {
                  ASSERT_EQ(f[i], static_cast<double>(rows[i]) + 0.25) << where << " at " << i;
                  ASSERT_EQ(g[i], -static_cast<double>(rows[i])) << where << " at " << i;
                }
              }
            }
          }
        }
      }
    }
  }
}

TEST(Partition, AWindowPastItsArraysIsAnInternalError) {
  std::vector<std::size_t> rows(100);
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  gt::ForwardSwapScratch arrays;
  arrays.sides.resize(120);
  arrays.rows.resize(120);
  arrays.sources.resize(110);
  gt::ForwardSwapScratch window;
  window.window_of = &arrays;
  window.window_begin = 15;
  auto decide = [](const std::size_t* block_rows, std::size_t count, std::uint8_t* sides) {
    for (std::size_t i = 0; i < count; ++i) sides[i] = block_rows[i] % 2;
  };
  EXPECT_THROW(gt::partition_forward_swap_blocks(rows, decide, window, gt::PartitionBlocks{8, 4}),
               gravelwick_data::InternalError);
  window.window_begin = 10;
  EXPECT_EQ(gt::partition_forward_swap_blocks(rows, decide, window, gt::PartitionBlocks{8, 4}), 50u);
}

TEST(Partition, RowMajorAndColumnReadsGiveTheSameOrder) {
  // One column read through the row-major copy, through a byte column (as
  // the copy's bins column by column), through its view and through a view
  // of 16-bit bins, the sequential and the block paths (small blocks, so
  // several levels run), on rows in a shuffled and in a sorted order.
  const std::size_t n = 20000;
  // Seven columns: the copy pads its rows to eight bytes.
  const std::vector<std::size_t> limits{7, 200, 2, 128, 5, 256, 3};
  const auto columns = random_u8_columns(n, limits, 23);
  const auto views = u8_views(columns);
  std::vector<std::vector<std::uint16_t>> wide_columns;
  std::vector<gravelwick_data::BinnedColumnView> wide_views(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    wide_columns.emplace_back(columns[c].begin(), columns[c].end());
    wide_views[c].storage = gravelwick_data::BinnedColumnView::Storage::U16;
    wide_views[c].n_rows = n;
    wide_views[c].u16 = wide_columns[c].data();
  }
  const gt::RowMajorBins bins = gt::RowMajorBins::build(views, limits, n, false);
  ASSERT_FALSE(bins.empty());
  ASSERT_NE(bins.row_stride(), bins.n_columns());
  std::mt19937 gen(6);
  std::vector<std::size_t> shuffled(n);
  std::iota(shuffled.begin(), shuffled.end(), std::size_t{0});
  std::shuffle(shuffled.begin(), shuffled.end(), gen);
  std::vector<std::size_t> sorted(shuffled.begin(), shuffled.begin() + n / 2);
  std::sort(sorted.begin(), sorted.end());
  tbb::task_arena arena(3);
  for (const auto& start : {shuffled, sorted}) {
    for (std::size_t column = 0; column < limits.size(); ++column) {
      for (const std::uint16_t threshold : {std::uint16_t{0}, std::uint16_t{3}, std::uint16_t{150}, std::uint16_t{255}}) {
        for (const std::size_t levels : {std::size_t{0}, std::size_t{64}}) {
          std::vector<std::size_t> expected = start;
          const std::size_t expected_left = gt::partition_forward_swap(
              expected, [&](std::size_t r) { return views[column].bin(r) <= threshold; });
          // Each path runs with carried values (row r carries r and -r).
          const auto check = [&](const char* path, auto&& partition) {
            std::vector<std::size_t> rows = start;
            std::vector<double> first(rows.begin(), rows.end());
            std::vector<double> second(rows.size());
            for (std::size_t i = 0; i < rows.size(); ++i) second[i] = -first[i];
            gt::ForwardSwapScratch scratch;
            const gt::CarriedValues values{first.data(), second.data()};
            const std::size_t left =
                arena.execute([&] { return partition(std::span<std::size_t>(rows), scratch, values); });
            EXPECT_EQ(left, expected_left) << path << " column " << column << " threshold " << threshold;
            EXPECT_EQ(rows, expected) << path << " column " << column << " threshold " << threshold;
            for (std::size_t i = 0; i < rows.size(); ++i) {
              ASSERT_EQ(first[i], static_cast<double>(rows[i])) << path << " at " << i;
              ASSERT_EQ(second[i], -static_cast<double>(rows[i])) << path << " at " << i;
            }
          };
          check("row-major", [&](std::span<std::size_t> rows, gt::ForwardSwapScratch&, gt::CarriedValues values) {
            return gt::partition_rows_by_threshold(bins, column, rows, threshold, values);
          });
          check("row-major blocks", [&](std::span<std::size_t> rows, gt::ForwardSwapScratch& scratch,
                                        gt::CarriedValues values) {
            return gt::partition_rows_by_threshold(bins, column, rows, threshold, true, scratch, gt::PartitionBlocks{512, levels}, values);
          });
          check("view blocks", [&](std::span<std::size_t> rows, gt::ForwardSwapScratch& scratch,
                                   gt::CarriedValues values) {
            return gt::partition_rows_by_threshold(views[column], rows, threshold, true, scratch, gt::PartitionBlocks{512, levels}, values);
          });
          check("view, one worker", [&](std::span<std::size_t> rows, gt::ForwardSwapScratch& scratch,
                                        gt::CarriedValues values) {
            return gt::partition_rows_by_threshold(views[column], rows, threshold, false, scratch, gt::PartitionBlocks{512, levels}, values);
          });
          check("row-major, one worker", [&](std::span<std::size_t> rows, gt::ForwardSwapScratch& scratch,
                                             gt::CarriedValues values) {
            return gt::partition_rows_by_threshold(bins, column, rows, threshold, false, scratch, gt::PartitionBlocks{512, levels}, values);
          });
          for (const bool parallel : {false, true}) {
            const std::string path = parallel ? " blocks" : ", one worker";
            check(("byte column" + path).c_str(), [&](std::span<std::size_t> rows, gt::ForwardSwapScratch& scratch,
                                                      gt::CarriedValues values) {
              return gt::partition_rows_by_threshold(columns[column].data(), 1, rows, threshold, parallel, scratch,
                                                     gt::PartitionBlocks{512, levels}, values);
            });
            check(("16-bit view" + path).c_str(), [&](std::span<std::size_t> rows, gt::ForwardSwapScratch& scratch,
                                                      gt::CarriedValues values) {
              return gt::partition_rows_by_threshold(wide_views[column], rows, threshold, parallel, scratch,
                                                     gt::PartitionBlocks{512, levels}, values);
            });
          }
        }
      }
    }
  }
}

TEST(RowMajorBins, GatherFromTheTableEqualsBuildingFromTheSampledView) {
  const std::vector<std::size_t> limits{2, 256, 17, 256, 5};
  const std::size_t n = 9000;
  const auto columns = random_u8_columns(n, limits, 21);
  const auto views = u8_views(columns);
  const gt::RowMajorBins base = gt::RowMajorBins::build(views, limits, n, false);
  ASSERT_FALSE(base.empty());
  std::mt19937 gen(8);
  std::vector<std::size_t> rows(12345);  // more rows than the table: repeats, and several blocks
  for (auto& r : rows) r = gen() % n;
  tbb::task_arena arena(4);
  // Row widths around the sizes rows are copied in (whole 16-byte pieces up
  // to 64 bytes, byte-exact beyond), the last table row among the copied.
  rows.back() = n - 1;
  for (const std::size_t width : {std::size_t{1}, std::size_t{5}, std::size_t{16}, std::size_t{28},
                                  std::size_t{33}, std::size_t{64}, std::size_t{70}}) {
    std::vector<std::size_t> wide_limits(width);
    for (std::size_t c = 0; c < width; ++c) wide_limits[c] = limits[c % limits.size()];
    const auto wide_columns = random_u8_columns(n, wide_limits, 30 + static_cast<unsigned>(width));
    const auto wide_views = u8_views(wide_columns);
    const gt::RowMajorBins wide_base = gt::RowMajorBins::build(wide_views, wide_limits, n, false);
    std::vector<gravelwick_data::BinnedColumnView> sampled;
    for (const auto& view : wide_views) sampled.push_back(view.with_row_map(rows.data(), rows.size()));
    const gt::RowMajorBins built = gt::RowMajorBins::build(sampled, wide_limits, rows.size(), false);
    for (const bool parallel : {false, true}) {
      const gt::RowMajorBins gathered =
          arena.execute([&] { return gt::RowMajorBins::gather(wide_base, rows, wide_limits, parallel); });
      ASSERT_FALSE(gathered.empty());
      ASSERT_EQ(gathered.n_columns(), width);
      ASSERT_EQ(gathered.n_rows(), rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        for (std::size_t c = 0; c < width; ++c) {
          ASSERT_EQ(gathered.row(i)[c], built.row(i)[c]) << "width " << width << " row " << i << " column " << c;
          ASSERT_EQ(gathered.row(i)[c], wide_columns[c][rows[i]]);
        }
      }
    }
  }

  // Cases the base cannot serve leave the copy empty (the learner then builds
  // it from the view): tighter limits than the base was checked against,
  // another column count, a budget the sample exceeds, an empty base, and
  // a row beyond the table (an internal error, also where the rows would be
  // transposed). A budget the row-major copy fits alone leaves out the bins
  // column by column.
  {
    const std::size_t row_major_bytes = rows.size() * base.row_stride();
    const gt::RowMajorBins alone = gt::RowMajorBins::gather(base, rows, limits, false, row_major_bytes, 0, true);
    EXPECT_FALSE(alone.empty());
    EXPECT_FALSE(alone.has_column_bins());
    const gt::RowMajorBins both = gt::RowMajorBins::gather(base, rows, limits, false,
                                                           row_major_bytes + rows.size() * limits.size(), 0, true);
    EXPECT_TRUE(both.has_column_bins());
  }
  std::vector<std::size_t> tighter = limits;
  tighter[2] = 16;
  EXPECT_TRUE(gt::RowMajorBins::gather(base, rows, tighter, false).empty());
  // Building a copy checks every bin against its column's limit, read
  // straight from the column or through a row map.
  std::vector<gravelwick_data::BinnedColumnView> mapped;
  for (const auto& view : views) mapped.push_back(view.with_row_map(rows.data(), rows.size()));
  EXPECT_THROW(gt::RowMajorBins::build(views, tighter, n, false), gravelwick_data::InternalError);
  EXPECT_THROW(gt::RowMajorBins::build(mapped, tighter, rows.size(), false), gravelwick_data::InternalError);
  EXPECT_TRUE(gt::RowMajorBins::gather(base, rows, std::vector<std::size_t>(4, 256), false).empty());
  EXPECT_TRUE(gt::RowMajorBins::gather(base, rows, limits, false, rows.size() * limits.size() - 1).empty());
  EXPECT_TRUE(gt::RowMajorBins::gather(gt::RowMajorBins(), rows, limits, false).empty());
  std::vector<std::size_t> looser = limits;
  looser[2] = 256;
  EXPECT_FALSE(gt::RowMajorBins::gather(base, rows, looser, false).empty());
  std::vector<std::size_t> bad_rows{0, 1, n};
  EXPECT_THROW(gt::RowMajorBins::gather(base, bad_rows, limits, false), gravelwick_data::InternalError);
  EXPECT_THROW(gt::RowMajorBins::gather(base, bad_rows, limits, false, gt::RowMajorBins::kDefaultBudgetBytes, 0, true),
               gravelwick_data::InternalError);
}

TEST(RowMajorBins, GathersReusingADestroyedCopysStorageHoldTheirOwnRows) {
  // Successive gathers from one base, each copy dropped before the next (as
  // boosting rounds do), smaller and larger than the one before, with and
  // without the bins column by column, those in storage of the copy's own
  // or in lent storage (at an address off a cache line) with room for some
  // columns or all: the storage a copy hands back must never show through in
  // the next copy, and lent storage holds the columns that fit, no more.
  const std::vector<std::size_t> limits(28, 128);
  const std::size_t n = 5000;
  const auto columns = random_u8_columns(n, limits, 41);
  const gt::RowMajorBins base = gt::RowMajorBins::build(u8_views(columns), limits, n, false);
  std::mt19937 gen(12);
  tbb::task_arena arena(4);
  struct Case {
    std::size_t count;
    bool by_column;
    std::size_t lent_columns;  // room lent for this many columns (0: none lent)
  };
  std::vector<std::byte> lent_storage(30 * 12032 + 128);
  for (const Case& c :
       {Case{9000, true, 0}, Case{3000, true, 0}, Case{3000, false, 0}, Case{3000, true, 5}, Case{12000, true, 28},
        Case{12000, true, 0}, Case{700, true, 1}, Case{700, false, 28}, Case{1, true, 0}}) {
    const std::size_t count = c.count;
    std::vector<std::size_t> rows(count);
    for (auto& r : rows) r = gen() % n;
    // Room for the columns whatever the alignment: a column takes whole
    // cache lines, and the copy may skip up to a line's start.
    const std::size_t column_bytes = (count + 63) / 64 * 64;
    const std::span<std::byte> lent =
        c.lent_columns == 0 ? std::span<std::byte>{}
                            : std::span<std::byte>(lent_storage).subspan(3, c.lent_columns * column_bytes + 64);
    std::fill(lent_storage.begin(), lent_storage.end(), std::byte{0xFF});
    gt::RowMajorBins gathered = arena.execute([&] {
      return gt::RowMajorBins::gather(base, rows, limits, true, gt::RowMajorBins::kDefaultBudgetBytes, 0, c.by_column,
                                      lent);
    });
    const std::size_t kept = !c.by_column ? 0 : c.lent_columns == 0 ? limits.size() : c.lent_columns;
    const std::string label = std::to_string(count) + " rows, " + std::to_string(c.lent_columns) + " lent";
    ASSERT_EQ(gathered.n_rows(), count);
    ASSERT_EQ(gathered.has_column_bins(), kept != 0) << label;
    for (std::size_t col = 0; col < limits.size(); ++col) {
      ASSERT_EQ(gathered.column_bins(col) != nullptr, col < kept) << label << ", column " << col;
      if (col < kept && c.lent_columns != 0) {
        const auto* first = reinterpret_cast<const std::uint8_t*>(lent.data());
        ASSERT_TRUE(gathered.column_bins(col) >= first &&
                    gathered.column_bins(col) + count <= first + lent.size()) << label << ", column " << col;
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t col = 0; col < limits.size(); ++col) {
        ASSERT_EQ(gathered.row(i)[col], columns[col][rows[i]]) << label;
        if (col < kept) {
          ASSERT_EQ(gathered.column_bins(col)[i], columns[col][rows[i]]) << label << " by column";
        }
      }
    }
    const bool by_column = kept > 5;
    // A moved-from copy is empty; the moved-to one keeps the rows.
    gt::RowMajorBins moved = std::move(gathered);
    EXPECT_TRUE(gathered.empty());
    EXPECT_FALSE(gathered.has_column_bins());
    EXPECT_EQ(moved.row(count - 1)[5], columns[5][rows[count - 1]]);
    if (by_column) {
      EXPECT_EQ(moved.column_bins(5)[count - 1], columns[5][rows[count - 1]]);
    }
  }
}

TEST(RowMajorBins, CopiesInColumnGroupsHoldEveryBinAndMatchTheirBuild) {
  // Copies stored in column groups (rows of 4, 8 or more bytes per group,
  // the last group narrower) built from the columns and gathered from a
  // copy of one group: every bin in place, padding zero, and a gathered
  // copy byte for byte the copy built from the sampled view. The split
  // column reads of the partition go through the groups as well. A gather
  // that also keeps the bins column by column (transposed in pieces of 64
  // rows, the last piece partial; column counts around the 16 and 32 columns
  // a transpose takes at a time) holds every sampled row's bin there, next
  // to the same row-major bytes.
  const std::size_t n = 5000;
  std::mt19937 gen(19);
  std::vector<std::size_t> rows(6000);  // repeats, several blocks, the last table row
  for (auto& r : rows) r = gen() % n;
  rows.back() = n - 1;
  tbb::task_arena arena(4);
  for (const std::size_t n_columns : {std::size_t{1}, std::size_t{5}, std::size_t{13}, std::size_t{28},
                                      std::size_t{40}}) {
    std::vector<std::size_t> limits(n_columns);
    for (std::size_t c = 0; c < n_columns; ++c) limits[c] = c % 3 == 0 ? 2 : 256 - c;
    const auto columns = random_u8_columns(n, limits, 50 + static_cast<unsigned>(n_columns));
    const auto views = u8_views(columns);
    std::vector<gravelwick_data::BinnedColumnView> sampled;
    for (const auto& view : views) sampled.push_back(view.with_row_map(rows.data(), rows.size()));
    const gt::RowMajorBins base = gt::RowMajorBins::build(views, limits, n, false);
    for (const std::size_t width : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5}, std::size_t{7},
                                    std::size_t{8}, std::size_t{9}, std::size_t{14}}) {
      const std::string label = std::to_string(n_columns) + " columns, groups of " + std::to_string(width);
      const std::size_t groups = width < n_columns ? (n_columns + width - 1) / width : 1;
      const gt::RowMajorBins built = arena.execute([&] {
        return gt::RowMajorBins::build(views, limits, n, true, gt::RowMajorBins::kDefaultBudgetBytes, width);
      });
      const gt::RowMajorBins from_view =
          gt::RowMajorBins::build(sampled, limits, rows.size(), false, gt::RowMajorBins::kDefaultBudgetBytes, width);
      ASSERT_EQ(built.n_groups(), groups) << label;
      for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t c = 0; c < n_columns; ++c) ASSERT_EQ(built.bin(r, c), columns[c][r]) << label;
      }
      for (const auto& [parallel, by_column] : {std::pair{false, false}, std::pair{true, false},
                                                std::pair{false, true}, std::pair{true, true}}) {
        const gt::RowMajorBins gathered = arena.execute([&] {
          return gt::RowMajorBins::gather(base, rows, limits, parallel, gt::RowMajorBins::kDefaultBudgetBytes, width,
                                          by_column);
        });
        ASSERT_EQ(gathered.n_groups(), groups) << label;
        ASSERT_EQ(gathered.has_column_bins(), by_column) << label;
        if (by_column) {
          for (std::size_t c = 0; c < n_columns; ++c) {
            const std::uint8_t* bins = gathered.column_bins(c);
            for (std::size_t i = 0; i < rows.size(); ++i) {
              ASSERT_EQ(bins[i], columns[c][rows[i]]) << label << " column " << c << " row " << i << " by column";
            }
          }
        } else {
          ASSERT_EQ(gathered.column_bins(0), nullptr) << label;
        }
        ASSERT_EQ(gathered.row_stride(), from_view.row_stride()) << label;
        for (std::size_t g = 0; g < groups; ++g) {
          const std::size_t used = std::min(n_columns - g * gathered.group_width(), gathered.group_width());
          for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::uint8_t* row = gathered.group_data(g) + i * gathered.row_stride();
            const std::uint8_t* expected = from_view.group_data(g) + i * from_view.row_stride();
            for (std::size_t k = 0; k < gathered.row_stride(); ++k) {
              ASSERT_EQ(row[k], expected[k]) << label << " group " << g << " row " << i << " byte " << k;
              if (k >= used) {
                ASSERT_EQ(row[k], 0) << label << " padding of group " << g << " row " << i;
              }
            }
          }
        }
        for (std::size_t i = 0; i < rows.size(); ++i) {
          for (std::size_t c = 0; c < n_columns; ++c) ASSERT_EQ(gathered.bin(i, c), columns[c][rows[i]]) << label;
        }
      }
      // A grouped copy cannot serve gathers (its rows are split).
      if (groups > 1) {
        EXPECT_TRUE(gt::RowMajorBins::gather(built, rows, limits, false).empty()) << label;
      }
      const std::size_t column = n_columns - 1;
      std::vector<std::size_t> expected_rows(rows.size());
      std::iota(expected_rows.begin(), expected_rows.end(), std::size_t{0});
      std::vector<std::size_t> partitioned = expected_rows;
      const std::size_t expected_left = gt::partition_forward_swap(
          expected_rows, [&](std::size_t i) { return columns[column][rows[i]] <= 100; });
      EXPECT_EQ(gt::partition_rows_by_threshold(from_view, column, partitioned, 100), expected_left) << label;
      EXPECT_EQ(partitioned, expected_rows) << label;
    }
  }
}

TEST(RowMajorBins, EveryTransposeKernelWritesThePieceOfEachColumn) {
  // Each kernel this processor runs against the bytes one, on pieces of
  // whole and partial counts of rows (repeated and the source's last), rows
  // of several widths (reads past a row's last column stay in the source's
  // tail) and column counts around the 16 and 32 columns a vector transpose
  // takes at a time. The vector kernels write whole pieces, the bytes one
  // only the piece's rows.
  struct Kernel {
    const char* name;
    gt::detail::TransposePiece run;
  };
  std::vector<Kernel> kernels{{"bytes", &gt::detail::transpose_piece_bytes}};
#if defined(__x86_64__)
  kernels.push_back({"sse2", &gt::detail::transpose_piece_sse2});
  if (__builtin_cpu_supports("avx2")) {
    kernels.push_back({"avx2", &gt::detail::transpose_piece_avx2<true>});
    kernels.push_back({"avx2, cached stores", &gt::detail::transpose_piece_avx2<false>});
  }
#endif
  constexpr std::size_t kPiece = gt::detail::kColumnPiece;
  const std::size_t source_rows = 300;
  std::mt19937 gen(31);
  for (const std::size_t n_columns : {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                                      std::size_t{28}, std::size_t{32}, std::size_t{33}, std::size_t{40},
                                      std::size_t{64}, std::size_t{70}}) {
    for (const std::size_t row_bytes : {n_columns, n_columns + 4}) {
      // The source's tail, as the row-major copies keep one.
      std::vector<std::uint8_t> source(source_rows * row_bytes + 64);
      for (auto& b : source) b = static_cast<std::uint8_t>(gen());
      for (const std::size_t count : {std::size_t{1}, std::size_t{17}, kPiece - 1, kPiece}) {
        std::vector<std::size_t> rows(count);
        for (auto& r : rows) r = gen() % source_rows;
        rows.back() = source_rows - 1;
        // Two pieces per column, the kernels writing the second.
        const std::size_t column_bytes = 2 * kPiece;
        for (const Kernel& kernel : kernels) {
          const std::string label = std::string(kernel.name) + ", " + std::to_string(n_columns) + " columns of " +
                                    std::to_string(row_bytes) + " bytes, " + std::to_string(count) + " rows";
          std::vector<std::uint8_t, tbb::cache_aligned_allocator<std::uint8_t>> out(n_columns * column_bytes, 0xee);
          kernel.run(source.data(), row_bytes, rows.data(), count, kPiece,
                     gt::detail::ColumnTargets{out.data(), column_bytes, n_columns});
#if defined(__x86_64__)
          _mm_sfence();
#endif
          for (std::size_t c = 0; c < n_columns; ++c) {
            for (std::size_t i = 0; i < kPiece; ++i) {
              ASSERT_EQ(out[c * column_bytes + i], 0xee) << label << ": column " << c << " before the piece";
            }
            for (std::size_t k = 0; k < count; ++k) {
              ASSERT_EQ(out[c * column_bytes + kPiece + k], source[rows[k] * row_bytes + c])
                  << label << ": column " << c << " row " << k;
            }
          }
        }
      }
    }
  }
}

TEST(Partition, StableGroupingKeepsOrderWithinGroups) {
  std::vector<std::size_t> rows{10, 11, 12, 13, 14, 15, 16};
  const std::map<std::size_t, std::size_t> group{{10, 2}, {11, 0}, {12, 2}, {13, 1}, {14, 0}, {15, 2}, {16, 1}};
  gt::GroupPartitionScratch scratch;
  gt::partition_stable_by_group(rows, 3, [&](std::size_t r) { return group.at(r); }, scratch);
  EXPECT_EQ(rows, (std::vector<std::size_t>{11, 14, 13, 16, 10, 12, 15}));
  EXPECT_EQ(scratch.offsets, (std::vector<std::size_t>{0, 2, 4, 7}));
  EXPECT_THROW(gt::partition_stable_by_group(rows, 2, [&](std::size_t r) { return group.at(r); }, scratch),
               gravelwick_data::InternalError);
}

// A builder that splits every node of at least two rows at its middle value
// and records where histograms came from.
struct RecordingBuilder {
  struct Split {
    std::size_t threshold = 0;
    std::size_t n = 0;
  };
  std::size_t max_depth = 100;
  std::vector<std::string> nodes;
  std::vector<std::size_t> built_sizes;       // row counts histogrammed from rows
  std::vector<std::size_t> histogram_owner;   // size of the row set each handle describes
  std::size_t live = 0;
  std::size_t peak = 0;
  std::size_t next_handle = 0;

  bool needs_histograms(std::size_t n, std::size_t depth) const { return n >= 2 && depth < max_depth; }
  std::size_t build_histograms(std::span<const std::size_t> rows) {
    built_sizes.push_back(rows.size());
    histogram_owner.push_back(rows.size());
    ++live;
    peak = std::max(peak, live);
    return next_handle++;
  }
  void subtract_histograms(std::size_t parent, std::size_t child) {
    histogram_owner[parent] -= histogram_owner[child];
  }
  void release_histograms(std::size_t handle) {
    if (handle != gt::kNoHistogram) --live;
  }
  std::optional<std::size_t> evaluate(std::span<std::size_t> rows, std::size_t depth, std::size_t& histograms,
                                      Split& split) {
    if (rows.size() < 2 || depth >= max_depth) {
      release_histograms(histograms);
      histograms = gt::kNoHistogram;
      nodes.push_back("leaf" + std::to_string(rows.size()));
      return nodes.size() - 1;
    }
    if (histograms == gt::kNoHistogram) histograms = build_histograms(rows);
    EXPECT_EQ(histogram_owner[histograms], rows.size());
    split.threshold = rows.size() / 2;  // rows hold their own values; left: value < first + half
    split.n = rows.size();
    return std::nullopt;
  }
  std::size_t partition(std::span<std::size_t> rows, const Split& split) {
    std::size_t lo = *std::min_element(rows.begin(), rows.end());
    return gt::partition_forward_swap(rows, [&](std::size_t r) { return r < lo + split.threshold; });
  }
  std::size_t append_split(Split&& split, std::size_t left, std::size_t right) {
    EXPECT_LT(left, nodes.size());
    EXPECT_LT(right, nodes.size());
    EXPECT_LT(left, right);
    nodes.push_back("split" + std::to_string(split.n) + "(" + std::to_string(left) + "," + std::to_string(right) +
                    ")");
    return nodes.size() - 1;
  }
};

TEST(GrowBinaryTree, PostOrderWithTheRootLast) {
  RecordingBuilder builder;
  std::vector<std::size_t> rows{0, 1, 2, 3};
  const std::size_t root = gt::grow_binary_tree(builder, std::span<std::size_t>(rows));
  EXPECT_EQ(builder.nodes, (std::vector<std::string>{"leaf1", "leaf1", "split2(0,1)", "leaf1", "leaf1",
                                                     "split2(3,4)", "split4(2,5)"}));
  EXPECT_EQ(root, 6u);
}

TEST(GrowBinaryTree, SmallerChildBuiltFromRowsLargerBySubtraction) {
  // The root (10 rows) splits into left_rows | 10 - left_rows; both children
  // want histograms. The smaller child is built from rows; on a tie the left.
  struct Uneven : RecordingBuilder {
    std::size_t left_rows = 0;
    bool needs_histograms(std::size_t, std::size_t) const { return true; }
    std::size_t partition(std::span<std::size_t> rows, const Split&) {
      return rows.size() == 10 ? left_rows : rows.size() / 2;
    }
  };
  for (const auto& [left_rows, built] :
       std::vector<std::pair<std::size_t, std::size_t>>{{4, 4}, {5, 5}, {6, 4}, {3, 3}, {7, 3}}) {
    Uneven builder;
    builder.left_rows = left_rows;
    builder.max_depth = 1;
    std::vector<std::size_t> rows(10);
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    gt::grow_binary_tree(builder, std::span<std::size_t>(rows));
    ASSERT_EQ(builder.built_sizes.size(), 2u);
    EXPECT_EQ(builder.built_sizes[0], 10u);
    EXPECT_EQ(builder.built_sizes[1], built) << "split " << left_rows << " | " << 10 - left_rows;
    EXPECT_EQ(builder.live, 0u);
  }
}

TEST(GrowBinaryTree, DeepChainNeedsNoRecursion) {
  // A chain of 20,000 splits: each split peels one row off the left.
  struct Chain : RecordingBuilder {
    std::size_t partition(std::span<std::size_t> rows, const Split&) {
      const auto it = std::min_element(rows.begin(), rows.end());
      std::iter_swap(rows.begin(), it);
      return 1;
    }
  };
  Chain chain;
  chain.max_depth = 1u << 30;
  std::vector<std::size_t> rows(20000);
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  const std::size_t root = gt::grow_binary_tree(chain, std::span<std::size_t>(rows));
  EXPECT_EQ(root, chain.nodes.size() - 1);
  EXPECT_EQ(chain.nodes.size(), 2u * 20000u - 1u);
  EXPECT_LE(chain.peak, 3u);  // histograms of the path are not kept
}

TEST(TargetErrorText, Messages) {
  EXPECT_STREQ(gt::TargetError::empty(gt::TargetLearner::Classification).what(),
               "Cannot train on an empty target vector.");
  EXPECT_STREQ(gt::TargetError::empty(gt::TargetLearner::Regression).what(), "Cannot train on an empty target vector.");
  const auto e = gt::TargetError::non_finite(gt::TargetLearner::Classification, 1,
                                             std::numeric_limits<double>::infinity());
  EXPECT_STREQ(e.what(), "Classification targets must be finite values. Found inf at row 1.");
  EXPECT_EQ(e.kind(), gt::TargetError::Kind::NonFinite);
  EXPECT_EQ(e.row(), 1u);
  EXPECT_STREQ(gt::TargetError::non_finite(gt::TargetLearner::Regression, 3, -std::numeric_limits<double>::quiet_NaN())
                   .what(),
               "Regression targets must be finite values. Found NaN at row 3.");
}

}  // namespace
