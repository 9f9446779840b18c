/*
 * Draws bootstrap samples of row indices, shows a drawn sample as a table over its base, and finds
 * the numeric bin boundaries of a sample without sorting its values again. The sorting is done
 * once per base table: build stores each non-binary feature's rows in value order and flags where
 * a new value begins. For each sample, capture counts how often every base row was drawn and walks
 * those stored orders with the counts as weights. It therefore needs the same base table that
 * build read, and base row indices rather than positions in the sample.
 */
#include "gravelwick/core/bootstrap.hpp"

#include <algorithm>
#include <bit>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "gravelwick/data/binning.hpp"
#include "gravelwick/data/rng.hpp"

namespace gravelwick_core {

void BootstrapSampler::sample_into(std::uint64_t seed, std::vector<std::size_t>& draws) const {
  draws.resize(n_rows_);
  // With no rows there is no index to draw, so the generator is never asked for one from an empty
  // range.
  if (n_rows_ == 0) return;
  auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(seed);
  const auto m = static_cast<std::uint64_t>(n_rows_);
  for (std::size_t i = 0; i < n_rows_; ++i) {
    draws[i] = static_cast<std::size_t>(gravelwick_data::uniform_index_u64(rng, m));
  }
}

// Rows never drawn come back in ascending order, while the draws keep their order and duplicates.
// With 5 rows and draws 3, 0, 3, 1, 3, the out-of-bag rows are 2 and 4.
std::pair<std::vector<std::size_t>, std::vector<std::size_t>> BootstrapSampler::sample_with_oob(
    std::uint64_t seed) const {
  std::vector<std::size_t> draws;
  sample_into(seed, draws);
  std::vector<bool> in_bag(n_rows_, false);
  for (std::size_t row : draws) in_bag[row] = true;
  std::vector<std::size_t> out_of_bag;
  for (std::size_t row = 0; row < n_rows_; ++row) {
    if (!in_bag[row]) out_of_bag.push_back(row);
  }
  return {std::move(draws), std::move(out_of_bag)};
}

}  // namespace gravelwick_core

namespace gravelwick_core {

gravelwick_data::BinnedColumnView SampledTable::binned_column_view(std::size_t binned_column) const {
  const gravelwick_data::BinnedColumnView base_view = base_->binned_column_view(binned_column);
  // A view carries one row map. If the base already uses its own, the generic view points back to
  // this table instead, so this table must outlive it.
  if (base_view.row_map == nullptr) return base_view.with_row_map(rows_.data(), rows_.size());
  gravelwick_data::BinnedColumnView generic;
  generic.storage = gravelwick_data::BinnedColumnView::Storage::Generic;
  generic.binary = base_view.binary;
  generic.n_rows = rows_.size();
  generic.generic_table = this;
  generic.generic_column = binned_column;
  return generic;
}

gravelwick_data::TargetView SampledTable::target_view() const {
  const gravelwick_data::TargetView base_view = base_->target_view();
  if (base_view.row_map == nullptr) return base_view.with_row_map(rows_.data(), rows_.size());
  gravelwick_data::TargetView generic;
  generic.generic_table = this;
  generic.n_rows = rows_.size();
  return generic;
}

namespace {

// Bodies may run at the same time and in any order, so each call may write only to its own
// feature's slot.
template <typename Body>
void for_each_feature(bool parallel, std::size_t n, Body&& body) {
  if (!parallel || n < 2) {
    for (std::size_t f = 0; f < n; ++f) body(f);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t f = range.begin(); f != range.end(); ++f) body(f);
  });
}

}  // namespace

std::optional<FeatureValueOrder> FeatureValueOrder::build(const gravelwick_data::TableAccess& table, bool parallel) {
  const std::size_t n = table.n_rows();
  // Row indices share 32 bits with the run flag, so every index must stay below it.
  if (n >= kRunStart) return std::nullopt;
  FeatureValueOrder order;
  order.n_rows_ = n;
  order.orders_.resize(table.n_features());
  for_each_feature(parallel, table.n_features(), [&](std::size_t feature) {
    if (table.is_binary_feature(feature)) return;
    std::vector<double> values(n);
    for (std::size_t row = 0; row < n; ++row) values[row] = table.feature_value(feature, row);
    std::vector<std::uint32_t> rows = gravelwick_data::rows_in_value_order(values);
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto bits = std::bit_cast<std::uint64_t>(values[rows[i]]);
      // Comparing bits keeps -0.0 and 0.0 in separate runs. The test on i is needed because 0.0
      // has the same bits as the initial previous.
      if (i == 0 || bits != previous) rows[i] |= kRunStart;
      previous = bits;
    }
    order.orders_[feature] = std::move(rows);
  });
  return order;
}

