#pragma once
// The level-wise growth of oblivious trees, written once for every learner:
// each level draws its candidate columns, scores every candidate across all
// current leaves, and splits every leaf on the winning column and threshold.
// Growth stops at max_depth (and at kMaxObliviousLevels), when no leaf has
// min_samples_split rows, when no candidate gains more than the learner's
// minimum, or when a canary column wins.
//
// The learner supplies a level policy:
//   using Leaf = ...;   // one current leaf: a range [start, end) of the row list and its sums
//   std::size_t n_columns() const;
//   const gravelwick_data::BinnedColumnView& view(std::size_t column) const;
//   bool is_canary(std::size_t column) const;
//   double min_gain() const;
//   // Per-level facts the column scorers read (called once per level).
//   void prepare_level(std::span<const std::size_t> rows, std::span<const Leaf> leaves);
//   std::optional<SplitChoice> score_column(std::span<const std::size_t> rows, std::size_t column,
//                                           std::span<const Leaf> leaves);
//   // Appends the left and right children of `leaf`, whose rows are
//   // partitioned at `middle`.
//   void split_leaf(std::span<const std::size_t> rows, const Leaf& leaf, std::size_t middle,
//                   std::vector<Leaf>& next);
//   // The impurity recorded with a level, given the leaves it produced.
//   double level_impurity(std::span<const std::size_t> rows, std::span<const Leaf> leaves);
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "gravelwick/core/tree/common.hpp"
#include "gravelwick/data/cancellation.hpp"
#include "workers.hpp"

namespace gravelwick_core::tree::detail {

template <typename Leaf>
struct ObliviousLevels {
  std::vector<ObliviousLevelSplit> levels;
  std::vector<Leaf> leaves;  // the final leaves, in leaf order
  bool canary_won_root = false;
};

// Grows the levels over `rows` (every row of the table, partitioned in place)
// starting from the single leaf `root`.
template <typename Policy>
ObliviousLevels<typename Policy::Leaf> grow_oblivious_levels(Policy& policy, std::span<std::size_t> rows,
                                                            typename Policy::Leaf root,
                                                            const TreeTrainingOptions& options, Workers workers) {
  using Leaf = typename Policy::Leaf;
  constexpr std::size_t kParallelWork = std::size_t{1} << 15;  // rows x candidate columns
  const std::size_t n = rows.size();
  ObliviousLevels<Leaf> grown;
  grown.leaves.push_back(std::move(root));
  std::vector<Leaf> next;
  std::vector<std::size_t> candidates;
  std::vector<std::optional<SplitChoice>> choices;
  ForwardSwapScratch partition_scratch;
  for (std::size_t level = 0; level < options.max_depth && level < kMaxObliviousLevels; ++level) {
    gravelwick_data::throw_if_cancelled();
    bool splittable = false;
    for (const Leaf& leaf : grown.leaves) splittable = splittable || leaf.end - leaf.start >= options.min_samples_split;
    if (!splittable) break;

    candidate_columns(policy.n_columns(), options.max_features, level_seed(options.seed, level), candidates);
    const std::span<const Leaf> leaves(grown.leaves);
    policy.prepare_level(rows, leaves);
    auto score = [&](std::size_t column) { return policy.score_column(rows, column, leaves); };
    const bool run_parallel = workers.parallel() && candidates.size() * n >= kParallelWork;
    const std::optional<SplitChoice> best =
        select_best_candidate<SplitChoice>(std::span<const std::size_t>(candidates), run_parallel, score, choices);
    if (!best || !(best->gain > policy.min_gain())) break;
    if (policy.is_canary(best->feature)) {
      if (level == 0) grown.canary_won_root = true;
      break;
    }

    const gravelwick_data::BinnedColumnView& view = policy.view(best->feature);
    next.clear();
    next.reserve(2 * grown.leaves.size());
    for (const Leaf& leaf : grown.leaves) {
      const std::span<std::size_t> leaf_rows = rows.subspan(leaf.start, leaf.end - leaf.start);
      const std::size_t middle =
          leaf.start + partition_rows_by_threshold(view, leaf_rows, best->threshold_bin, workers.parallel(),
                                                   partition_scratch);
      policy.split_leaf(rows, leaf, middle, next);
    }
    grown.leaves.swap(next);
    const double impurity = policy.level_impurity(rows, std::span<const Leaf>(grown.leaves));
    grown.levels.push_back(ObliviousLevelSplit{best->feature, n, impurity, best->gain, best->threshold_bin});
  }
  return grown;
}

}  // namespace gravelwick_core::tree::detail
