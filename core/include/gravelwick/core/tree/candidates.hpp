#pragma once
// The candidate columns of a node or level and the best-candidate rule, with
// parallel column scoring that folds in candidate order (the same choice for
// every worker count).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "gravelwick/core/tree/total_order.hpp"
#include "gravelwick/data/cancellation.hpp"

namespace gravelwick_core::tree {

// The candidate columns of one node or level: 0..n-1 ascending without
// `max_features`, else sampling::sample_feature_subset(n, k, seed).
void candidate_columns(std::size_t n_columns, std::optional<std::size_t> max_features, std::uint64_t seed,
                       std::vector<std::size_t>& out);

// Default score accessor: the `gain` member.
struct GainOf {
  template <typename C>
  double operator()(const C& choice) const {
    return choice.gain;
  }
};

// Running best `best` against a new choice `next` (later in the candidate
// list): `next` wins unless `best` is strictly greater in the total order.
template <typename C, typename ScoreOf = GainOf>
inline void fold_best(std::optional<C>& best, std::optional<C>&& next, ScoreOf score_of = {}) {
  if (!next) return;
  if (!best || !total_greater(score_of(*best), score_of(*next))) best = std::move(next);
}

// Runs body(i) for i in [0, n): on the calling thread when `parallel` is
// false, else as a parallel loop on the current oneTBB arena (the training
// pool the caller runs in), under the calling thread's cancellation. The body
// must only write to slot i of its output.
template <typename Body>
void for_each_index(bool parallel, std::size_t n, Body&& body) {
  if (!parallel || n < 2) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  const gravelwick_data::Cancellation* cancellation = gravelwick_data::current_cancellation();
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& range) {
    const gravelwick_data::CancellationScope scope(cancellation);
    for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
  });
}

// Best-candidate selection: each candidate column, in candidate order, is
// scored by `score(column)` to an optional choice; the largest score under the
// IEEE total order wins, and on equal scores the later candidate. With
// `parallel` the candidates are scored concurrently into `scratch` (one slot
// each) and folded in candidate order afterwards, which is the sequential
// fold's result for every worker count.
template <typename C, typename Score, typename ScoreOf = GainOf>
std::optional<C> select_best_candidate(std::span<const std::size_t> candidates, bool parallel, Score&& score,
                                       std::vector<std::optional<C>>& scratch, ScoreOf score_of = {}) {
  std::optional<C> best;
  if (!parallel || candidates.size() < 2) {
    for (const std::size_t column : candidates) fold_best(best, score(column), score_of);
    return best;
  }
  scratch.assign(candidates.size(), std::nullopt);
  for_each_index(true, candidates.size(), [&](std::size_t i) { scratch[i] = score(candidates[i]); });
  for (auto& slot : scratch) fold_best(best, std::move(slot), score_of);
  return best;
}

// The threshold bin of an oblivious level from per-bin scores: among the bins
// with a score above `floor` (0.0 unless given), the largest; equal scores go
// to the higher bin.
inline std::optional<std::pair<std::size_t, double>> select_best_positive_level_split(std::span<const double> scores,
                                                                                     double floor = 0.0) {
  std::optional<std::pair<std::size_t, double>> best;
  for (std::size_t bin = 0; bin < scores.size(); ++bin) {
    if (!(scores[bin] > floor)) continue;
    if (!best || !total_greater(best->second, scores[bin])) best = std::make_pair(bin, scores[bin]);
  }
  return best;
}

}  // namespace gravelwick_core::tree
