#pragma once
// Stable radix sort by a 64-bit key, in parallel when a pool is given. The
// sorted sequence is the same for every pool (a stable sort has a single
// result), so callers stay independent of the worker count.
//
// Ranges are split by their most significant varying bits (bits every key of
// the range shares are skipped) until they fit in a core's cache. Items with
// a payload are then split further in cache, down to insertion sorts; 8-byte
// items keyed by some of their bits, and ranges whose keys vary in at most
// two 8-bit digits, are finished by least-significant-digit passes over their
// varying digits. Large ranges
// are split with every worker (blocks count and scatter in order), and the
// resulting ranges are sorted side by side.
//
// Bare 64-bit keys (sort_keys) have no payload, so equal keys are
// interchangeable and only the order of values matters: a range in cache is
// sorted by its top varying bits only (two passes of up to 11-bit digits, a
// prefix that seldom repeats among the keys of a continuous column), and the
// rare runs of keys that share it are then ordered by their whole keys. Bare
// keys whose varying bits lie close together (few distinct values) are
// counted instead of moved.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "gravelwick/data/parallel.hpp"
#include "gravelwick/data/write_fetch.hpp"

namespace gravelwick_data {

// The AND and the OR of a set of keys: the bits where they differ are the
// only ones a sort needs to look at.
struct KeyBits {
  std::uint64_t all = ~std::uint64_t{0};
  std::uint64_t any = 0;

  void add(std::uint64_t key) {
    all &= key;
    any |= key;
  }
  void add(const KeyBits& other) {
    all &= other.all;
    any |= other.any;
  }
  std::uint64_t varying() const { return all ^ any; }
};

namespace radix_detail {

// Below this many items an insertion sort beats the passes.
inline constexpr std::size_t kInsertionBelow = 32;
// Ranges up to this many items are finished with in-cache digit passes.
inline constexpr std::size_t kCacheItems = std::size_t{1} << 15;
// A split of a range in cache aims at parts of about this many items.
inline constexpr std::size_t kSmallPart = 16;
// A split aims at ranges of about this many items.
inline constexpr std::size_t kSplitTarget = std::size_t{1} << 11;
// Ranges from this many items are split with every worker.
inline constexpr std::size_t kParallelFrom = std::size_t{1} << 17;
// Smallest block a worker is given in a parallel split.
inline constexpr std::size_t kMinBlock = std::size_t{1} << 15;
// Bare keys in cache are sorted by digits of up to this many bits (counts
// of two such digits fit in a core's first-level cache)...
inline constexpr unsigned kWidestDigit = 11;
// ... and of at least this many.
inline constexpr unsigned kNarrowestWideDigit = 8;
// Keyed 8-byte items in cache are sorted by digits of up to this many bits
// (two passes' counts fill a core's first-level cache)...
inline constexpr unsigned kWidestKeyedDigit = 12;
// ... in at most this many passes (every bit of a key).
inline constexpr std::size_t kMaxWidePasses = 6;
// Bare keys whose varying bits span at most this many bits are counted, in
// up to kCountBlocks blocks (whatever the worker count) of 32-bit counts, so
// for up to kMaxCounted keys.
inline constexpr unsigned kCountedBits = 16;
inline constexpr std::size_t kCountBlocks = 16;
inline constexpr std::size_t kMaxCounted = 0xFFFFFFFFu;

// How far ahead of a bucket's next slot the parallel scatter fetches the
// line it will write, in items.
inline constexpr std::size_t kScatterWriteAhead = 16;

// The key of a bare key: itself. Sorters keyed by it know that equal keys
// are interchangeable.
struct KeyIsItem {
  std::uint64_t operator()(std::uint64_t key) const { return key; }
};

// The shifts of the 8-bit digits a pass sorts by: the fewest windows that
// cover every varying bit, from the lowest one up.
struct Digits {
  std::array<unsigned, 8> shifts{};
  std::size_t count = 0;

