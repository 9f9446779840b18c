#pragma once
// The columns of the histogram-based regression learners (mean and second
// order) and the operations on their histogram buffers: the column facts read
// once per tree, the row-major copy of their bins, and the subtraction that
// turns a parent's histograms into a child's sibling's.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gravelwick/core/tree/common.hpp"
#include "gravelwick/data/errors.hpp"
#include "gravelwick/data/table.hpp"
#include "histogram_builders.hpp"

namespace gravelwick_core::tree::detail {

// Column facts read once per tree.
struct HistogramColumn {
  gravelwick_data::BinnedColumnView view;
  bool binary = false;
  bool canary = false;
  std::size_t bins = 0;  // bins the column's histogram scores: 2 for boolean columns, else the cap
};

inline std::vector<HistogramColumn> read_histogram_columns(const gravelwick_data::TableAccess& table) {
  const std::size_t count = table.binned_feature_count();
  const std::size_t cap = table.numeric_bin_cap();
  std::vector<HistogramColumn> columns(count);
  for (std::size_t c = 0; c < count; ++c) {
    columns[c].view = table.binned_column_view(c);
    columns[c].binary = table.is_binary_binned_feature(c);
    columns[c].canary = table.is_canary_binned_feature(c);
    columns[c].bins = columns[c].binary ? 2 : cap;
  }
  return columns;
}

// Gathers the bins of `rows` in one column; with `checked`, a bin at or above
// the column's histogram bins is an internal error.
inline void gather_column_bins(const HistogramColumn& column, std::span<const std::size_t> rows,
                               std::vector<std::uint16_t>& out, bool checked = true) {
  out.resize(rows.size());
  std::uint16_t* data = out.data();
  const std::size_t limit = checked ? column.bins : std::size_t{65536};
  for_each_row_bin(column.view, rows.data(), rows.size(), [&](std::size_t i, std::uint16_t bin) {
    if (bin >= limit) [[unlikely]] {
      GW_CHECK(false, "bin index at or above numeric_bin_cap");
    }
    data[i] = bin;
  });
}

// Whether a growth on `n_workers` that copies its sample's rows from a
// table's row-major bins also keeps them column by column for its partitions.
// (On one worker the split column's reads through the copy stream about a
// cache line per two rows at every level.)
inline bool sampled_bins_by_column(std::size_t n_workers) { return n_workers < 2; }

// The row-major copy of the columns' bins (empty when a column has more than
// 256 bins), in the column groups a growth on `n_workers` reads (one group
// when n_workers is 0 or 1). Given `base` and `sampled_rows` (the table is a
// row sample of base's table, one entry per table row), rows are copied
// whole from `base` when it can serve, and kept column by column as well
// when sampled_bins_by_column says so: in `column_storage` when it is given
// (see RowMajorBins::gather), else in storage of their own.
inline RowMajorBins histogram_row_major(const std::vector<HistogramColumn>& columns, std::size_t n_rows,
                                        bool parallel, std::size_t n_workers = 1, const RowMajorBins* base = nullptr,
                                        std::span<const std::size_t> sampled_rows = {},
                                        std::span<std::byte> column_storage = {}) {
  std::vector<gravelwick_data::BinnedColumnView> views(columns.size());
  std::vector<std::size_t> n_bins(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    views[c] = columns[c].view;
    n_bins[c] = columns[c].bins;
  }
  const std::size_t group_width = row_major_group_width(columns.size(), n_workers);
  RowMajorBins out;
  if (base != nullptr && sampled_rows.size() == n_rows) {
    out = RowMajorBins::gather(*base, sampled_rows, n_bins, parallel, RowMajorBins::kDefaultBudgetBytes, group_width,
                               sampled_bins_by_column(n_workers), column_storage);
  }
  if (out.empty()) out = RowMajorBins::build(views, n_bins, n_rows, parallel, RowMajorBins::kDefaultBudgetBytes, group_width);
  return out;
}

// Parent minus child over every bin of every column, empty bins included;
// counts wrap like unsigned integers. The parent's buffer then holds the
// sibling's histograms.
template <typename Bin, double Bin::*First, double Bin::*Second>
void subtract_bins(std::span<Bin> parent, std::span<const Bin> child) {
  GW_CHECK(parent.size() == child.size(), "internal error: entered unreachable code: histogram shapes must match");
  for (std::size_t i = 0; i < parent.size(); ++i) {
    parent[i].*First -= child[i].*First;
    parent[i].*Second -= child[i].*Second;
    parent[i].count -= child[i].count;
  }
}

// A column's two sums over every bin, each added in bin order from -0.0.
struct BinTotals {
  double first;
  double second;
};
template <typename Bin, double Bin::*First, double Bin::*Second>
BinTotals bin_totals(std::span<const Bin> bins) {
  BinTotals totals{-0.0, -0.0};
  for (const Bin& bin : bins) {
    totals.first += bin.*First;
    totals.second += bin.*Second;
  }
  return totals;
}

// How many bins of a column's histogram hold rows.
template <typename Bin>
std::size_t occupied_bins(std::span<const Bin> bins) {
  std::size_t occupied = 0;
  for (const Bin& bin : bins) occupied += bin.count != 0 ? 1 : 0;
  return occupied;
}

// A randomized split's threshold bin: the occupied bin whose position among
// the `occupied` occupied bins (at least one) is drawn from `draw_seed`.
template <typename Bin>
std::size_t randomized_threshold_bin(std::span<const Bin> bins, std::size_t occupied, std::uint64_t draw_seed) {
  const std::size_t index = draw_randomized_index(draw_seed, occupied);
  for (std::size_t bin = 0, seen = 0; bin < bins.size(); ++bin) {
    if (bins[bin].count == 0) continue;
    if (seen++ == index) return bin;
  }
  GW_CHECK(false, "a drawn threshold lies among the occupied bins");
  return 0;
}

}  // namespace gravelwick_core::tree::detail
