#pragma once
// Histogram builders of the regression and second-order learners: tight
// loops over the bins of a node's rows, column by column or row-major.
//
// Dense u8 and u16 columns (with or without a row map) get their own loop, so
// the per-row body is inlined into a plain indexed load; every other storage
// goes through BinnedColumnView::for_each_bin.
#include <cstddef>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include <tbb/task_arena.h>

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

// A bin of the row-major kernel: the two sums and the count, the count as a
// third double lane (exact for every count below 2^53), 32 bytes, so that a
// row's update of one bin is a single four-lane add. Each lane is an ordinary
// IEEE addition, so the sums are those of scalar adds in the same order.
struct alignas(32) WideBin {
  double first;
  double second;
  double count;
  double unused;
};

// A bin of the two-lane kernel, for nodes whose counts are known before
// their histograms are built (see build_node_histograms): the two sums only,
// 16 bytes, so that a row's update of one bin is a two-lane add, which runs
// about a third faster than the four-lane one.
struct alignas(16) PairBin {
  double first;
  double second;
};

// Whether the four-lane kernel can run on this processor.
inline bool wide_histograms_supported() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

// Wide bins from one column's histogram to the next one's in the scratch of
// the four-lane kernel: `stride` and one cache line more. Histograms a
// multiple of 4 KiB apart would put the low bins of every column in the
// same sets of the first-level cache, and columns of a few bins (beside
// others of many, which set the stride) would then evict each other.
inline std::size_t wide_scratch_stride(std::size_t stride) { return (stride + 1) / 2 * 2 + 2; }

// The calling thread's scratch of `size` bins of a lane kernel (WideBin or
// PairBin; grown, never shrunk): the histograms of one pass over a column
// group, from its start to its end.
template <typename Lanes = WideBin>
inline Lanes* wide_scratch(std::size_t size) {
  thread_local std::vector<Lanes> scratch;
  if (scratch.size() < size) scratch.resize(size);
  return scratch.data();
}

// Whether columns [first, last) lie within one column group of `bins` (the
// row-major kernels read one group's rows).
inline bool within_one_group(const RowMajorBins& bins, std::size_t first, std::size_t last) {
  return first >= last || first / bins.group_width() == (last - 1) / bins.group_width();
}

// Rows of a node below the root are scattered over the copy: the kernels
// fetch a row's bins this many rows ahead (both ends of the group's bytes).
inline constexpr std::size_t kRowMajorAhead = 32;
// Groups of up to 8 columns spend only a few adds on each row: their kernel
// fetches further ahead.
inline constexpr std::size_t kNarrowGroupAhead = 64;

// Running sums of value pairs that a histogram pass advances beside its
// rows: each chain adds its pairs {a[i], b[i]} in order, from +0.0, as
// two-lane adds (each lane an ordinary IEEE addition, as scalar adds). A
// chain of dependent adds alone waits on each add in turn; advanced a few
// pairs at a time between the pass's rows, whose adds are independent of
// it, it costs next to nothing.
struct SideSums {
  typedef double Pair __attribute__((vector_size(16), aligned(8)));
  struct Chain {
    const double* a = nullptr;
    const double* b = nullptr;
    std::size_t n = 0;
    std::size_t done = 0;
    std::size_t per_step = 0;  // pairs added at each step
    Pair sum = {0.0, 0.0};
  };
  Chain chains[2];

  // Spreads each chain over `steps` steps, at most kMostPerStep pairs each
  // (the rest waits for finish).
  void spread(std::size_t steps) {
    for (Chain& chain : chains) {
      chain.per_step = steps == 0 ? 0 : std::min(kMostPerStep, (chain.n + steps - 1) / steps);
    }
  }
  __attribute__((always_inline)) void step() {
    for (Chain& chain : chains) {
      const std::size_t end = std::min(chain.n, chain.done + chain.per_step);
      for (std::size_t i = chain.done; i < end; ++i) chain.sum += Pair{chain.a[i], chain.b[i]};
      chain.done = end;
    }
  }
  // Adds every pair not added yet, the two chains side by side while both
  // have pairs left (their adds are independent, so they overlap).
  void finish() {
    Chain& first = chains[0];
    Chain& second = chains[1];
    while (first.done < first.n && second.done < second.n) {
      first.sum += Pair{first.a[first.done], first.b[first.done]};
      second.sum += Pair{second.a[second.done], second.b[second.done]};
      ++first.done;
      ++second.done;
    }
    for (Chain& chain : chains) {
      for (std::size_t i = chain.done; i < chain.n; ++i) chain.sum += Pair{chain.a[i], chain.b[i]};
      chain.done = chain.n;
    }
  }

