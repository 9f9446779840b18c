#pragma once
// In-place row partitions of a node: the forward-swap partition (left rows
// keep their order; the order decides the trees) sequentially and over row
// blocks in parallel, the stable multiway partition and the threshold
// partitions read through column views or the row-major bins.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "gravelwick/core/tree/candidates.hpp"
#include "gravelwick/core/tree/columns.hpp"
#include "gravelwick/core/tree/options.hpp"
#include "gravelwick/data/errors.hpp"
#include "gravelwick/data/table.hpp"
#include "gravelwick/data/write_fetch.hpp"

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

// masked_exchange on doubles, read and written as doubles.
inline void masked_exchange_doubles(double* values, std::size_t i, std::size_t k, std::uint64_t take) {
  std::uint64_t x = std::bit_cast<std::uint64_t>(values[i]);
  std::uint64_t y = std::bit_cast<std::uint64_t>(values[k]);
  const std::uint64_t moved = (x ^ y) & take;
  values[i] = std::bit_cast<double>(x ^ moved);
  values[k] = std::bit_cast<double>(y ^ moved);
}

// Two value arrays aligned with a node's rows (value i belongs to the row at
// position i) that a partition moves with the rows, so that each node's
// values stay contiguous and in its row order. Null when there are none.
// A partition that moves rows through a buffer (the block partition) writes
// the values into `first_out` and `second_out` when they are given (arrays of
// the same length, at the same positions), leaving the inputs as they were,
// and sets *moved; otherwise the values end in place.
struct CarriedValues {
  double* first = nullptr;
  double* second = nullptr;
  double* first_out = nullptr;
  double* second_out = nullptr;
  bool* moved = nullptr;
};

// How far ahead of the row being read the partitions fetch its bin (and,
// through a row map, twice as far ahead its map entry). The bins are fetched
// in two steps: far ahead into the second-level cache (locality 1), which on
// scattered rows keeps many more reads in flight than fetches into the first
// level, which stall on its few miss buffers; then a few rows ahead into the
// first level. (Measured on the nodes of a 1,000,000-row tree: about twice as
// fast on the deep, scattered nodes as one fetch into the first level.)
inline constexpr std::size_t kFetchAhead = 128;
inline constexpr std::size_t kFetchNear = 16;
// How far ahead of the swap's read position its arrays (rows and carried
// values) are fetched for writing. A node's arrays were often just read by
// other workers (its histograms are built over column groups on every
// worker), so their lines sit shared in other cores' caches: a plain read
// brings a shared copy, and the swap's store then waits a second time for
// the other copies to be invalidated. Fetching the line for writing takes
// it over in one step (on 8 workers, the smaller child's partition went
// from about 25 to 8 ns a row).
inline constexpr std::size_t kWriteAhead = 128;

