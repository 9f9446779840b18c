#include "gravelwick/data/binning.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <memory>
#include <optional>

#include <tbb/parallel_invoke.h>

#include "gravelwick/data/parallel.hpp"
#include "gravelwick/data/radix_sort.hpp"
#include "gravelwick/data/rng.hpp"

namespace gravelwick_data {

namespace {

// Rows per parallel chunk of the per-row passes.
constexpr std::size_t kChunk = std::size_t{1} << 16;
// Sorted keys per block of the run count (a divisor of kChunk).
constexpr std::size_t kRunBlock = std::size_t{1} << 10;
// Rows of key buffers (16 bytes a row) that columns binned side by side may
// hold together; a column longer than this is binned alone.
constexpr std::size_t kKeyBufferBudgetRows = std::size_t{1} << 20;

// Unsigned key order is the IEEE total order of the value (negative NaNs
// first, then -inf, ..., -0.0, +0.0, ..., +inf, positive NaNs last); equal
// keys mean equal bit patterns.
inline std::uint64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  return (bits >> 63) != 0 ? ~bits : bits | 0x8000000000000000ull;
}

inline double value_of_key(std::uint64_t key) {
  const std::uint64_t bits = (key >> 63) != 0 ? key & 0x7FFFFFFFFFFFFFFFull : ~key;
  return std::bit_cast<double>(bits);
}

// Binning ranks values as prediction reads them: every NaN, whatever its sign
// and payload, as the usual NaN, after +inf; -0.0 as +0.0. The per-value
// passes keep the plain keys above; the sorted keys are folded into that
// order (fold_sorted_keys), and the row search sends the keys the fold moved
// to their folded bins (assign_bins).
constexpr std::uint64_t kNegativeInfinityKey = 0x000FFFFFFFFFFFFFull;
constexpr std::uint64_t kPositiveInfinityKey = 0xFFF0000000000000ull;
constexpr std::uint64_t kNegativeZeroKey = 0x7FFFFFFFFFFFFFFFull;
constexpr std::uint64_t kPositiveZeroKey = 0x8000000000000000ull;
constexpr std::uint64_t kUsualNaNKey = 0xFFF8000000000000ull;
// Every negative NaN's key is at most this one (the key just below -inf's).
constexpr std::uint64_t kLastNegativeNaNKey = kNegativeInfinityKey - 1;

// Folds ascending keys in place: -0.0's keys (just below +0.0's) become
// +0.0's; the negative NaNs' keys (first) and the positive NaNs' (last)
// become the usual NaN's, last. Returns whether there were negative NaNs.
// Without such values it costs a few binary searches.
bool fold_sorted_keys(std::uint64_t* keys, std::size_t n) {
  const auto [zeros_begin, zeros_end] = std::equal_range(keys, keys + n, kNegativeZeroKey);
  std::fill(zeros_begin, zeros_end, kPositiveZeroKey);
  const auto negative_nans = static_cast<std::size_t>(std::lower_bound(keys, keys + n, kNegativeInfinityKey) - keys);
  const auto first_nan = static_cast<std::size_t>(std::upper_bound(keys, keys + n, kPositiveInfinityKey) - keys);
  std::rotate(keys, keys + negative_nans, keys + n);
  std::fill(keys + (first_nan - negative_nans), keys + n, kUsualNaNKey);
  return negative_nans != 0;
}

void check_bins(std::optional<std::size_t> bins) {
  GW_CHECK(!bins || (*bins >= 1 && *bins <= kMaxLibraryBins), "explicit bin count within 1..65536");
}

// Bin rule of one feature once its value count and distinct count are known.
// A run's bin is a non-decreasing function of one coordinate: its start in
// the sorted order (auto) or its rank among the runs (explicit).
struct BinRule {
  static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

  bool automatic;
  std::uint64_t n;        // values
  std::uint64_t d;        // distinct values
  std::uint64_t b;        // bin count
  unsigned log2_b;        // auto only

  BinRule(std::size_t n_values, std::size_t distinct, std::optional<std::size_t> bins)
      : automatic(!bins), n(n_values), d(distinct), b(1), log2_b(0) {
    if (automatic) {
      const std::uint64_t half = std::max<std::uint64_t>(1, n / 2);
      const std::uint64_t c = std::min<std::uint64_t>({half, d, kAutoBinCap});
      b = std::bit_floor(c);
      log2_b = static_cast<unsigned>(std::countr_zero(b));
    } else {
      b = std::max<std::uint64_t>(1, std::min<std::uint64_t>(d, *bins));
    }
  }

