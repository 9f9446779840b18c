#pragma once
// Histogram builders of the regression and second-order learners: tight
// loops over the bins of a node's rows, column by column or row-major.
//
// Dense u8 and u16 columns (with or without a row map) get their own loop, so
// the per-row body is inlined into a plain indexed load; every other storage
// goes through BinnedColumnView::for_each_bin.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>
#include <type_traits>

#include "gravelwick/core/tree/common.hpp"
#include "gravelwick/data/table.hpp"

namespace gravelwick_core::tree::detail {

// Calls f(i, bin of view row rows[i]) for i in [0, count), in order.
template <typename F>
inline void for_each_row_bin(const gravelwick_data::BinnedColumnView& view, const std::size_t* rows,
                             std::size_t count, F&& f) {
  using Storage = gravelwick_data::BinnedColumnView::Storage;
  const std::size_t* map = view.row_map;
  if (view.storage == Storage::U8) {
    const std::uint8_t* col = view.u8;
    if (map == nullptr) {
      for (std::size_t i = 0; i < count; ++i) f(i, static_cast<std::uint16_t>(col[rows[i]]));
    } else {
      for (std::size_t i = 0; i < count; ++i) f(i, static_cast<std::uint16_t>(col[map[rows[i]]]));
    }
    return;
  }
  if (view.storage == Storage::U16) {
    const std::uint16_t* col = view.u16;
    if (map == nullptr) {
      for (std::size_t i = 0; i < count; ++i) f(i, col[rows[i]]);
    } else {
      for (std::size_t i = 0; i < count; ++i) f(i, col[map[rows[i]]]);
    }
    return;
  }
  view.for_each_bin(rows, count, f);
}

[[noreturn]] void fail_bin_out_of_range();

// Histogram accumulation of one column over a node's rows: for row rows[i]
// with bin b, bins[b] gets count + 1, first + a[i] and second + b[i], in row
// order. Stops and returns false at the first bin at or above `limit`.
template <typename Bin, double Bin::*First, double Bin::*Second>
bool accumulate_bins(const gravelwick_data::BinnedColumnView& view, const std::size_t* rows, std::size_t count,
                     std::size_t limit, Bin* bins, const double* a, const double* b) {
  using Storage = gravelwick_data::BinnedColumnView::Storage;
  const std::size_t* map = view.row_map;
  auto add = [&](std::size_t i, std::size_t bin) __attribute__((always_inline)) {
    if (bin >= limit) [[unlikely]] return false;
    Bin& h = bins[bin];
    h.*First += a[i];
    h.*Second += b[i];
    h.count += 1;
    return true;
  };
  if (view.storage == Storage::U8 && map == nullptr) {
    const std::uint8_t* col = view.u8;
    constexpr std::size_t kAhead = 64;
    const std::size_t head = count > kAhead ? count - kAhead : 0;
    std::size_t i = 0;
    for (; i < head; ++i) {
      __builtin_prefetch(col + rows[i + kAhead]);
      if (!add(i, col[rows[i]])) return false;
    }
    for (; i < count; ++i) {
      if (!add(i, col[rows[i]])) return false;
    }
  } else if (view.storage == Storage::U8) {
    const std::uint8_t* col = view.u8;
    for (std::size_t i = 0; i < count; ++i) {
      if (!add(i, col[map[rows[i]]])) return false;
    }
  } else if (view.storage == Storage::U16 && map == nullptr) {
    const std::uint16_t* col = view.u16;
    for (std::size_t i = 0; i < count; ++i) {
      if (!add(i, col[rows[i]])) return false;
    }
  } else if (view.storage == Storage::U16) {
    const std::uint16_t* col = view.u16;
    for (std::size_t i = 0; i < count; ++i) {
      if (!add(i, col[map[rows[i]]])) return false;
    }
  } else {
    bool in_range = true;
    view.for_each_bin(rows, count, [&](std::size_t i, std::uint16_t bin) {
      if (in_range) in_range = add(i, bin);
    });
    return in_range;
  }
  return true;
}

// The same accumulation, where a bin out of range is an internal error.
template <typename Bin, double Bin::*First, double Bin::*Second>
void accumulate_bins_checked(const gravelwick_data::BinnedColumnView& view, const std::size_t* rows,
                             std::size_t count, std::size_t limit, Bin* bins, const double* a, const double* b) {
  if (!accumulate_bins<Bin, First, Second>(view, rows, count, limit, bins, a, b)) fail_bin_out_of_range();
}

// Histogram accumulation of columns [first, last) from row-major bins: for
// row rows[i], column c's histogram (at buffer + c * stride) gets, at the
// row's bin, count + 1, first + a[i] and second + b[i]. Rows are visited in
// order, so every bin sums its rows in row order as the column loop does.
template <typename Bin, double Bin::*First, double Bin::*Second>
void accumulate_row_major(const RowMajorBins& bins, std::size_t first, std::size_t last, const std::size_t* rows,
                          std::size_t count, std::size_t stride, Bin* buffer, const double* a, const double* b) {
  constexpr std::size_t kMaxGroup = 256;
  Bin* base[kMaxGroup];
  const std::size_t width = last - first;
  for (std::size_t j = 0; j < width; ++j) base[j] = buffer + (first + j) * stride;
  // When the two sums are adjacent (first, then second), both are added with
  // one two-lane add: each lane is an ordinary IEEE addition, so the sums are
  // the same as with two scalar adds.
  constexpr bool kAdjacent = std::is_standard_layout_v<Bin> && sizeof(Bin) == 24;
  if constexpr (kAdjacent) {
    GW_CHECK(reinterpret_cast<const char*>(&(base[0]->*Second)) - reinterpret_cast<const char*>(&(base[0]->*First)) ==
                 static_cast<std::ptrdiff_t>(sizeof(double)) || width == 0,
             "histogram sums must be adjacent");
  }
  // Rows of a node below the root are scattered over the copy: their bins
  // are fetched a few rows ahead (both ends of the group's bytes).
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) {
      const std::uint8_t* ahead = bins.row(rows[i + kAhead]) + first;
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + (width - 1));
    }
    const std::uint8_t* row = bins.row(rows[i]) + first;
    const double x = a[i];
    const double y = b[i];
    if constexpr (kAdjacent) {
      typedef double Pair __attribute__((vector_size(16), aligned(8)));
      const Pair xy = {x, y};
      for (std::size_t j = 0; j < width; ++j) {
        Bin& h = base[j][row[j]];
        Pair* sums = reinterpret_cast<Pair*>(&(h.*First));
        *sums += xy;
        h.count += 1;
      }
    } else {
      for (std::size_t j = 0; j < width; ++j) {
        Bin& h = base[j][row[j]];
        h.*First += x;
        h.*Second += y;
        h.count += 1;
      }
    }
  }
}