 private:
  // More dependent adds than this per pair of rows would outlast the rows'
  // own adds.
  static constexpr std::size_t kMostPerStep = 12;
};

// The vector of doubles a bin of each lane kernel is added as (its size is
// its alignment).
template <typename Lanes>
struct LaneVector;
template <>
struct LaneVector<WideBin> {
  typedef double type __attribute__((vector_size(32)));
};
template <>
struct LaneVector<PairBin> {
  typedef double type __attribute__((vector_size(16)));
};

// The lane kernel over one group's bytes: for row rows[i] (row i when
// `rows` is null), whose bins start at data + row * row_bytes, column j's
// histogram (at out + j * stride, j < width) gets {a[i], b[i], 1, 0} at the
// row's bin (Lanes WideBin), or {a[i], b[i]} (Lanes PairBin). Two rows are
// walked side by side; within a column the earlier row's add comes first,
// so every bin sums its rows in row order. A nonzero
// kWidth is the width, known when compiling (the column loop then unrolls:
// narrow groups spend few adds on each row). Scattered rows are fetched
// ahead as far as rows[fetch_count - 1] (rows may go on past `count`). With
// `side`, its chains take a step after each pair of rows.
template <std::size_t kWidth, typename Lanes = WideBin>
__attribute__((target("avx2"))) inline void accumulate_wide_rows(const std::uint8_t* data, std::size_t row_bytes,
                                                                  bool one_line, std::size_t runtime_width,
                                                                  const std::size_t* rows, std::size_t count,
                                                                  std::size_t fetch_count, std::size_t stride,
                                                                  Lanes* out, const double* a, const double* b,
                                                                  SideSums* side = nullptr) {
  static_assert(std::is_same_v<Lanes, WideBin> || std::is_same_v<Lanes, PairBin>);
  constexpr bool kCounted = std::is_same_v<Lanes, WideBin>;
  using Vector = typename LaneVector<Lanes>::type;
  // Row i's lanes are written into `v` (a lambda returning a 32-byte vector
  // would be compiled without the function's target).
  auto lanes = [&](std::size_t i, Vector& v) __attribute__((always_inline)) {
    if constexpr (kCounted) {
      v = Vector{a[i], b[i], 1.0, 0.0};
    } else {
      v = Vector{a[i], b[i]};
    }
  };
  const std::size_t width = kWidth != 0 ? kWidth : runtime_width;
  constexpr std::size_t kAhead = kWidth != 0 ? kNarrowGroupAhead : kRowMajorAhead;
  // Rows further ahead are first fetched into the second-level cache, which
  // keeps more scattered reads in flight than fetches into the first level.
  constexpr std::size_t kFarAhead = 4 * kAhead;
  auto add = [](Lanes* bin, const Vector& v) __attribute__((always_inline)) { *reinterpret_cast<Vector*>(bin) += v; };
  // Rows i and i + 1 (bins at r0 and r1): within a column the earlier row's add comes first.
  auto add_two_rows = [&](const std::uint8_t* r0, const std::uint8_t* r1, std::size_t i) __attribute__((always_inline)) {
    Vector v0, v1;
    lanes(i, v0);
    lanes(i + 1, v1);
    Lanes* h = out;
#pragma GCC unroll 4
    for (std::size_t j = 0; j < width; ++j, h += stride) {
      add(h + r0[j], v0);
      add(h + r1[j], v1);
    }
  };
  // Fetches the scattered rows ahead of rows i and i + 1.
  auto fetch_ahead = [&](std::size_t i) __attribute__((always_inline)) {
    if (i + kFarAhead + 1 < fetch_count) {
      __builtin_prefetch(data + rows[i + kFarAhead] * row_bytes, 0, 1);
      __builtin_prefetch(data + rows[i + kFarAhead + 1] * row_bytes, 0, 1);
    }
    if (i + kAhead + 1 < fetch_count) {
      const std::uint8_t* p0 = data + rows[i + kAhead] * row_bytes;
      const std::uint8_t* p1 = data + rows[i + kAhead + 1] * row_bytes;
      __builtin_prefetch(p0);
      __builtin_prefetch(p1);
      if (!one_line) {
        __builtin_prefetch(p0 + (width - 1));
        __builtin_prefetch(p1 + (width - 1));
      }
    }
  };
  // Each loop is written out with and without the side sums, so that the
  // one without them carries no test for them.
  std::size_t i = 0;
  if (rows == nullptr && side != nullptr) {
    for (; i + 2 <= count; i += 2) {
      const std::uint8_t* r0 = data + i * row_bytes;
      add_two_rows(r0, r0 + row_bytes, i);
      side->step();
    }
  } else if (rows == nullptr) {
    for (; i + 2 <= count; i += 2) {
      const std::uint8_t* r0 = data + i * row_bytes;
      add_two_rows(r0, r0 + row_bytes, i);
    }
  } else if (side != nullptr) {
    for (; i + 2 <= count; i += 2) {
      fetch_ahead(i);
      add_two_rows(data + rows[i] * row_bytes, data + rows[i + 1] * row_bytes, i);
      side->step();
    }
  } else {
    for (; i + 2 <= count; i += 2) {
      fetch_ahead(i);
      add_two_rows(data + rows[i] * row_bytes, data + rows[i + 1] * row_bytes, i);
    }
  }
  for (; i < count; ++i) {
    const std::uint8_t* r = data + (rows == nullptr ? i : rows[i]) * row_bytes;
    Vector v;
    lanes(i, v);
    Lanes* h = out;
    for (std::size_t j = 0; j < width; ++j, h += stride) add(h + r[j], v);
  }
}

