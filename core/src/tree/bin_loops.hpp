#pragma once
// Tight loops over the bins of a node's rows in one column, for the
// regression and second-order histogram builders.
//
// Dense u8 and u16 columns (with or without a row map) get their own loop, so
// the per-row body is inlined into a plain indexed load; every other storage
// goes through BinnedColumnView::for_each_bin.
#include <cstddef>
#include <cstdint>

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

}  // namespace gravelwick_core::tree::detail
