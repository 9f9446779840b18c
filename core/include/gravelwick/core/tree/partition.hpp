#pragma once
// In-place row partitions of a node: the forward-swap partition (left rows
// keep their order; the order decides the trees), the stable multiway
// partition and the threshold partitions read through column views.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gravelwick/core/tree/candidates.hpp"
#include "gravelwick/core/tree/options.hpp"
#include "gravelwick/data/errors.hpp"
#include "gravelwick/data/table.hpp"

namespace gravelwick_core::tree {

// Forward-swap partition: visit positions 0..n-1 with k = 0; a row that goes
// left is swapped with the row at k and k grows. Left rows keep their relative
// order at the front; the order of the right rows is whatever the swaps leave.
// Returns the number of left rows. (std::partition leaves another order.)
template <typename GoesLeft>
std::size_t partition_forward_swap(std::span<std::size_t> rows, GoesLeft&& goes_left) {
  std::size_t k = 0;
  const std::size_t n = rows.size();
  std::size_t* data = rows.data();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = data[i];
    if (goes_left(r)) {
      data[i] = data[k];
      data[k] = r;
      ++k;
    }
  }
  return k;
}

// One step of the forward swap at position i without a branch on the side:
// a left row trades places with the row at k, a right row stays. The sides of
// a split are close to random, so a branch here would mispredict often.
// Writes position i before k, so at k == i the row stays where it is.
inline void forward_swap_step(std::size_t* data, std::size_t i, std::size_t& k, bool left) {
  const std::size_t r = data[i];
  const std::size_t t = data[k];
  data[i] = left ? t : r;
  data[k] = left ? r : t;
  k += left ? 1 : 0;
}

// Reusable buffers of the stable multiway partition.
struct GroupPartitionScratch {
  std::vector<std::size_t> rows;
  std::vector<std::uint32_t> groups;
  std::vector<std::size_t> offsets;  // n_groups + 1 entries: group g is [offsets[g], offsets[g + 1])
  std::vector<std::size_t> cursor;
};

// Stable grouping: every row is counted under its group, then placed through
// a scratch copy at running offsets and copied back, so the groups follow each
// other in group order and rows keep their relative order within a group.
// `group_of(row)` returns a group below `n_groups` (a larger value is the
// internal error "branch bins must cover all observed bins"). On return
// `scratch.offsets` holds the group boundaries.
// The placement step alone, with the group of position i already in
// `scratch.groups[i]` (each below `n_groups`).
inline void partition_stable_by_precomputed_groups(std::span<std::size_t> rows, std::size_t n_groups,
                                                   GroupPartitionScratch& scratch) {
  const std::size_t n = rows.size();
  scratch.offsets.assign(n_groups + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t g = scratch.groups[i];
    GW_CHECK(g < n_groups, "branch bins must cover all observed bins");
    ++scratch.offsets[g + 1];
  }
  for (std::size_t g = 0; g < n_groups; ++g) scratch.offsets[g + 1] += scratch.offsets[g];
  scratch.cursor.assign(scratch.offsets.begin(), scratch.offsets.end() - 1);
  scratch.rows.resize(n);
  for (std::size_t i = 0; i < n; ++i) scratch.rows[scratch.cursor[scratch.groups[i]]++] = rows[i];
  std::copy(scratch.rows.begin(), scratch.rows.begin() + static_cast<std::ptrdiff_t>(n), rows.begin());
}

template <typename GroupOf>
void partition_stable_by_group(std::span<std::size_t> rows, std::size_t n_groups, GroupOf&& group_of,
                               GroupPartitionScratch& scratch) {
  const std::size_t n = rows.size();
  scratch.groups.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t g = group_of(rows[i]);
    GW_CHECK(g < n_groups, "branch bins must cover all observed bins");
    scratch.groups[i] = static_cast<std::uint32_t>(g);
  }
  partition_stable_by_precomputed_groups(rows, n_groups, scratch);
}

// Forward-swap partition of `rows` by one column's threshold: a row goes left
// when its bin is at most `threshold_bin` (on a boolean column: when it is
// false, with threshold 0). Bins are read through the column view in one
// typed loop. Returns the number of left rows.
inline std::size_t partition_rows_by_threshold(const gravelwick_data::BinnedColumnView& view,
                                               std::span<std::size_t> rows, std::uint16_t threshold_bin) {
  std::size_t k = 0;
  std::size_t* data = rows.data();
  const std::size_t n = rows.size();
  // The swaps only touch positions up to i, so the rows ahead of i are the
  // ones the partition will visit: their bins are fetched early (through the
  // row map in two steps when there is one).
  if (view.storage == gravelwick_data::BinnedColumnView::Storage::U8) {
    const std::uint8_t* col = view.u8;
    const std::size_t* map = view.row_map;
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < n; ++i) {
      if (map == nullptr) {
        if (i + kAhead < n) __builtin_prefetch(col + data[i + kAhead]);
      } else {
        if (i + 2 * kAhead < n) __builtin_prefetch(map + data[i + 2 * kAhead]);
        if (i + kAhead < n) __builtin_prefetch(col + map[data[i + kAhead]]);
      }
      const std::size_t r = data[i];
      forward_swap_step(data, i, k, col[map == nullptr ? r : map[r]] <= threshold_bin);
    }
    return k;
  }
  // for_each_bin reads position i when it reaches it; the swaps below only
  // touch positions up to i, so every row is read exactly as the partition
  // visits it.
  view.for_each_bin(data, rows.size(),
                    [&](std::size_t i, std::uint16_t bin) { forward_swap_step(data, i, k, bin <= threshold_bin); });
  return k;
}

// The same partition of a large node with the bins read in parallel: each
// row's side is decided first (row blocks on the current oneTBB arena, into
// `sides`), then the forward swaps run over the decided sides, so the rows
// end in exactly the order of the sequential partition. Small nodes, or
// `parallel` false, take the sequential partition.
inline std::size_t partition_rows_by_threshold(const gravelwick_data::BinnedColumnView& view,
                                               std::span<std::size_t> rows, std::uint16_t threshold_bin,
                                               bool parallel, std::vector<std::uint8_t>& sides) {
  constexpr std::size_t kBlock = 16384;
  const std::size_t n = rows.size();
  if (!parallel || n < 2 * kBlock) return partition_rows_by_threshold(view, rows, threshold_bin);
  sides.resize(n);
  std::size_t* data = rows.data();
  std::uint8_t* side = sides.data();
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  for_each_index(true, blocks, [&](std::size_t block) {
    const std::size_t begin = block * kBlock;
    const std::size_t count = std::min(kBlock, n - begin);
    std::uint8_t* out = side + begin;
    view.for_each_bin(data + begin, count,
                      [&](std::size_t i, std::uint16_t bin) { out[i] = bin <= threshold_bin ? 1 : 0; });
  });
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) forward_swap_step(data, i, k, side[i] != 0);
  return k;
}

// Same for a split choice of `table`.
inline std::size_t partition_by_split(const gravelwick_data::TableAccess& table, std::span<std::size_t> rows,
                                      const SplitChoice& choice) {
  return partition_rows_by_threshold(table.binned_column_view(choice.feature), rows, choice.threshold_bin);
}

}  // namespace gravelwick_core::tree
