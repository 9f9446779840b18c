#pragma once
// The node builder of binary trees (CART and randomized), written once for
// every learner and driven by grow_binary_tree. The builder decides each node:
// leaf rules, the node's candidate columns and randomized-threshold seeds, the
// parallel column scoring with its ordered fold, the minimum gain and the
// canary stop. What a node sums, how its histograms are kept and a column is
// scored, and which records the tree stores come from the bin statistic:
//
//   struct Statistic {
//     using NodeRecord = ...;                   // the tree's node type
//     using Node = ...;                         // what one node's summary holds
//     using SplitPayload = ...;                 // what a split node keeps until its children exist
//     static constexpr bool kHistograms;        // whether nodes keep histograms
//     static constexpr std::uint64_t kNodeSeed;  // mixed into the node seeds of the feature subsets
//     std::size_t n_columns();
//     // The node's summary, from its histograms when it has them (else kNoHistogram).
//     Node summarize(std::span<const std::size_t> rows, std::size_t histograms);
//     bool is_pure(const Node&, std::span<const std::size_t> rows);
//     NodeRecord leaf(Node&&, std::size_t n);
//     double min_gain();                        // a split needs a strictly greater gain
//     bool score_in_parallel(std::size_t candidates, std::size_t n);
//     std::optional<SplitChoice> score(const Node&, std::size_t column, std::span<const std::size_t> rows,
//                                      std::size_t histograms, bool randomized, const RandomizedRowFold&);
//     bool is_canary(std::size_t column);
//     SplitPayload split(Node&&, std::span<const std::size_t> rows);
//     NodeRecord split_node(SplitPayload&&, const SplitChoice&, std::size_t n, std::size_t left,
//                           std::size_t right);
//     std::size_t partition(std::span<std::size_t> rows, const SplitChoice&);
//     std::size_t build_histograms(std::span<const std::size_t> rows);   // histogram statistics only
//     void subtract_histograms(std::size_t parent, std::size_t child);
//     void release_histograms(std::size_t handle);
//     double leaf_value(const NodeRecord&);     // regression statistics: for the leaf ranges
//   };
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gravelwick/core/tree/common.hpp"
#include "gravelwick/core/tree/regressor.hpp"
#include "gravelwick/core/tree/second_order.hpp"
#include "histogram_builders.hpp"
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
  using NodeRecord = typename Statistic::NodeRecord;

  BinaryNodeBuilder(Statistic& statistic, bool randomized, const TreeTrainingOptions& options)
      : statistic_(statistic), randomized_(randomized), options_(options), n_columns_(statistic.n_columns()) {}

  struct Split {
    SplitChoice choice;
    std::size_t sample_count = 0;
    typename Statistic::SplitPayload payload{};
  };

  std::vector<NodeRecord> nodes;

  // Records the range of every leaf within the row list starting at `base`
  // (the list the growth partitions); regression leaves only.
  void record_leaf_ranges(const std::size_t* base) { row_base_ = base; }
  std::vector<second_order::LeafRows::Range>& leaf_ranges() { return leaf_ranges_; }

  // Whether a canary column won the root (growth then stops at the root).
  bool canary_won_root() const { return canary_won_root_; }

  std::optional<std::size_t> evaluate(std::span<std::size_t> rows, std::size_t depth, std::size_t& histograms,
                                      Split& split) {
    const std::size_t n = rows.size();
    typename Statistic::Node node = statistic_.summarize(rows, histograms);
    auto make_leaf = [&]() -> std::size_t {
      if constexpr (Statistic::kHistograms) statistic_.release_histograms(histograms);
      histograms = kNoHistogram;
      NodeRecord leaf = statistic_.leaf(std::move(node), n);
      if constexpr (requires { statistic_.leaf_value(leaf); }) {
        if (row_base_ != nullptr) {
          const auto begin = static_cast<std::size_t>(rows.data() - row_base_);
          leaf_ranges_.push_back({begin, begin + n, statistic_.leaf_value(leaf)});
        }
      }
      nodes.push_back(std::move(leaf));
      return nodes.size() - 1;
    };
    if (n == 0 || depth >= options_.max_depth || n < options_.min_samples_split || statistic_.is_pure(node, rows)) {
      return make_leaf();
    }
    if constexpr (Statistic::kHistograms) {
      if (histograms == kNoHistogram) histograms = statistic_.build_histograms(rows);
    }

    // The seed only draws a column subset when the subset is smaller than
    // the columns (every column, in order, otherwise): hashing the node's rows
    // is skipped then.
    const bool subset = options_.max_features && *options_.max_features < n_columns_;
    const std::uint64_t seed = subset ? node_seed(options_.seed, depth, Statistic::kNodeSeed, rows) : std::uint64_t{0};
    candidate_columns(n_columns_, options_.max_features, seed, candidates_);
    const RandomizedRowFold fold = randomized_ ? RandomizedRowFold::from_rows(rows) : RandomizedRowFold{1, 0, n};
    const std::span<const std::size_t> node_rows(rows.data(), n);
    auto score_column = [&](std::size_t column) {
      return statistic_.score(node, column, node_rows, histograms, randomized_, fold);
    };
    const bool parallel = statistic_.score_in_parallel(candidates_.size(), n);
    const std::optional<SplitChoice> best =
        select_best_candidate<SplitChoice>(candidates_, parallel, score_column, choice_scratch_);
    if (!best || !(best->gain > statistic_.min_gain())) return make_leaf();
    if (statistic_.is_canary(best->feature)) {
      if (depth == 0) canary_won_root_ = true;
      return make_leaf();
    }
    split.choice = *best;
    split.sample_count = n;
    split.payload = statistic_.split(std::move(node), node_rows);
    return std::nullopt;
  }

  std::size_t partition(std::span<std::size_t> rows, const Split& split) {
    return statistic_.partition(rows, split.choice);
  }

  std::size_t build_histograms(std::span<const std::size_t> rows) {
    if constexpr (Statistic::kHistograms) return statistic_.build_histograms(rows);
    return kNoHistogram;
  }
  void subtract_histograms(std::size_t parent, std::size_t child) {
    if constexpr (Statistic::kHistograms) statistic_.subtract_histograms(parent, child);
  }
  void release_histograms(std::size_t handle) {
    if constexpr (Statistic::kHistograms) statistic_.release_histograms(handle);
  }

  // A child that is certain to be a leaf never needs histograms.
  bool needs_histograms(std::size_t n_rows, std::size_t depth) const {
    return Statistic::kHistograms && n_rows != 0 && depth < options_.max_depth &&
           n_rows >= options_.min_samples_split;
  }

  std::size_t append_split(Split&& split, std::size_t left, std::size_t right) {
    nodes.push_back(statistic_.split_node(std::move(split.payload), split.choice, split.sample_count, left, right));
    return nodes.size() - 1;
  }

 private:
  Statistic& statistic_;
  bool randomized_;
  const TreeTrainingOptions& options_;
  std::size_t n_columns_;
  std::vector<std::size_t> candidates_;
  std::vector<std::optional<SplitChoice>> choice_scratch_;
  const std::size_t* row_base_ = nullptr;
  std::vector<second_order::LeafRows::Range> leaf_ranges_;
  bool canary_won_root_ = false;
};