  explicit Digits(std::uint64_t varying) {
    while (varying != 0) {
      const unsigned shift = static_cast<unsigned>(std::countr_zero(varying));
      shifts[count++] = shift;
      varying = shift + 8 < 64 ? varying & (~std::uint64_t{0} << (shift + 8)) : 0;
    }
  }
};

// A sorter's default for what it does with each finished range: nothing.
struct NoFinish {
  template <typename T>
  void operator()(T*, std::size_t) const {}
};

// Sorts by key_of(item); calls finish(first, count) on every range of the
// result once it is sorted (see radix_sort_by_ranges).
template <typename T, typename KeyOf, typename Finish = NoFinish>
class RadixSorter {
 public:
  explicit RadixSorter(KeyOf key_of, Finish finish = Finish{})
      : key_of_(std::move(key_of)), finish_(std::move(finish)) {}

  // Sorts data[0, n) stably, given the bits of its keys; the result ends in
  // `data` when result_in_data, else in `other`. Both buffers are used as
  // scratch. Splitting a range also takes the bits of each part.
  void sort(T* data, T* other, std::size_t n, bool result_in_data, const KeyBits& bits) const {
    if (n == 0) return;
    T* const wanted = result_in_data ? data : other;
    if (n < kInsertionBelow) {
      insertion_sort(data, n);
      if (!result_in_data) std::copy(data, data + n, other);
      finish_(wanted, n);
      return;
    }
    const std::uint64_t varying = bits.varying();
    if constexpr (kBareKeys) {
      if (countable(n, varying)) {
        count_keys(data, other, n, result_in_data, bits, nullptr);
        finish_(wanted, n);
        return;
      }
      if (n <= kCacheItems) {
        T* const sorted = sort_keys_in_cache(data, other, n, varying);
        if (sorted != wanted) std::copy(sorted, sorted + n, wanted);
        finish_(wanted, n);
        return;
      }
    }
    const std::size_t digits = Digits(varying).count;
    if (digits <= 2 || (n <= kCacheItems && !kSplitInCache)) {
      T* sorted = nullptr;
      if constexpr (kWideInCache) {
        // 8-byte items in cache: the varying span in as few passes of wide
        // digits as cover it, when that takes fewer passes than 8-bit digits.
        const unsigned width = wide_digit_width(n);
        const unsigned span = 64u - static_cast<unsigned>(std::countl_zero(varying)) -
                              static_cast<unsigned>(std::countr_zero(varying));
        const std::size_t wide = (span + width - 1) / width;
        if (n <= kCacheItems && wide < digits) sorted = wide_passes(data, other, n, varying, 0, width, wide);
      }
      if (sorted == nullptr) sorted = digit_passes(data, other, n, varying);
      if (sorted != wanted) std::copy(sorted, sorted + n, wanted);
      finish_(wanted, n);
      return;
    }
    if (n <= kCacheItems) {
      split_in_cache(data, other, n, result_in_data, varying);
      return;
    }
    const Split split = split_of(varying, n);
    // The items are counted into four interleaved sets of counters, so that
    // runs of one bucket do not chain their increments; each part's key bits
    // are taken when it is sorted, while its items are in cache.
    constexpr std::size_t kCounterSets = 4;
    std::vector<std::size_t> counts(kCounterSets * split.buckets, 0);
    std::size_t i = 0;
    for (; i + kCounterSets <= n; i += kCounterSets) {
      for (std::size_t k = 0; k < kCounterSets; ++k) ++counts[k * split.buckets + split.digit(key_of_(data[i + k]))];
    }
    for (; i < n; ++i) ++counts[split.digit(key_of_(data[i]))];
    std::vector<std::size_t> start(split.buckets + 1, 0);
    for (std::size_t d = 0; d < split.buckets; ++d) {
      std::size_t size = 0;
      for (std::size_t k = 0; k < kCounterSets; ++k) size += counts[k * split.buckets + d];
      start[d + 1] = start[d] + size;
    }
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (i = 0; i < n; ++i) {
      const T item = data[i];
      other[next[split.digit(key_of_(item))]++] = item;
    }
    for (std::size_t d = 0; d < split.buckets; ++d) {
      const std::size_t size = start[d + 1] - start[d];
      if (size != 0) {
        sort(other + start[d], data + start[d], size, !result_in_data, bits_of(other + start[d], size, nullptr));
      }
    }
  }

