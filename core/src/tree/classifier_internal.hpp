#pragma once
// Pieces shared by the classification growths (binary, multiway, oblivious).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gravelwick/core/tree/classifier.hpp"
#include "gravelwick/data/table.hpp"

namespace gravelwick_core::tree::classifier::detail {

// Node work (rows x columns) from which column loops run on the pool.
inline constexpr std::size_t kParallelRowColumnWork = std::size_t{1} << 15;
// Scoring work (candidates x bins x classes) from which histogram scoring runs
// on the pool.
inline constexpr std::size_t kParallelScoreWork = std::size_t{1} << 16;

// Read-only context of one growth.
struct BuildContext {
  const gravelwick_data::TableAccess& table;
  std::vector<gravelwick_data::BinnedColumnView> views;  // one per binned column
  std::vector<std::uint8_t> canary;                      // one per binned column
  std::span<const std::size_t> class_indices;            // one per table row
  std::size_t n_classes;
  const TreeTrainingOptions& options;
  std::size_t n_threads;
  TreeType tree_type;
  Criterion criterion;

  bool may_run_parallel() const { return n_threads >= 2; }
  std::size_t n_columns() const { return views.size(); }
  ClassificationScoringContext scoring() const { return {n_classes, options.min_samples_leaf, criterion}; }
};

// Counts of `rows` per class into `counts` (n_classes entries, overwritten).
inline void count_classes(std::span<const std::size_t> rows, std::span<const std::size_t> class_indices,
                          std::span<std::size_t> counts) {
  std::fill(counts.begin(), counts.end(), std::size_t{0});
  for (const std::size_t r : rows) ++counts[class_indices[r]];
}

// Multiway scoring of one column through its view; `scratch` is a per-thread
// buffer of at least n_bins * n_classes counts.
std::optional<MultiwaySplitChoice> score_multiway_column(const gravelwick_data::BinnedColumnView& view,
                                                         std::size_t n_bins, std::span<const std::size_t> class_indices,
                                                         const ClassificationScoringContext& context,
                                                         std::size_t feature, std::span<const std::size_t> rows,
                                                         std::span<const std::size_t> parent_counts,
                                                         bool use_gain_ratio, std::vector<std::uint64_t>& scratch);

// The multiway growth from the root (rows 0..n-1); returns the root index.
std::size_t grow_multiway(const BuildContext& context, std::vector<TreeNode>& nodes, std::span<std::size_t> rows);

// The oblivious growth over all rows.
TreeStructure::Oblivious grow_oblivious(const BuildContext& context, std::span<std::size_t> rows);

}  // namespace gravelwick_core::tree::classifier::detail
