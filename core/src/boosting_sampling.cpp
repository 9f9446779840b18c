#include "gravelwick/core/boosting_sampling.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include "gravelwick/data/errors.hpp"
#include "gravelwick/data/rng.hpp"

namespace gravelwick_core::boosting {

namespace {

// |x| as bits: for a value with the sign bit clear, the unsigned order of the
// bits is the IEEE total order.
inline std::uint64_t magnitude_bits(double x) {
  return std::bit_cast<std::uint64_t>(x) & 0x7FFFFFFFFFFFFFFFull;
}

// Below this many entries a comparison sort beats the radix passes.
constexpr std::size_t kRadixThreshold = 4096;
// 11-bit digits: six passes whose 2048 bucket cursors stay in cache, faster
// than four passes scattering to 65536 buckets.
constexpr int kDigitBits = 11;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
constexpr int kDigits = (64 + kDigitBits - 1) / kDigitBits;
// How far ahead the gathers of scattered rows fetch the rows they will read.
constexpr std::size_t kGatherAhead = 16;

// body(begin, end) over consecutive ranges of [0, n); on the current oneTBB
// arena when `parallel`. Every index is handled on its own.
template <typename Body>
void for_ranges(bool parallel, std::size_t n, Body&& body) {
  constexpr std::size_t kGrain = 16384;
  if (!parallel || n <= kGrain) {
    body(std::size_t{0}, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kGrain),
                    [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

}  // namespace

double sigmoid(double x) {
  if (x >= 0.0) return 1.0 / (1.0 + std::exp(-x));
  const double e = std::exp(x);
  return e / (1.0 + e);
}

std::vector<std::pair<std::size_t, double>> gradient_magnitude_pairs(
    std::span<const std::size_t> rows, std::span<const double> gradients) {
  std::vector<std::pair<std::size_t, double>> pairs;
  pairs.reserve(rows.size());
  for (const std::size_t row : rows) {
    GW_CHECK(row < gradients.size(), "gradient row in bounds");
    pairs.emplace_back(row, std::fabs(gradients[row]));
  }
  return pairs;
}

GradientSampleSizes gradient_sample_sizes(std::size_t m, double top, double other) {
  GradientSampleSizes sizes;
  const double wanted_top = std::ceil(top * static_cast<double>(m));
  std::size_t top_k = wanted_top >= static_cast<double>(m) ? m : static_cast<std::size_t>(wanted_top);
  top_k = std::min(std::max<std::size_t>(top_k, 1), m);
  sizes.top_k = top_k;
  if (other > 0.0 && top_k < m) {
    const std::size_t rest = m - top_k;
    const double wanted_other = std::ceil(other * static_cast<double>(rest));
    sizes.rest = rest;
    sizes.other_k = wanted_other >= static_cast<double>(rest)
                        ? rest
                        : static_cast<std::size_t>(wanted_other);
  }
  return sizes;
}

void GradientSampler::set_all_rows(std::size_t n_rows) {
  candidates_.resize(n_rows);
  for (std::size_t i = 0; i < n_rows; ++i) candidates_[i] = i;
}

void GradientSampler::set_bootstrap_draws(std::span<const std::size_t> draws, std::size_t n_rows) {
  // Counting sort of the draws: ascending rows, duplicates kept.
  row_counts_.assign(n_rows, 0);
  for (const std::size_t row : draws) {
    GW_CHECK(row < n_rows, "bootstrap draw in bounds");
    ++row_counts_[row];
  }
  candidates_.clear();
  candidates_.reserve(draws.size());
  for (std::size_t row = 0; row < n_rows; ++row) {
    for (std::uint32_t c = row_counts_[row]; c > 0; --c) candidates_.push_back(row);
  }
}

// Stable LSD radix sort with the counting and the scattering of every pass
// split into fixed chunks that run in parallel. Within a bucket, chunk c's
// entries are placed after those of chunks before it and in their own order,
// so the result is the sequential stable sort's whatever the scheduling.
void GradientSampler::parallel_radix_sort() {
  constexpr int kBits = 11;
  constexpr std::size_t kParallelBuckets = std::size_t{1} << kBits;
  constexpr int kPasses = (64 + kBits - 1) / kBits;
  const std::size_t m = entries_.size();
  const std::size_t chunk = std::max<std::size_t>(std::size_t{1} << 15, (m + 63) / 64);
  const std::size_t chunks = (m + chunk - 1) / chunk;
  chunk_counts_.resize(chunks * kParallelBuckets);
  scratch_.resize(m);
  auto for_chunks = [&](auto&& body) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t c = r.begin(); c != r.end(); ++c) body(c, c * chunk, std::min(m, (c + 1) * chunk));
    });
  };
  for (int pass = 0; pass < kPasses; ++pass) {
    const int shift = pass * kBits;
    for_chunks([&](std::size_t c, std::size_t begin, std::size_t end) {
      std::uint32_t* counts = chunk_counts_.data() + c * kParallelBuckets;
      std::fill(counts, counts + kParallelBuckets, 0u);
      for (std::size_t i = begin; i < end; ++i) ++counts[(entries_[i].key >> shift) & (kParallelBuckets - 1)];
    });
    // Offsets bucket by bucket, chunk by chunk; a pass where every key has the
    // same digit leaves the order as it is.
    std::uint32_t offset = 0;
    bool single_bucket = false;
    for (std::size_t b = 0; b < kParallelBuckets && !single_bucket; ++b) {
      std::uint32_t total = 0;
      for (std::size_t c = 0; c < chunks; ++c) {
        std::uint32_t& slot = chunk_counts_[c * kParallelBuckets + b];
        const std::uint32_t count = slot;
        slot = offset;
        offset += count;
        total += count;
      }
      single_bucket = total == m;
    }
    if (single_bucket) continue;
    for_chunks([&](std::size_t c, std::size_t begin, std::size_t end) {
      std::uint32_t* offsets = chunk_counts_.data() + c * kParallelBuckets;
      for (std::size_t i = begin; i < end; ++i) {
        const Entry& e = entries_[i];
        scratch_[offsets[(e.key >> shift) & (kParallelBuckets - 1)]++] = e;
      }
    });
    entries_.swap(scratch_);
  }
}