namespace {

// The runs of equal values a sample holds, walking one feature's value order:
// for each run with a non-zero multiplicity, its total and one of its rows.
// Straight-line code (no branch on the data), since sampled rows are scattered
// over the order. `counts` and `rows` are sized to the sample's distinct count
// plus one by the caller; returns the number of runs written.
template <typename Multiplicity>
std::size_t collect_runs(std::span<const std::uint32_t> order, const Multiplicity* multiplicity,
                         std::vector<std::uint64_t>& counts, std::vector<std::uint32_t>& rows) {
  constexpr std::uint32_t kStart = 0x80000000u;
  std::size_t k = 0;
  std::uint64_t count = 0;
  std::uint32_t holder = 0;
  for (const std::uint32_t entry : order) {
    const std::uint32_t row = entry & ~kStart;
    // A run is emitted when the next one starts and the count is non-zero. Slot k is written at
    // every step but kept only when k advances; emit - 1 is then a zero mask that clears the
    // count, and otherwise all ones. Flagged rows 4 and 2 around an unflagged 7, in the order 4,
    // 7, 2 with multiplicities 2, 1, 3, give counts 3, 3 and holders 7, 2.
    const std::uint64_t emit = (entry >> 31) & static_cast<std::uint64_t>(count != 0);
    counts[k] = count;
    rows[k] = holder;
    k += emit;
    const std::uint64_t c = multiplicity[row];
    count = (count & (emit - 1)) + c;
    holder = c != 0 ? row : holder;
  }
  // No later start flag closes the last run, so it is written here and counted only if it holds
  // sampled rows.
  counts[k] = count;
  rows[k] = holder;
  return k + (count != 0 ? 1 : 0);
}

}  // namespace

std::vector<FeaturePreprocessing> FeatureValueOrder::capture(const gravelwick_data::TableAccess& table,
                                                             std::span<const std::size_t> rows,
                                                             bool parallel) const {
  GW_CHECK(table.n_rows() == n_rows_ && table.n_features() == orders_.size(),
           "value order belongs to the sampled table's base");
  // Multiplicity of every base row in the sample: one byte per row unless a
  // row is drawn more than 255 times.
  std::vector<std::uint32_t> wide;
  std::vector<std::uint8_t> narrow(n_rows_, 0);
  bool use_wide = false;
  for (const std::size_t row : rows) {
    GW_CHECK(row < n_rows_, "sampled row in bounds");
    // The 256th draw of a row would wrap its byte to zero, so counting stops here and starts over
    // in 32 bits.
    if (narrow[row] == 0xFF) {
      use_wide = true;
      break;
    }
    ++narrow[row];
  }
  if (use_wide) {
    narrow = {};
    wide.assign(n_rows_, 0);
    for (const std::size_t row : rows) ++wide[row];
  }
  // The extra slot takes the writes made after the last kept run: 5 draws from 3 rows need up to 3
  // runs and 4 slots.
  const std::size_t slots = std::min(rows.size(), n_rows_) + 1;
  const std::optional<std::size_t> bins = table.explicit_bins();
  std::vector<FeaturePreprocessing> out(orders_.size());
  for_each_feature(parallel, orders_.size(), [&](std::size_t feature) {
    if (table.is_binary_feature(feature)) {
      out[feature] = FeaturePreprocessing::Binary{};
      return;
    }
    std::vector<std::uint64_t> run_counts(slots);
    std::vector<std::uint32_t> run_rows(slots);
    const std::size_t runs = use_wide ? collect_runs(orders_[feature], wide.data(), run_counts, run_rows)
                                      : collect_runs(orders_[feature], narrow.data(), run_counts, run_rows);
    run_counts.resize(runs);
    std::vector<std::uint16_t> run_bins(runs);
    gravelwick_data::rank_bins_of_runs(run_counts, bins, run_bins);
    // Each bin's upper bound is the value of its last run.
    FeaturePreprocessing::Numeric numeric;
    for (std::size_t r = 0; r < runs; ++r) {
      // Runs in bins 0, 0, 1 with values 1.5, 2, 7 give the boundaries 2 for bin 0 and 7 for bin
      // 1. Any row of a run will do, since its values are identical.
      if (r + 1 < runs && run_bins[r + 1] == run_bins[r]) continue;
      numeric.boundaries.push_back(NumericBinBoundary{run_bins[r], table.feature_value(feature, run_rows[r])});
    }
    out[feature] = std::move(numeric);
  });
  return out;
}

}  // namespace gravelwick_core
