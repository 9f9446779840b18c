#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "gravelwick/core/ensemble/boosting_sampling.hpp"
#include "gravelwick/core/tree/columns.hpp"
#include "gravelwick/data/parallel.hpp"
#include "gravelwick/data/rng.hpp"

using namespace gravelwick_core::boosting;

namespace {

// Reference order: |g| descending in the IEEE total order, then row ascending.
std::vector<std::size_t> reference_order(std::vector<std::size_t> rows, const std::vector<double>& g) {
  std::stable_sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) {
    const auto ka = std::bit_cast<std::uint64_t>(std::fabs(g[a]));
    const auto kb = std::bit_cast<std::uint64_t>(std::fabs(g[b]));
    if (ka != kb) return ka > kb;
    return a < b;
  });
  return rows;
}

}  // namespace

TEST(BoostingSampling, Sigmoid) {
  EXPECT_EQ(sigmoid(0.0), 0.5);
  EXPECT_EQ(sigmoid(1000.0), 1.0);
  EXPECT_EQ(sigmoid(-1000.0), 0.0);
  EXPECT_DOUBLE_EQ(sigmoid(2.0), 1.0 / (1.0 + std::exp(-2.0)));
  EXPECT_DOUBLE_EQ(sigmoid(-2.0), std::exp(-2.0) / (1.0 + std::exp(-2.0)));
  EXPECT_TRUE(std::isnan(sigmoid(std::numeric_limits<double>::quiet_NaN())));
}

TEST(BoostingSampling, SampleSizes) {
  struct Case {
    std::size_t m;
    double top, other;
    std::size_t top_k, rest, other_k;
  };
  const Case cases[] = {
      {10, 0.2, 0.1, 2, 8, 1},   // ceil(0.8) = 1
      {10, 1.0, 0.0, 10, 0, 0},  // everything is a top row
      {10, 0.01, 0.0, 1, 0, 0},  // at least one top row; no other rows without a fraction
      {3, 0.5, 0.5, 2, 1, 1},
      {1, 0.2, 0.1, 1, 0, 0},
      {100, 0.2, 0.1, 20, 80, 8},
  };
  for (const Case& c : cases) {
    const auto sizes = gradient_sample_sizes(c.m, c.top, c.other);
    EXPECT_EQ(sizes.top_k, c.top_k) << c.m << " " << c.top << " " << c.other;
    EXPECT_EQ(sizes.rest, c.rest);
    EXPECT_EQ(sizes.other_k, c.other_k);
  }
}

TEST(BoostingSampling, MagnitudePairsInListOrder) {
  const std::vector<double> g{-3.0, 0.5, -0.0};
  const std::vector<std::size_t> rows{2, 0, 0};
  const auto pairs = gradient_magnitude_pairs(rows, g);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].first, 2u);
  EXPECT_FALSE(std::signbit(pairs[0].second));
  EXPECT_EQ(pairs[1], (std::pair<std::size_t, double>{0, 3.0}));
}

TEST(BoostingSampling, TopRowsOnlyKeepsAllRowsByMagnitudeWithoutReweighting) {
  // Equal magnitudes (rows 1, 3, 4) go in ascending row order.
  const std::vector<double> g{0.1, -2.0, 5.0, 2.0, 2.0};
  const std::vector<double> h{1.0, 2.0, 3.0, 4.0, 5.0};
  GradientSampler sampler;
  sampler.set_all_rows(5);
  RoundSample sample;
  sampler.sample(g, h, 1.0, 0.0, 99, sample);
  EXPECT_EQ(sample.rows, (std::vector<std::size_t>{2, 1, 3, 4, 0}));
  EXPECT_EQ(sample.gradients, (std::vector<double>{5.0, -2.0, 2.0, 2.0, 0.1}));
  EXPECT_EQ(sample.hessians, (std::vector<double>{3.0, 2.0, 4.0, 5.0, 1.0}));
}