  // Bin of the run starting at sorted position `start` with rank `rank`.
  std::uint16_t bin(std::uint64_t start, std::uint64_t rank) const {
    if (automatic) return static_cast<std::uint16_t>((start << log2_b) / n);
    if (d <= 1) return 0;
    const unsigned __int128 scaled = static_cast<unsigned __int128>(rank) * (b - 1);
    return static_cast<std::uint16_t>(scaled / (d - 1));
  }

  std::uint64_t coordinate(std::uint64_t start, std::uint64_t rank) const { return automatic ? start : rank; }

  // The smallest coordinate whose bin is above `bin` (kNever for the last bin):
  // runs below it share `bin` with the run that has it.
  std::uint64_t next_change(std::uint64_t bin) const {
    if (bin + 1 >= b) return kNever;
    // Auto: (s * B) / n > bin  <=>  s >= ceil((bin + 1) * n / B).
    // Explicit: (r * (B - 1)) / (d - 1) > bin  <=>  r >= ceil((bin + 1) * (d - 1) / (B - 1)).
    const unsigned __int128 above = static_cast<unsigned __int128>(bin + 1) * (automatic ? n : d - 1);
    const std::uint64_t divisor = automatic ? b : b - 1;
    return static_cast<std::uint64_t>((above + divisor - 1) / divisor);
  }
};

// The bins that occur in one feature, ascending, each with the largest key it
// holds: a value's bin is that of the first upper key not below its key.
struct SortedBins {
  std::uint64_t bin_count = 1;             // B
  std::vector<std::uint64_t> upper_keys;   // ascending, folded
  std::vector<std::uint16_t> bins;         // same length, ascending
  bool negative_nans = false;              // whether any value is a negative NaN
};

// Bins of the sorted keys of a feature. The run starts are counted per block
// of kRunBlock keys (an integer sum), which gives the rank of every block's
// first run; then each block notes its first run and every run where the bin
// changes, walking only the blocks whose runs do not all share one bin. The
// notes are joined in block order.
SortedBins bins_of_sorted_keys(const std::uint64_t* keys, std::size_t n, std::optional<std::size_t> bins,
                               Pool* pool) {
  const std::size_t blocks = n / kRunBlock + (n % kRunBlock != 0 ? 1 : 0);
  constexpr std::size_t kBlocksPerTask = kChunk / kRunBlock;
  auto block_range = [&](std::size_t b) {
    return std::pair<std::size_t, std::size_t>(b * kRunBlock, std::min(n, (b + 1) * kRunBlock));
  };
  // first_rank[b]: run starts before block b, once summed.
  std::vector<std::size_t> first_rank(blocks + 1, 0);
  parallel_for_chunks(pool, blocks, kBlocksPerTask, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b) {
      const auto [begin, end] = block_range(b);
      std::size_t starts = begin == 0 ? 1 : keys[begin] != keys[begin - 1];
      for (std::size_t i = begin + 1; i < end; ++i) starts += keys[i] != keys[i - 1];
      first_rank[b] = starts;
    }
  });
  std::size_t distinct = 0;
  for (auto& count : first_rank) {
    const std::size_t here = count;
    count = distinct;
    distinct += here;
  }
  const BinRule rule(n, distinct, bins);

  struct Change {
    std::size_t start;
    std::uint16_t bin;
  };
  auto changes_in = [&](std::size_t task) {
    std::vector<Change> changes;
    for (std::size_t b = task * kBlocksPerTask; b < std::min(blocks, (task + 1) * kBlocksPerTask); ++b) {
      if (first_rank[b + 1] == first_rank[b]) continue;  // inside one run
      const auto [begin, end] = block_range(b);
      std::uint64_t rank = first_rank[b];
      // The block's runs have coordinates from `low` to `high`; when those
      // share a bin, only the block's first run is noted.
      const std::uint64_t low = rule.coordinate(begin, rank);
      const std::uint64_t high = rule.coordinate(end - 1, first_rank[b + 1] - 1);
      const bool one_bin = rule.bin(low, low) == rule.bin(high, high);
      std::uint64_t next = 0;  // the block's first run is always noted
      for (std::size_t i = begin; i < end; ++i) {
        if (i != 0 && keys[i] == keys[i - 1]) continue;
        if (rule.coordinate(i, rank) >= next) {
          const std::uint16_t bin = rule.bin(i, rank);
          changes.push_back(Change{i, bin});
          if (one_bin) break;
          next = rule.next_change(bin);
        }
        ++rank;
      }
    }
    return changes;
  };
  const auto per_chunk = parallel_map(pool, blocks / kBlocksPerTask + (blocks % kBlocksPerTask != 0 ? 1 : 0),
                                      changes_in);

  SortedBins out;
  out.bin_count = rule.b;
  std::vector<std::size_t> starts;
  for (const auto& changes : per_chunk) {
    for (const Change& change : changes) {
      if (!out.bins.empty() && out.bins.back() == change.bin) continue;
      out.bins.push_back(change.bin);
      starts.push_back(change.start);
    }
  }
  out.upper_keys.resize(out.bins.size());
  for (std::size_t j = 0; j < starts.size(); ++j) {
    const std::size_t end = j + 1 < starts.size() ? starts[j + 1] : n;
    out.upper_keys[j] = keys[end - 1];
  }
  return out;
}

