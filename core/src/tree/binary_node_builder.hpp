#pragma once
// The node builder of binary regression trees (CART and randomized), written
// once and driven by grow_binary_tree. What a node sums and how a column's
// split is scored come from the bin statistic:
//
//   struct Statistic {
//     using Bin = ...;                          // histogram bin (two sums and a count)
//     static constexpr double Bin::*kFirst, *kSecond;
//     static constexpr bool kHistograms;        // false: columns scored from the rows
//     struct Node { ... };                      // what one pass over a node's rows gives
//     Node summarize(std::span<const std::size_t> rows);
//     bool is_pure(const Node&);                // the node cannot be split (beyond the sizes)
//     RegressionNode::Leaf leaf(const Node&, std::size_t n);
//     double min_gain();                        // a split needs a strictly greater gain
//     double impurity(const Node&, std::span<const std::size_t> rows);
//     std::optional<double> variance(const Node&);
//     // With histograms: the two per-row values summed into the bins, and the
//     // scorers of one column's bins.
//     void histogram_values(std::span<const std::size_t> rows, double* first, double* second);
//     std::optional<SplitChoice> score_bins(std::span<const Bin>, const HistogramColumn&, std::size_t column,
//                                           std::size_t n, bool randomized, std::uint64_t draw_seed);
//     // Without histograms: one column over the node's rows.
//     std::optional<SplitChoice> score_rows(const HistogramColumn&, std::size_t column,
//                                           std::span<const std::size_t> rows, bool randomized,
//                                           std::uint64_t draw_seed);
//   };
//
// The node's candidate columns, its randomized-threshold seeds, the parallel
// scoring with its ordered fold, the canary stop, the partition and the
// histogram buffers are the builder's.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "histogram_builders.hpp"
#include "gravelwick/core/tree/common.hpp"
#include "gravelwick/core/tree/regressor.hpp"
#include "gravelwick/core/tree/second_order.hpp"
#include "histogram_columns.hpp"

namespace gravelwick_core::tree::detail {

// Work below this many (rows x columns) stays on the calling thread.
inline constexpr std::size_t kParallelRowWork = std::size_t{1} << 15;
// Scoring a column from its histogram reads two sums per bin: parallel once
// the candidates hold enough bin sums between them to outweigh waking the
// workers (a hundred columns of 256 bins score faster on the calling thread).
inline constexpr std::size_t kParallelBinWork = std::size_t{1} << 17;

template <typename Statistic>
class BinaryNodeBuilder {
 public:
  using Bin = typename Statistic::Bin;

  // With histograms, the builder copies the table's bins row by row for the
  // histogram builds; given `base` and `sampled_rows` (the table is a row
  // sample of base's table), the copy is gathered from `base`.
  BinaryNodeBuilder(Statistic& statistic, const gravelwick_data::TableAccess& table, bool randomized,
                    std::size_t n_threads, const TreeTrainingOptions& options, const RowMajorBins* base = nullptr,
                    std::span<const std::size_t> sampled_rows = {})
      : statistic_(statistic),
        randomized_(randomized),
        parallel_(n_threads >= 2),
        n_threads_(n_threads),
        options_(options),
        columns_(read_histogram_columns(table)),
        stride_(std::max<std::size_t>(table.numeric_bin_cap(), 2)),
        pool_(columns_.size() * stride_) {
    if constexpr (Statistic::kHistograms) {
      row_major_ = histogram_row_major(columns_, table.n_rows(), parallel_, base, sampled_rows);
    }
  }

  struct Split {
    SplitChoice choice;
    std::size_t sample_count = 0;
    double impurity = 0.0;
    std::optional<double> variance;
  };

  std::vector<RegressionNode> nodes;

  // Records the range of every leaf within the row list starting at `base`
  // (the list the growth partitions).
  void record_leaf_ranges(const std::size_t* base) { row_base_ = base; }
  std::vector<second_order::LeafRows::Range>& leaf_ranges() { return leaf_ranges_; }

  // Whether a canary column won the root (growth then stops at the root).
  bool canary_won_root() const { return canary_won_root_; }
  const std::vector<HistogramColumn>& columns() const { return columns_; }