  // Items wider than their key (a key with a payload) are moved fewer times
  // by splits in cache than by a digit pass per varying digit; 8-byte items
  // sort faster with the digit passes.
  static constexpr bool kSplitInCache = sizeof(T) > sizeof(std::uint64_t);
  static constexpr bool kBareKeys = std::is_same_v<KeyOf, KeyIsItem>;
  // Keyed items of 8 bytes (such as a key's top bits above a position) are
  // sorted in cache by passes of wide digits.
  static constexpr bool kWideInCache = !kSplitInCache && !kBareKeys;

  // The widest digit a range of n items in cache is sorted by: wider digits
  // mean fewer passes, but counts that outgrow the first-level cache, or
  // that outnumber the items, cost more than they save.
  static unsigned wide_digit_width(std::size_t n) {
    return std::clamp(static_cast<unsigned>(std::bit_width(n)) - 1u, kNarrowestWideDigit, kWidestKeyedDigit);
  }

  // Bare keys in cache (n <= kCacheItems): one or two passes over wide
  // digits covering the bits from the top varying one down to `cut`, then
  // each run of keys equal in those bits is ordered by its whole keys: by
  // insertion when short, else by the same steps over the bits below `cut`,
  // which are the only ones that vary in the run (so each step down covers
  // new bits, and nothing is quadratic). Returns the buffer holding the
  // result.
  T* sort_keys_in_cache(T* data, T* other, std::size_t n, std::uint64_t varying) const {
    if (varying == 0) return data;
    const unsigned top = 63u - static_cast<unsigned>(std::countl_zero(varying));
    const unsigned width =
        std::clamp(static_cast<unsigned>(std::bit_width(n)) - 1u, kNarrowestWideDigit, kWidestDigit);
    const unsigned cut = top + 1 > 2 * width ? top + 1 - 2 * width : 0;
    T* const sorted = wide_passes(data, other, n, varying, cut, width);
    if ((varying & ~(~std::uint64_t{0} << cut)) == 0) return sorted;  // every varying bit sorted
    T* const spare = sorted == data ? other : data;
    for (std::size_t i = 1; i < n; ++i) {
      if ((sorted[i] >> cut) != (sorted[i - 1] >> cut)) continue;
      const std::size_t begin = i - 1;
      std::size_t end = i + 1;
      while (end < n && (sorted[end] >> cut) == (sorted[begin] >> cut)) ++end;
      const std::size_t size = end - begin;
      if (size < kInsertionBelow) {
        insertion_sort(sorted + begin, size);
      } else {
        KeyBits run;
        for (std::size_t j = begin; j < end; ++j) run.add(sorted[j]);
        T* const done = sort_keys_in_cache(sorted + begin, spare + begin, size, run.varying());
        if (done != sorted + begin) std::copy(done, done + size, sorted + begin);
      }
      i = end;
    }
    return sorted;
  }

  // Whether bare keys are sorted by counting: their varying bits lie within
  // kCountedBits of each other, and the values of those bits are no more
  // than the keys.
  static bool countable(std::size_t n, std::uint64_t varying) {
    if (varying == 0) return false;
    const unsigned span = 64u - static_cast<unsigned>(std::countl_zero(varying)) -
                          static_cast<unsigned>(std::countr_zero(varying));
    return span <= kCountedBits && (std::size_t{1} << span) <= n && n <= kMaxCounted;
  }