namespace partition_detail {

// Fetches for writing the line of each array the swap moves (the rows, and
// with kCarried their two values) at position p.
template <bool kCarried>
inline void fetch_swap_lines_for_write(const std::size_t* data, const double* first, const double* second,
                                       std::size_t p) {
  gravelwick_data::fetch_line_for_write(data + p);
  if constexpr (kCarried) {
    gravelwick_data::fetch_line_for_write(first + p);
    gravelwick_data::fetch_line_for_write(second + p);
  }
}

// One step of the carrying swap at position i: a left row trades places (and
// carried values, with kCarried) with the entry at k, and k grows.
template <bool kCarried>
inline void carrying_step(std::size_t* data, double* first, double* second, std::size_t i, std::size_t& k,
                          bool left) {
  const std::uint64_t take = std::uint64_t{0} - static_cast<std::uint64_t>(left);
  masked_exchange(data, i, k, take);
  if constexpr (kCarried) {
    masked_exchange_doubles(first, i, k, take);
    masked_exchange_doubles(second, i, k, take);
  }
  k += static_cast<std::size_t>(left);
}

// Steps [begin, end) of partition_forward_swap_carrying from k, over a node
// of n rows; with kChecked the fetches ahead stop at the node's end (the
// steps before the last 2 * kFetchAhead need no check). The functors are
// taken by value and the carried values are read and written as doubles, so
// that the step's stores cannot be taken to change what the functors read.
template <bool kCarried, bool kChecked, typename GoesLeft, typename BinAddress>
std::size_t forward_swap_carrying_steps(std::size_t* data, double* first, double* second, std::size_t begin,
                                        std::size_t end, std::size_t n, std::size_t k, GoesLeft goes_left,
                                        BinAddress bin_address, const std::size_t* map) {
  // Without the bounds checks every position is at least 2 * kFetchAhead
  // before the node's end, so the lines kWriteAhead ahead lie within it.
  const bool fetch_for_write = !kChecked && gravelwick_data::can_fetch_for_write();
  for (std::size_t i = begin; i < end; ++i) {
    if (fetch_for_write && i % 8 == 0) fetch_swap_lines_for_write<kCarried>(data, first, second, i + kWriteAhead);
    if (map != nullptr && (!kChecked || i + 2 * kFetchAhead < n)) __builtin_prefetch(map + data[i + 2 * kFetchAhead]);
    if (!kChecked || i + kFetchAhead < n) __builtin_prefetch(bin_address(data[i + kFetchAhead]), 0, 1);
    if (!kChecked || i + kFetchNear < n) __builtin_prefetch(bin_address(data[i + kFetchNear]));
    carrying_step<kCarried>(data, first, second, i, k, goes_left(data[i]));
  }
  return k;
}

#if defined(__x86_64__)
// Whether the processor has the 512-bit compress and expand of 8-byte lanes.
inline bool swap_blocks_supported() {
  static const bool supported = __builtin_cpu_supports("avx512f");
  return supported;
}

// One array's share of a block step (see forward_swap_block_steps): the
// block's left entries go to the queue's front [k, k + count) in order, and
// the front's entries to the left positions, in order.
__attribute__((target("avx512f"), always_inline)) inline void swap_block_entries(void* values, std::size_t i,
                                                                                 std::size_t k, __mmask8 lefts,
                                                                                 __mmask8 front) {
  auto* entries = static_cast<std::uint64_t*>(values);
  const __m512i block = _mm512_loadu_si512(entries + i);
  const __m512i queue = _mm512_maskz_loadu_epi64(front, entries + k);
  _mm512_storeu_si512(entries + i, _mm512_mask_expand_epi64(block, lefts, queue));
  _mm512_mask_storeu_epi64(entries + k, front, _mm512_maskz_compress_epi64(lefts, block));
}

// The steps of positions [begin, end) (end - begin a multiple of 8, and
// end + 2 * kFetchAhead within the node) in blocks of 8, from k; returns the
// new k. Within a block whose left rows number `count`, the sequential swap
// trades the m-th left row with the entry at k + m - 1; when k + count is not
// past the block's start, those entries lie before the block, untouched by
// the block's other trades, so every trade of the block is made at once with
// a compress and an expand per array. Blocks where the queue is shorter take
// the single steps.
template <bool kCarried, typename GoesLeft, typename BinAddress>
__attribute__((target("avx512f"))) std::size_t forward_swap_block_steps(std::size_t* data, double* first,
                                                                         double* second, std::size_t begin,
                                                                         std::size_t end, std::size_t k,
                                                                         GoesLeft goes_left, BinAddress bin_address,
                                                                         const std::size_t* map) {
  constexpr std::size_t kBlock = 8;
  const bool fetch_for_write = gravelwick_data::can_fetch_for_write();
  for (std::size_t i = begin; i < end; i += kBlock) {
    // A block of 8 entries is one cache line of each array (when aligned).
    if (fetch_for_write) fetch_swap_lines_for_write<kCarried>(data, first, second, i + kWriteAhead);
    unsigned sides = 0;
#pragma GCC unroll 8
    for (std::size_t j = 0; j < kBlock; ++j) {
      if (map != nullptr) __builtin_prefetch(map + data[i + j + 2 * kFetchAhead]);
      __builtin_prefetch(bin_address(data[i + j + kFetchAhead]), 0, 1);
      __builtin_prefetch(bin_address(data[i + j + kFetchNear]));
      sides |= static_cast<unsigned>(goes_left(data[i + j])) << j;
    }
    if (sides == 0) continue;  // every row goes right: nothing moves
    const auto count = static_cast<std::size_t>(__builtin_popcount(sides));
    if (k + count > i) {
      for (std::size_t j = 0; j < kBlock; ++j) {
        carrying_step<kCarried>(data, first, second, i + j, k, ((sides >> j) & 1u) != 0);
      }
      continue;
    }
    const auto lefts = static_cast<__mmask8>(sides);
    const auto front = static_cast<__mmask8>((1u << count) - 1);
    swap_block_entries(data, i, k, lefts, front);
    if constexpr (kCarried) {
      swap_block_entries(first, i, k, lefts, front);
      swap_block_entries(second, i, k, lefts, front);
    }
    k += count;
  }
  return k;
}
#endif

}  // namespace partition_detail

