#pragma once
// The sample stage of a boosting round: the round's candidate rows (every
// row, or its bootstrap draw), the shuffle that picks the other rows, and the
// sample assembled from the candidates' |g| order.
//
// The draws need no gradients. With workers the round's draws are made while
// the gradients are computed, and the next round's shuffle (it needs only
// that round's seed) runs on a worker while this round's tree grows.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <tbb/task_group.h>

#include "gravelwick/core/ensemble/boosting_sampling.hpp"
#include "gravelwick/core/ensemble/bootstrap.hpp"

namespace gravelwick_data {
class Pool;
}  // namespace gravelwick_data

namespace gravelwick_core::boosting {

class RoundSampling {
 public:
  RoundSampling(std::size_t n_rows, double top, double other, bool bootstrap, bool parallel);
  // Never leaves a shuffle running, also when a round throws.
  ~RoundSampling();
  RoundSampling(const RoundSampling&) = delete;
  RoundSampling& operator=(const RoundSampling&) = delete;

  // The sampler whose candidates the gradient pass sorts.
  GradientSampler& sampler() { return sampler_; }

  // The round's draws: its bootstrap, and with workers the shuffle of its
  // other rows unless the previous round made it ahead.
  void draw(std::uint64_t round_seed);
  // The round's sample from the sorted candidates; then, given the next
  // round's seed, that round's shuffle starts on a worker.
  RoundSample& assemble(std::span<const GradientPair> values, std::uint64_t round_seed,
                        std::optional<std::uint64_t> next_seed, gravelwick_data::Pool* pool);

 private:
  void wait_for_next_shuffle();

  std::size_t n_rows_;
  double top_;
  double other_;
  bool bootstrap_;
  bool parallel_;
  bool shuffles_ahead_;
  GradientSampler sampler_;
  BootstrapSampler bootstrap_sampler_;
  std::vector<std::size_t> draws_;
  RoundSample sample_;
  tbb::task_group next_shuffle_;
  bool next_shuffle_running_ = false;
};

}  // namespace gravelwick_core::boosting
