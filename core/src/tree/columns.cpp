#include "gravelwick/core/tree/columns.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "gravelwick/core/tree/candidates.hpp"
#include "gravelwick/data/errors.hpp"

namespace gravelwick_core::tree {

std::vector<gravelwick_data::BinnedColumnView> column_views(const gravelwick_data::TableAccess& table) {
  const std::size_t n = table.binned_feature_count();
  std::vector<gravelwick_data::BinnedColumnView> views;
  views.reserve(n);
  for (std::size_t c = 0; c < n; ++c) views.push_back(table.binned_column_view(c));
  return views;
}

std::vector<std::uint8_t> canary_columns(const gravelwick_data::TableAccess& table) {
  const std::size_t n = table.binned_feature_count();
  std::vector<std::uint8_t> out(n);
  for (std::size_t c = 0; c < n; ++c) out[c] = table.is_canary_binned_feature(c) ? 1 : 0;
  return out;
}

RowMajorBins RowMajorBins::build(std::span<const gravelwick_data::BinnedColumnView> views,
                                 std::span<const std::size_t> n_bins, std::size_t n_rows, bool parallel,
                                 std::size_t budget_bytes) {
  RowMajorBins out;
  const std::size_t n_columns = views.size();
  if (n_columns == 0 || n_rows == 0) return out;
  if (n_rows > budget_bytes / n_columns) return out;
  for (const std::size_t bins : n_bins) {
    if (bins > 256) return out;
  }
  out.n_columns_ = n_columns;
  out.limits_.assign(n_bins.begin(), n_bins.end());
  out.data_.resize(n_rows * n_columns);
  constexpr std::size_t kBlock = 4096;
  const std::size_t n_blocks = (n_rows + kBlock - 1) / kBlock;
  std::uint8_t* data = out.data_.data();
  std::atomic<bool> out_of_range{false};
  for_each_index(parallel && n_blocks > 1, n_blocks, [&](std::size_t block) {
    const std::size_t begin = block * kBlock;
    const std::size_t count = std::min(kBlock, n_rows - begin);
    std::size_t rows[kBlock];
    for (std::size_t i = 0; i < count; ++i) rows[i] = begin + i;
    bool bad = false;
    for (std::size_t c = 0; c < n_columns; ++c) {
      const std::size_t limit = n_bins[c];
      std::uint8_t* target = data + begin * n_columns + c;
      const auto& view = views[c];
      if (view.storage == gravelwick_data::BinnedColumnView::Storage::U8 && view.row_map == nullptr) {
        const std::uint8_t* source = view.u8 + begin;
        std::uint8_t largest = 0;
        for (std::size_t i = 0; i < count; ++i) {
          target[i * n_columns] = source[i];
          largest = std::max(largest, source[i]);
        }
        if (largest >= limit) bad = true;
        continue;
      }
      view.for_each_bin(rows, count, [&](std::size_t i, std::uint16_t bin) {
        if (bin >= limit) bad = true;
        target[i * n_columns] = static_cast<std::uint8_t>(bin);
      });
    }
    if (bad) out_of_range.store(true, std::memory_order_relaxed);
  });
  GW_CHECK(!out_of_range.load(), "binned value below numeric_bin_cap");
  return out;
}

RowMajorBins RowMajorBins::gather(const RowMajorBins& base, std::span<const std::size_t> rows,
                                  std::span<const std::size_t> n_bins, bool parallel, std::size_t budget_bytes) {
  RowMajorBins out;
  const std::size_t n_columns = n_bins.size();
  const std::size_t n_rows = rows.size();
  if (base.empty() || base.n_columns_ != n_columns || n_columns == 0 || n_rows == 0) return out;
  if (n_rows > budget_bytes / n_columns) return out;
  for (std::size_t c = 0; c < n_columns; ++c) {
    // Every base bin is below the base's limit; a limit at least as tight
    // as the one asked for keeps the gathered copy within `n_bins`.
    if (n_bins[c] > 256 || base.limits_[c] > n_bins[c]) return out;
  }
  const std::size_t base_rows = base.n_rows();
  out.n_columns_ = n_columns;
  out.limits_.assign(n_bins.begin(), n_bins.end());
  out.data_.resize(n_rows * n_columns);
  constexpr std::size_t kBlock = 4096;
  const std::size_t n_blocks = (n_rows + kBlock - 1) / kBlock;
  std::uint8_t* data = out.data_.data();
  const std::uint8_t* source = base.data_.data();
  std::atomic<bool> out_of_range{false};
  for_each_index(parallel && n_blocks > 1, n_blocks, [&](std::size_t block) {
    const std::size_t begin = block * kBlock;
    const std::size_t end = std::min(n_rows, begin + kBlock);
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = begin; i < end; ++i) {
      if (i + kAhead < end && rows[i + kAhead] < base_rows) {
        __builtin_prefetch(source + rows[i + kAhead] * n_columns);
        __builtin_prefetch(source + rows[i + kAhead] * n_columns + n_columns - 1);
      }
      const std::size_t r = rows[i];
      if (r >= base_rows) [[unlikely]] {
        out_of_range.store(true, std::memory_order_relaxed);
        return;
      }
      std::memcpy(data + i * n_columns, source + r * n_columns, n_columns);
    }
  });
  GW_CHECK(!out_of_range.load(), "sampled row below the table's row count");
  return out;
}

}  // namespace gravelwick_core::tree