// The forward swap of `rows` and their carried values, where goes_left(r)
// decides row r; branch-free. Before position i is visited, the addresses
// `bin_address(r)` of the rows kFetchAhead and kFetchNear positions ahead are
// fetched, and with `map` the entry map[r] of the row twice as far ahead (the
// swaps only touch positions up to i, so the positions past i still hold the
// rows the partition will visit there). The fetches are written in the loop
// itself: the compiler drops a call whose only effect is a prefetch.
template <typename GoesLeft, typename BinAddress>
std::size_t partition_forward_swap_carrying(std::span<std::size_t> rows, CarriedValues values, GoesLeft&& goes_left,
                                            BinAddress&& bin_address, const std::size_t* map = nullptr) {
  std::size_t* data = rows.data();
  const std::size_t n = rows.size();
  const std::size_t unchecked = n > 2 * kFetchAhead ? n - 2 * kFetchAhead : 0;
  auto run = [&](auto carried) {
    constexpr bool kCarried = decltype(carried)::value;
    std::size_t done = 0;
    std::size_t k = 0;
#if defined(__x86_64__)
    // Whole blocks of 8 first, where the processor can trade them at once.
    if (partition_detail::swap_blocks_supported()) {
      done = unchecked / 8 * 8;
      k = partition_detail::forward_swap_block_steps<kCarried>(data, values.first, values.second, 0, done, k,
                                                                goes_left, bin_address, map);
    }
#endif
    k = partition_detail::forward_swap_carrying_steps<kCarried, false>(data, values.first, values.second, done,
                                                                       unchecked, n, k, goes_left, bin_address, map);
    return partition_detail::forward_swap_carrying_steps<kCarried, true>(data, values.first, values.second, unchecked,
                                                                         n, n, k, goes_left, bin_address, map);
  };
  return values.first != nullptr ? run(std::true_type{}) : run(std::false_type{});
}

// Reusable buffers of the block-parallel forward swap (sized by the node's
// rows, kept across nodes).
struct ForwardSwapScratch {
  std::vector<std::uint8_t> sides;        // 1 where the row at that position goes left
  std::vector<std::size_t> lefts_before;  // left rows before each block (one entry per block, plus the total)
  std::vector<std::uint32_t> sources;     // the queue of source positions (below) on nodes under 2^32 rows
  std::vector<std::size_t> wide_sources;  // the same on larger nodes
  std::vector<std::size_t> rows;          // the node's rows as they were, copied while deciding
  std::vector<double> first;              // carried values in their new places before they are copied back
  std::vector<double> second;
  // When set, a node's sides, rows and sources are those of `window_of`
  // from position `window_begin` on (sized for the node already), and only
  // lefts_before (and first/second) are this scratch's own: partitions of
  // disjoint slices of one row list can then run side by side over one set
  // of row-sized arrays.
  ForwardSwapScratch* window_of = nullptr;
  std::size_t window_begin = 0;
};