void GradientSampler::sort_entries(bool parallel) {
  const std::size_t m = entries_.size();
  if (m < 2) return;
  if (parallel && m >= kRadixThreshold && m <= 0xFFFFFFFFull) {
    parallel_radix_sort();
    return;
  }
  if (m < kRadixThreshold || m > 0xFFFFFFFFull) {  // radix counters are 32-bit
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.key < b.key; });
    return;
  }
  // LSD radix sort on the key, stable, one counting pass for every digit.
  digit_counts_.assign(kBuckets * kDigits, 0);
  for (const Entry& e : entries_) {
    for (int d = 0; d < kDigits; ++d) {
      ++digit_counts_[static_cast<std::size_t>(d) * kBuckets + ((e.key >> (d * kDigitBits)) & (kBuckets - 1))];
    }
  }
  scratch_.resize(m);
  for (int d = 0; d < kDigits; ++d) {
    std::uint32_t* counts = digit_counts_.data() + static_cast<std::size_t>(d) * kBuckets;
    const std::uint32_t first_digit =
        static_cast<std::uint32_t>((entries_[0].key >> (d * kDigitBits)) & (kBuckets - 1));
    if (counts[first_digit] == m) continue;  // every key shares this digit
    std::uint32_t offset = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const std::uint32_t c = counts[b];
      counts[b] = offset;
      offset += c;
    }
    for (const Entry& e : entries_) {
      scratch_[counts[(e.key >> (d * kDigitBits)) & (kBuckets - 1)]++] = e;
    }
    entries_.swap(scratch_);
  }
}

