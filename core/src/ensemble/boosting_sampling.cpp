#include "gravelwick/core/ensemble/boosting_sampling.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <tbb/parallel_invoke.h>

#include "gravelwick/core/tree/second_order.hpp"
#include "gravelwick/data/errors.hpp"
#include "gravelwick/data/parallel.hpp"
#include "gravelwick/data/rng.hpp"

namespace gravelwick_core::boosting {

namespace {

// The first `keep` of the positions 0 .. n-1 of the rest shuffled with the
// round's generator (gravelwick_data::shuffle: from the last position down,
// each swapped with a drawn one at or below it); the entries from `keep` on
// are left unspecified, as the sample never reads them.
// A position at or past `keep` is final once its step is done, and the
// entry its swap would bring there is never read again: its step only moves
// its entry to the drawn position, a scattered write instead of a scattered
// read and write. The steps of the first `keep` positions then swap as
// usual, continuing the same draws.
void shuffle_positions_into(std::vector<std::uint32_t>& positions, std::size_t keep, std::uint64_t round_seed) {
  const std::size_t n = positions.size();
  std::uint32_t* entries = positions.data();
  for (std::size_t i = 0; i < n; ++i) entries[i] = static_cast<std::uint32_t>(i);
  auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(round_seed ^ kOtherRowsShuffleKey);
  // The draws are taken a batch ahead (in the same order), their positions
  // fetched before the moves reach them.
  GW_CHECK(n <= 0xFFFFFFFFull, "shuffled positions fit in 32 bits");
  constexpr std::size_t kBatch = 64;
  std::uint32_t picks[kBatch];
  std::size_t i = n;  // the steps of positions i .. n-1 are done
  const std::size_t first_swapped = std::max<std::size_t>(keep, 1);
  while (i > first_swapped) {
    const std::size_t batch = std::min(kBatch, i - first_swapped);
    rng.uniform_indices_descending(static_cast<std::uint32_t>(i), batch, picks);
    for (std::size_t k = 0; k < batch; ++k) __builtin_prefetch(entries + picks[k], 1);
    for (std::size_t k = 0; k < batch; ++k, --i) entries[picks[k]] = entries[i - 1];
  }
  gravelwick_data::shuffle(rng, std::span<std::uint32_t>(entries, i));
}

// How far ahead the gathers of scattered rows fetch the rows they will read.
constexpr std::size_t kGatherAhead = 32;

// body(begin, end) over consecutive ranges of [0, n), on `pool` when one is
// given. Every index is handled on its own. The ranges are about a quarter
// of a worker's share (within 4096 to 16384 indices), so that the gathers of
// a sample of a few tens of thousands of rows still reach every worker.
template <typename Body>
void for_ranges(gravelwick_data::Pool* pool, std::size_t n, Body&& body) {
  constexpr std::size_t kSmallest = 4096;
  if (pool == nullptr || n <= kSmallest) {
    body(std::size_t{0}, n);
    return;
  }
  const std::size_t grain =
      std::clamp<std::size_t>(n / (4 * std::max<std::size_t>(pool->workers(), 1)), kSmallest, 16384);
  gravelwick_data::parallel_for_chunks(pool, n, grain, body);
}

}  // namespace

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
  all_rows_ = true;
  n_candidates_ = n_rows;
  candidates_.clear();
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
  all_rows_ = false;
  n_candidates_ = candidates_.size();
}

void GradientSampler::sample(std::span<const double> gradients, std::span<const double> hessians,
                             double top, double other, std::uint64_t round_seed, RoundSample& out,
                             gravelwick_data::Pool* pool) {
  // The shuffle's draws do not depend on the gradients, so on a pool it runs
  // while the rows are sorted.
  const GradientSampleSizes sizes = gradient_sample_sizes(n_candidates_, top, other);
  if (pool != nullptr && sizes.other_k > 0) {
    pool->run([&] {
      tbb::parallel_invoke([&] { sort(gradients, pool); },
                           [&] { shuffle_ahead(round_seed, n_candidates_, top, other); });
    });
  } else {
    sort(gradients, pool);
  }
  assemble(gradients, hessians, top, other, round_seed, out, pool);
}

void GradientSampler::sort(MagnitudeSort::Gradients gradients, gravelwick_data::Pool* pool) {
  const std::size_t m = n_candidates_;
  // Candidates ascend, so the last one bounds them all.
  GW_CHECK(all_rows_ ? m <= gradients.size() : (m == 0 || candidates_.back() < gradients.size()),
           "gradient row in bounds");
  if (all_rows_) {
    gradients.count = m;
    order_.sort(gradients, {}, pool);
  } else {
    order_.sort(gradients, candidates_, pool);
  }
}

