/*
 * Draws rows with replacement from a seed, and presents a list of rows as a table without copying
 * the columns. The views point into the row list or back to the table object, so both must outlive
 * them.
 */
#include "gravelwick/core/ensemble/bootstrap.hpp"

#include <algorithm>
#include <bit>

#include "gravelwick/data/rng.hpp"

namespace gravelwick_core {

void BootstrapSampler::sample_into(std::uint64_t seed, std::vector<std::size_t>& draws) const {
  draws.resize(n_rows_);
  // With no rows there is no valid index to draw.
  if (n_rows_ == 0) return;
  auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(seed);
  const auto m = static_cast<std::uint64_t>(n_rows_);
  for (std::size_t i = 0; i < n_rows_; ++i) {
    draws[i] = static_cast<std::size_t>(gravelwick_data::uniform_index_u64(rng, m));
  }
}

std::pair<std::vector<std::size_t>, std::vector<std::size_t>> BootstrapSampler::sample_with_oob(
    std::uint64_t seed) const {
  std::vector<std::size_t> draws;
  sample_into(seed, draws);
  // Marking rows makes repeats harmless: for four rows, draws 2, 0, 2, 3 leave only row 1 out of
  // bag, and the scan lists such rows in ascending order.
  std::vector<bool> in_bag(n_rows_, false);
  for (std::size_t row : draws) in_bag[row] = true;
  std::vector<std::size_t> out_of_bag;
  for (std::size_t row = 0; row < n_rows_; ++row) {
    if (!in_bag[row]) out_of_bag.push_back(row);
  }
  return {std::move(draws), std::move(out_of_bag)};
}


gravelwick_data::BinnedColumnView SampledTable::binned_column_view(std::size_t binned_column) const {
  const gravelwick_data::BinnedColumnView base_view = base_->binned_column_view(binned_column);
  // A view carries one row map. If the base already has one, sampled row i needs two lookups,
  // rows_[i] and then the base's map, so the generic view reads through this table instead.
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

}  // namespace gravelwick_core
