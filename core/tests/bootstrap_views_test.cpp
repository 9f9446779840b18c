#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "gravelwick/core/bootstrap.hpp"
#include "gravelwick/data/rng.hpp"
#include "gravelwick/data/table.hpp"

using gravelwick_core::BootstrapSampler;
using gravelwick_core::NoCanaryTable;
using gravelwick_core::SampledTable;
using gravelwick_data::InternalError;
using gravelwick_data::Table;
using gravelwick_data::TableAccess;

namespace {

// Two numeric features and one binary feature, 12 rows, 2 canary copies.
Table dense_table(std::optional<std::size_t> bins = std::nullopt) {
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
  for (std::size_t r = 0; r < 12; ++r) {
    rows.push_back({static_cast<double>((r * 5) % 12), r % 2 == 0 ? 1.0 : 0.0, static_cast<double>(r) - 6.5});
    targets.push_back(static_cast<double>(r) * 1.5);
  }
  return Table::with_options(std::move(rows), std::move(targets), 2, bins);
}

Table sparse_table() {
  return Table(gravelwick_data::SparseTable::from_sparse_binary_columns_with_options(
      8, 2, {{1, 3, 6}, {0, 7}}, {0, 1, 2, 3, 4, 5, 6, 7}, 1, std::nullopt));
}

// Every bin read through the bulk view equals the per-value read.
void expect_views_match_values(const TableAccess& table) {
  for (std::size_t c = 0; c < table.binned_feature_count(); ++c) {
    const auto view = table.binned_column_view(c);
    ASSERT_EQ(view.n_rows, table.n_rows());
    EXPECT_EQ(view.binary, table.is_binary_binned_feature(c));
    std::vector<std::uint16_t> bulk;
    view.for_each_bin(nullptr, table.n_rows(), [&](std::size_t, std::uint16_t bin) { bulk.push_back(bin); });
    for (std::size_t r = 0; r < table.n_rows(); ++r) {
      EXPECT_EQ(view.bin(r), table.binned_value(c, r)) << "column " << c << " row " << r;
      EXPECT_EQ(bulk[r], table.binned_value(c, r));
    }
  }
  const auto targets = table.target_view();
  for (std::size_t r = 0; r < table.n_rows(); ++r) EXPECT_EQ(targets.at(r), table.target_value(r));
}

}  // namespace

TEST(BootstrapSampler, EmptyTableDrawsNothing) {
  const auto [draws, oob] = BootstrapSampler(0).sample_with_oob(7);
  EXPECT_TRUE(draws.empty());
  EXPECT_TRUE(oob.empty());
}

TEST(BootstrapSampler, OneRowIsAlwaysInBag) {
  const auto [draws, oob] = BootstrapSampler(1).sample_with_oob(123);
  EXPECT_EQ(draws, std::vector<std::size_t>{0});
  EXPECT_TRUE(oob.empty());
}

TEST(BootstrapSampler, DrawsUseSixtyFourBitOutputsAndOutOfBagIsTheComplement) {
  const std::size_t n = 37;
  const std::uint64_t seed = 0xABCDEF;
  const auto [draws, oob] = BootstrapSampler(n).sample_with_oob(seed);
  ASSERT_EQ(draws.size(), n);

  // The draws are the generator's 64-bit uniform indexes, in order.
  auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(seed);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(draws[i], gravelwick_data::uniform_index_u64(rng, n));

  std::vector<bool> seen(n, false);
  for (std::size_t d : draws) seen[d] = true;
  std::vector<std::size_t> expected_oob;
  for (std::size_t r = 0; r < n; ++r) {
    if (!seen[r]) expected_oob.push_back(r);
  }
  EXPECT_EQ(oob, expected_oob);
  EXPECT_FALSE(oob.empty());

  std::vector<std::size_t> again;
  BootstrapSampler(n).sample_into(seed, again);
  EXPECT_EQ(again, draws);
  EXPECT_NE(BootstrapSampler(n).sample_with_oob(seed + 1).first, draws);
}

TEST(SampledTable, MapsRowsAndForwardsEverythingElse) {
  const Table base = dense_table(16);
  const std::vector<std::size_t> rows{5, 0, 5, 11};
  const SampledTable view(rows, base);
  EXPECT_EQ(view.n_rows(), 4u);
  EXPECT_EQ(view.n_features(), base.n_features());
  EXPECT_EQ(view.canaries(), 2u);
  EXPECT_EQ(view.binned_feature_count(), 9u);
  EXPECT_EQ(view.numeric_bin_cap(), 16u);
  EXPECT_EQ(view.explicit_bins(), std::optional<std::size_t>(16));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(view.target_value(i), base.target_value(rows[i]));
    for (std::size_t f = 0; f < base.n_features(); ++f) {
      EXPECT_EQ(view.feature_value(f, i), base.feature_value(f, rows[i]));
    }
    for (std::size_t c = 0; c < base.binned_feature_count(); ++c) {
      EXPECT_EQ(view.binned_value(c, i), base.binned_value(c, rows[i]));
      EXPECT_EQ(view.binned_boolean_value(c, i), base.binned_boolean_value(c, rows[i]));
    }
  }
  for (std::size_t c = 0; c < base.binned_feature_count(); ++c) {
    EXPECT_EQ(view.binned_column_kind(c), base.binned_column_kind(c));
    EXPECT_EQ(view.is_canary_binned_feature(c), c >= 3);
  }
  expect_views_match_values(view);
  EXPECT_THROW(view.binned_value(0, 4), InternalError);
  EXPECT_THROW(view.target_value(4), InternalError);
}