// Grows a binary tree over rows 0 .. n_rows-1 with the builder; returns the
// root's index (the nodes stay in the builder). Given `leaf_rows`, it
// receives the partitioned row list and each leaf's range.
template <typename Statistic>
std::size_t grow_binary_nodes(BinaryNodeBuilder<Statistic>& builder, std::size_t n_rows,
                              second_order::LeafRows* leaf_rows = nullptr) {
  std::vector<std::size_t> rows(n_rows);
  for (std::size_t i = 0; i < n_rows; ++i) rows[i] = i;
  if (leaf_rows != nullptr) builder.record_leaf_ranges(rows.data());
  const std::size_t root = grow_binary_tree(builder, std::span<std::size_t>(rows));
  if (leaf_rows != nullptr) {
    leaf_rows->rows = std::move(rows);
    leaf_rows->leaves = std::move(builder.leaf_ranges());
  }
  return root;
}

// The histograms of the regression statistics (mean: sum and sum of squares;
// second order: gradient and hessian; both with a count per bin): a pool of
// flat buffers, the row-major copy of the bins, and the column views the
// partition reads.
template <typename Bin, double Bin::*First, double Bin::*Second>
class RegressionHistograms {
 public:
  // Given `base` and `sampled_rows` (the table is a row sample of base's
  // table), the row-major copy is gathered from `base`.
  RegressionHistograms(const gravelwick_data::TableAccess& table, std::size_t n_threads,
                       const RowMajorBins* base = nullptr, std::span<const std::size_t> sampled_rows = {})
      : parallel_(n_threads >= 2),
        n_threads_(n_threads),
        columns_(read_histogram_columns(table)),
        stride_(std::max<std::size_t>(table.numeric_bin_cap(), 2)),
        pool_(columns_.size() * stride_),
        row_major_(histogram_row_major(columns_, table.n_rows(), parallel_, base, sampled_rows)) {}