// Room for the keys of one column and the sort's scratch, reused from column
// to column (uninitialised: every pass writes before it reads).
class KeyBuffers {
 public:
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    keys_.reset();
    scratch_.reset();
    keys_ = std::make_unique_for_overwrite<std::uint64_t[]>(n);
    scratch_ = std::make_unique_for_overwrite<std::uint64_t[]>(n);
    capacity_ = n;
  }
  std::uint64_t* keys() { return keys_.get(); }
  std::uint64_t* scratch() { return scratch_.get(); }

 private:
  std::unique_ptr<std::uint64_t[]> keys_;
  std::unique_ptr<std::uint64_t[]> scratch_;
  std::size_t capacity_ = 0;
};

// Sorts the keys of `values` and reads the bins off them.
SortedBins sort_and_bin(std::span<const double> values, std::optional<std::size_t> bins, Pool* pool,
                        KeyBuffers& buffers) {
  const std::size_t n = values.size();
  buffers.reserve(n);
  std::uint64_t* keys = buffers.keys();
  const std::size_t chunks = n / kChunk + (n % kChunk != 0 ? 1 : 0);
  const auto chunk_bits = parallel_map(pool, chunks, [&](std::size_t c) {
    KeyBits bits;
    for (std::size_t i = c * kChunk; i < std::min(n, (c + 1) * kChunk); ++i) {
      keys[i] = total_order_key(values[i]);
      bits.add(keys[i]);
    }
    return bits;
  });
  KeyBits bits;
  for (const KeyBits& chunk : chunk_bits) bits.add(chunk);
  sort_keys(keys, buffers.scratch(), n, bits, pool);
  const bool negative_nans = fold_sorted_keys(keys, n);
  SortedBins sorted = bins_of_sorted_keys(keys, n, bins, pool);
  sorted.negative_nans = negative_nans;
  return sorted;
}

// Index of the first of the `2^depth` ascending `upper` keys that is not below
// `key`, when the last one is not (a branch-free binary search).
template <unsigned Depth>
inline std::size_t first_not_below(const std::uint64_t* upper, std::uint64_t key) {
  std::size_t at = 0;
  for (unsigned level = Depth; level > 0; --level) {
    const std::size_t step = std::size_t{1} << (level - 1);
    at += upper[at + step - 1] < key ? step : 0;
  }
  return at;
}

// Rows go through the search in groups whose steps interleave, so the
// searches' load chains overlap.
template <typename Bin, unsigned Depth>
void assign_rows(std::span<const double> values, const std::uint64_t* upper, const Bin* bin_of, Bin* out,
                 std::size_t begin, std::size_t end) {
  constexpr std::size_t kGroup = 8;
  std::size_t i = begin;
  for (; i + kGroup <= end; i += kGroup) {
    std::uint64_t keys[kGroup];
    std::size_t at[kGroup];
    for (std::size_t j = 0; j < kGroup; ++j) {
      keys[j] = total_order_key(values[i + j]);
      at[j] = 0;
    }
    for (unsigned level = Depth; level > 0; --level) {
      const std::size_t step = std::size_t{1} << (level - 1);
      for (std::size_t j = 0; j < kGroup; ++j) at[j] += upper[at[j] + step - 1] < keys[j] ? step : 0;
    }
    for (std::size_t j = 0; j < kGroup; ++j) out[i + j] = bin_of[at[j]];
  }
  for (; i < end; ++i) out[i] = bin_of[first_not_below<Depth>(upper, total_order_key(values[i]))];
}

