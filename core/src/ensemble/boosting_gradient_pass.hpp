#pragma once
// The gradient stage of a boosting round: every row's gradient and hessian
// from its running prediction and its target, and with them the first passes
// of the |g| sort that orders the round's candidate rows.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ensemble/boosting_parallel.hpp"
#include "gravelwick/core/ensemble/boosting_sampling.hpp"

namespace gravelwick_data {
class Pool;
}  // namespace gravelwick_data

namespace gravelwick_core::boosting {

// What the loss compares the predictions with: regression targets, or the
// classes as 0 and 1 (one byte a row: the pass reads them every round).
struct LossTargets {
  bool classification = false;
  std::vector<double> y;
  std::vector<std::uint8_t> positive;
};

class GradientPass {
 public:
  // Row i's values go to values[i], from predictions[i]. With `sort_pass`
  // (no bootstrap: every row is a candidate of the |g| sort) the pass also
  // takes the sort's key bits and writes its items.
  GradientPass(const double* predictions, std::span<GradientPair> values, const LossTargets& targets,
               GradientSampler& sampler, bool sort_pass, bool parallel);

  // Every row's values, unless the last prediction update computed them
  // already (compute_after).
  void compute();
  // Calls before(begin, end) over row chunks covering every row, each chunk
  // followed by the values of the same rows while they are in cache; the
  // next compute() then has nothing left to do.
  template <typename Before>
  void compute_after(Before&& before) {
    run(before);
    ready_ = true;
  }
  // Orders the candidates by |g| (after compute).
  void sort(gravelwick_data::Pool* pool);

 private:
  // The AND and OR of the chunks' sort bits, exact in any grouping.
  struct SharedPassBits {
    std::atomic<std::uint64_t> keys_all{~std::uint64_t{0}}, keys_any{0}, prefixes_all{~std::uint64_t{0}},
        prefixes_any{0};
    void add(const MagnitudeSort::PassBits& bits) {
      keys_all.fetch_and(bits.keys.all, std::memory_order_relaxed);
      keys_any.fetch_or(bits.keys.any, std::memory_order_relaxed);
      prefixes_all.fetch_and(bits.prefixes.all, std::memory_order_relaxed);
      prefixes_any.fetch_or(bits.prefixes.any, std::memory_order_relaxed);
    }
    MagnitudeSort::PassBits get() const {
      MagnitudeSort::PassBits bits;
      bits.keys = {keys_all.load(), keys_any.load()};
      bits.prefixes = {prefixes_all.load(), prefixes_any.load()};
      return bits;
    }
  };

  template <typename Before>
  void run(Before&& before) {
    if (sort_pass_) layout_ = sampler_.begin_sort_pass();
    SharedPassBits shared;
    for_row_chunks(parallel_, values_.size(), [&](std::size_t begin, std::size_t end) {
      before(begin, end);
      MagnitudeSort::PassBits bits;
      rows(begin, end, sort_pass_ ? &layout_ : nullptr, bits);
      if (sort_pass_) shared.add(bits);
    });
    bits_ = shared.get();
  }
  // The values of rows [begin, end); `bits` takes their sort keys (and the
  // sort's items are written when `layout` has room for them).
  void rows(std::size_t begin, std::size_t end, const MagnitudeSort::PassLayout* layout,
            MagnitudeSort::PassBits& bits) const;

  const double* predictions_;
  std::span<GradientPair> values_;
  const LossTargets& targets_;
  GradientSampler& sampler_;
  bool sort_pass_;
  bool parallel_;
  bool ready_ = false;
  MagnitudeSort::PassLayout layout_;
  MagnitudeSort::PassBits bits_;
};

}  // namespace gravelwick_core::boosting