  const std::vector<HistogramColumn>& columns() const { return columns_; }
  bool parallel() const { return parallel_; }

  // The bins of one column in the histograms `id`.
  std::span<const Bin> column(std::size_t id, std::size_t column) const {
    return {pool_.data(id) + column * stride_, columns_[column].bins};
  }
  bool score_in_parallel(std::size_t candidates) const {
    return parallel_ && candidates * stride_ * 2 >= kParallelBinWork;
  }

  // The histograms of `rows`, where values(row, first, second) gives the two
  // sums a row adds. The values are gathered by position first (in row
  // blocks on the workers for large nodes), then accumulated.
  template <typename Values>
  std::size_t build(std::span<const std::size_t> rows, Values&& values) {
    const std::size_t n = rows.size();
    first_.resize(n);
    second_.resize(n);
    constexpr std::size_t kBlock = 16384;
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    for_each_index(parallel_ && blocks > 1, blocks, [&](std::size_t block) {
      const std::size_t end = std::min(n, (block + 1) * kBlock);
      for (std::size_t i = block * kBlock; i < end; ++i) values(rows[i], first_[i], second_[i]);
    });
    const std::size_t id = pool_.acquire_zeroed();
    const bool parallel = parallel_ && n * columns_.size() >= kParallelRowWork;
    build_node_histograms<Bin, First, Second>(columns_, row_major_, rows, stride_, parallel, n_threads_,
                                              pool_.data(id), first_.data(), second_.data());
    return id;
  }
  void subtract(std::size_t parent, std::size_t child) {
    subtract_bins<Bin, First, Second>(pool_.span(parent), pool_.span(child));
  }
  void release(std::size_t id) { pool_.release(id); }

  // The split column's bins are read from the row-major copy when there is
  // one: the node's rows are positions of the copy, mostly increasing.
  std::size_t partition(std::span<std::size_t> rows, const SplitChoice& choice) {
    if (!row_major_.empty()) {
      return partition_rows_by_threshold(row_major_, choice.feature, rows, choice.threshold_bin, parallel_,
                                         partition_scratch_);
    }
    return partition_rows_by_threshold(columns_[choice.feature].view, rows, choice.threshold_bin, parallel_,
                                       partition_scratch_);
  }

 private:
  bool parallel_;
  std::size_t n_threads_;
  std::vector<HistogramColumn> columns_;
  std::size_t stride_;
  HistogramPool<Bin> pool_;
  RowMajorBins row_major_;
  ForwardSwapScratch partition_scratch_;
  std::vector<double> first_;
  std::vector<double> second_;
};

}  // namespace gravelwick_core::tree::detail