// Whether partition_forward_swap_carrying trades whole blocks of rows at
// once on this processor.
inline bool swap_trades_blocks() {
#if defined(__x86_64__)
  return partition_detail::swap_blocks_supported();
#else
  return false;
#endif
}

// How the parallel partitions cut a node: rows per block, at most how many
// levels of the queue (below) are computed in parallel before the rest is
// computed sequentially, and below how many rows a node is partitioned on
// the calling thread all the same.
struct PartitionBlocks {
  std::size_t block = 16384;
  std::size_t max_levels = 32;
  std::size_t sequential_below = 0;
  // Whether the node's rows are 0 .. n-1 in order (a growth's first node):
  // the partition over row blocks then neither copies the rows nor gathers
  // them, a row being its own source position.
  bool rows_in_order = false;

  // About four blocks per worker, from 4096 to 16384 rows (a node of under
  // two blocks is partitioned on the calling thread). Where the carrying
  // swap trades blocks of rows at once (swap_trades_blocks), nodes below
  // `swap_rows` rows are partitioned on the calling thread too.
  static PartitionBlocks for_node(std::size_t rows, std::size_t workers, std::size_t swap_rows = 0) {
    PartitionBlocks shape;
    shape.block = std::clamp<std::size_t>(rows / (4 * std::max<std::size_t>(workers, 1)), 4096, 16384);
    if (swap_trades_blocks()) shape.sequential_below = swap_rows;
    return shape;
  }
};

namespace partition_detail {

// The rows 0 .. n-1 as a source to gather from: position j holds row j.
struct RowsInOrder {
  std::size_t operator[](std::size_t j) const { return j; }
};

// Queue entries over [lo, hi) in order, where rank is the number of left
// rows before lo: a right position j queues itself, a left one takes the
// entry at its rank. Every rank read is below lo or was written earlier in
// the pass (a left row whose rank is its own position finds the queue empty
// and its entry is never read).
template <typename Index>
inline void queue_sources(const std::uint8_t* side, Index* queue, std::size_t lo, std::size_t hi, std::size_t rank) {
  for (std::size_t j = lo; j < hi; ++j) {
    const Index left = side[j];
    const Index self = static_cast<Index>(j);
    const Index queued = queue[rank];
    queue[j] = self ^ ((self ^ queued) & (Index{0} - left));
    rank += left;
  }
}

// The final order of the forward swap as source positions, then every array
// gathered (see partition_forward_swap_blocks): each_array(f) calls
// f(in, out, back) for each array, which is gathered from `in` (an array, or
// RowsInOrder) into `out` and then copied into `back` unless that is null.
template <typename Index, typename EachArray>
void gather_forward_swap(const std::uint8_t* side, const std::size_t* before, std::size_t n, std::size_t block,
                         std::size_t max_levels, Index* queue, EachArray&& each_array) {
  const std::size_t n_blocks = (n + block - 1) / block;
  const std::size_t n_left = before[n_blocks];
  auto rank = [&](std::size_t p) {
    const std::size_t b = p / block;
    std::size_t r = before[b];
    for (std::size_t i = b * block; i < p; ++i) r += side[i];
    return r;
  };
  // Levels a_0 = n, a_1 = L, a_{t+1} = rank(a_t) while a level holds at
  // least a block of rows; the lowest range [0, a_T) is computed in order.
  constexpr std::size_t kMaxLevels = 64;
  max_levels = std::min(max_levels, kMaxLevels);
  std::size_t a[kMaxLevels + 2];
  a[0] = n;
  std::size_t levels = 0;
  while (levels < max_levels && a[levels] > block) {
    const std::size_t next = rank(a[levels]);
    if (a[levels] - next < block) break;
    a[++levels] = next;
  }
  a[levels + 1] = rank(a[levels]);
  queue_sources(side, queue, 0, a[levels], 0);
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
  for (std::size_t t = levels; t-- > 0;) {
    for_pieces(a[t + 1], a[t], a[t + 2],
               [&](std::size_t c, std::size_t e, std::size_t r) { queue_sources(side, queue, c, e, r); });
  }
  // Each block puts its left rows at their ranks and fills its positions past
  // L from the queue; then the arrays with somewhere to go back are copied.
  // The left rows are stored without a branch: every position writes at the
  // next rank, which a right row leaves to the next left row to overwrite, so
  // the pass stops at the block's last left row (no write past its ranks).
  for_pieces(0, n, 0, [&](std::size_t c, std::size_t e, std::size_t r0) {
    std::size_t last = e;
    while (last > c && side[last - 1] == 0) --last;
    each_array([&](auto in, auto* out, auto*) {
      std::size_t r = r0;
      for (std::size_t j = c; j < last; ++j) {
        out[r] = in[j];
        r += side[j];
      }
      for (std::size_t p = std::max(c, n_left); p < e; ++p) out[p] = in[queue[p]];
    });
  });
  bool copy_back = false;
  each_array([&](auto, auto*, auto* back) { copy_back = copy_back || back != nullptr; });
  if (!copy_back) return;
  for_pieces(0, n, 0, [&](std::size_t c, std::size_t e, std::size_t) {
    each_array([&](auto, auto* out, auto* back) {
      if (back != nullptr) std::memcpy(back + c, out + c, (e - c) * sizeof(*out));
    });
  });
}

}  // namespace partition_detail