// Builds the histograms of every column over a node's rows into `buffer`
// (zeroed, `stride` bins per column): from the row-major bins when there are
// any (one pass over the rows per column group: a row's bins share one or two
// cache lines, and the rows and their sums are read once per group instead
// of once per column), else column by column; in parallel over column groups
// or columns when `parallel`.
template <typename Bin, double Bin::*First, double Bin::*Second, typename Columns>
void build_node_histograms(const Columns& columns, const RowMajorBins& row_major, std::span<const std::size_t> rows,
                           std::size_t stride, bool parallel, std::size_t n_threads, Bin* buffer, const double* a,
                           const double* b) {
  const std::size_t n = rows.size();
  const std::size_t n_columns = columns.size();
  if (!row_major.empty() && n_columns <= 256) {
    std::size_t width = n_columns;
    if (parallel) width = std::clamp<std::size_t>((n_columns + n_threads - 1) / n_threads, 4, 256);
    const std::size_t groups = (n_columns + width - 1) / width;
    for_each_index(parallel && groups > 1, groups, [&](std::size_t g) {
      const std::size_t first = g * width;
      const std::size_t last = std::min(n_columns, first + width);
      accumulate_row_major<Bin, First, Second>(row_major, first, last, rows.data(), n, stride, buffer, a, b);
    });
    return;
  }
  for_each_index(parallel, n_columns, [&](std::size_t c) {
    accumulate_bins_checked<Bin, First, Second>(columns[c].view, rows.data(), n, columns[c].bins,
                                                buffer + c * stride, a, b);
  });
}

}  // namespace gravelwick_core::tree::detail
