#include "gravelwick/data/binning.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

#include "gravelwick/data/parallel.hpp"
#include "gravelwick/data/rng.hpp"

namespace gravelwick_data {

namespace {

// A value and its row, keyed so that unsigned key order is the IEEE total
// order of the value (negative NaNs first, then -inf, ..., -0.0, +0.0, ...,
// +inf, positive NaNs last); equal keys mean equal bit patterns.
template <typename Row>
struct __attribute__((packed)) Entry {
  std::uint64_t key;
  Row row;
};

inline std::uint64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  return (bits >> 63) != 0 ? ~bits : bits | 0x8000000000000000ull;
}

inline double value_of_key(std::uint64_t key) {
  const std::uint64_t bits = (key >> 63) != 0 ? key & 0x7FFFFFFFFFFFFFFFull : ~key;
  return std::bit_cast<double>(bits);
}

// Stable LSD radix sort by a 64-bit key: six passes of 11-bit digits,
// skipping digits that every key shares.
template <typename T, typename KeyOf>
void radix_sort(std::vector<T>& items, KeyOf key_of) {
  constexpr int kDigitBits = 11;
  constexpr int kPasses = 6;
  constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
  constexpr std::uint64_t kMask = kBuckets - 1;
  const std::size_t n = items.size();
  if (n == 0) return;
  std::vector<std::array<std::size_t, kBuckets>> counts(kPasses);
  for (auto& c : counts) c.fill(0);
  for (const T& item : items) {
    const std::uint64_t key = key_of(item);
    for (int pass = 0; pass < kPasses; ++pass) ++counts[pass][(key >> (kDigitBits * pass)) & kMask];
  }
  std::vector<T> scratch(n);
  for (int pass = 0; pass < kPasses; ++pass) {
    const int shift = kDigitBits * pass;
    auto& count = counts[pass];
    if (count[(key_of(items[0]) >> shift) & kMask] == n) continue;  // every key shares this digit
    std::size_t offset = 0;
    for (auto& c : count) {
      const std::size_t here = c;
      c = offset;
      offset += here;
    }
    for (const T& item : items) scratch[count[(key_of(item) >> shift) & kMask]++] = item;
    items.swap(scratch);
  }
}

// (value, row) pairs sorted stably by the total order of the value.
// Rows are stored as 32-bit indexes whenever they fit (less data to move).
template <typename Row>
std::vector<Entry<Row>> sort_by_total_order(std::span<const double> values) {
  const std::size_t n = values.size();
  std::vector<Entry<Row>> entries(n);
  for (std::size_t i = 0; i < n; ++i) entries[i] = Entry<Row>{total_order_key(values[i]), static_cast<Row>(i)};
  if (n < 64) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry<Row>& a, const Entry<Row>& b) { return a.key < b.key; });
  } else {
    radix_sort(entries, [](const Entry<Row>& e) { return e.key; });
  }
  return entries;
}

// The keys alone, ascending (enough where rows do not matter).
std::vector<std::uint64_t> sorted_keys(std::span<const double> values) {
  std::vector<std::uint64_t> keys(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) keys[i] = total_order_key(values[i]);
  if (keys.size() < 64) {
    std::sort(keys.begin(), keys.end());
  } else {
    radix_sort(keys, [](std::uint64_t key) { return key; });
  }
  return keys;
}

void check_bins(std::optional<std::size_t> bins) {
  GW_CHECK(!bins || (*bins >= 1 && *bins <= kMaxLibraryBins), "explicit bin count within 1..65536");
}

// Bin rule of one feature once the sorted order is known.
struct BinRule {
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
};

template <typename Row>
std::size_t count_runs(const std::vector<Entry<Row>>& sorted) {
  if (sorted.empty()) return 0;
  std::size_t runs = 1;
  for (std::size_t i = 1; i < sorted.size(); ++i) runs += sorted[i].key != sorted[i - 1].key;
  return runs;
}

template <typename Bin, typename Row>
std::vector<Bin> assign_bins(const std::vector<Entry<Row>>& sorted, const BinRule& rule) {
  std::vector<Bin> bins(sorted.size(), 0);
  std::uint64_t rank = 0;
  std::size_t i = 0;
  while (i < sorted.size()) {
    const std::size_t start = i;
    const Bin bin = static_cast<Bin>(rule.bin(start, rank));
    const std::uint64_t key = sorted[i].key;
    for (; i < sorted.size() && sorted[i].key == key; ++i) bins[sorted[i].row] = bin;
    ++rank;
  }
  return bins;
}