// The forward-swap partition computed over row blocks on the current oneTBB
// arena, with exactly the sequential result.
//
// `decide(rows, count, sides)` writes each row's side (1: left) for one block
// of positions; the blocks are decided concurrently. With rank(j) the number
// of left rows before position j and L the left count, the sequential swap
// leaves the left rows at [0, L) in order, and the right rows at [L, n) as
// Q[L, n), where Q is the queue the swap keeps in [k, i): a right row at j is
// pushed at j (Q[j] = row j) and a left row at j moves the queue's front,
// which sits at position rank(j), to the back (Q[j] = Q[rank(j)]). Q is kept
// as source positions (4 bytes each on nodes under 2^32 rows); the left rows
// of an interval [a', a) with a' = rank(a) have their ranks in [rank(a'), a'),
// so Q is computed by levels a_0 = n, a_1 = L, a_{t+1} = rank(a_t): each level
// [a_{t+1}, a_t) from the level below it, in parallel over blocks (each block
// starts at a known rank). The lowest level, once it fits a block (or a level
// holds less than a block, or after `max_levels` levels, as when nearly every
// row goes left), is computed in order. Then the rows and each carried array
// are gathered once, in parallel over blocks (the left rows to their ranks,
// the positions past L from Q): the rows back into place from the copy the
// deciding pass makes (rows in order are their own positions and need no
// copy), the values into their spare buffers when they have them (see
// CarriedValues), else into scratch buffers and copied back.
// Returns the number of left rows.
// Carried values (if any) move with their rows.
template <typename Decide>
std::size_t partition_forward_swap_blocks(std::span<std::size_t> rows, Decide&& decide, ForwardSwapScratch& scratch,
                                          PartitionBlocks shape = {}, CarriedValues values = {}) {
  const std::size_t block = shape.block;
  const std::size_t n = rows.size();
  std::size_t* data = rows.data();
  const std::size_t n_blocks = (n + block - 1) / block;
  const bool narrow = n <= std::size_t{std::numeric_limits<std::uint32_t>::max()};
  // The row-sized arrays: the scratch's own, or its window's.
  ForwardSwapScratch* arrays = &scratch;
  std::size_t at = 0;
  if (scratch.window_of != nullptr) {
    arrays = scratch.window_of;
    at = scratch.window_begin;
    GW_CHECK(at <= arrays->sides.size() && n <= arrays->sides.size() - at && n <= arrays->rows.size() - at &&
                 (narrow ? n <= arrays->sources.size() - at : n <= arrays->wide_sources.size() - at),
             "a partition window lies within its arrays");
  } else {
    // Grown, never shrunk: windows of these arrays stay within them.
    auto at_least = [n](auto& array) {
      if (array.size() < n) array.resize(n);
    };
    at_least(scratch.sides);
    at_least(scratch.rows);
    if (narrow) {
      at_least(scratch.sources);
    } else {
      at_least(scratch.wide_sources);
    }
  }
  scratch.lefts_before.resize(n_blocks + 1);
  std::uint8_t* side = arrays->sides.data() + at;
  std::size_t* before = scratch.lefts_before.data();
  std::size_t* rows_copy = arrays->rows.data() + at;
  const bool in_order = shape.rows_in_order;
  GW_CHECK(!in_order || n == 0 || (data[0] == 0 && data[n - 1] == n - 1), "rows said to be in order start at 0");
  for_each_index(true, n_blocks, [&](std::size_t b) {
    const std::size_t begin = b * block;
    const std::size_t count = std::min(block, n - begin);
    decide(static_cast<const std::size_t*>(data + begin), count, side + begin);
    if (!in_order) std::memcpy(rows_copy + begin, data + begin, count * sizeof(std::size_t));
    std::size_t lefts = 0;
    for (std::size_t i = begin; i < begin + count; ++i) lefts += side[i];
    before[b + 1] = lefts;
  });
  before[0] = 0;
  for (std::size_t b = 0; b < n_blocks; ++b) before[b + 1] += before[b];
  const std::size_t n_left = before[n_blocks];
  if (n_left == 0 || n_left == n) return n_left;  // no row moves

  // The rows are gathered back into place from the copy the deciding pass
  // made; the values into their own buffers when they have them, else through
  // the scratch buffers and back.
  const bool carried = values.first != nullptr;
  const bool spare = carried && values.first_out != nullptr;
  if (carried && !spare) {
    scratch.first.resize(n);
    scratch.second.resize(n);
  }
  auto each_array = [&](auto&& f) {
    if (in_order) {
      f(partition_detail::RowsInOrder{}, data, static_cast<std::size_t*>(nullptr));
    } else {
      f(static_cast<const std::size_t*>(rows_copy), data, static_cast<std::size_t*>(nullptr));
    }
    if (spare) {
      f(static_cast<const double*>(values.first), values.first_out, static_cast<double*>(nullptr));
      f(static_cast<const double*>(values.second), values.second_out, static_cast<double*>(nullptr));
    } else if (carried) {
      f(static_cast<const double*>(values.first), scratch.first.data(), values.first);
      f(static_cast<const double*>(values.second), scratch.second.data(), values.second);
    }
  };
  if (narrow) {
    partition_detail::gather_forward_swap(side, before, n, block, shape.max_levels, arrays->sources.data() + at,
                                          each_array);
  } else {
    partition_detail::gather_forward_swap(side, before, n, block, shape.max_levels, arrays->wide_sources.data() + at,
                                          each_array);
  }
  if (spare && values.moved != nullptr) *values.moved = true;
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

// Forward-swap partition of `rows` by stored bins (bytes or 16-bit words),
// bin_address(r) being the address of row r's bin (and `map`, if any, the
// row map bin_address reads);
// carried values move with their rows. Large nodes with `parallel` (of at
// least two blocks and `shape.sequential_below` rows) decide their sides in
// row blocks on the workers (partition_forward_swap_blocks); the rest take
// the branch-free carrying swap. Returns the number of left rows.
template <typename BinAddress>
std::size_t partition_rows_by_byte_bins(std::span<std::size_t> rows, std::uint16_t threshold_bin, bool parallel,
                                        ForwardSwapScratch& scratch, PartitionBlocks shape, CarriedValues values,
                                        BinAddress&& bin_address, const std::size_t* map = nullptr) {
  if (!parallel || rows.size() < 2 * shape.block || rows.size() < shape.sequential_below) {
    return partition_forward_swap_carrying(
        rows, values, [bin_address, threshold_bin](std::size_t r) { return *bin_address(r) <= threshold_bin; },
        bin_address, map);
  }
  // Rows in order (without a row map) read their bins one after another,
  // which needs no fetching ahead.
  const bool rows_in_order = shape.rows_in_order && map == nullptr;
  return partition_forward_swap_blocks(
      rows,
      [&](const std::size_t* block_rows, std::size_t count, std::uint8_t* sides) {
        if (rows_in_order) {
          const std::size_t first = count == 0 ? 0 : block_rows[0];
          for (std::size_t i = 0; i < count; ++i) sides[i] = *bin_address(first + i) <= threshold_bin ? 1 : 0;
          return;
        }
        for (std::size_t i = 0; i < count; ++i) {
          if (map != nullptr && i + 2 * kFetchAhead < count) __builtin_prefetch(map + block_rows[i + 2 * kFetchAhead]);
          if (i + kFetchAhead < count) __builtin_prefetch(bin_address(block_rows[i + kFetchAhead]), 0, 1);
          if (i + kFetchNear < count) __builtin_prefetch(bin_address(block_rows[i + kFetchNear]));
          sides[i] = *bin_address(block_rows[i]) <= threshold_bin ? 1 : 0;
        }
      },
      scratch, shape, values);
}

// The forward-swap partition through a column view, carrying values: byte
// and 16-bit columns are read directly (through their row map when they have
// one), other storages through the view (in row blocks on the workers for
// large nodes with `parallel`). Returns the number of left rows.
inline std::size_t partition_rows_by_threshold(const gravelwick_data::BinnedColumnView& view,
                                               std::span<std::size_t> rows, std::uint16_t threshold_bin,
                                               bool parallel, ForwardSwapScratch& scratch,
                                               PartitionBlocks shape = {}, CarriedValues values = {}) {
  const std::size_t* map = view.row_map;
  auto read_stored = [&](const auto* column) {
    if (map == nullptr) {
      return partition_rows_by_byte_bins(rows, threshold_bin, parallel, scratch, shape, values,
                                         [column](std::size_t r) { return column + r; });
    }
    return partition_rows_by_byte_bins(rows, threshold_bin, parallel, scratch, shape, values,
                                       [column, map](std::size_t r) { return column + map[r]; }, map);
  };
  if (view.storage == gravelwick_data::BinnedColumnView::Storage::U8) return read_stored(view.u8);
  if (view.storage == gravelwick_data::BinnedColumnView::Storage::U16) return read_stored(view.u16);
  if (!parallel || rows.size() < 2 * shape.block) {
    if (values.first == nullptr) return partition_rows_by_threshold(view, rows, threshold_bin);
    return partition_forward_swap_carrying(
        rows, values, [&](std::size_t r) { return view.bin(r) <= threshold_bin; },
        [](std::size_t) { return static_cast<const void*>(nullptr); });  // nothing to fetch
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
// carried values move with their rows. Large nodes with `parallel` decide
// their sides in row blocks on the workers. Returns the number of left rows.
inline std::size_t partition_rows_by_threshold(const std::uint8_t* bins, std::size_t stride,
                                               std::span<std::size_t> rows, std::uint16_t threshold_bin,
                                               bool parallel, ForwardSwapScratch& scratch,
                                               PartitionBlocks shape = {}, CarriedValues values = {}) {
  if (stride == 1) {
    return partition_rows_by_byte_bins(rows, threshold_bin, parallel, scratch, shape, values,
                                       [bins](std::size_t r) { return bins + r; });
  }
  return partition_rows_by_byte_bins(rows, threshold_bin, parallel, scratch, shape, values,
                                     [bins, stride](std::size_t r) { return bins + r * stride; });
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
