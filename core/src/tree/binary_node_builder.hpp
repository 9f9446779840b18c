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
//     // Optional: called once with the row list before the root is evaluated
//     // (every node's rows are a slice of it).
//     void start(std::span<const std::size_t> rows);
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
//     // Optional: both children's summaries right after the partition (one
//     // pass can then serve both); a statistic without it summarizes each
//     // child when the child is evaluated.
//     void summarize_children(std::span<const std::size_t> left, std::span<const std::size_t> right,
//                             Node& left_node, Node& right_node);
//     // With summarize_children: whether a node of `n` rows has its children
//     // summed on a worker, alongside the driver's next steps.
//     bool summarize_concurrently(std::size_t n);
//     std::size_t build_histograms(std::span<const std::size_t> rows);   // histogram statistics only
//     void subtract_histograms(std::size_t parent, std::size_t child);
//     void release_histograms(std::size_t handle);
//     double leaf_value(const NodeRecord&);     // regression statistics: for the leaf ranges
//   };
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <tbb/task_group.h>

#include "gravelwick/core/tree/common.hpp"
#include "gravelwick/core/tree/growth_buffers.hpp"
#include "gravelwick/core/tree/regressor.hpp"
#include "gravelwick/core/tree/second_order.hpp"
#include "histogram_builders.hpp"
#include "histogram_columns.hpp"
#include "workers.hpp"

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
  BinaryNodeBuilder(const BinaryNodeBuilder&) = delete;
  BinaryNodeBuilder& operator=(const BinaryNodeBuilder&) = delete;
  // A growth left by an exception may still be summing children.
  ~BinaryNodeBuilder() {
    try {
      wait_for_summaries();
    } catch (...) {
    }
  }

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

  // Tells the statistic the row list the growth partitions.
  void start(std::span<const std::size_t> rows) {
    if constexpr (requires { statistic_.start(rows); }) statistic_.start(rows);
  }

  // Whether a canary column won the root (growth then stops at the root).
  bool canary_won_root() const { return canary_won_root_; }

  std::optional<std::size_t> evaluate(std::span<std::size_t> rows, std::size_t depth, std::size_t& histograms,
                                      Split& split) {
    const std::size_t n = rows.size();
    typename Statistic::Node node = node_summary(rows, histograms);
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

  // The children are evaluated next, left first, then the left subtree, then
  // the right child: their summaries wait on a stack in that order.
  // A large node's children are summed on a worker while the driver builds
  // the smaller child's histograms (the sums are the same on any thread); the
  // left child waits for them when it is evaluated.
  std::size_t partition(std::span<std::size_t> rows, const Split& split) {
    const std::size_t n_left = statistic_.partition(rows, split.choice);
    if constexpr (kChildSummaries) {
      wait_for_summaries();
      const std::span<const std::size_t> left(rows.data(), n_left);
      const std::span<const std::size_t> right(rows.data() + n_left, rows.size() - n_left);
      pending_.push_back(PendingSummary{right.data(), right.size()});
      pending_.push_back(PendingSummary{left.data(), left.size()});
      const std::size_t top = pending_.size() - 1;
      typename Statistic::Node* left_node = &pending_[top].node;
      typename Statistic::Node* right_node = &pending_[top - 1].node;
      if (statistic_.summarize_concurrently(rows.size())) {
        summaries_.run([this, left, right, left_node, right_node] {
          statistic_.summarize_children(left, right, *left_node, *right_node);
        });
        summaries_running_ = true;
      } else {
        statistic_.summarize_children(left, right, *left_node, *right_node);
      }
    }
    return n_left;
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
  static constexpr bool kChildSummaries = requires(Statistic& s, std::span<const std::size_t> r,
                                                   typename Statistic::Node& node) {
    s.summarize_children(r, r, node, node);
  };
  struct PendingSummary {
    const std::size_t* rows = nullptr;
    std::size_t n = 0;
    typename Statistic::Node node{};
  };

  // The node's summary: the one its parent's partition left for it, or
  // computed here (at the root, or for statistics that summarize each node).
  typename Statistic::Node node_summary(std::span<std::size_t> rows, std::size_t histograms) {
    if constexpr (kChildSummaries) {
      wait_for_summaries();
      if (!pending_.empty()) {
        PendingSummary& top = pending_.back();
        GW_CHECK(top.rows == rows.data() && top.n == rows.size(), "children are evaluated in partition order");
        typename Statistic::Node node = std::move(top.node);
        pending_.pop_back();
        return node;
      }
    }
    return statistic_.summarize(rows, histograms);
  }

  void wait_for_summaries() {
    if (!summaries_running_) return;
    summaries_running_ = false;
    summaries_.wait();
  }

  Statistic& statistic_;
  tbb::task_group summaries_;
  bool summaries_running_ = false;
  bool randomized_;
  const TreeTrainingOptions& options_;
  std::size_t n_columns_;
  std::vector<std::size_t> candidates_;
  std::vector<std::optional<SplitChoice>> choice_scratch_;
  const std::size_t* row_base_ = nullptr;
  std::vector<second_order::LeafRows::Range> leaf_ranges_;
  bool canary_won_root_ = false;
  std::vector<PendingSummary> pending_;
};

// Grows a binary tree over rows 0 .. n_rows-1 with the builder; returns the
// root's index (the nodes stay in the builder). Given `leaf_rows`, it
// receives the partitioned row list and each leaf's range.
// The row list is made in `storage` when given (its previous contents are
// dropped, its capacity reused).
template <typename Statistic>
std::size_t grow_binary_nodes(BinaryNodeBuilder<Statistic>& builder, std::size_t n_rows,
                              second_order::LeafRows* leaf_rows = nullptr, std::vector<std::size_t>* storage = nullptr) {
  std::vector<std::size_t> rows;
  if (storage != nullptr) rows = std::move(*storage);
  rows.resize(n_rows);
  for (std::size_t i = 0; i < n_rows; ++i) rows[i] = i;
  if (leaf_rows != nullptr) builder.record_leaf_ranges(rows.data());
  builder.start(rows);
  const std::size_t root = grow_binary_tree(builder, std::span<std::size_t>(rows));
  if (leaf_rows != nullptr) {
    leaf_rows->rows = std::move(rows);
    leaf_rows->leaves = std::move(builder.leaf_ranges());
  } else if (storage != nullptr) {
    *storage = std::move(rows);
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
  // table), the row-major copy is gathered from `base`. The row-sized
  // arrays live in `buffers` when given (else in storage of its own).
  RegressionHistograms(const gravelwick_data::TableAccess& table, Workers workers,
                       const RowMajorBins* base = nullptr, std::span<const std::size_t> sampled_rows = {},
                       GrowthBuffers* buffers = nullptr)
      : parallel_(workers.parallel()),
        workers_(workers),
        columns_(read_histogram_columns(table)),
        stride_(std::max<std::size_t>(table.numeric_bin_cap(), 2)),
        pool_(columns_.size() * stride_),
        row_major_(histogram_row_major(columns_, table.n_rows(), parallel_, workers.count(), base, sampled_rows)),
        own_(buffers == nullptr ? std::make_unique<GrowthBuffers>() : nullptr),
        buffers_(buffers == nullptr ? own_.get() : buffers),
        first_(buffers_->first),
        second_(buffers_->second),
        partition_scratch_(buffers_->partition) {}

  const std::vector<HistogramColumn>& columns() const { return columns_; }
  bool parallel() const { return parallel_; }

  // The bins of one column in the histograms `id`.
  std::span<const Bin> column(std::size_t id, std::size_t column) const {
    return {pool_.data(id) + column * stride_, columns_[column].bins};
  }
  bool score_in_parallel(std::size_t candidates) const {
    return parallel_ && candidates * stride_ * 2 >= kParallelBinWork;
  }

  // Starts a growth over the row list `rows` (every node is a slice of it):
  // values(row, first, second) gives the two sums a row adds. They are kept
  // by position in the row list and move with the rows at each partition, so
  // a node's values are contiguous and in its row order.
  // On several workers the values have a second buffer: a large node's
  // partition gathers its values into the other buffer at the same
  // positions instead of copying them back.
  template <typename Values>
  void start(std::span<const std::size_t> rows, Values&& values) {
    base_ = rows.data();
    first_.resize(rows.size());
    second_.resize(rows.size());
    if (parallel_) {
      partition_scratch_.first.resize(rows.size());
      partition_scratch_.second.resize(rows.size());
    }
    holders_.assign(1, Holder{0, 0});
    gather(rows, 0, values);
  }

  // The values of a node's rows (a slice of the started row list).
  const double* first(std::span<const std::size_t> rows) const {
    const std::size_t begin = offset(rows);
    return first_buffer(holder(begin)) + begin;
  }
  const double* second(std::span<const std::size_t> rows) const {
    const std::size_t begin = offset(rows);
    return second_buffer(holder(begin)) + begin;
  }

  // The histograms of `rows`.
  std::size_t build(std::span<const std::size_t> rows) {
    const std::size_t id = pool_.acquire_zeroed();
    const bool parallel = parallel_ && rows.size() * columns_.size() >= kParallelRowWork;
    build_node_histograms<Bin, First, Second>(columns_, row_major_, rows, stride_, parallel, workers_.count(),
                                              pool_.data(id), first(rows), second(rows));
    return id;
  }
  void subtract(std::size_t parent, std::size_t child) {
    subtract_bins<Bin, First, Second>(pool_.span(parent), pool_.span(child));
  }
  void release(std::size_t id) { pool_.release(id); }

  // The split column's bins are read from the row-major copy when there is
  // one: the node's rows are positions of the copy, mostly increasing (a
  // column read through the sample's row map costs two scattered reads a
  // row). The node's values move with its rows.
  std::size_t partition(std::span<std::size_t> rows, const SplitChoice& choice) {
    const std::size_t begin = offset(rows);
    const std::uint8_t from = holder(begin);
    const std::uint8_t to = from ^ 1;
    bool moved = false;
    CarriedValues carried{first_buffer(from) + begin, second_buffer(from) + begin};
    if (parallel_) {
      carried.first_out = first_buffer(to) + begin;
      carried.second_out = second_buffer(to) + begin;
      carried.moved = &moved;
    }
    const PartitionBlocks shape = PartitionBlocks::for_node(rows.size(), workers_.count());
    const std::size_t n_left =
        row_major_.empty()
            ? partition_rows_by_threshold(columns_[choice.feature].view, rows, choice.threshold_bin, parallel_,
                                          partition_scratch_, shape, carried)
            : partition_rows_by_threshold(row_major_, choice.feature, rows, choice.threshold_bin, parallel_,
                                          partition_scratch_, shape, carried);
    if (moved) set_holder(begin, begin + rows.size(), to);
    return n_left;
  }

 private:
  std::size_t offset(std::span<const std::size_t> rows) const {
    GW_CHECK(base_ != nullptr && rows.data() >= base_ && rows.data() + rows.size() <= base_ + first_.size(),
             "a node's rows are a slice of the started row list");
    return static_cast<std::size_t>(rows.data() - base_);
  }
  // Which buffer holds the values at each position: holders_ lists where the
  // holder changes, in position order (a holder runs to the next entry).
  struct Holder {
    std::size_t begin;
    std::uint8_t buffer;
  };
  std::uint8_t holder(std::size_t position) const {
    const auto after = std::upper_bound(holders_.begin(), holders_.end(), position,
                                        [](std::size_t p, const Holder& h) { return p < h.begin; });
    return std::prev(after)->buffer;
  }
  // [begin, end) (a node's slice, within one holder's run) now held by `buffer`.
  void set_holder(std::size_t begin, std::size_t end, std::uint8_t buffer) {
    const std::uint8_t at_end = holder(end);
    auto first = std::lower_bound(holders_.begin(), holders_.end(), begin,
                                  [](const Holder& h, std::size_t p) { return h.begin < p; });
    auto last = std::lower_bound(first, holders_.end(), end, [](const Holder& h, std::size_t p) { return h.begin < p; });
    const bool end_listed = last != holders_.end() && last->begin == end;
    first = holders_.erase(first, last);
    first = holders_.insert(first, Holder{begin, buffer});
    if (!end_listed && end < first_.size()) holders_.insert(std::next(first), Holder{end, at_end});
  }
  const double* first_buffer(std::uint8_t buffer) const {
    return buffer == 0 ? first_.data() : partition_scratch_.first.data();
  }
  const double* second_buffer(std::uint8_t buffer) const {
    return buffer == 0 ? second_.data() : partition_scratch_.second.data();
  }
  double* first_buffer(std::uint8_t buffer) { return buffer == 0 ? first_.data() : partition_scratch_.first.data(); }
  double* second_buffer(std::uint8_t buffer) {
    return buffer == 0 ? second_.data() : partition_scratch_.second.data();
  }

  // first_/second_ at [begin, begin + rows.size()) from the rows' values, in
  // row blocks on the workers for large nodes.
  template <typename Values>
  void gather(std::span<const std::size_t> rows, std::size_t begin, Values&& values) {
    const std::size_t n = rows.size();
    double* first = first_.data() + begin;
    double* second = second_.data() + begin;
    constexpr std::size_t kBlock = 16384;
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    for_each_index(parallel_ && blocks > 1, blocks, [&](std::size_t block) {
      const std::size_t end = std::min(n, (block + 1) * kBlock);
      for (std::size_t i = block * kBlock; i < end; ++i) values(rows[i], first[i], second[i]);
    });
  }

 private:
  bool parallel_;
  Workers workers_;
  std::vector<HistogramColumn> columns_;
  std::size_t stride_;
  HistogramPool<Bin> pool_;
  RowMajorBins row_major_;
  std::unique_ptr<GrowthBuffers> own_;
  GrowthBuffers* buffers_;
  std::vector<double>& first_;  // values by position in the row list
  std::vector<double>& second_;
  ForwardSwapScratch& partition_scratch_;  // its first/second: the values' second buffer
  const std::size_t* base_ = nullptr;     // the row list of the growth
  std::vector<Holder> holders_;
};

}  // namespace gravelwick_core::tree::detail