template <typename Row>
BinnedFeatureColumn bin_numeric(std::span<const double> values, std::optional<std::size_t> bins) {
  const auto sorted = sort_by_total_order<Row>(values);
  const BinRule rule(values.size(), count_runs(sorted), bins);
  // The largest value gets bin B - 1 under either rule, so every bin is below
  // 256 exactly when B <= 256.
  if (rule.b <= 256) return BinnedFeatureColumn::U8(assign_bins<std::uint8_t>(sorted, rule));
  return BinnedFeatureColumn::U16(assign_bins<std::uint16_t>(sorted, rule));
}

}  // namespace

BinnedFeatureColumn build_binned_feature_column(std::span<const double> values, std::optional<std::size_t> bins) {
  check_bins(bins);
  if (std::all_of(values.begin(), values.end(), is_binary_value)) {
    BitVector flags(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i] != 0.0) flags.set(i);
    }
    return BinnedFeatureColumn::Binary(std::move(flags));
  }
  if (values.size() <= 0xFFFFFFFFull) return bin_numeric<std::uint32_t>(values, bins);
  return bin_numeric<std::uint64_t>(values, bins);
}

std::vector<NumericBinBoundary> numeric_bin_boundaries(std::span<const double> values,
                                                       std::optional<std::size_t> bins) {
  check_bins(bins);
  std::vector<NumericBinBoundary> boundaries;
  if (values.empty()) return boundaries;
  const std::vector<std::uint64_t> keys = sorted_keys(values);
  std::size_t distinct = 1;
  for (std::size_t i = 1; i < keys.size(); ++i) distinct += keys[i] != keys[i - 1];
  const BinRule rule(values.size(), distinct, bins);
  std::uint64_t rank = 0;
  std::size_t i = 0;
  while (i < keys.size()) {
    const std::size_t start = i;
    const std::uint64_t key = keys[i];
    while (i < keys.size() && keys[i] == key) ++i;
    const std::uint16_t bin = rule.bin(start, rank);
    const double value = value_of_key(key);
    if (!boundaries.empty() && boundaries.back().bin == bin) {
      boundaries.back().upper_bound = value;
    } else {
      boundaries.push_back(NumericBinBoundary{bin, value});
    }
    ++rank;
  }
  return boundaries;
}

std::vector<std::uint32_t> rows_in_value_order(std::span<const double> values) {
  GW_CHECK(values.size() <= 0xFFFFFFFFull, "row count fits 32-bit row indexes");
  const auto sorted = sort_by_total_order<std::uint32_t>(values);
  std::vector<std::uint32_t> rows(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) rows[i] = sorted[i].row;
  return rows;
}

void rank_bins_of_runs(std::span<const std::uint64_t> run_counts, std::optional<std::size_t> bins,
                       std::span<std::uint16_t> out) {
  check_bins(bins);
  GW_CHECK(out.size() == run_counts.size(), "one bin per run");
  std::uint64_t n = 0;
  for (const std::uint64_t count : run_counts) n += count;
  const BinRule rule(n, run_counts.size(), bins);
  std::uint64_t start = 0;
  for (std::size_t rank = 0; rank < run_counts.size(); ++rank) {
    out[rank] = rule.bin(start, rank);
    start += run_counts[rank];
  }
}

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
  const BitVector& source = column.binary();
  std::vector<std::uint8_t> flags(n);
  for (std::size_t i = 0; i < n; ++i) flags[i] = source[i];
  shuffle(rng, std::span<std::uint8_t>(flags));
  BitVector packed(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (flags[i] != 0) packed.set(i);
  }
  return BinnedFeatureColumn::Binary(std::move(packed));
}

SparseBinaryColumn shuffle_sparse_binary_column(const SparseBinaryColumn& column, std::size_t n_rows,
                                                std::size_t copy, std::size_t feature) {
  std::vector<std::uint8_t> flags(n_rows, 0);
  for (const std::size_t row : column) {
    GW_CHECK(row < n_rows, "sparse row index below the row count");
    flags[row] = 1;
  }
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(canary_seed(copy, feature, n_rows));
  shuffle(rng, std::span<std::uint8_t>(flags));
  SparseBinaryColumn rows;
  rows.reserve(column.size());
  for (std::size_t i = 0; i < n_rows; ++i) {
    if (flags[i] != 0) rows.push_back(i);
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
