#pragma once
// A table's binned columns a block of rows at a time, for the fast kernels.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "column_predict.hpp"
#include "gravelwick/data/errors.hpp"
#include "gravelwick/data/table.hpp"

namespace gravelwick_core::runtime {

// The bins of a table's first columns a block of rows at a time, as the
// column pointers the fast kernels read (row j of the block at index j). A
// column stored as bytes is read in place. Any other is copied into a block
// scratch: as bytes while every bin of the block is below 256, so the byte
// kernels run; a block with a larger bin in any column is read as u16 (u16
// columns in place). Views are fetched once; each thread reads with its own
// Scratch. A caller whose layout reads only some columns can name them
// (`only`): the others' pointers are then left unset.
class TableBlocks {
 public:
  struct Scratch {
    std::vector<std::uint8_t> narrow;
    std::vector<std::uint16_t> wide;
    std::vector<const std::uint8_t*> narrow_cols;
    std::vector<const std::uint16_t*> wide_cols;
    std::vector<std::size_t> rows;
  };

  TableBlocks(const gravelwick_data::TableAccess& table, std::size_t n_cols) : views_(n_cols) {
    for (std::size_t c = 0; c < n_cols; ++c) views_[c] = table.binned_column_view(c);
    only(std::span<const std::size_t>());
  }

  std::size_t n_cols() const { return views_.size(); }

  // Reads only `columns` (ascending, each below n_cols()); an empty list
  // reads every column.
  void only(std::span<const std::size_t> columns) {
    columns_.clear();
    if (columns.empty()) {
      for (std::size_t c = 0; c < views_.size(); ++c) columns_.push_back(c);
      return;
    }
    for (const std::size_t c : columns) {
      GW_CHECK(c < views_.size(), "a block column inside the table");
      columns_.push_back(c);
    }
  }

  // Calls run(cols, n_cols) with the bins of rows [begin, begin + count),
  // count at most kFastBlockRows.
  template <typename Run>
  void read(std::size_t begin, std::size_t count, Scratch& s, Run&& run) const {
    using Storage = gravelwick_data::BinnedColumnView::Storage;
    const std::size_t n_cols = views_.size();
    if (s.narrow_cols.size() < n_cols) s.narrow_cols.resize(n_cols);
    if (s.rows.size() < count) s.rows.resize(count);
    for (std::size_t i = 0; i < count; ++i) s.rows[i] = begin + i;
    bool narrow = true;
    for (std::size_t k = 0; k < columns_.size() && narrow; ++k) {
      const std::size_t c = columns_[k];
      const gravelwick_data::BinnedColumnView& view = views_[c];
      if (view.row_map == nullptr && view.storage == Storage::U8) {
        s.narrow_cols[c] = view.u8 + begin;
        continue;
      }
      if (s.narrow.size() < n_cols * kFastBlockRows) s.narrow.resize(n_cols * kFastBlockRows);
      std::uint8_t* out = s.narrow.data() + c * kFastBlockRows;
      s.narrow_cols[c] = out;
      narrow = narrow_bins(view, begin, count, s.rows.data(), out);
    }
    if (narrow) {
      run(static_cast<const std::uint8_t* const*>(s.narrow_cols.data()), n_cols);
      return;
    }
    if (s.wide_cols.size() < n_cols) s.wide_cols.resize(n_cols);
    for (const std::size_t c : columns_) {
      const gravelwick_data::BinnedColumnView& view = views_[c];
      if (view.row_map == nullptr && view.storage == Storage::U16) {
        s.wide_cols[c] = view.u16 + begin;
        continue;
      }
      if (s.wide.size() < n_cols * kFastBlockRows) s.wide.resize(n_cols * kFastBlockRows);
      std::uint16_t* out = s.wide.data() + c * kFastBlockRows;
      s.wide_cols[c] = out;
      view.for_each_bin(s.rows.data(), count, [out](std::size_t i, std::uint16_t bin) { out[i] = bin; });
    }
    run(static_cast<const std::uint16_t* const*>(s.wide_cols.data()), n_cols);
  }

 private:
  // Bins of the block's rows as bytes; false when one is 256 or more.
  static bool narrow_bins(const gravelwick_data::BinnedColumnView& view, std::size_t begin, std::size_t count,
                          const std::size_t* rows, std::uint8_t* out) {
    using Storage = gravelwick_data::BinnedColumnView::Storage;
    const Storage storage = view.row_map == nullptr ? view.storage : Storage::Generic;
    switch (storage) {
      case Storage::U16: {
        const std::uint16_t* bins = view.u16 + begin;
        std::uint16_t high = 0;
        for (std::size_t i = 0; i < count; ++i) {
          high |= bins[i];
          out[i] = static_cast<std::uint8_t>(bins[i]);
        }
        return high < 256;
      }
      case Storage::Bits: {
        const std::uint64_t* words = view.bits;
        for (std::size_t i = 0; i < count; ++i) {
          const std::size_t s = begin + i;
          out[i] = static_cast<std::uint8_t>((words[s >> 6] >> (s & 63)) & 1u);
        }
        return true;
      }
      case Storage::SparseRows: {
        std::fill(out, out + count, std::uint8_t{0});
        const std::size_t* end = view.sparse_rows + view.sparse_count;
        for (const std::size_t* it = std::lower_bound(view.sparse_rows, end, begin); it != end && *it < begin + count;
             ++it) {
          out[*it - begin] = 1;
        }
        return true;
      }
      default: {
        std::uint16_t high = 0;
        view.for_each_bin(rows, count, [&](std::size_t i, std::uint16_t bin) {
          high |= bin;
          out[i] = static_cast<std::uint8_t>(bin);
        });
        return high < 256;
      }
    }
  }

  std::vector<gravelwick_data::BinnedColumnView> views_;
  std::vector<std::size_t> columns_;  // the columns read
};

}  // namespace gravelwick_core::runtime