void GradientSampler::sort_after_pass(MagnitudeSort::Gradients gradients, const MagnitudeSort::PassLayout& layout,
                                      const MagnitudeSort::PassBits& bits, gravelwick_data::Pool* pool) {
  GW_CHECK(all_rows_ && gradients.size() == n_candidates_, "a sort pass covers every row");
  order_.sort_after_pass(gradients, layout, bits, pool);
}

bool GradientSampler::shuffle_rest(const GradientSampleSizes& sizes, std::uint64_t round_seed) {
  // The shuffle of the rest moves entries without looking at them, so it is
  // run on the positions 0 .. rest-1 within the sorted rest; position j of the
  // shuffled rest then holds the row at sorted rank top_k + shuffled_[j] (for
  // the first other_k positions, the only ones the shuffle settles).
  const bool shuffle_positions = sizes.other_k > 0 && sizes.rest <= 0xFFFFFFFFull;
  const bool shuffled =
      ahead_ && ahead_seed_ == round_seed && ahead_rest_ == sizes.rest && ahead_kept_ >= sizes.other_k;
  ahead_ = false;
  if (shuffled) std::swap(shuffled_, ahead_shuffled_);
  if (shuffle_positions && !shuffled) {
    shuffled_.resize(sizes.rest);
    shuffle_positions_into(shuffled_, sizes.other_k, round_seed);
  }
  return shuffle_positions;
}

template <typename Values>
void GradientSampler::assemble_from(const Values& values, double top, double other, std::uint64_t round_seed,
                                    RoundSample& out, gravelwick_data::Pool* pool) {
  const std::size_t m = n_candidates_;
  GW_CHECK(order_.size() == m, "the candidates are sorted before the sample is assembled");
  const GradientSampleSizes sizes = gradient_sample_sizes(m, top, other);
  const bool by_positions = shuffle_rest(sizes, round_seed);
  out.values_valid = true;
  if (m == 0) {
    out.rows.clear();
    out.gradients.clear();
    out.hessians.clear();
    return;
  }
  // Cleared by a piece of the sample with an invalid value. Each value is
  // checked as it is written (a pass of its own over the sample would read
  // it all back from memory).
  std::atomic<bool> valid{true};
  // Every entry is written below: resizing the last round's sample to the
  // same size fills nothing.
  const std::size_t total = sizes.top_k + sizes.other_k;
  out.rows.resize(total);
  out.gradients.resize(total);
  out.hessians.resize(total);
  gather_top(values, sizes, out, valid, pool);
  if (sizes.other_k != 0) {
    gather_others(values, sizes, (1.0 - top) / other, by_positions, round_seed, out, valid, pool);
  }
  out.values_valid = valid.load();
}

template <typename Values>
void GradientSampler::gather_top(const Values& values, const GradientSampleSizes& sizes, RoundSample& out,
                                 std::atomic<bool>& valid, gravelwick_data::Pool* pool) {
  // Gradients and hessians are gathered from scattered rows, fetched ahead.
  for_ranges(pool, sizes.top_k, [&](std::size_t begin, std::size_t end) {
    bool ok = true;
    for (std::size_t i = begin; i < end; ++i) {
      if (i + kGatherAhead < end) {
        values.prefetch(candidate_row(order_.position(i + kGatherAhead)));
      }
      const std::size_t row = candidate_row(order_.position(i));
      const double g = values.sorted_gradient(i, row);
      const double h = values.hessian(row);
      out.rows[i] = row;
      out.gradients[i] = g;
      out.hessians[i] = h;
      ok &= tree::second_order::valid_values(g, h);
    }
    if (!ok) valid.store(false, std::memory_order_relaxed);
  });
}