// Writes each value's bin: the bin of the first search key not below the
// value's key. The search keys are the bins' upper keys, the last one raised
// to the largest key (every NaN, whatever its payload, finds the last bin)
// and padded with it to a power of two. A -0.0 finds the bin of +0.0, whose
// upper key is at least +0.0's, just above its own. Negative NaNs, whose keys
// come before every other, get a search key of their own in front, with the
// last bin.
template <typename Bin>
std::vector<Bin> assign_bins(std::span<const double> values, const SortedBins& sorted, Pool* pool) {
  const std::size_t n = values.size();
  std::vector<Bin> out(n);
  const std::size_t m = sorted.bins.size();
  if (m == 1) {
    std::fill(out.begin(), out.end(), static_cast<Bin>(sorted.bins[0]));
    return out;
  }
  std::vector<std::uint64_t> upper;
  std::vector<Bin> bin_of;
  if (sorted.negative_nans) {
    upper.push_back(kLastNegativeNaNKey);
    bin_of.push_back(static_cast<Bin>(sorted.bins.back()));
  }
  upper.insert(upper.end(), sorted.upper_keys.begin(), sorted.upper_keys.end());
  bin_of.insert(bin_of.end(), sorted.bins.begin(), sorted.bins.end());
  const std::size_t padded = std::bit_ceil(upper.size());
  upper.back() = std::numeric_limits<std::uint64_t>::max();
  upper.resize(padded, upper.back());
  const unsigned depth = static_cast<unsigned>(std::countr_zero(padded));
  parallel_for_chunks(pool, n, kChunk, [&](std::size_t begin, std::size_t end) {
    // One loop per search depth (at most 17: u16 bins and the negative NaNs'
    // key), so each search is unrolled.
    [&]<unsigned... D>(std::integer_sequence<unsigned, D...>) {
      ((depth == D + 1 ? assign_rows<Bin, D + 1>(values, upper.data(), bin_of.data(), out.data(), begin, end)
                       : void()),
       ...);
    }(std::make_integer_sequence<unsigned, 17>{});
  });
  return out;
}

BinnedFeatureColumn binary_column(std::span<const double> values) {
  BitVector flags(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] != 0.0) flags.set(i);
  }
  return BinnedFeatureColumn::Binary(std::move(flags));
}

// A column's binning in two steps, so that the bins of one column can be
// written while the next one is sorted: sort_column sorts its keys in the
// buffers (unless it is binary), finish_column writes its bins.
struct SortedColumn {
  std::span<const double> values;
  bool binary = false;
  SortedBins sorted;
};

SortedColumn sort_column(std::span<const double> values, std::optional<std::size_t> bins, Pool* pool,
                         KeyBuffers& buffers) {
  if (std::all_of(values.begin(), values.end(), is_binary_value)) return SortedColumn{values, true, {}};
  return SortedColumn{values, false, sort_and_bin(values, bins, pool, buffers)};
}

// The (bin, upper bound) list of a sorted feature.
std::vector<NumericBinBoundary> boundaries_of(const SortedBins& sorted) {
  std::vector<NumericBinBoundary> boundaries;
  boundaries.reserve(sorted.bins.size());
  for (std::size_t j = 0; j < sorted.bins.size(); ++j) {
    boundaries.push_back(NumericBinBoundary{sorted.bins[j], value_of_key(sorted.upper_keys[j])});
  }
  return boundaries;
}

BinnedFeatureColumn finish_column(const SortedColumn& column, Pool* pool) {
  if (column.binary) return binary_column(column.values);
  // The largest value gets bin B - 1 under either rule, so every bin is below
  // 256 exactly when B <= 256.
  if (column.sorted.bin_count <= 256) {
    return BinnedFeatureColumn::U8(assign_bins<std::uint8_t>(column.values, column.sorted, pool));
  }
  return BinnedFeatureColumn::U16(assign_bins<std::uint16_t>(column.values, column.sorted, pool));
}

}  // namespace