  // Bare keys whose varying bits lie close together (few distinct values,
  // such as a column of small integers): the keys of each value of those
  // bits are counted (per block, with every worker of `pool`), and the
  // result is written out value by value, each key as often as it occurs;
  // no key is moved. The bits outside the span are the same in every key.
  void count_keys(T* data, T* other, std::size_t n, bool result_in_data, const KeyBits& bits, Pool* pool) const {
    const std::uint64_t varying = bits.varying();
    const unsigned low = static_cast<unsigned>(std::countr_zero(varying));
    const unsigned span = 64u - static_cast<unsigned>(std::countl_zero(varying)) - low;
    const std::size_t values = std::size_t{1} << span;
    const std::uint64_t mask = values - 1;
    const std::uint64_t shared = bits.all & ~(mask << low);
    const std::size_t blocks = pool != nullptr ? std::clamp<std::size_t>(n / kMinBlock, 1, kCountBlocks) : 1;
    // counts[b * values + v]: keys of block b whose bits from `low` up are v.
    std::vector<std::uint32_t> counts(blocks * values, 0);
    parallel_for(blocks > 1 ? pool : nullptr, blocks, [&](std::size_t b) {
      const auto [begin, end] = range_of_block(b, blocks, n);
      std::uint32_t* c = counts.data() + b * values;
      for (std::size_t i = begin; i < end; ++i) ++c[(key_of_(data[i]) >> low) & mask];
    });
    // start[v]: keys below value v, over every block.
    std::vector<std::size_t> start(values + 1, 0);
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::uint32_t* c = counts.data() + b * values;
      for (std::size_t v = 0; v < values; ++v) start[v + 1] += c[v];
    }
    for (std::size_t v = 0; v < values; ++v) start[v + 1] += start[v];
    T* const out = result_in_data ? data : other;
    parallel_for_chunks(blocks > 1 ? pool : nullptr, n, kMinBlock, [&](std::size_t begin, std::size_t end) {
      // The value holding position `begin`: the last whose start is not above it.
      std::size_t v = static_cast<std::size_t>(std::upper_bound(start.begin(), start.end(), begin) - start.begin()) - 1;
      for (std::size_t i = begin; i < end; ++v) {
        const std::size_t stop = std::min(end, start[v + 1]);
        std::fill(out + i, out + stop, static_cast<T>(shared | (static_cast<std::uint64_t>(v) << low)));
        i = stop;
      }
    });
  }

  // Stable passes over the varying bits from bit `cut` up, in digits of at
  // most `width` bits (`max_passes` of them at most, two by default), counted
  // in one sweep. Returns the buffer holding the result.
  T* wide_passes(T* data, T* other, std::size_t n, std::uint64_t varying, unsigned cut, unsigned width,
                 std::size_t max_passes = 2) const {
    varying = (varying >> cut) << cut;
    if (varying == 0) return data;
    const unsigned low = static_cast<unsigned>(std::countr_zero(varying));
    const unsigned high = 64u - static_cast<unsigned>(std::countl_zero(varying));
    const std::size_t passes = std::min<std::size_t>(max_passes, (high - low + width - 1) / width);
    const unsigned digit_width = (high - low + static_cast<unsigned>(passes) - 1) / static_cast<unsigned>(passes);
    std::array<unsigned, kMaxWidePasses> shifts{};
    std::array<std::uint64_t, kMaxWidePasses> masks{};
    for (std::size_t p = 0; p < passes; ++p) {
      shifts[p] = low + static_cast<unsigned>(p) * digit_width;
      const unsigned bits = std::min(digit_width, high - shifts[p]);
      masks[p] = (std::uint64_t{1} << bits) - 1;
    }
    std::array<std::array<std::uint32_t, std::size_t{1} << std::max(kWidestDigit, kWidestKeyedDigit)>, kMaxWidePasses>
        counts;
    for (std::size_t p = 0; p < passes; ++p) std::fill_n(counts[p].begin(), masks[p] + 1, 0u);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t key = key_of_(data[i]);
      for (std::size_t p = 0; p < passes; ++p) ++counts[p][(key >> shifts[p]) & masks[p]];
    }
    T* source = data;
    T* target = other;
    for (std::size_t p = 0; p < passes; ++p) {
      std::uint32_t offset = 0;
      for (std::size_t d = 0; d <= masks[p]; ++d) {
        const std::uint32_t here = counts[p][d];
        counts[p][d] = offset;
        offset += here;
      }
      const unsigned shift = shifts[p];
      const std::uint64_t mask = masks[p];
      for (std::size_t i = 0; i < n; ++i) {
        const T item = source[i];
        target[counts[p][(key_of_(item) >> shift) & mask]++] = item;
      }
      std::swap(source, target);
    }
    return source;
  }

