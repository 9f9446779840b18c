#pragma once
// Per-round row sampling of gradient boosting: candidate rows (all rows, or a
// bootstrap draw), the rows with the largest gradient magnitudes, and a random,
// up-weighted share of the others.
//
// The sampler keeps its row-sized buffers between rounds: once the first
// round has sized them, a round allocates none of them again.
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "gravelwick/core/ensemble/boosting_magnitude_sort.hpp"

namespace gravelwick_data {
class Pool;
}  // namespace gravelwick_data

namespace gravelwick_core::boosting {

// Key mixed into the round seed for the shuffle of the non-top rows.
inline constexpr std::uint64_t kOtherRowsShuffleKey = 0x5D1781ED3ECB4F0Full;

// Logistic function evaluated with one exponential that never overflows:
// 1/(1+e^-x) for x >= 0, else e^x/(1+e^x) (NaN takes the second form).
// Written with selects rather than branches: the signs of a booster's
// scores are not predictable row by row.
inline double sigmoid(double x) {
  const bool positive = x >= 0.0;
  const double e = std::exp(positive ? -x : x);
  return (positive ? 1.0 : e) / (1.0 + e);
}

// One (row, |gradients[row]|) pair per listed row, in list order.
std::vector<std::pair<std::size_t, double>> gradient_magnitude_pairs(
    std::span<const std::size_t> rows, std::span<const double> gradients);

// The rows a round's tree is grown on, with their (possibly up-weighted)
// gradients and hessians: index j of all three belongs together.
struct RoundSample {
  std::vector<std::size_t> rows;
  std::vector<double> gradients;
  std::vector<double> hessians;
  // Whether every gradient is finite and every hessian finite and
  // non-negative (checked while the sample is assembled).
  bool values_valid = false;
};

// A row's gradient and hessian, kept together so that gathering both costs
// one scattered read.
struct GradientPair {
  double gradient;
  double hessian;
};

// The gradients of `values`, as the |g| sort reads them.
inline MagnitudeSort::Gradients gradients_of(std::span<const GradientPair> values) {
  return MagnitudeSort::Gradients(values.empty() ? nullptr : &values.data()->gradient, values.size(),
                                  sizeof(GradientPair));
}

// Sizes of the gradient-based sample for m candidate rows.
struct GradientSampleSizes {
  std::size_t top_k = 0;    // rows with the largest |gradient|, always kept
  std::size_t rest = 0;     // R = m - top_k when other rows are drawn, else 0
  std::size_t other_k = 0;  // rows drawn from the rest
};
GradientSampleSizes gradient_sample_sizes(std::size_t m, double top, double other);

class GradientSampler {
 public:
  // Candidate rows of a round: all rows 0 .. n_rows-1 (`draws` null), or the
  // rows of a bootstrap draw (duplicates kept). The candidates are handed to
  // `sample` in ascending row order, which the descending |g| sort needs for
  // its tie rule (equal magnitudes: lower row first).
  void set_all_rows(std::size_t n_rows);
  void set_bootstrap_draws(std::span<const std::size_t> draws, std::size_t n_rows);

  // Builds the round's sample from the current candidates:
  //  1. stable sort by |g| descending (IEEE total order), ties by row ascending;
  //  2. keep the first top_k rows with their gradient and hessian;
  //  3. when other > 0 and rows remain, shuffle the remaining rows (in sorted
  //     order) with a ChaCha12 generator keyed by round_seed XOR
  //     kOtherRowsShuffleKey and append the first other_k of them with
  //     gradient and hessian multiplied by (1 - top) / other.
  //  On `pool` every step uses its workers, the shuffle running while the
  //  rows are sorted. The sample is the same.
  void sample(std::span<const double> gradients, std::span<const double> hessians, double top,
              double other, std::uint64_t round_seed, RoundSample& out, gravelwick_data::Pool* pool = nullptr);

  // The steps of `sample`, for a caller that overlaps them with its own
  // work: `sort` orders the candidates by |g| (step 1), and `assemble`
  // builds the sample from that order (steps 2 and 3), shuffling the rest
  // unless `shuffle_ahead` did for its round.
  void sort(MagnitudeSort::Gradients gradients, gravelwick_data::Pool* pool = nullptr);
  void assemble(std::span<const double> gradients, std::span<const double> hessians, double top, double other,
                std::uint64_t round_seed, RoundSample& out, gravelwick_data::Pool* pool = nullptr);