TEST(BoostingSampling, OtherRowsAreTheShuffledRestUpWeighted) {
  const std::size_t n = 10;
  std::vector<double> g(n), h(n);
  for (std::size_t i = 0; i < n; ++i) {
    g[i] = static_cast<double>(i) - 4.5;  // |g|: 4.5 3.5 ... 0.5 0.5 ... 4.5
    h[i] = 0.25 * static_cast<double>(i + 1);
  }
  GradientSampler sampler;
  sampler.set_all_rows(n);
  RoundSample sample;
  const std::uint64_t round_seed = 0x1234;
  sampler.sample(g, h, 0.2, 0.1, round_seed, sample);

  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  const auto sorted = reference_order(all, g);
  EXPECT_EQ(sampler.sorted_rows(), sorted);
  ASSERT_EQ(sample.rows.size(), 3u);  // top_k 2, other_k 1
  EXPECT_EQ(sample.rows[0], sorted[0]);
  EXPECT_EQ(sample.rows[1], sorted[1]);

  std::vector<std::size_t> rest(sorted.begin() + 2, sorted.end());
  auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(round_seed ^ kOtherRowsShuffleKey);
  gravelwick_data::shuffle(rng, std::span<std::size_t>(rest));
  EXPECT_EQ(sample.rows[2], rest[0]);
  EXPECT_EQ(sample.gradients[2], g[rest[0]] * 8.0);  // (1 - 0.2) / 0.1
  EXPECT_EQ(sample.hessians[2], h[rest[0]] * 8.0);
}

TEST(BoostingSampling, LargeSortsMatchTheReferenceOrderWithBootstrapDuplicates) {
  // Large enough for the radix path; magnitudes repeat so the row tie rule
  // matters, and include zeros of both signs.
  const std::size_t n = 100000;  // several chunks of the parallel sort
  std::vector<double> g(n), h(n, 1.0);
  auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(5);
  for (std::size_t i = 0; i < n; ++i) {
    const auto bucket = gravelwick_data::uniform_index_u32(rng, 500);
    const double v = static_cast<double>(bucket) / 64.0 - 3.0;
    g[i] = (i % 3 == 0) ? -v : v;
  }
  g[17] = -0.0;

  GradientSampler sampler;
  RoundSample sample;
  sampler.set_all_rows(n);
  sampler.sample(g, h, 1.0, 0.0, 1, sample);
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  EXPECT_EQ(sampler.sorted_rows(), reference_order(all, g));
  EXPECT_EQ(sample.rows, reference_order(all, g));

  // Bootstrap candidates arrive in draw order; ties still go by row.
  std::vector<std::size_t> draws(n);
  for (std::size_t i = 0; i < n; ++i) draws[i] = static_cast<std::size_t>(gravelwick_data::uniform_index_u64(rng, n));
  sampler.set_bootstrap_draws(draws, n);
  sampler.sample(g, h, 0.3, 0.2, 2, sample);
  EXPECT_EQ(sampler.sorted_rows(), reference_order(draws, g));
  EXPECT_EQ(sample.rows.size(), 30000u + 14000u);  // ceil(0.3 * 100000) + ceil(0.2 * 70000)
  // The sample built the plain way: the sorted top rows, then the first rows
  // of the whole sorted rest shuffled, up-weighted.
  {
    const auto sorted = reference_order(draws, g);
    std::vector<std::size_t> rest(sorted.begin() + 30000, sorted.end());
    auto shuffle_rng = gravelwick_data::ChaCha12Rng::seed_from_u64(2 ^ kOtherRowsShuffleKey);
    gravelwick_data::shuffle(shuffle_rng, std::span<std::size_t>(rest));
    std::vector<std::size_t> rows(sorted.begin(), sorted.begin() + 30000);
    rows.insert(rows.end(), rest.begin(), rest.begin() + 14000);
    EXPECT_EQ(sample.rows, rows);
    const double factor = (1.0 - 0.3) / 0.2;
    for (std::size_t j = 0; j < rows.size(); ++j) {
      ASSERT_EQ(sample.gradients[j], j < 30000 ? g[rows[j]] : g[rows[j]] * factor) << j;
      ASSERT_EQ(sample.hessians[j], j < 30000 ? h[rows[j]] : h[rows[j]] * factor) << j;
    }
  }

  // The parallel sort gives the same sample.
  const auto pool = gravelwick_data::Pool::create(4);
  RoundSample parallel_sample;
  sampler.sample(g, h, 0.3, 0.2, 2, parallel_sample, pool.get());
  EXPECT_EQ(sampler.sorted_rows(), reference_order(draws, g));
  EXPECT_EQ(parallel_sample.rows, sample.rows);
  EXPECT_EQ(parallel_sample.gradients, sample.gradients);
  EXPECT_EQ(parallel_sample.hessians, sample.hessians);
}

TEST(BoostingSampling, BuffersAreReusedAcrossRounds) {
  const std::size_t n = 5000;
  std::vector<double> g(n), h(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) g[i] = std::sin(static_cast<double>(i));
  GradientSampler sampler;
  sampler.set_all_rows(n);
  RoundSample sample;
  sampler.sample(g, h, 0.2, 0.1, 1, sample);
  const std::size_t* rows_data = sample.rows.data();
  const double* gradients_data = sample.gradients.data();
  for (std::uint64_t round = 2; round < 5; ++round) {
    sampler.sample(g, h, 0.2, 0.1, round, sample);
    EXPECT_EQ(sample.rows.data(), rows_data);
    EXPECT_EQ(sample.gradients.data(), gradients_data);
  }
}