template <typename Values>
void GradientSampler::gather_others(const Values& values, const GradientSampleSizes& sizes, double factor,
                                    bool by_positions, std::uint64_t round_seed, RoundSample& out,
                                    std::atomic<bool>& valid, gravelwick_data::Pool* pool) {
  double* other_gradients = out.gradients.data() + sizes.top_k;
  double* other_hessians = out.hessians.data() + sizes.top_k;
  std::size_t* other_rows = out.rows.data() + sizes.top_k;
  if (by_positions) {
    for_ranges(pool, sizes.other_k, [&](std::size_t begin, std::size_t end) {
      bool ok = true;
      for (std::size_t i = begin; i < end; ++i) {
        // Each row is three dependent scattered reads (its rank's entry,
        // then its gradient and hessian): the entry is fetched twice as far
        // ahead as the values it leads to.
        if (i + 2 * kGatherAhead < end) order_.prefetch(sizes.top_k + shuffled_[i + 2 * kGatherAhead]);
        if (i + kGatherAhead < end) {
          values.prefetch(candidate_row(order_.position(sizes.top_k + shuffled_[i + kGatherAhead])));
        }
        const std::size_t rank = sizes.top_k + shuffled_[i];
        const std::size_t row = candidate_row(order_.position(rank));
        const double g = values.sorted_gradient(rank, row) * factor;
        const double h = values.hessian(row) * factor;
        other_rows[i] = row;
        other_gradients[i] = g;
        other_hessians[i] = h;
        ok &= tree::second_order::valid_values(g, h);
      }
      if (!ok) valid.store(false, std::memory_order_relaxed);
    });
    return;
  }
  rest_.resize(sizes.rest);
  for_ranges(pool, sizes.rest, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) rest_[i] = candidate_row(order_.position(sizes.top_k + i));
  });
  auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(round_seed ^ kOtherRowsShuffleKey);
  gravelwick_data::shuffle(rng, std::span<std::size_t>(rest_));
  for_ranges(pool, sizes.other_k, [&](std::size_t begin, std::size_t end) {
    bool ok = true;
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t row = rest_[i];
      const double g = values.gradient(row) * factor;
      const double h = values.hessian(row) * factor;
      other_rows[i] = row;
      other_gradients[i] = g;
      other_hessians[i] = h;
      ok &= tree::second_order::valid_values(g, h);
    }
    if (!ok) valid.store(false, std::memory_order_relaxed);
  });
}

namespace {

// The values assemble reads: gradients and hessians in two arrays, the
// gradient of a sorted rank taken through the sort.
struct SeparateValues {
  const MagnitudeSort& order;
  std::span<const double> gradients;
  std::span<const double> hessians;
  void prefetch(std::size_t row) const {
    __builtin_prefetch(gradients.data() + row);
    __builtin_prefetch(hessians.data() + row);
  }
  double sorted_gradient(std::size_t rank, std::size_t) const { return order.gradient(rank); }
  double gradient(std::size_t row) const { return gradients[row]; }
  double hessian(std::size_t row) const { return hessians[row]; }
};

// Each row's gradient and hessian side by side: one scattered read a row.
struct PairedValues {
  std::span<const GradientPair> values;
  void prefetch(std::size_t row) const { __builtin_prefetch(values.data() + row); }
  double sorted_gradient(std::size_t, std::size_t row) const { return values[row].gradient; }
  double gradient(std::size_t row) const { return values[row].gradient; }
  double hessian(std::size_t row) const { return values[row].hessian; }
};

}  // namespace

void GradientSampler::assemble(std::span<const double> gradients, std::span<const double> hessians, double top,
                               double other, std::uint64_t round_seed, RoundSample& out,
                               gravelwick_data::Pool* pool) {
  GW_CHECK(gradients.size() == hessians.size(), "gradient and hessian lengths agree");
  assemble_from(SeparateValues{order_, gradients, hessians}, top, other, round_seed, out, pool);
}

void GradientSampler::assemble(std::span<const GradientPair> values, double top, double other,
                               std::uint64_t round_seed, RoundSample& out, gravelwick_data::Pool* pool) {
  // Candidates ascend, so the last one bounds them all.
  GW_CHECK(all_rows_ ? n_candidates_ <= values.size() : (candidates_.empty() || candidates_.back() < values.size()),
           "gradient row in bounds");
  assemble_from(PairedValues{values}, top, other, round_seed, out, pool);
}

void GradientSampler::shuffle_ahead(std::uint64_t round_seed, std::size_t m, double top, double other) {
  const GradientSampleSizes sizes = gradient_sample_sizes(m, top, other);
  ahead_ = false;
  if (sizes.other_k == 0 || sizes.rest > 0xFFFFFFFFull) return;
  ahead_shuffled_.resize(sizes.rest);
  shuffle_positions_into(ahead_shuffled_, sizes.other_k, round_seed);
  ahead_ = true;
  ahead_seed_ = round_seed;
  ahead_rest_ = sizes.rest;
  ahead_kept_ = sizes.other_k;
}

std::vector<std::size_t> GradientSampler::sorted_rows() const {
  std::vector<std::size_t> rows(order_.size());
  for (std::size_t k = 0; k < rows.size(); ++k) rows[k] = candidate_row(order_.position(k));
  return rows;
}

}  // namespace gravelwick_core::boosting