  // `assemble` from each row's gradient and hessian side by side (the
  // gradients the candidates were sorted by, bit for bit).
  void assemble(std::span<const GradientPair> values, double top, double other, std::uint64_t round_seed,
                RoundSample& out, gravelwick_data::Pool* pool = nullptr);

  // `sort` for every row as a candidate (set_all_rows), its first passes
  // taken by the caller while it computes the gradients: see
  // MagnitudeSort::begin_pass. The order is the one `sort` gives.
  MagnitudeSort::PassLayout begin_sort_pass() { return all_rows_ ? order_.begin_pass(n_candidates_) : MagnitudeSort::PassLayout{}; }
  void sort_after_pass(MagnitudeSort::Gradients gradients, const MagnitudeSort::PassLayout& layout,
                       const MagnitudeSort::PassBits& bits, gravelwick_data::Pool* pool = nullptr);

  // Shuffles the rest positions of the round seeded `round_seed` over m
  // candidates now: the draws need neither the gradients nor the candidates,
  // so a caller can run this while it computes them, or while the previous
  // round's sample is still in use (not while another call of this runs or
  // `assemble` runs). The next `assemble` of that round (same seed, as many
  // candidates) then uses it; any other shuffles again.
  void shuffle_ahead(std::uint64_t round_seed, std::size_t m, double top, double other);

  // Lends the sort's storage to `bins`, the row-major copy a round's tree
  // gathers its sample's bins from, once the sample is assembled; takes it
  // back once the tree is grown. The sort and the gathered copy are never
  // alive at once, so they share one buffer. Lending drops the sorted order.
  void lend_sort_storage(const tree::RowMajorBins& bins) {
    order_.adopt_storage(bins.give_spare(order_.release_storage()));
  }
  void reclaim_sort_storage(const tree::RowMajorBins& bins) {
    bins.give_spare(order_.adopt_storage(bins.take_spare()));
  }

  // The candidate rows in sorted order after the last sort (tests).
  std::vector<std::size_t> sorted_rows() const;

 private:
  template <typename Values>
  void assemble_from(const Values& values, double top, double other, std::uint64_t round_seed, RoundSample& out,
                     gravelwick_data::Pool* pool);
  // The shuffle of the rest for the round seeded `round_seed` into
  // shuffled_ (the one made ahead when it fits); false when the rest is
  // shuffled by rows instead (more than 2^32 of them).
  bool shuffle_rest(const GradientSampleSizes& sizes, std::uint64_t round_seed);
  // The kept rows of the sample (its first sizes.top_k entries) and the
  // drawn others (the next sizes.other_k, up-weighted by `factor`); each
  // clears `valid` on an invalid value.
  template <typename Values>
  void gather_top(const Values& values, const GradientSampleSizes& sizes, RoundSample& out, std::atomic<bool>& valid,
                  gravelwick_data::Pool* pool);
  template <typename Values>
  void gather_others(const Values& values, const GradientSampleSizes& sizes, double factor, bool by_positions,
                     std::uint64_t round_seed, RoundSample& out, std::atomic<bool>& valid,
                     gravelwick_data::Pool* pool);
  // The row of candidate position `position`.
  std::size_t candidate_row(std::size_t position) const {
    return all_rows_ ? position : candidates_[position];
  }

  bool all_rows_ = true;
  std::size_t n_candidates_ = 0;
  std::vector<std::size_t> candidates_;  // ascending; unused for all rows
  std::vector<std::uint32_t> row_counts_;
  MagnitudeSort order_;
  std::vector<std::size_t> rest_;
  std::vector<std::uint32_t> shuffled_;  // positions within the rest, shuffled
  // A shuffle made ahead (for the round of ahead_seed_ and rest length
  // ahead_rest_), kept apart from shuffled_ so that it can be made while the
  // previous round's sample is in use.
  std::vector<std::uint32_t> ahead_shuffled_;
  bool ahead_ = false;
  std::uint64_t ahead_seed_ = 0;
  std::size_t ahead_rest_ = 0;
  std::size_t ahead_kept_ = 0;  // how many of its first positions it settled
};

}  // namespace gravelwick_core::boosting