TEST(BoostingSampling, StepsGiveTheSampleWhateverWasShuffledAhead) {
  // sort + assemble after a shuffle made ahead for the round, for another
  // seed, for another candidate count, for fewer other rows of the same rest
  // (it settles only the positions it draws), or none: always the round's
  // sample.
  const std::size_t n = 3000;
  std::vector<double> g(n), h(n);
  for (std::size_t i = 0; i < n; ++i) {
    g[i] = std::cos(static_cast<double>(i) * 0.61);
    h[i] = 1.0 + 0.5 * std::sin(static_cast<double>(i));
  }
  const std::uint64_t seed = 21;
  GradientSampler reference;
  reference.set_all_rows(n);
  RoundSample expected;
  reference.sample(g, h, 0.2, 0.1, seed, expected);
  struct Ahead {
    const char* name;
    bool shuffle;
    std::uint64_t seed;
    std::size_t m;
    double other = 0.1;
  };
  const Ahead cases[] = {{"for the round", true, seed, n},
                         {"for another seed", true, seed + 1, n},
                         {"for another count", true, seed, n - 100},
                         {"for fewer other rows", true, seed, n, 0.05},
                         {"for more other rows", true, seed, n, 0.3},
                         {"none", false, seed, n}};
  for (const Ahead& c : cases) {
    GradientSampler sampler;
    sampler.set_all_rows(n);
    if (c.shuffle) sampler.shuffle_ahead(c.seed, c.m, 0.2, c.other);
    sampler.sort(g);
    RoundSample sample;
    sampler.assemble(g, h, 0.2, 0.1, seed, sample);
    EXPECT_EQ(sample.rows, expected.rows) << c.name;
    EXPECT_EQ(sample.gradients, expected.gradients) << c.name;
    EXPECT_EQ(sample.hessians, expected.hessians) << c.name;
  }
}

TEST(BoostingSampling, SampleTellsWhetherItsValuesAreValid) {
  // Every value the sample holds is checked: top rows as gathered, other
  // rows after their up-weighting (which can overflow).
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> g, h;
    double top, other;
    bool valid;
  };
  const Case cases[] = {
      {"finite values, top rows only", {0.5, -1.0, 2.0, 0.0}, {1.0, 0.0, 2.0, 0.5}, 1.0, 0.0, true},
      {"finite values with other rows", {0.5, -1.0, 2.0, 0.25}, {1.0, 0.5, 2.0, 0.5}, 0.5, 0.5, true},
      {"infinite gradient", {0.5, -kInf, 2.0, 0.0}, {1.0, 1.0, 1.0, 1.0}, 1.0, 0.0, false},
      {"NaN hessian", {0.5, 1.0, 2.0, 0.0}, {1.0, kNaN, 1.0, 1.0}, 1.0, 0.0, false},
      {"negative hessian", {0.5, 1.0, 2.0, 0.0}, {1.0, 1.0, -0.5, 1.0}, 1.0, 0.0, false},
      {"other row's weight overflows", {1e308, 1.5e308, 1.5e308, 1.5e308}, {1.0, 1.0, 1.0, 1.0}, 0.25, 0.5, false},
  };
  for (const Case& c : cases) {
    GradientSampler sampler;
    sampler.set_all_rows(c.g.size());
    RoundSample sample;
    sampler.sample(c.g, c.h, c.top, c.other, 7, sample);
    EXPECT_EQ(sample.values_valid, c.valid) << c.name;
    bool all_valid = true;
    for (std::size_t i = 0; i < sample.gradients.size(); ++i) {
      all_valid &= std::isfinite(sample.gradients[i]) && std::isfinite(sample.hessians[i]) && sample.hessians[i] >= 0.0;
    }
    EXPECT_EQ(sample.values_valid, all_valid) << c.name;
  }
}

