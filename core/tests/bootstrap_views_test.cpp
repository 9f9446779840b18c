/*
 * Checks bootstrap row sampling and the table adapters that remap rows or hide canary columns,
 * each against a reference computed another way. Draws are compared with a fresh run of the same
 * seeded generator, and adapter reads with reads of the base table at the mapped row. Two small
 * fixtures supply dense and sparse storage. One shared helper takes a table through its access
 * interface and requires bulk and per-value reads to agree, so base storage, samples, nested
 * samples and canary-free views face the same test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "gravelwick/core/ensemble/bootstrap.hpp"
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
    // Since 5 and 12 share no factor, the first feature takes each value 0 to 11 once but out of
    // row order (0, 5, 10, 3, ...), so a view that mixed up rows and sorted values would be
    // noticed. The last feature spans -6.5 to 4.5, which covers negative values.
    rows.push_back({static_cast<double>((r * 5) % 12), r % 2 == 0 ? 1.0 : 0.0, static_cast<double>(r) - 6.5});
    targets.push_back(static_cast<double>(r) * 1.5);
  }
  return Table::with_options(std::move(rows), std::move(targets), 2, bins);
}

Table sparse_table() {
  // Column 0 is set in rows 1, 3 and 6, column 1 in rows 0 and 7, so the first and last rows are
  // both covered and rows 2, 4 and 5 are set in neither.
  return Table(gravelwick_data::SparseTable::from_sparse_binary_columns_with_options(
      8, 2, {{1, 3, 6}, {0, 7}}, {0, 1, 2, 3, 4, 5, 6, 7}, 1, std::nullopt));
}

// Every bin read through the bulk view equals the per-value read.
void expect_views_match_values(const TableAccess& table) {
  for (std::size_t c = 0; c < table.binned_feature_count(); ++c) {
    const auto view = table.binned_column_view(c);
    // A fatal check returns from this helper only, so the calling test carries on after it.
    ASSERT_EQ(view.n_rows, table.n_rows());
    EXPECT_EQ(view.binary, table.is_binary_binned_feature(c));
    std::vector<std::uint16_t> bulk;
    // A null row list asks for rows 0 to n_rows in order. The position argument is ignored and
    // bins are appended as they arrive, so a wrong visiting order also fails the comparison below.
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
  // Row 0 is the only possible draw, so the result holds for whatever seed is used.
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
  // The reference generator must be advanced once per draw in the same order; one extra or missing
  // draw in the sampler would shift the later indexes.
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(draws[i], gravelwick_data::uniform_index_u64(rng, n));

  std::vector<bool> seen(n, false);
  for (std::size_t d : draws) seen[d] = true;
  std::vector<std::size_t> expected_oob;
  for (std::size_t r = 0; r < n; ++r) {
    // Collected in ascending row order, which the sampler's out-of-bag list must match exactly,
    // not just as a set.
    if (!seen[r]) expected_oob.push_back(r);
  }
  EXPECT_EQ(oob, expected_oob);
  EXPECT_FALSE(oob.empty());

  std::vector<std::size_t> again;
  // The in-place variant must give the same draws as the pair-returning one for equal seeds, while
  // the neighbouring seed must give others.
  BootstrapSampler(n).sample_into(seed, again);
  EXPECT_EQ(again, draws);
  EXPECT_NE(BootstrapSampler(n).sample_with_oob(seed + 1).first, draws);
}

TEST(SampledTable, MapsRowsAndForwardsEverythingElse) {
  const Table base = dense_table(16);
  // Unsorted, with row 5 twice: view rows 0 and 2 both read base row 5, as a bootstrap sample
  // needs.
  const std::vector<std::size_t> rows{5, 0, 5, 11};
  const SampledTable view(rows, base);
  EXPECT_EQ(view.n_rows(), 4u);
  EXPECT_EQ(view.n_features(), base.n_features());
  EXPECT_EQ(view.canaries(), 2u);
  // Three features plus two canary copies of each give 3 * (1 + 2) = 9 binned columns. The
  // originals come first, so canaries start at column 3.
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
  // Row 4 exists in the 12-row base but is one past the end of the 4-row sample, so the bound
  // checked must be the sample's own.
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
  // Inner row 0 maps to outer row 4, and dense_rows[4] is 7, so the value comes from dense row 7.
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
  // Sampling on top of the canary-free view must keep the canaries hidden while it remaps rows.
  const SampledTable member(rows, view);
  EXPECT_EQ(member.binned_feature_count(), 3u);
  EXPECT_EQ(member.canaries(), 0u);
  expect_views_match_values(member);

  // With zero canary copies there is nothing to hide, and both real columns must remain.
  const Table no_copies = Table::with_options({{1.0, 2.0}, {3.0, 4.0}}, {0.0, 1.0}, 0, std::nullopt);
  EXPECT_EQ(NoCanaryTable(no_copies).binned_feature_count(), 2u);
}