BinnedFeatureColumn build_binned_feature_column(std::span<const double> values, std::optional<std::size_t> bins) {
  check_bins(bins);
  KeyBuffers buffers;
  return finish_column(sort_column(values, bins, nullptr, buffers), nullptr);
}

std::vector<BinnedFeatureColumn> build_binned_feature_columns(std::span<const std::vector<double>> columns,
                                                              std::optional<std::size_t> bins, Pool* pool,
                                                              std::vector<std::vector<NumericBinBoundary>>* boundaries) {
  check_bins(bins);
  std::size_t longest = 1;
  for (const auto& column : columns) longest = std::max(longest, column.size());
  // Columns are dealt to `groups` lanes that run side by side, each binning
  // its columns one after another with one key buffer, the workers helping
  // inside every column; lanes are as many as the buffer budget allows.
  // With workers, a lane writes the bins of one column while it sorts the
  // next (the bins need only the sorted column's bin bounds, not the
  // buffer).
  const std::size_t workers = pool != nullptr ? pool->workers() : 1;
  const std::size_t groups =
      std::max<std::size_t>(1, std::min({workers, columns.size(), kKeyBufferBudgetRows / longest}));
  struct Group {
    std::vector<BinnedFeatureColumn> columns;
    std::vector<std::vector<NumericBinBoundary>> boundaries;
  };
  auto per_group = parallel_map(pool, groups, [&](std::size_t g) {
    KeyBuffers buffers;
    Group out;
    std::optional<SortedColumn> sorted;  // sorted, its bins not yet written
    auto finish = [&](const SortedColumn& column) {
      out.columns.push_back(finish_column(column, pool));
      if (boundaries != nullptr) {
        out.boundaries.push_back(column.binary ? std::vector<NumericBinBoundary>{} : boundaries_of(column.sorted));
      }
    };
    for (std::size_t f = g; f < columns.size(); f += groups) {
      SortedColumn next;
      if (sorted && pool != nullptr) {
        pool->run([&] {
          tbb::parallel_invoke([&] { next = sort_column(columns[f], bins, pool, buffers); },
                               [&] { finish(*sorted); });
        });
      } else {
        if (sorted) finish(*sorted);
        next = sort_column(columns[f], bins, pool, buffers);
      }
      sorted = std::move(next);
    }
    if (sorted) finish(*sorted);
    return out;
  });
  std::vector<BinnedFeatureColumn> out;
  out.reserve(columns.size());
  for (std::size_t f = 0; f < columns.size(); ++f) out.push_back(std::move(per_group[f % groups].columns[f / groups]));
  if (boundaries != nullptr) {
    boundaries->clear();
    boundaries->reserve(columns.size());
    for (std::size_t f = 0; f < columns.size(); ++f) {
      boundaries->push_back(std::move(per_group[f % groups].boundaries[f / groups]));
    }
  }
  return out;
}

std::vector<NumericBinBoundary> numeric_bin_boundaries(std::span<const double> values,
                                                       std::optional<std::size_t> bins) {
  check_bins(bins);
  std::vector<NumericBinBoundary> boundaries;
  if (values.empty()) return boundaries;
  KeyBuffers buffers;
  return boundaries_of(sort_and_bin(values, bins, nullptr, buffers));
}

namespace {

// The Fisher-Yates shuffle of `shuffle` (the same draws in the same order)
// over the bits of `flags`, without unpacking them.
void shuffle_bits(ChaCha12Rng& rng, BitVector& flags) {
  std::uint64_t* words = flags.mutable_words();
  for (std::size_t i = flags.size(); i > 1; --i) {
    const std::size_t a = i - 1;
    const std::size_t b = uniform_position(rng, i);
    const std::uint64_t differ = ((words[a >> 6] >> (a & 63)) ^ (words[b >> 6] >> (b & 63))) & 1u;
    words[a >> 6] ^= differ << (a & 63);
    words[b >> 6] ^= differ << (b & 63);
  }
}

}  // namespace