  // A range that fits in cache, with keys varying in more than two digits:
  // split by its top varying bits into parts of about kSmallPart items,
  // each sorted the same way (or by insertion once small). Each split reads
  // and moves every item once, in cache, where digit passes would move it
  // once per varying digit.
  void split_in_cache(T* data, T* other, std::size_t n, bool result_in_data, std::uint64_t varying) const {
    const unsigned top = 63u - static_cast<unsigned>(std::countl_zero(varying));
    const unsigned width = std::clamp(static_cast<unsigned>(std::bit_width(n / kSmallPart)), 1u, 8u);
    const unsigned shift = top + 1 >= width ? top + 1 - width : 0;
    const std::size_t buckets = std::size_t{1} << width;
    const std::uint64_t mask = buckets - 1;
    std::array<std::size_t, 257> start;
    std::array<KeyBits, 256> part_bits;
    std::fill(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(buckets) + 1, 0);
    std::fill(part_bits.begin(), part_bits.begin() + static_cast<std::ptrdiff_t>(buckets), KeyBits{});
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t key = key_of_(data[i]);
      const std::size_t d = static_cast<std::size_t>((key >> shift) & mask);
      ++start[d + 1];
      part_bits[d].add(key);
    }
    for (std::size_t d = 0; d < buckets; ++d) start[d + 1] += start[d];
    std::array<std::size_t, 256> next;
    std::copy(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(buckets), next.begin());
    for (std::size_t i = 0; i < n; ++i) {
      const T item = data[i];
      other[next[static_cast<std::size_t>((key_of_(item) >> shift) & mask)]++] = item;
    }
    for (std::size_t d = 0; d < buckets; ++d) {
      const std::size_t size = start[d + 1] - start[d];
      if (size != 0) sort(other + start[d], data + start[d], size, !result_in_data, part_bits[d]);
    }
  }

  // The same with every worker of `pool` (null: on the calling thread).
  void parallel_sort(T* data, T* other, std::size_t n, bool result_in_data, const KeyBits& bits, Pool* pool) const {
    if (pool == nullptr || n < kParallelFrom) {
      sort(data, other, n, result_in_data, bits);
      return;
    }
    if (bits.varying() == 0) {  // one key: already sorted
      if (!result_in_data) parallel_copy(data, other, n, pool);
      finish_(result_in_data ? data : other, n);
      return;
    }
    if constexpr (kBareKeys) {
      if (countable(n, bits.varying())) {
        count_keys(data, other, n, result_in_data, bits, pool);
        finish_(result_in_data ? data : other, n);
        return;
      }
    }
    const std::size_t blocks = block_count(n, pool);
    auto block_range = [&](std::size_t b) { return range_of_block(b, blocks, n); };
    const Split split = split_of(bits.varying(), n);
    const std::size_t buckets = split.buckets;
    // counts[b * buckets + d]: items of block b in bucket d; then where block
    // b writes its next such item (bucket-major, block-minor keeps order).
    // Each part's key bits are taken when it is sorted (see sort).
    std::vector<std::size_t> counts(blocks * buckets, 0);
    parallel_for(pool, blocks, [&](std::size_t b) {
      const auto [begin, end] = block_range(b);
      std::size_t* c = counts.data() + b * buckets;
      for (std::size_t i = begin; i < end; ++i) ++c[split.digit(key_of_(data[i]))];
    });
    std::vector<std::size_t> start(buckets + 1, 0);
    std::size_t offset = 0;
    for (std::size_t d = 0; d < buckets; ++d) {
      start[d] = offset;
      for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t here = counts[b * buckets + d];
        counts[b * buckets + d] = offset;
        offset += here;
      }
    }
    start[buckets] = n;
    // Each block's writes into a bucket land on lines the other workers
    // last held (the previous sort's ranges): they are fetched for writing
    // a little ahead of the bucket's next slot, so that the stores do not
    // each wait for the line to be taken over.
    const bool fetch_for_write = can_fetch_for_write();
    parallel_for(pool, blocks, [&](std::size_t b) {
      const auto [begin, end] = block_range(b);
      std::size_t* next = counts.data() + b * buckets;
      for (std::size_t i = begin; i < end; ++i) {
        const T item = data[i];
        const std::size_t at = next[split.digit(key_of_(item))]++;
        if (fetch_for_write) fetch_line_for_write(other + std::min(at + kScatterWriteAhead, n - 1));
        other[at] = item;
      }
    });
    parallel_for(pool, buckets, [&](std::size_t d) {
      const std::size_t size = start[d + 1] - start[d];
      if (size == 0) return;
      parallel_sort(other + start[d], data + start[d], size, !result_in_data,
                    bits_of(other + start[d], size, size >= kParallelFrom ? pool : nullptr), pool);
    });
  }

  // The bits of items[0, n)'s keys, in blocks when a pool is given.
  KeyBits bits_of(const T* items, std::size_t n, Pool* pool) const {
    const std::size_t blocks = pool != nullptr && n >= kParallelFrom ? block_count(n, pool) : 1;
    const auto per_block = parallel_map(pool, blocks, [&](std::size_t b) {
      const auto [begin, end] = range_of_block(b, blocks, n);
      KeyBits bits;
      for (std::size_t i = begin; i < end; ++i) bits.add(key_of_(items[i]));
      return bits;
    });
    KeyBits bits;
    for (const KeyBits& block : per_block) bits.add(block);
    return bits;
  }

 private:
  static std::size_t block_count(std::size_t n, Pool* pool) {
    return std::max<std::size_t>(1, std::min(pool->workers() * 2, n / kMinBlock));
  }

  static std::pair<std::size_t, std::size_t> range_of_block(std::size_t b, std::size_t blocks, std::size_t n) {
    const std::size_t block_size = n / blocks + (n % blocks != 0 ? 1 : 0);
    const std::size_t begin = std::min(n, b * block_size);
    return {begin, std::min(n, begin + block_size)};
  }

  // A split of a range by its top varying bits.
  struct Split {
    unsigned shift;
    std::uint64_t mask;
    std::size_t buckets;
    std::size_t digit(std::uint64_t key) const { return static_cast<std::size_t>((key >> shift) & mask); }
  };

  // Up to 8 bits below the highest varying bit, fewer for ranges that would
  // otherwise split into buckets far below the target size.
  static Split split_of(std::uint64_t varying, std::size_t n) {
    const unsigned top = 63u - static_cast<unsigned>(std::countl_zero(varying));
    const unsigned wanted = static_cast<unsigned>(std::bit_width(n / kSplitTarget));
    const unsigned bits = std::clamp(wanted, 1u, 8u);
    const unsigned shift = top + 1 >= bits ? top + 1 - bits : 0;
    const std::size_t buckets = std::size_t{1} << bits;
    return Split{shift, buckets - 1, buckets};
  }

  void insertion_sort(T* data, std::size_t n) const {
    for (std::size_t i = 1; i < n; ++i) {
      const T item = data[i];
      const std::uint64_t key = key_of_(item);
      std::size_t j = i;
      for (; j > 0 && key_of_(data[j - 1]) > key; --j) data[j] = data[j - 1];
      data[j] = item;
    }
  }

  // Stable passes over 8-bit digits covering the varying bits, least
  // significant first, counted in one sweep. Returns the buffer holding the
  // result.
  T* digit_passes(T* data, T* other, std::size_t n, std::uint64_t varying) const {
    const Digits digits(varying);
    const std::array<unsigned, 8>& shifts = digits.shifts;
    const std::size_t passes = digits.count;
    if (passes == 0) return data;
    std::array<std::array<std::size_t, 256>, 8> counts;
    for (std::size_t p = 0; p < passes; ++p) counts[p].fill(0);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t key = key_of_(data[i]);
      for (std::size_t p = 0; p < passes; ++p) ++counts[p][(key >> shifts[p]) & 0xFF];
    }
    T* source = data;
    T* target = other;
    for (std::size_t p = 0; p < passes; ++p) {
      std::size_t offset = 0;
      for (auto& c : counts[p]) {
        const std::size_t here = c;
        c = offset;
        offset += here;
      }
      const unsigned shift = shifts[p];
      for (std::size_t i = 0; i < n; ++i) {
        const T item = source[i];
        target[counts[p][(key_of_(item) >> shift) & 0xFF]++] = item;
      }
      std::swap(source, target);
    }
    return source;
  }

  static void parallel_copy(const T* from, T* to, std::size_t n, Pool* pool) {
    parallel_for_chunks(pool, n, kMinBlock, [&](std::size_t begin, std::size_t end) {
      std::copy(from + begin, from + end, to + begin);
    });
  }

  KeyOf key_of_;
  Finish finish_;
};

}  // namespace radix_detail