  std::optional<std::size_t> evaluate(std::span<std::size_t> rows, std::size_t depth, std::size_t& histograms,
                                      Split& split) {
    const std::size_t n = rows.size();
    const typename Statistic::Node node = statistic_.summarize(rows);
    auto make_leaf = [&]() -> std::size_t {
      pool_.release(histograms);
      histograms = kNoHistogram;
      const RegressionNode::Leaf leaf = statistic_.leaf(node, n);
      if (row_base_ != nullptr) {
        const auto begin = static_cast<std::size_t>(rows.data() - row_base_);
        leaf_ranges_.push_back({begin, begin + n, leaf.value});
      }
      nodes.push_back(leaf);
      return nodes.size() - 1;
    };
    if (n == 0 || depth >= options_.max_depth || n < options_.min_samples_split || statistic_.is_pure(node)) {
      return make_leaf();
    }

    const std::uint64_t seed = options_.max_features ? node_seed(options_.seed, depth, kRegressorNodeSeed, rows) : 0;
    candidate_columns(columns_.size(), options_.max_features, seed, candidates_);
    RandomizedRowFold fold;
    if (randomized_) fold = RandomizedRowFold::from_rows(rows);
    const auto draw_seed = [&](std::size_t column) {
      return randomized_ ? fold.threshold_seed(column, kRegressorThresholdSeed) : 0;
    };

    std::optional<SplitChoice> best;
    if constexpr (Statistic::kHistograms) {
      if (histograms == kNoHistogram) histograms = build_histograms(rows);
      const Bin* base = pool_.data(histograms);
      auto score_column = [&](std::size_t column) -> std::optional<SplitChoice> {
        const HistogramColumn& info = columns_[column];
        const std::span<const Bin> bins(base + column * stride_, info.bins);
        return statistic_.score_bins(bins, info, column, n, randomized_, draw_seed(column));
      };
      const bool parallel = parallel_ && candidates_.size() * stride_ * 2 >= kParallelBinWork;
      best = select_best_candidate<SplitChoice>(candidates_, parallel, score_column, choice_scratch_);
    } else {
      const std::span<const std::size_t> node_rows(rows.data(), n);
      auto score_column = [&](std::size_t column) -> std::optional<SplitChoice> {
        return statistic_.score_rows(columns_[column], column, node_rows, randomized_, draw_seed(column));
      };
      const bool parallel = parallel_ && candidates_.size() * n >= kParallelRowWork;
      best = select_best_candidate<SplitChoice>(candidates_, parallel, score_column, choice_scratch_);
    }
    if (!best || !(best->gain > statistic_.min_gain())) return make_leaf();
    if (columns_[best->feature].canary) {
      if (depth == 0) canary_won_root_ = true;
      return make_leaf();
    }
    split = Split{*best, n, statistic_.impurity(node, rows), statistic_.variance(node)};
    return std::nullopt;
  }

  std::size_t partition(std::span<std::size_t> rows, const Split& split) {
    const gravelwick_data::BinnedColumnView& view = columns_[split.choice.feature].view;
    return partition_rows_by_threshold(view, rows, split.choice.threshold_bin, parallel_, sides_);
  }

  std::size_t build_histograms(std::span<const std::size_t> rows) {
    const std::size_t id = pool_.acquire_zeroed();
    if constexpr (Statistic::kHistograms) {
      const std::size_t n = rows.size();
      first_.resize(n);
      second_.resize(n);
      statistic_.histogram_values(rows, first_.data(), second_.data());
      const bool parallel = parallel_ && n * columns_.size() >= kParallelRowWork;
      build_node_histograms<Bin, Statistic::kFirst, Statistic::kSecond>(
          columns_, row_major_, rows, stride_, parallel, n_threads_, pool_.data(id), first_.data(), second_.data());
    }
    return id;
  }

  void release_histograms(std::size_t handle) { pool_.release(handle); }

  // A child that is certain to be a leaf never needs histograms.
  bool needs_histograms(std::size_t n_rows, std::size_t depth) const {
    return Statistic::kHistograms && n_rows != 0 && depth < options_.max_depth &&
           n_rows >= options_.min_samples_split;
  }

  void subtract_histograms(std::size_t parent, std::size_t child) {
    subtract_bins<Bin, Statistic::kFirst, Statistic::kSecond>(pool_.span(parent), pool_.span(child));
  }

  std::size_t append_split(Split&& split, std::size_t left, std::size_t right) {
    nodes.push_back(RegressionNode::Binary{split.choice.feature, split.choice.threshold_bin, left, right,
                                           split.sample_count, split.impurity, split.choice.gain, split.variance});
    return nodes.size() - 1;
  }

 private:
  Statistic& statistic_;
  bool randomized_;
  bool parallel_;
  std::size_t n_threads_;
  const TreeTrainingOptions& options_;
  std::vector<HistogramColumn> columns_;
  std::size_t stride_;
  HistogramPool<Bin> pool_;
  RowMajorBins row_major_;
  std::vector<std::size_t> candidates_;
  std::vector<std::optional<SplitChoice>> choice_scratch_;
  std::vector<std::uint8_t> sides_;
  std::vector<double> first_;
  std::vector<double> second_;
  const std::size_t* row_base_ = nullptr;
  std::vector<second_order::LeafRows::Range> leaf_ranges_;
  bool canary_won_root_ = false;
};

// Grows a binary tree over every row of `table` with the builder. Given
// `leaf_rows`, it receives the partitioned row list and each leaf's range.
template <typename Statistic>
RegressionTreeStructure::Standard grow_binary_regression_tree(BinaryNodeBuilder<Statistic>& builder,
                                                              std::size_t n_rows,
                                                              second_order::LeafRows* leaf_rows = nullptr) {
  std::vector<std::size_t> rows(n_rows);
  for (std::size_t i = 0; i < n_rows; ++i) rows[i] = i;
  if (leaf_rows != nullptr) builder.record_leaf_ranges(rows.data());
  const std::size_t root = grow_binary_tree(builder, std::span<std::size_t>(rows));
  if (leaf_rows != nullptr) {
    leaf_rows->rows = std::move(rows);
    leaf_rows->leaves = std::move(builder.leaf_ranges());
  }
  return RegressionTreeStructure::Standard{std::move(builder.nodes), root};
}

}  // namespace gravelwick_core::tree::detail