BinnedFeatureColumn shuffle_canary_column(const BinnedFeatureColumn& column, std::size_t copy, std::size_t feature) {
  const std::size_t n = column.size();
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(canary_seed(copy, feature, n));
  switch (column.kind()) {
    case BinnedFeatureColumn::Kind::U8: {
      std::vector<std::uint8_t> entries = column.u8();
      shuffle(rng, std::span<std::uint8_t>(entries));
      return BinnedFeatureColumn::U8(std::move(entries));
    }
    case BinnedFeatureColumn::Kind::U16: {
      std::vector<std::uint16_t> entries = column.u16();
      shuffle(rng, std::span<std::uint16_t>(entries));
      return BinnedFeatureColumn::U16(std::move(entries));
    }
    case BinnedFeatureColumn::Kind::Binary:
      break;
  }
  BitVector flags = column.binary();
  shuffle_bits(rng, flags);
  return BinnedFeatureColumn::Binary(std::move(flags));
}

SparseBinaryColumn shuffle_sparse_binary_column(const SparseBinaryColumn& column, std::size_t n_rows,
                                                std::size_t copy, std::size_t feature) {
  BitVector flags(n_rows);
  for (const std::size_t row : column) {
    GW_CHECK(row < n_rows, "sparse row index below the row count");
    flags.set(row);
  }
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(canary_seed(copy, feature, n_rows));
  shuffle_bits(rng, flags);
  SparseBinaryColumn rows;
  rows.reserve(column.size());
  const std::uint64_t* words = flags.words();
  for (std::size_t w = 0; w < flags.word_count(); ++w) {
    for (std::uint64_t word = words[w]; word != 0; word &= word - 1) {
      rows.push_back(w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
    }
  }
  return rows;
}

std::size_t checked_binned_column_count(std::size_t n_features, std::size_t canaries) {
  std::size_t copies = 0;
  std::size_t total = 0;
  const bool overflow = __builtin_add_overflow(canaries, std::size_t{1}, &copies) ||
                        __builtin_mul_overflow(n_features, copies, &total);
  GW_CHECK(!overflow, "binned column count (features x (1 + canaries)) fits in 64 bits");
  return total;
}

namespace {

template <typename Column, typename Shuffle>
std::vector<std::pair<BinnedColumnKind, Column>> build_canaries(std::span<const Column> real_columns,
                                                                std::size_t n_rows, std::size_t canaries, Pool* pool,
                                                                Shuffle&& shuffle_one) {
  const std::size_t n_features = real_columns.size();
  const std::size_t total = checked_binned_column_count(n_features, canaries) - n_features;
  std::vector<std::pair<BinnedColumnKind, Column>> out;
  GW_CHECK(total <= out.max_size(), "canary column count fits in memory");
  std::size_t cells = 0;
  GW_CHECK(!__builtin_mul_overflow(total, n_rows, &cells), "canary entry count (columns x rows) fits in 64 bits");
  if (total == 0) return out;
  return parallel_map(pool, total, [&](std::size_t k) {
    const std::size_t copy = k / n_features;
    const std::size_t feature = k % n_features;
    return std::pair<BinnedColumnKind, Column>(BinnedColumnKind::Canary(feature, copy),
                                               shuffle_one(real_columns[feature], copy, feature));
  });
}

}  // namespace

std::vector<std::pair<BinnedColumnKind, BinnedFeatureColumn>> build_canary_columns(
    std::span<const BinnedFeatureColumn> real_columns, std::size_t n_rows, std::size_t canaries, Pool* pool) {
  for (const auto& column : real_columns) GW_CHECK(column.size() == n_rows, "binned column has one entry per row");
  return build_canaries(real_columns, n_rows, canaries, pool,
                        [](const BinnedFeatureColumn& column, std::size_t copy, std::size_t feature) {
                          return shuffle_canary_column(column, copy, feature);
                        });
}

std::vector<std::pair<BinnedColumnKind, SparseBinaryColumn>> build_sparse_canary_columns(
    std::span<const SparseBinaryColumn> real_columns, std::size_t n_rows, std::size_t canaries, Pool* pool) {
  return build_canaries(real_columns, n_rows, canaries, pool,
                        [n_rows](const SparseBinaryColumn& column, std::size_t copy, std::size_t feature) {
                          return shuffle_sparse_binary_column(column, n_rows, copy, feature);
                        });
}

}  // namespace gravelwick_data
