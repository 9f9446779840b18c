#pragma once
// In-place row partitions of a node: the forward-swap partition (left rows
// keep their order; the order decides the trees) sequentially and over row
// blocks in parallel, the stable multiway partition and the threshold
// partitions read through column views or the row-major bins.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "gravelwick/core/tree/candidates.hpp"
#include "gravelwick/core/tree/columns.hpp"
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
// The selects are written as masks: the compiler turns a conditional store
// pair back into a branch.
inline void forward_swap_step(std::size_t* data, std::size_t i, std::size_t& k, bool left) {
  const std::size_t r = data[i];
  const std::size_t t = data[k];
  const std::size_t take = std::size_t{0} - static_cast<std::size_t>(left);
  const std::size_t moved = (r ^ t) & take;  // r ^ t on a left row, else 0
  data[i] = r ^ moved;
  data[k] = t ^ moved;
  k += static_cast<std::size_t>(left);
}

// The exchange of forward_swap_step for an array of 8-byte values (row
// indexes or doubles) under a mask of all ones (exchange) or zeros (keep):
// the bits move unchanged.
template <typename T>
inline void masked_exchange(T* values, std::size_t i, std::size_t k, std::uint64_t take) {
  static_assert(sizeof(T) == sizeof(std::uint64_t));
  std::uint64_t x;
  std::uint64_t y;
  std::memcpy(&x, values + i, sizeof x);
  std::memcpy(&y, values + k, sizeof y);
  const std::uint64_t moved = (x ^ y) & take;
  x ^= moved;
  y ^= moved;
  std::memcpy(values + i, &x, sizeof x);
  std::memcpy(values + k, &y, sizeof y);
}

// Two value arrays aligned with a node's rows (value i belongs to the row at
// position i) that a partition moves with the rows, so that each node's
// values stay contiguous and in its row order. Null when there are none.
struct CarriedValues {
  double* first = nullptr;
  double* second = nullptr;
};

// The forward swap of `rows` and their carried values, where goes_left(r)
// decides row r; branch-free. `ahead(r)` is called for the row kAhead
// positions ahead (to fetch what goes_left will read).
template <typename GoesLeft, typename Ahead>
std::size_t partition_forward_swap_carrying(std::span<std::size_t> rows, CarriedValues values, GoesLeft&& goes_left,
                                            Ahead&& ahead) {
  std::size_t k = 0;
  std::size_t* data = rows.data();
  const std::size_t n = rows.size();
  constexpr std::size_t kAhead = 64;
  for (std::size_t i = 0; i < n; ++i) {
    // The swaps only touch positions up to i: position i + kAhead still
    // holds the row the partition will visit there.
    if (i + kAhead < n) ahead(data[i + kAhead]);
    const bool left = goes_left(data[i]);
    const std::uint64_t take = std::uint64_t{0} - static_cast<std::uint64_t>(left);
    masked_exchange(data, i, k, take);
    if (values.first != nullptr) {
      masked_exchange(values.first, i, k, take);
      masked_exchange(values.second, i, k, take);
    }
    k += static_cast<std::size_t>(left);
  }
  return k;
}

// Reusable buffers of the block-parallel forward swap (sized by the node's
// rows, kept across nodes).
struct ForwardSwapScratch {
  std::vector<std::uint8_t> sides;        // 1 where the row at that position goes left
  std::vector<std::size_t> lefts_before;  // left rows before each block (one entry per block, plus the total)
  std::vector<std::size_t> rows;          // rows in their new places before they are copied back
  std::vector<double> first;              // the same for carried values
  std::vector<double> second;
};

// How the parallel partitions cut a node: rows per block, and how many levels
// of the queue (below) are placed in parallel before the rest is swapped
// sequentially. With no levels, the sides are decided in parallel and the
// swaps run over them on the calling thread. That is the default: placing
// levels in parallel moves every row (and its carried values) about three
// more times, which measured slower on 1,000,000-row nodes at 8 workers than
// the one sequential pass over the decided sides.
struct PartitionBlocks {
  std::size_t block = 16384;
  std::size_t max_levels = 0;
};