TEST(SampledTable, BulkViewsFollowTheRowsOnEveryStorageAndNesting) {
  const Table dense = dense_table();
  const Table sparse = sparse_table();
  const std::vector<std::size_t> dense_rows{3, 3, 0, 11, 7};
  const std::vector<std::size_t> sparse_rows{7, 1, 1, 0, 6};
  expect_views_match_values(SampledTable(dense_rows, dense));
  expect_views_match_values(SampledTable(sparse_rows, sparse));

  // A sample of a sample maps rows twice.
  const SampledTable outer(dense_rows, dense);
  const std::vector<std::size_t> inner_rows{4, 0, 2};
  const SampledTable inner(inner_rows, outer);
  expect_views_match_values(inner);
  EXPECT_EQ(inner.binned_value(0, 0), dense.binned_value(0, 7));
}

TEST(NoCanaryTable, HidesCanaryColumnsAndForwardsTheRest) {
  const Table base = dense_table();
  const NoCanaryTable view(base);
  EXPECT_EQ(view.canaries(), 0u);
  EXPECT_EQ(view.binned_feature_count(), 3u);
  EXPECT_EQ(view.n_rows(), base.n_rows());
  EXPECT_EQ(view.explicit_bins(), std::nullopt);
  for (std::size_t c = 0; c < view.binned_feature_count(); ++c) EXPECT_FALSE(view.is_canary_binned_feature(c));
  expect_views_match_values(view);

  const std::vector<std::size_t> rows{2, 9, 9};
  const SampledTable member(rows, view);
  EXPECT_EQ(member.binned_feature_count(), 3u);
  EXPECT_EQ(member.canaries(), 0u);
  expect_views_match_values(member);

  const Table no_copies = Table::with_options({{1.0, 2.0}, {3.0, 4.0}}, {0.0, 1.0}, 0, std::nullopt);
  EXPECT_EQ(NoCanaryTable(no_copies).binned_feature_count(), 2u);
}

namespace {

// Entry by entry, upper bounds compared bit for bit (a NaN bound equals itself).
bool same_preprocessing(const std::vector<gravelwick_core::FeaturePreprocessing>& a,
                        const std::vector<gravelwick_core::FeaturePreprocessing>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t f = 0; f < a.size(); ++f) {
    if (a[f].is_binary() != b[f].is_binary()) return false;
    if (a[f].is_binary()) continue;
    const auto& x = a[f].boundaries();
    const auto& y = b[f].boundaries();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (x[i].bin != y[i].bin ||
          std::bit_cast<std::uint64_t>(x[i].upper_bound) != std::bit_cast<std::uint64_t>(y[i].upper_bound)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

TEST(FeatureValueOrder, SampleCaptureEqualsTheSortingCapture) {
  // Repeated values, signed zeros, NaN, a binary feature and a wide range.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
  for (std::size_t r = 0; r < 300; ++r) {
    const double wide = static_cast<double>((r * 7919) % 257) - 100.0;
    const double repeated = static_cast<double>(r % 5) * 0.5;
    double odd = static_cast<double>(r % 9) - 4.0;
    if (r % 31 == 0) odd = -0.0;
    if (r % 37 == 0) odd = nan;
    rows.push_back({wide, repeated, r % 2 == 0 ? 1.0 : 0.0, odd});
    targets.push_back(0.0);
  }
  for (const std::optional<std::size_t> bins : {std::optional<std::size_t>(), std::optional<std::size_t>(3),
                                                std::optional<std::size_t>(64)}) {
    const Table table = Table::with_options(rows, targets, 1, bins);
    const NoCanaryTable base(table);
    const auto order = gravelwick_core::FeatureValueOrder::build(base, false);
    ASSERT_TRUE(order.has_value());
    auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(bins.value_or(0));
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{300}, std::size_t{900}}) {
      std::vector<std::size_t> sample(size);
      for (auto& row : sample) row = static_cast<std::size_t>(gravelwick_data::uniform_index_u64(rng, 300));
      if (size == 900) std::fill(sample.begin(), sample.begin() + 400, 37);  // one row drawn 400 times
      const SampledTable plain(sample, base);
      const SampledTable ordered(sample, base, &*order);
      const auto expected = gravelwick_core::build_feature_preprocessing(plain);
      EXPECT_TRUE(same_preprocessing(order->capture(base, sample, false), expected)) << "sample of " << size;
      EXPECT_TRUE(same_preprocessing(gravelwick_core::build_feature_preprocessing(ordered), expected));
      EXPECT_TRUE(same_preprocessing(gravelwick_core::build_feature_preprocessing(ordered, true), expected));
    }
  }
}