// Scratch bytes a pass over a group's rows updates at a time: the
// histograms of a wider group (28 columns of 128 bins take 112 KiB) would
// not stay in the first-level cache, so such a group is walked in blocks of
// rows, and over each block in parts of its columns whose bins (up to each
// column's limit) take at most about this much (the block's rows are still
// in cache for the next part). The two-lane kernel's bins take half the
// room, and its parts are kept within the first-level cache.
inline constexpr std::size_t kWidePartBytes = std::size_t{64} << 10;
inline constexpr std::size_t kPairPartBytes = std::size_t{32} << 10;
inline constexpr std::size_t kWideBlockRows = 2048;

// The lane kernel (Lanes WideBin or PairBin, see accumulate_wide_rows) over
// columns [first, last) of one group of `bins`: column first + j's
// histogram (at out + j * stride) gets {a[i], b[i], 1, 0} (or {a[i], b[i]})
// at the bin of row rows[i] (row i when `rows` is null). Every bin still
// sums its rows in row order: the blocks follow the rows in order.
// With `side`, its chains advance one step per pair of rows (over the first
// part of the columns), and are finished at the end.
template <typename Lanes = WideBin>
inline void accumulate_row_major_wide(const RowMajorBins& bins, std::size_t first, std::size_t last,
                                      const std::size_t* rows, std::size_t count, std::size_t stride, Lanes* out,
                                      const double* a, const double* b, SideSums* side = nullptr) {
  constexpr std::size_t kPartBytes = std::is_same_v<Lanes, PairBin> ? kPairPartBytes : kWidePartBytes;
  const std::size_t width = last - first;
  if (width == 0) return;
  const std::uint8_t* data = bins.column_data(first);
  const std::size_t row_bytes = bins.row_stride();
  // Whether a row's bytes are fetched with one line (else both ends).
  const bool one_line = bins.rows_within_lines();
  // Rows [begin, begin + n) over columns [c, c + part_width). Every part
  // fetches its scattered rows ahead: the next part reads the block's rows
  // from the second-level cache, which is still slower than fetching them
  // into the first level in time.
  if (side != nullptr) side->spread(count / 2);
  auto run_part = [&](std::size_t begin, std::size_t n, std::size_t c, std::size_t part_width) {
    const std::uint8_t* part_data = data + c;
    const std::size_t* part_rows = rows == nullptr ? nullptr : rows + begin;
    if (rows == nullptr) part_data += begin * row_bytes;
    const std::size_t fetch_count = count - begin;
    SideSums* part_side = c == 0 ? side : nullptr;
    auto run = [&]<std::size_t kWidth>() {
      accumulate_wide_rows<kWidth, Lanes>(part_data, row_bytes, one_line, part_width, part_rows, n, fetch_count,
                                          stride, out + c * stride, a + begin, b + begin, part_side);
    };
    switch (part_width) {
      case 1: return run.template operator()<1>();
      case 2: return run.template operator()<2>();
      case 3: return run.template operator()<3>();
      case 4: return run.template operator()<4>();
      case 5: return run.template operator()<5>();
      case 6: return run.template operator()<6>();
      case 7: return run.template operator()<7>();
      case 8: return run.template operator()<8>();
      default: return run.template operator()<0>();
    }
  };
  std::size_t bytes = 0;
  for (std::size_t c = first; c < last; ++c) bytes += bins.bin_limit(c) * sizeof(Lanes);
  const std::size_t parts = (bytes + kPartBytes - 1) / kPartBytes;
  if (parts < 2) {
    run_part(0, count, 0, width);
  } else {
    const std::size_t part_width = (width + parts - 1) / parts;
    for (std::size_t begin = 0; begin < count; begin += kWideBlockRows) {
      const std::size_t n = std::min(kWideBlockRows, count - begin);
      for (std::size_t c = 0; c < width; c += part_width) {
        run_part(begin, n, c, std::min(part_width, width - c));
      }
    }
  }
  if (side != nullptr) side->finish();
}