// The forward-swap partition computed over row blocks on the current oneTBB
// arena, with exactly the sequential result.
//
// `decide(rows, count, sides)` writes each row's side (1: left) for one block
// of positions; the blocks are decided concurrently. With rank(j) the number
// of left rows before position j and L the left count, the sequential swap
// leaves the left rows at [0, L) in order, and the right rows at [L, n) as
// Q[L, n), where Q is the queue the swap keeps in [k, i): a right row at j is
// pushed at j (Q[j] = row j) and a left row at j moves the queue's front,
// which sits at position rank(j), to the back (Q[j] = Q[rank(j)]). The left
// rows of an interval [a', a) with a' = rank(a) have their ranks in
// [rank(a'), a'), so Q is computed by levels a_0 = n, a_1 = L, a_{t+1} =
// rank(a_t): each level [a_{t+1}, a_t) from the level below it and the rows
// in place, in parallel over blocks (each block starts at a known rank). The
// lowest level, once it fits a block (or after `max_levels` levels, as when
// nearly every row goes left), is the sequential swap over [0, a_T), which
// also leaves that range's left rows in their final places.
// Returns the number of left rows.
// Carried values (if any) move with their rows.
template <typename Decide>
std::size_t partition_forward_swap_blocks(std::span<std::size_t> rows, Decide&& decide, ForwardSwapScratch& scratch,
                                          PartitionBlocks shape = {}, CarriedValues values = {}) {
  const std::size_t block = shape.block;
  const std::size_t n = rows.size();
  std::size_t* data = rows.data();
  const std::size_t n_blocks = (n + block - 1) / block;
  scratch.sides.resize(n);
  scratch.lefts_before.resize(n_blocks + 1);
  std::uint8_t* side = scratch.sides.data();
  std::size_t* before = scratch.lefts_before.data();
  for_each_index(true, n_blocks, [&](std::size_t b) {
    const std::size_t begin = b * block;
    const std::size_t count = std::min(block, n - begin);
    decide(static_cast<const std::size_t*>(data + begin), count, side + begin);
    std::size_t lefts = 0;
    for (std::size_t i = begin; i < begin + count; ++i) lefts += side[i];
    before[b + 1] = lefts;
  });
  before[0] = 0;
  for (std::size_t b = 0; b < n_blocks; ++b) before[b + 1] += before[b];
  const std::size_t n_left = before[n_blocks];
  if (n_left == 0 || n_left == n) return n_left;  // no row moves
  auto rank = [&](std::size_t p) {
    const std::size_t b = p / block;
    std::size_t r = before[b];
    for (std::size_t i = b * block; i < p; ++i) r += side[i];
    return r;
  };

  constexpr std::size_t kMaxLevels = 64;
  const std::size_t max_levels = std::min(shape.max_levels, kMaxLevels);
  std::size_t a[kMaxLevels + 2];
  a[0] = n;
  std::size_t levels = 0;
  while (levels < max_levels && a[levels] > block) {
    const std::size_t next = rank(a[levels]);
    if (next == a[levels]) break;  // [0, a) goes left whole: nothing below moves
    a[++levels] = next;
  }
  std::size_t k = 0;
  const bool carried = values.first != nullptr;
  if (carried) {
    for (std::size_t i = 0; i < a[levels]; ++i) {
      const std::uint64_t take = std::uint64_t{0} - static_cast<std::uint64_t>(side[i]);
      masked_exchange(data, i, k, take);
      masked_exchange(values.first, i, k, take);
      masked_exchange(values.second, i, k, take);
      k += side[i];
    }
  } else {
    for (std::size_t i = 0; i < a[levels]; ++i) forward_swap_step(data, i, k, side[i] != 0);
  }
  a[levels + 1] = k;
  if (levels == 0) return k;

  scratch.rows.resize(n);
  if (carried) {
    scratch.first.resize(n);
    scratch.second.resize(n);
  }
  // f(in, out) for the rows and each carried array with its buffer.
  auto each_array = [&](auto&& f) {
    f(data, scratch.rows.data());
    if (carried) {
      f(values.first, scratch.first.data());
      f(values.second, scratch.second.data());
    }
  };
  // body(c, e, r) over the pieces of [lo, hi) cut at block boundaries, where
  // r is the rank at c.
  auto for_pieces = [&](std::size_t lo, std::size_t hi, std::size_t rank_lo, auto&& body) {
    if (lo >= hi) return;
    const std::size_t first = lo / block;
    const std::size_t count = (hi - 1) / block - first + 1;
    for_each_index(count > 1, count, [&](std::size_t j) {
      const std::size_t b = first + j;
      const std::size_t c = std::max(lo, b * block);
      const std::size_t e = std::min(hi, (b + 1) * block);
      body(c, e, c == lo ? rank_lo : before[b]);
    });
  };
  // Levels from the lowest up: the lowest one's queue is in place in the
  // arrays, the others go to the buffers.
  for (std::size_t t = levels; t-- > 0;) {
    if (a[t + 2] == a[t + 1]) {
      // No left rows in this level: its rows stay.
      for_pieces(a[t + 1], a[t], 0, [&](std::size_t c, std::size_t e, std::size_t) {
        each_array([&](auto* in, auto* out) { std::memcpy(out + c, in + c, (e - c) * sizeof(*in)); });
      });
      continue;
    }
    // The queue is read at the rank clamped into the level below (past the
    // last left row the value is not used), so no read reaches this level.
    const std::size_t last = a[t + 1] - 1;
    const bool from_place = t + 1 == levels;
    for_pieces(a[t + 1], a[t], a[t + 2], [&](std::size_t c, std::size_t e, std::size_t rank_c) {
      each_array([&](auto* in, auto* out) {
        const auto* source = from_place ? in : out;
        std::size_t r = rank_c;
        for (std::size_t j = c; j < e; ++j) {
          const std::size_t left = side[j];
          const auto queued = source[std::min(r, last)];
          out[j] = left != 0 ? queued : in[j];
          r += left;
        }
      });
    });
  }
  // The left rows above the sequential range, to their ranks; then every
  // moved position back into the arrays.
  for_pieces(a[levels], n, a[levels + 1], [&](std::size_t c, std::size_t e, std::size_t rank_c) {
    each_array([&](auto* in, auto* out) {
      std::remove_reference_t<decltype(*in)> sink;
      std::size_t r = rank_c;
      for (std::size_t j = c; j < e; ++j) {
        const std::size_t left = side[j];
        *(left != 0 ? out + r : &sink) = in[j];
        r += left;
      }
    });
  });
  for_pieces(a[levels + 1], n, 0, [&](std::size_t c, std::size_t e, std::size_t) {
    each_array([&](auto* in, auto* out) { std::memcpy(in + c, out + c, (e - c) * sizeof(*in)); });
  });
  return n_left;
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

// The forward-swap partition of a large node over row blocks in parallel
// (partition_forward_swap_blocks), reading the bins through the column view;
// carried values move with their rows. Nodes under two blocks, or `parallel`
// false, take the sequential partition.
inline std::size_t partition_rows_by_threshold(const gravelwick_data::BinnedColumnView& view,
                                               std::span<std::size_t> rows, std::uint16_t threshold_bin,
                                               bool parallel, ForwardSwapScratch& scratch,
                                               PartitionBlocks shape = {}, CarriedValues values = {}) {
  if (!parallel || rows.size() < 2 * shape.block) {
    if (values.first == nullptr) return partition_rows_by_threshold(view, rows, threshold_bin);
    return partition_forward_swap_carrying(
        rows, values, [&](std::size_t r) { return view.bin(r) <= threshold_bin; }, [](std::size_t) {});
  }
  return partition_forward_swap_blocks(
      rows,
      [&](const std::size_t* block_rows, std::size_t count, std::uint8_t* sides) {
        view.for_each_bin(block_rows, count,
                          [&](std::size_t i, std::uint16_t bin) { sides[i] = bin <= threshold_bin ? 1 : 0; });
      },
      scratch, shape, values);
}

// Forward-swap partition of `rows` by byte bins where row r's bin is
// bins[r * stride] (a column of the row-major copy, or a column of bytes);
// carried values move with their rows. The rows of a node are mostly
// increasing, so the reads move forward; they are fetched ahead. Large nodes
// with `parallel` decide their sides in row blocks on the workers. Returns
// the number of left rows.
inline std::size_t partition_rows_by_threshold(const std::uint8_t* bins, std::size_t stride,
                                               std::span<std::size_t> rows, std::uint16_t threshold_bin,
                                               bool parallel, ForwardSwapScratch& scratch,
                                               PartitionBlocks shape = {}, CarriedValues values = {}) {
  if (!parallel || rows.size() < 2 * shape.block) {
    return partition_forward_swap_carrying(
        rows, values, [&](std::size_t r) { return bins[r * stride] <= threshold_bin; },
        [&](std::size_t r) { __builtin_prefetch(bins + r * stride); });
  }
  return partition_forward_swap_blocks(
      rows,
      [&](const std::size_t* block_rows, std::size_t count, std::uint8_t* sides) {
        constexpr std::size_t kAhead = 64;
        for (std::size_t i = 0; i < count; ++i) {
          if (i + kAhead < count) __builtin_prefetch(bins + block_rows[i + kAhead] * stride);
          sides[i] = bins[block_rows[i] * stride] <= threshold_bin ? 1 : 0;
        }
      },
      scratch, shape, values);
}

// The same by column `column` of the row-major bins.
inline std::size_t partition_rows_by_threshold(const RowMajorBins& bins, std::size_t column,
                                               std::span<std::size_t> rows, std::uint16_t threshold_bin,
                                               bool parallel, ForwardSwapScratch& scratch,
                                               PartitionBlocks shape = {}, CarriedValues values = {}) {
  return partition_rows_by_threshold(bins.column_data(column), bins.row_stride(), rows, threshold_bin, parallel, scratch,
                                     shape, values);
}

inline std::size_t partition_rows_by_threshold(const RowMajorBins& bins, std::size_t column,
                                               std::span<std::size_t> rows, std::uint16_t threshold_bin,
                                               CarriedValues values = {}) {
  ForwardSwapScratch unused;
  return partition_rows_by_threshold(bins, column, rows, threshold_bin, false, unused, {}, values);
}

// Same for a split choice of `table`.
inline std::size_t partition_by_split(const gravelwick_data::TableAccess& table, std::span<std::size_t> rows,
                                      const SplitChoice& choice) {
  return partition_rows_by_threshold(table.binned_column_view(choice.feature), rows, choice.threshold_bin);
}

}  // namespace gravelwick_core::tree