void GradientSampler::sample(std::span<const double> gradients, std::span<const double> hessians,
                             double top, double other, std::uint64_t round_seed, RoundSample& out,
                             bool parallel) {
  GW_CHECK(gradients.size() == hessians.size(), "gradient and hessian lengths agree");
  const std::size_t m = candidates_.size();
  // Candidates ascend, so the last one bounds them all.
  GW_CHECK(m == 0 || candidates_.back() < gradients.size(), "gradient row in bounds");
  const GradientSampleSizes sizes = gradient_sample_sizes(m, top, other);
  // The shuffle of the rest moves entries without looking at them, so it is
  // run on the positions 0 .. rest-1 within the sorted rest; position j of the
  // shuffled rest then holds the row at sorted rank top_k + shuffled_[j]. Its
  // draws do not depend on the gradients either, so with `parallel` it runs
  // while the rows are sorted.
  const bool shuffle_positions = sizes.other_k > 0 && sizes.rest <= 0xFFFFFFFFull;
  auto shuffle = [&] {
    shuffled_.resize(sizes.rest);
    for (std::size_t i = 0; i < sizes.rest; ++i) shuffled_[i] = static_cast<std::uint32_t>(i);
    auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(round_seed ^ kOtherRowsShuffleKey);
    gravelwick_data::shuffle(rng, std::span<std::uint32_t>(shuffled_));
  };
  auto sort = [&] {
    entries_.resize(m);
    for_ranges(parallel, m, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const std::size_t row = candidates_[i];
        entries_[i] = Entry{~magnitude_bits(gradients[row]), row};
      }
    });
    sort_entries(parallel);
  };
  if (shuffle_positions && parallel) {
    tbb::parallel_invoke(sort, shuffle);
  } else {
    sort();
    if (shuffle_positions) shuffle();
  }

  out.rows.clear();
  out.gradients.clear();
  out.hessians.clear();
  if (m == 0) return;
  const std::size_t total = sizes.top_k + sizes.other_k;
  out.rows.resize(total);
  out.gradients.resize(total);
  out.hessians.resize(total);
  for_ranges(parallel, sizes.top_k, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (i + kGatherAhead < end) {
        __builtin_prefetch(gradients.data() + entries_[i + kGatherAhead].row);
        __builtin_prefetch(hessians.data() + entries_[i + kGatherAhead].row);
      }
      const std::size_t row = entries_[i].row;
      out.rows[i] = row;
      out.gradients[i] = gradients[row];
      out.hessians[i] = hessians[row];
    }
  });
  if (sizes.other_k == 0) return;
  if (shuffle_positions) {
    rest_.resize(sizes.other_k);
    for_ranges(parallel, sizes.other_k, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        if (i + kGatherAhead < end) __builtin_prefetch(entries_.data() + sizes.top_k + shuffled_[i + kGatherAhead]);
        rest_[i] = entries_[sizes.top_k + shuffled_[i]].row;
      }
    });
  } else {
    rest_.resize(sizes.rest);
    for_ranges(parallel, sizes.rest, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) rest_[i] = entries_[sizes.top_k + i].row;
    });
    auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(round_seed ^ kOtherRowsShuffleKey);
    gravelwick_data::shuffle(rng, std::span<std::size_t>(rest_));
  }
  const double factor = (1.0 - top) / other;
  for_ranges(parallel, sizes.other_k, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (i + kGatherAhead < end) {
        __builtin_prefetch(gradients.data() + rest_[i + kGatherAhead]);
        __builtin_prefetch(hessians.data() + rest_[i + kGatherAhead]);
      }
      const std::size_t row = rest_[i];
      out.rows[sizes.top_k + i] = row;
      out.gradients[sizes.top_k + i] = gradients[row] * factor;
      out.hessians[sizes.top_k + i] = hessians[row] * factor;
    }
  });
}

std::vector<std::size_t> GradientSampler::sorted_rows() const {
  std::vector<std::size_t> rows;
  rows.reserve(entries_.size());
  for (const Entry& e : entries_) rows.push_back(e.row);
  return rows;
}

}  // namespace gravelwick_core::boosting