// Histogram accumulation of columns [first, last) (of one group) from
// row-major bins: for
// row rows[i] (row i when `rows` is null), column c's histogram (at buffer +
// c * stride) gets, at the row's bin, count + 1, first + a[i] and second +
// b[i], one row at a time. Every bin sums its rows in row order, as the
// column loop does.
template <typename Bin, double Bin::*First, double Bin::*Second>
void accumulate_row_major_narrow(const RowMajorBins& bins, std::size_t first, std::size_t last,
                                 const std::size_t* rows, std::size_t count, std::size_t stride, Bin* buffer,
                                 const double* a, const double* b) {
  if (first >= last) return;
  GW_CHECK(within_one_group(bins, first, last), "row-major kernels read columns of one group");
  constexpr std::size_t kMaxGroup = 256;
  GW_CHECK(last - first <= kMaxGroup, "row-major column groups hold at most 256 columns");
  Bin* base[kMaxGroup];
  const std::size_t width = last - first;
  const std::uint8_t* data = bins.column_data(first);
  const std::size_t row_bytes = bins.row_stride();
  for (std::size_t j = 0; j < width; ++j) base[j] = buffer + (first + j) * stride;
  // When the two sums are adjacent (first, then second), both are added with
  // one two-lane add: each lane is an ordinary IEEE addition, so the sums are
  // the same as with two scalar adds.
  constexpr bool kAdjacent = std::is_standard_layout_v<Bin> && sizeof(Bin) == 24;
  if constexpr (kAdjacent) {
    GW_CHECK(reinterpret_cast<const char*>(&(base[0]->*Second)) - reinterpret_cast<const char*>(&(base[0]->*First)) ==
                 static_cast<std::ptrdiff_t>(sizeof(double)),
             "histogram sums must be adjacent");
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (rows != nullptr && i + kRowMajorAhead < count) {
      const std::uint8_t* ahead = data + rows[i + kRowMajorAhead] * row_bytes;
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + (width - 1));
    }
    const std::uint8_t* row = data + (rows == nullptr ? i : rows[i]) * row_bytes;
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

// The same accumulation through a lane kernel (the processor must support
// it): the group's sums go to `scratch` first (the group's columns at
// scratch + (c - first) * wide_scratch_stride(stride), any contents), then
// into the buffer. Only each column's bins below its limit in the copy are
// cleared and carried over: the copy holds no others. The group's
// histograms in `buffer` must be zero on entry: adding a sum to a zero bin
// then gives the sum itself (the sums start at +0.0, so they are never -0.0).
// With PairBin lanes the kernel adds no counts: `counts` holds the rows'
// counts, column c's at counts + c * stride (bins below its limit).
template <typename Bin, double Bin::*First, double Bin::*Second, typename Lanes = WideBin>
void accumulate_row_major_wide_bins(const RowMajorBins& bins, std::size_t first, std::size_t last,
                                    const std::size_t* rows, std::size_t count, std::size_t stride, Bin* buffer,
                                    const double* a, const double* b, Lanes* scratch, SideSums* side = nullptr,
                                    const std::uint64_t* counts = nullptr) {
  constexpr bool kCounted = std::is_same_v<Lanes, WideBin>;
  GW_CHECK(kCounted || counts != nullptr, "the two-lane kernel is given its rows' counts");
  GW_CHECK(count < (std::size_t{1} << 53), "histogram counts must be exact doubles");
  if (first >= last) return;
  GW_CHECK(within_one_group(bins, first, last), "row-major kernels read columns of one group");
  const std::size_t scratch_stride = wide_scratch_stride(stride);
  for (std::size_t c = first; c < last; ++c) {
    GW_CHECK(bins.bin_limit(c) <= stride, "a column's bins must fit its histogram");
    Lanes* column = scratch + (c - first) * scratch_stride;
    std::fill(column, column + bins.bin_limit(c), Lanes{});
  }
  accumulate_row_major_wide<Lanes>(bins, first, last, rows, count, scratch_stride, scratch, a, b, side);
  for (std::size_t c = first; c < last; ++c) {
    const Lanes* column = scratch + (c - first) * scratch_stride;
    Bin* target = buffer + c * stride;
    const std::size_t limit = bins.bin_limit(c);
    for (std::size_t k = 0; k < limit; ++k) {
      target[k].*First += column[k].first;
      target[k].*Second += column[k].second;
      if constexpr (kCounted) {
        target[k].count += static_cast<std::uint64_t>(column[k].count);
      } else {
        target[k].count += counts[c * stride + k];
      }
    }
  }
}

// Histogram accumulation of columns [first, last) from row-major bins into
// zeroed histograms, through the four-lane kernel where the processor has it
// (then `scratch` holds (last - first) * wide_scratch_stride(stride) wide
// bins for it). With `counts` (the rows' counts, as
// accumulate_row_major_wide_bins takes them), the two-lane kernel adds only
// the sums, in a scratch of the calling thread's, and `scratch` is unused.
template <typename Bin, double Bin::*First, double Bin::*Second>
void accumulate_row_major(const RowMajorBins& bins, std::size_t first, std::size_t last, const std::size_t* rows,
                          std::size_t count, std::size_t stride, Bin* buffer, const double* a, const double* b,
                          WideBin* scratch, SideSums* side = nullptr, const std::uint64_t* counts = nullptr) {
  if (wide_histograms_supported() && counts != nullptr) {
    PairBin* pairs = wide_scratch<PairBin>((last - first) * wide_scratch_stride(stride));
    accumulate_row_major_wide_bins<Bin, First, Second>(bins, first, last, rows, count, stride, buffer, a, b, pairs,
                                                       side, counts);
  } else if (wide_histograms_supported()) {
    accumulate_row_major_wide_bins<Bin, First, Second>(bins, first, last, rows, count, stride, buffer, a, b, scratch,
                                                       side);
  } else {
    accumulate_row_major_narrow<Bin, First, Second>(bins, first, last, rows, count, stride, buffer, a, b);
    if (side != nullptr) side->finish();
  }
}

// Whether `rows` is 0, 1, .., n_rows - 1 (a node holding every row in order),
// checked in blocks on the workers when `parallel`.
inline bool is_identity_rows(std::span<const std::size_t> rows, std::size_t n_rows, bool parallel) {
  if (rows.size() != n_rows) return false;
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  const std::size_t blocks = (rows.size() + kBlock - 1) / kBlock;
  std::atomic<bool> identity{true};
  for_each_index(parallel && blocks > 1, blocks, [&](std::size_t block) {
    const std::size_t end = std::min(rows.size(), (block + 1) * kBlock);
    bool same = true;
    for (std::size_t i = block * kBlock; i < end; ++i) same &= rows[i] == i;
    if (!same) identity.store(false, std::memory_order_relaxed);
  });
  return identity.load();
}

// Columns per group of the row-major copy a growth on `n_workers` reads: one
// group on one worker; on several, about one group per worker, at least 4
// columns each (a group's pass reads every row's values once, so narrower
// groups would spend more on them than they save).
inline std::size_t row_major_group_width(std::size_t n_columns, std::size_t n_workers) {
  if (n_workers < 2) return n_columns;
  return std::clamp<std::size_t>((n_columns + n_workers - 1) / n_workers, 4, 256);
}

// Builds the histograms of every column over a node's rows into `buffer`
// (zeroed, `stride` bins per column): from the row-major bins when there are
// any (one pass over the rows per column group: the rows and their sums are
// read once per group instead of once per column), else column by column;
// in parallel over column groups or columns when `parallel`. With
// `rows_in_order`, the caller knows that `rows` is 0 .. n_rows-1 (else it is
// checked when the node holds every row). The passes
// follow the copy's groups (a pass over a stored group streams only its
// bytes); in parallel, groups wider than row_major_group_width (a copy of
// one group, say) are split into passes of that width. `side`, when given,
// is finished on return: advanced beside a single pass's rows, else added
// after the passes. `counts`, when given, are the node's counts (column c's
// at counts + c * stride), which the row-major passes then take instead of
// counting.
template <typename Bin, double Bin::*First, double Bin::*Second, typename Columns>
void build_node_histograms(const Columns& columns, const RowMajorBins& row_major, std::span<const std::size_t> rows,
                           std::size_t stride, bool parallel, std::size_t n_threads, Bin* buffer, const double* a,
                           const double* b, bool rows_in_order = false, SideSums* side = nullptr,
                           const std::uint64_t* counts = nullptr) {
  const std::size_t n = rows.size();
  const std::size_t n_columns = columns.size();
  if (!row_major.empty() && n_columns <= 256) {
    GW_CHECK(row_major.n_columns() == n_columns, "the row-major copy holds every column");
    // One pass per task, a task being a stored group or, on several
    // workers, a part of one of about row_major_group_width columns.
    const std::size_t group_width = row_major.group_width();
    const std::size_t task_width =
        parallel ? std::min(group_width, row_major_group_width(n_columns, n_threads)) : group_width;
    const std::size_t tasks_per_group = (group_width + task_width - 1) / task_width;
    const std::size_t groups = row_major.n_groups() * tasks_per_group;
    // The side sums go along with the only pass.
    SideSums* pass_side = groups == 1 ? side : nullptr;
    const bool in_order = rows_in_order ? rows.size() == row_major.n_rows()
                                        : is_identity_rows(rows, row_major.n_rows(), parallel);
    const std::size_t* row_data = in_order ? nullptr : rows.data();
    const bool wide = wide_histograms_supported();
    auto build_group = [&](std::size_t task) {
      const std::size_t group_first = task / tasks_per_group * group_width;
      const std::size_t group_last = std::min(n_columns, group_first + group_width);
      const std::size_t first = std::min(group_last, group_first + task % tasks_per_group * task_width);
      const std::size_t last = std::min(group_last, first + task_width);
      // The scratch of the thread running the pass (it stays in that
      // thread's cache from one pass to its next); nothing else runs on the
      // thread while the pass uses it.
      WideBin* scratch =
          wide && counts == nullptr ? wide_scratch((last - first) * wide_scratch_stride(stride)) : nullptr;
      accumulate_row_major<Bin, First, Second>(row_major, first, last, row_data, n, stride, buffer, a, b, scratch,
                                               pass_side, counts);
    };
    if (parallel && groups > 1) {
      // While the passes run, a waiting thread only takes passes of this
      // node, not unrelated work that would hold up the node.
      tbb::this_task_arena::isolate([&] { for_each_index(true, groups, build_group); });
    } else {
      for_each_index(false, groups, build_group);
    }
    if (side != nullptr) side->finish();
    return;
  }
  for_each_index(parallel, n_columns, [&](std::size_t c) {
    accumulate_bins_checked<Bin, First, Second>(columns[c].view, rows.data(), n, columns[c].bins,
                                                buffer + c * stride, a, b);
  });
  if (side != nullptr) side->finish();
}

}  // namespace gravelwick_core::tree::detail