TEST(BoostingSampling, PairedValuesGiveTheSampleOfSeparateArrays) {
  // Gathering each row's gradient and hessian from one pair gives the
  // sample gathered from two arrays, for every candidate kind and sampling,
  // sequentially and with workers.
  const std::size_t n = 100000;
  std::vector<double> g(n), h(n);
  std::vector<GradientPair> pairs(n);
  auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(9);
  for (std::size_t i = 0; i < n; ++i) {
    g[i] = static_cast<double>(gravelwick_data::uniform_index_u32(rng, 3000)) / 1024.0 - 1.5;
    h[i] = 0.25 + static_cast<double>(i % 7);
    pairs[i] = {g[i], h[i]};
  }
  std::vector<std::size_t> draws(n);
  for (std::size_t i = 0; i < n; ++i) draws[i] = static_cast<std::size_t>(gravelwick_data::uniform_index_u64(rng, n));
  const auto pool = gravelwick_data::Pool::create(4);
  struct Case {
    const char* name;
    bool bootstrap;
    double top, other;
  };
  const Case cases[] = {{"every row, top only", false, 1.0, 0.0},
                        {"every row, sampled", false, 0.2, 0.1},
                        {"bootstrap, sampled", true, 0.3, 0.2}};
  for (const Case& c : cases) {
    for (gravelwick_data::Pool* p : {static_cast<gravelwick_data::Pool*>(nullptr), pool.get()}) {
      GradientSampler sampler;
      if (c.bootstrap) {
        sampler.set_bootstrap_draws(draws, n);
      } else {
        sampler.set_all_rows(n);
      }
      RoundSample separate;
      sampler.sample(g, h, c.top, c.other, 3, separate, p);
      RoundSample paired;
      sampler.sort(g, p);
      sampler.assemble(pairs, c.top, c.other, 3, paired, p);
      EXPECT_EQ(paired.rows, separate.rows) << c.name;
      EXPECT_EQ(paired.gradients, separate.gradients) << c.name;
      EXPECT_EQ(paired.hessians, separate.hessians) << c.name;
      EXPECT_TRUE(paired.values_valid) << c.name;
    }
  }
}

TEST(BoostingSampling, SortStorageLentToTheRowMajorCopyBetweenRounds) {
  // A booster's rounds: sample, lend the sort's storage to the table's
  // row-major copy, gather the sample's bins from it (overwriting that
  // storage), take the storage back. Every round's sample equals that of a
  // sampler that never lends.
  const std::size_t n = 20000;
  std::vector<std::uint8_t> bins(n);
  for (std::size_t i = 0; i < n; ++i) bins[i] = static_cast<std::uint8_t>((i * 37) % 251);
  std::vector<gravelwick_data::BinnedColumnView> views(3);
  for (auto& view : views) {
    view.storage = gravelwick_data::BinnedColumnView::Storage::U8;
    view.n_rows = n;
    view.u8 = bins.data();
  }
  const std::vector<std::size_t> limits(views.size(), 256);
  const gravelwick_core::tree::RowMajorBins table_bins =
      gravelwick_core::tree::RowMajorBins::build(views, limits, n, false);
  ASSERT_FALSE(table_bins.empty());
  std::vector<double> g(n), h(n, 1.0);
  GradientSampler lending, reference;
  lending.set_all_rows(n);
  reference.set_all_rows(n);
  for (std::uint64_t round = 0; round < 4; ++round) {
    for (std::size_t i = 0; i < n; ++i) g[i] = std::sin(static_cast<double>(i * (round + 1)) * 0.37);
    const double top = round % 2 == 0 ? 1.0 : 0.2;
    const double other = round % 2 == 0 ? 0.0 : 0.1;
    RoundSample expected, sample;
    reference.sample(g, h, top, other, round, expected);
    lending.sample(g, h, top, other, round, sample);
    EXPECT_EQ(sample.rows, expected.rows) << round;
    EXPECT_EQ(sample.gradients, expected.gradients) << round;
    lending.lend_sort_storage(table_bins);
    {
      const auto copy = gravelwick_core::tree::RowMajorBins::gather(table_bins, sample.rows, limits, false);
      ASSERT_FALSE(copy.empty());
      EXPECT_EQ(copy.row(0)[1], bins[sample.rows[0]]);
    }
    lending.reclaim_sort_storage(table_bins);
    // The sort holds the one buffer again: the copy has no spare left.
    EXPECT_EQ(table_bins.take_spare().capacity(), 0u) << round;
  }

  // Storage adopted by a sort is kept only when larger than its own; a copy
  // that keeps no spare (a gathered one, or none) hands lent storage back.
  MagnitudeSort sort;
  sort.sort(g, {}, nullptr);
  auto own = sort.release_storage();
  const std::size_t own_capacity = own.capacity();
  ASSERT_GT(own_capacity, 0u);
  EXPECT_EQ(sort.adopt_storage(std::move(own)).capacity(), 0u);
  EXPECT_EQ(sort.adopt_storage(gravelwick_core::tree::RowMajorBins::Storage(16)).capacity(), 16u);
  EXPECT_EQ(gravelwick_core::tree::RowMajorBins().give_spare(sort.release_storage()).capacity(), own_capacity);
}
