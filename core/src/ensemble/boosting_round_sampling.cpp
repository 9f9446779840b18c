#include "ensemble/boosting_round_sampling.hpp"

namespace gravelwick_core::boosting {

RoundSampling::RoundSampling(std::size_t n_rows, double top, double other, bool bootstrap, bool parallel)
    : n_rows_(n_rows), top_(top), other_(other), bootstrap_(bootstrap), parallel_(parallel),
      shuffles_ahead_(parallel && gradient_sample_sizes(n_rows, top, other).other_k > 0),
      bootstrap_sampler_(n_rows) {
  if (!bootstrap) sampler_.set_all_rows(n_rows);
}

RoundSampling::~RoundSampling() {
  // Without workers the group never runs anything, and waiting on it would
  // still enter the scheduler.
  if (!shuffles_ahead_) return;
  try {
    next_shuffle_.wait();
  } catch (...) {
  }
}

void RoundSampling::draw(std::uint64_t round_seed) {
  if (bootstrap_) {
    bootstrap_sampler_.sample_into(round_seed, draws_);
    sampler_.set_bootstrap_draws(draws_, n_rows_);
  }
  // The first round with workers shuffles here; later ones already have
  // their shuffle under way.
  if (parallel_ && !next_shuffle_running_) sampler_.shuffle_ahead(round_seed, n_rows_, top_, other_);
}

void RoundSampling::wait_for_next_shuffle() {
  if (!next_shuffle_running_) return;
  next_shuffle_running_ = false;
  next_shuffle_.wait();
}

RoundSample& RoundSampling::assemble(std::span<const GradientPair> values, std::uint64_t round_seed,
                                     std::optional<std::uint64_t> next_seed, gravelwick_data::Pool* pool) {
  wait_for_next_shuffle();
  sampler_.assemble(values, top_, other_, round_seed, sample_, pool);
  if (shuffles_ahead_ && next_seed.has_value()) {
    next_shuffle_.run([this, seed = *next_seed] { sampler_.shuffle_ahead(seed, n_rows_, top_, other_); });
    next_shuffle_running_ = true;
  }
  return sample_;
}

}  // namespace gravelwick_core::boosting