// Sorts the bare keys[0, n) ascending, in place, given the bits of every key;
// `scratch` holds room for n keys and is overwritten.
inline void sort_keys(std::uint64_t* keys, std::uint64_t* scratch, std::size_t n, const KeyBits& bits,
                      Pool* pool = nullptr) {
  radix_detail::RadixSorter<std::uint64_t, radix_detail::KeyIsItem>(radix_detail::KeyIsItem{})
      .parallel_sort(keys, scratch, n, true, bits, pool);
}

// Sorts items[0, n) ascending by key_of(item) (a std::uint64_t), stably, in
// place; `scratch` holds room for n items and is overwritten.
template <typename T, typename KeyOf>
void radix_sort(T* items, T* scratch, std::size_t n, KeyOf key_of, Pool* pool = nullptr) {
  const radix_detail::RadixSorter<T, KeyOf> sorter(std::move(key_of));
  sorter.parallel_sort(items, scratch, n, true, sorter.bits_of(items, n, pool), pool);
}

// The same for a caller that has the bits of every item's key at hand (taken
// while it made the keys, saving the sort a pass).
template <typename T, typename KeyOf>
void radix_sort(T* items, T* scratch, std::size_t n, KeyOf key_of, const KeyBits& bits, Pool* pool = nullptr) {
  radix_detail::RadixSorter<T, KeyOf>(std::move(key_of)).parallel_sort(items, scratch, n, true, bits, pool);
}

// The same, calling finish(first, count) on each range of the result as soon
// as it is sorted, while it is still in cache: the ranges cover the result
// once, in pieces that never split a run of equal keys, and they are
// finished on any worker, several at a time.
template <typename T, typename KeyOf, typename Finish>
void radix_sort_by_ranges(T* items, T* scratch, std::size_t n, KeyOf key_of, const KeyBits& bits, Pool* pool,
                          Finish finish) {
  radix_detail::RadixSorter<T, KeyOf, Finish>(std::move(key_of), std::move(finish))
      .parallel_sort(items, scratch, n, true, bits, pool);
}

}  // namespace gravelwick_data
