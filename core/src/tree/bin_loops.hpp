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

}  // namespace gravelwick_core::tree::detail
