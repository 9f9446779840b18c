#pragma once
// Pieces shared by the classification growths (binary, multiway, oblivious).
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "gravelwick/core/tree/classifier.hpp"
#include "gravelwick/data/table.hpp"
#include "workers.hpp"

namespace gravelwick_core::tree::classifier::detail {

// Node work (rows x columns) from which column loops run on the pool.
inline constexpr std::size_t kParallelRowColumnWork = std::size_t{1} << 15;
// Scoring work (candidates x bins x classes) from which histogram scoring runs
// on the pool.
inline constexpr std::size_t kParallelScoreWork = std::size_t{1} << 12;

// Subtrees grown apart each keep histograms of their own: with many classes
// the buffers grow large, and a growth then stays on one thread for its
// nodes (its passes still use the workers), so that its memory does not
// grow with the worker count.
inline bool subtrees_allowed(const ClassHistogramLayout& layout) {
  constexpr std::size_t kSubtreeHistogramBytes = std::size_t{1} << 20;
  return layout.total() * sizeof(HistogramCount) <= kSubtreeHistogramBytes;
}

// Read-only context of one growth.
struct BuildContext {
  const gravelwick_data::TableAccess& table;
  std::vector<gravelwick_data::BinnedColumnView> views;  // one per binned column
  std::vector<std::uint8_t> canary;                      // one per binned column
  std::span<const std::size_t> class_indices;            // one per table row
  std::size_t n_classes;
  const TreeTrainingOptions& options;
  Workers workers;
  TreeType tree_type;
  Criterion criterion;
  // The table as a row sample of a base copy's table, when it is one.
  const SampledClassRows* sampled = nullptr;

  std::size_t n_columns() const { return views.size(); }
  ClassificationScoringContext scoring() const { return {n_classes, options.min_samples_leaf, criterion}; }
};

// Counts of `rows` per class into `counts` (n_classes entries, overwritten).
inline void count_classes(std::span<const std::size_t> rows, std::span<const std::size_t> class_indices,
                          std::span<std::size_t> counts) {
  std::fill(counts.begin(), counts.end(), std::size_t{0});
  for (const std::size_t r : rows) ++counts[class_indices[r]];
}

// The histograms of a growth's nodes: flat buffers from a pool, built from
// row-major bins (with each row's class) for thin nodes and from the column
// views for dense ones. Also counts a node's classes and partitions its rows
// through the same bins.
class NodeHistogramSource {
 public:
  explicit NodeHistogramSource(const BuildContext& context);
  // The histograms of one subtree of `whole`'s growth, grown apart with
  // `workers`: buffers of its own over the whole's row-major bins.
  NodeHistogramSource(const NodeHistogramSource& whole, Workers workers);

  Workers workers() const { return workers_; }
  // A copy of `whole`'s histograms `id` in a fresh handle of this source.
  std::size_t adopt(const NodeHistogramSource& whole, std::size_t id);

  const ClassHistogramLayout& layout() const { return layout_; }
  // A fresh handle holding the histograms of `rows`.
  std::size_t build(std::span<const std::size_t> rows);
  // parent -= child.
  void subtract(std::size_t parent, std::size_t child);
  void release(std::size_t id) { pool_.release(id); }
  ColumnClassHistogram column(std::size_t id, std::size_t column) const {
    return {pool_.data(id) + layout_.offset(column), layout_.n_bins(column), layout_.n_classes(),
            layout_.is_binary(column)};
  }
  // Class counts of the rows histogrammed in `id`, read off column 0
  // (overwrites counts).
  void class_counts_of(std::size_t id, std::span<std::size_t> counts) const {
    std::fill(counts.begin(), counts.end(), std::size_t{0});
    const ColumnClassHistogram h = column(id, 0);
    for (std::size_t b = 0; b < h.n_bins; ++b) {
      for (std::size_t k = 0; k < h.n_classes; ++k) counts[k] += h.counts[b * h.n_classes + k];
    }
  }
  // Class counts of `rows` (overwrites counts).
  void count_classes(std::span<const std::size_t> rows, std::span<std::size_t> counts) const;
  // Forward-swap partition by bin <= threshold; returns the left count.
  std::size_t partition(std::span<std::size_t> rows, std::size_t feature, std::uint16_t threshold) const;

 private:
  bool reads_row_major(std::size_t n) const;

  const BuildContext& context_;
  Workers workers_;
  ClassHistogramLayout layout_;
  HistogramPool<HistogramCount> pool_;
  std::shared_ptr<const RowMajorBins> row_major_;  // never null; shared with the subtrees
  std::size_t class_column_ = 0;  // the class byte's position in a row-major row
  std::vector<std::uint32_t> node_classes_;
};

// The bin limits of a classification row-major copy: each column's bins,
// then the class byte's.
std::vector<std::size_t> class_row_major_limits(const ClassHistogramLayout& layout);
// The classification row-major copy built from `columns` (one view per binned
// column) and each row's class index.
RowMajorBins build_class_row_major(std::span<const gravelwick_data::BinnedColumnView> columns,
                                   const ClassHistogramLayout& layout, std::span<const std::size_t> class_indices,
                                   bool parallel);

// Multiway choice of one column from its histogram at a node of n rows.
std::optional<MultiwaySplitChoice> score_multiway_from_hist(const ColumnClassHistogram& histogram,
                                                            const ClassificationScoringContext& context,
                                                            std::size_t feature, std::size_t n,
                                                            std::span<const std::size_t> parent_counts,
                                                            bool use_gain_ratio);

// The multiway growth from the root (rows 0..n-1); returns the root index.
std::size_t grow_multiway(const BuildContext& context, std::vector<TreeNode>& nodes, std::span<std::size_t> rows);

// The oblivious growth over all rows.
TreeStructure::Oblivious grow_oblivious(const BuildContext& context, std::span<std::size_t> rows);

}  // namespace gravelwick_core::tree::classifier::detail
