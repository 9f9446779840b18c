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
//     // (every node's rows are a slice of it; it starts as 0 .. n-1 in order).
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
//     // Optional, for growths that hand subtrees to lanes of their own: a
//     // statistic for one such subtree, sharing `whole`'s columns, bins and
//     // carried values and keeping histogram buffers of its own, that works
//     // on the calling thread only when the tag gives one worker (its
//     // partitions then move values in place, within the subtree's rows),
//     // else on `whole`'s workers; how many workers the growth has; and
//     // `whole`'s histograms `handle` copied into a buffer of this statistic's.
//     Statistic(Statistic& whole, SubtreeLaneTag);
//     std::size_t subtree_workers();
//     std::size_t adopt_histograms(const Statistic& whole, std::size_t handle);
//   };
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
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

// Selects the constructor of a statistic (and of its histograms) for one
// subtree grown apart from the rest: on one worker, or on the whole growth's
// workers when `workers` is above 1.
struct SubtreeLaneTag {
  std::size_t workers = 1;
};

// A regression node's children, each replaced by relink(child).
template <typename Relink>
void relink_children(RegressionNode& node, Relink&& relink) {
  if (auto* split = std::get_if<RegressionNode::Binary>(&node)) {
    split->left = relink(split->left);
    split->right = relink(split->right);
  }
}

template <typename Statistic>
class BinaryNodeBuilder {
 public:
  using NodeRecord = typename Statistic::NodeRecord;

  BinaryNodeBuilder(Statistic& statistic, bool randomized, const TreeTrainingOptions& options,
                    const GrowthTuning& tuning = {})
      : statistic_(statistic),
        randomized_(randomized),
        options_(options),
        tuning_(tuning),
        n_columns_(statistic.n_columns()) {
    if constexpr (requires { statistic.set_parallel_partition_rows(tuning.parallel_partition_rows); }) {
      statistic.set_parallel_partition_rows(tuning.parallel_partition_rows);
    }
  }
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
  // Whether the growth's passes run on several workers.
  bool parallel() const {
    if constexpr (kSubtrees) {
      return statistic_.subtree_workers() > 1;
    } else {
      return false;
    }
  }
  std::vector<second_order::LeafRows::Range>& leaf_ranges() { return leaf_ranges_; }

  // Tells the statistic the row list the growth partitions: every row
  // 0 .. n-1, in order (grow_binary_nodes makes it so).
  // A large root's sums (one chain in row order) are added on a worker while
  // this thread builds the root's histograms.
  void start(std::span<const std::size_t> rows) {
    root_rows_ = rows.size();
    if constexpr (requires { statistic_.start(rows); }) statistic_.start(rows);
    if constexpr (kChildSummaries && Statistic::kHistograms) {
      if (statistic_.summarize_concurrently(rows.size())) {
        pending_.push_back(PendingSummary{rows.data(), rows.size()});
        typename Statistic::Node* root = &pending_.back().node;
        summaries_.run([this, rows, root] { *root = statistic_.summarize(rows, kNoHistogram); });
        summaries_running_ = true;
        root_summing_ = true;
      }
    }
  }

  // Whether a canary column won the root (growth then stops at the root).
  bool canary_won_root() const { return canary_won_root_; }

  std::optional<std::size_t> evaluate(std::span<std::size_t> rows, std::size_t depth, std::size_t& histograms,
                                      Split& split) {
    const std::size_t n = rows.size();
    if constexpr (Statistic::kHistograms) {
      // While the root's sums are added, its histograms are built unless the
      // root is a leaf whatever its sums (they are released again if the
      // sums make it one).
      if (std::exchange(root_summing_, false) && histograms == kNoHistogram && needs_histograms(n, depth)) {
        histograms = statistic_.build_histograms(rows);
      }
    }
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

  // ---- subtrees grown on single workers (statistics that provide them) ----
  //
  // On several workers, a node below the cut-off that may split is set aside
  // with its rows, depth, histograms and summary, and a placeholder takes its
  // place in the node list. Once the rest of the tree is grown, the subtrees
  // grow side by side, each on one worker with a builder of its own (its own
  // nodes, candidates, pending summaries and histogram buffers; the rows and
  // carried values are shared, each subtree touching only its own slice).
  // The choices of a node do not depend on where it grows, so splicing each
  // subtree's nodes in at its placeholder gives the sequential node list.
  static constexpr bool kSubtrees = requires(Statistic& s, const Statistic& whole, std::size_t h) {
    Statistic(s, SubtreeLaneTag{});
    s.adopt_histograms(whole, h);
    { s.subtree_workers() } -> std::convertible_to<std::size_t>;
  };

  bool defers(std::size_t n_rows, std::size_t depth) const
    requires kSubtrees
  {
    const std::size_t workers = statistic_.subtree_workers();
    if (lane_ || workers < 2 || !needs_histograms(n_rows, depth)) return false;
    return small_subtree(n_rows) || workers >= tuning_.side_by_side_workers;
  }

  std::size_t defer(std::span<std::size_t> rows, std::size_t depth, std::size_t histograms)
    requires kSubtrees
  {
    Deferred deferred;
    deferred.wide = !small_subtree(rows.size());
    deferred.rows = rows;
    deferred.depth = depth;
    deferred.histograms = histograms;
    deferred.placeholder = nodes.size();
    deferred.leaf_position = leaf_ranges_.size();
    if constexpr (kChildSummaries) deferred.summary = take_pending_summary(rows);
    deferred_.push_back(std::move(deferred));
    nodes.emplace_back();
    return nodes.size() - 1;
  }

  std::size_t deferred_subtrees() const
    requires kSubtrees
  {
    return deferred_.size();
  }
  std::size_t deferred_rows(std::size_t i) const
    requires kSubtrees
  {
    return deferred_[i].rows.size();
  }
  std::size_t subtree_workers() const
    requires kSubtrees
  {
    return statistic_.subtree_workers();
  }

  // One worker's statistic and builder, reused for every small subtree it
  // grows; or, with several workers, the statistic and builder of one large
  // subtree, which sets its own small (and large) nodes aside in turn.
  struct SubtreeLane {
    explicit SubtreeLane(BinaryNodeBuilder& whole, std::size_t workers = 1)
        : statistic(whole.statistic_, SubtreeLaneTag{workers}),
          builder(statistic, whole.randomized_, whole.options_, whole.tuning_) {
      builder.lane_ = workers < 2;
      builder.root_rows_ = whole.root_rows_;
      builder.row_base_ = whole.row_base_;
    }
    Statistic statistic;
    BinaryNodeBuilder builder;
  };

  // Grows the i-th set-aside subtree: a small one with `lane`, a large one
  // with a lane of its own on every worker.
  void grow_subtree(SubtreeLane& lane, std::size_t i)
    requires kSubtrees
  {
    if (deferred_[i].wide) {
      SubtreeLane wide(*this, statistic_.subtree_workers());
      grow_deferred(wide, i);
    } else {
      grow_deferred(lane, i);
    }
  }

  std::size_t splice_subtrees(std::size_t root)
    requires kSubtrees
  {
    if (deferred_.empty()) return root;
    for (Deferred& deferred : deferred_) release_histograms(std::exchange(deferred.histograms, kNoHistogram));
    std::vector<NodeRecord> upper = std::move(nodes);
    std::size_t total = upper.size();
    for (const Deferred& deferred : deferred_) total += deferred.nodes.size() - 1;
    nodes.clear();
    nodes.reserve(total);
    std::vector<std::size_t> moved_to(upper.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < upper.size(); ++i) {
      if (next < deferred_.size() && deferred_[next].placeholder == i) {
        Deferred& deferred = deferred_[next++];
        const std::size_t offset = nodes.size();
        for (NodeRecord& node : deferred.nodes) {
          relink_children(node, [offset](std::size_t child) { return child + offset; });
          nodes.push_back(std::move(node));
        }
        moved_to[i] = offset + deferred.root;
        continue;
      }
      relink_children(upper[i], [&](std::size_t child) { return moved_to[child]; });
      moved_to[i] = nodes.size();
      nodes.push_back(std::move(upper[i]));
    }
    GW_CHECK(next == deferred_.size() && nodes.size() == total, "every subtree is spliced at its placeholder");
    if (row_base_ != nullptr) {
      std::vector<second_order::LeafRows::Range> upper_ranges = std::move(leaf_ranges_);
      leaf_ranges_.clear();
      std::size_t copied = 0;
      for (const Deferred& deferred : deferred_) {
        leaf_ranges_.insert(leaf_ranges_.end(), upper_ranges.begin() + static_cast<std::ptrdiff_t>(copied),
                            upper_ranges.begin() + static_cast<std::ptrdiff_t>(deferred.leaf_position));
        leaf_ranges_.insert(leaf_ranges_.end(), deferred.leaf_ranges.begin(), deferred.leaf_ranges.end());
        copied = deferred.leaf_position;
      }
      leaf_ranges_.insert(leaf_ranges_.end(), upper_ranges.begin() + static_cast<std::ptrdiff_t>(copied),
                          upper_ranges.end());
    }
    deferred_.clear();
    return moved_to[root];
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
  // A subtree set aside for a lane of its own, and once grown its nodes (in
  // post-order, linked within the subtree) and leaf ranges.
  struct Deferred {
    bool wide = false;  // grown on every worker, not on one
    std::span<std::size_t> rows;
    std::size_t depth = 0;
    std::size_t histograms = kNoHistogram;  // a handle of the whole growth's statistic
    std::size_t placeholder = 0;             // its index in the upper node list
    std::size_t leaf_position = 0;           // where its leaf ranges go among the upper ones
    typename Statistic::Node summary{};
    std::size_t root = 0;
    std::vector<NodeRecord> nodes;
    std::vector<second_order::LeafRows::Range> leaf_ranges;
  };

  // Grows the i-th set-aside subtree with `lane`'s builder.
  void grow_deferred(SubtreeLane& lane, std::size_t i)
    requires kSubtrees
  {
    Deferred& deferred = deferred_[i];
    BinaryNodeBuilder& builder = lane.builder;
    builder.nodes.clear();
    builder.leaf_ranges_.clear();
    if constexpr (kChildSummaries) {
      builder.pending_.push_back(
          PendingSummary{deferred.rows.data(), deferred.rows.size(), std::move(deferred.summary)});
    }
    const std::size_t histograms = deferred.histograms == kNoHistogram
                                       ? kNoHistogram
                                       : lane.statistic.adopt_histograms(statistic_, deferred.histograms);
    deferred.root = grow_binary_tree(builder, deferred.rows, deferred.depth, histograms);
    deferred.nodes.assign(std::make_move_iterator(builder.nodes.begin()), std::make_move_iterator(builder.nodes.end()));
    deferred.leaf_ranges.assign(builder.leaf_ranges_.begin(), builder.leaf_ranges_.end());
  }

  // Whether a node of `n_rows` rows (that may split) is small enough to grow
  // on one worker, beside the other such nodes.
  bool small_subtree(std::size_t n_rows) const {
    const double workers = static_cast<double>(statistic_.subtree_workers());
    return n_rows < tuning_.subtree_rows &&
           static_cast<double>(n_rows) * workers <= tuning_.worker_shares * static_cast<double>(root_rows_);
  }

  // The node's summary: the one its parent's partition left for it, or
  // computed here (at the root, or for statistics that summarize each node).
  typename Statistic::Node node_summary(std::span<std::size_t> rows, std::size_t histograms) {
    if constexpr (kChildSummaries) {
      wait_for_summaries();
      if (!pending_.empty()) return take_pending_summary(rows);
    }
    return statistic_.summarize(rows, histograms);
  }
  // The summary the parent's partition left for the node over `rows`.
  typename Statistic::Node take_pending_summary(std::span<const std::size_t> rows) {
    wait_for_summaries();
    GW_CHECK(!pending_.empty(), "children are evaluated in partition order");
    PendingSummary& top = pending_.back();
    GW_CHECK(top.rows == rows.data() && top.n == rows.size(), "children are evaluated in partition order");
    typename Statistic::Node node = std::move(top.node);
    pending_.pop_back();
    return node;
  }

  void wait_for_summaries() {
    if (!summaries_running_) return;
    summaries_running_ = false;
    summaries_.wait();
  }

  Statistic& statistic_;
  tbb::task_group summaries_;
  bool summaries_running_ = false;
  bool root_summing_ = false;  // the root's sums are being added
  bool randomized_;
  const TreeTrainingOptions& options_;
  GrowthTuning tuning_;
  bool lane_ = false;  // grows one small subtree on one worker
  std::size_t root_rows_ = 0;
  std::size_t n_columns_;
  std::vector<std::size_t> candidates_;
  std::vector<std::optional<SplitChoice>> choice_scratch_;
  const std::size_t* row_base_ = nullptr;
  std::vector<second_order::LeafRows::Range> leaf_ranges_;
  bool canary_won_root_ = false;
  std::vector<PendingSummary> pending_;
  std::vector<Deferred> deferred_;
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
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  const std::size_t blocks = (n_rows + kBlock - 1) / kBlock;
  for_each_index(builder.parallel() && blocks > 1, blocks, [&](std::size_t block) {
    const std::size_t end = std::min(n_rows, (block + 1) * kBlock);
    for (std::size_t i = block * kBlock; i < end; ++i) rows[i] = i;
  });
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
// partition reads. A subtree grown on one worker has histograms of its own
// that share the whole growth's columns, copy and carried values.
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
        owned_(std::make_unique<Shared>(table, workers, base, sampled_rows, buffers)),
        shared_(owned_.get()),
        pool_(shared_->columns.size() * shared_->stride) {}

  // The histograms of one subtree of `whole`'s growth (whose own growth is
  // done or waits), on the calling thread only, or on `whole`'s workers when
  // the tag asks for several. On one thread its partitions move the carried
  // values in place; on several they also gather them into the other buffer,
  // and use the growth's partition arrays over the subtree's positions
  // (subtrees growing side by side hold disjoint positions). Either way the
  // record of which buffer holds a position starts as `whole`'s.
  RegressionHistograms(RegressionHistograms& whole, SubtreeLaneTag tag)
      : parallel_(whole.parallel_ && tag.workers > 1),
        shared_passes_(whole.parallel_),
        workers_(parallel_ ? whole.workers_.count() : 1),
        shared_(whole.shared_),
        pool_(whole.pool_.buffer_size()),
        holders_(whole.holders_),
        lane_(true) {}

  const std::vector<HistogramColumn>& columns() const { return shared_->columns; }
  bool parallel() const { return parallel_; }
  Workers workers() const { return workers_; }

  // The bins of one column in the histograms `id`.
  std::span<const Bin> column(std::size_t id, std::size_t column) const {
    return {pool_.data(id) + column * shared_->stride, shared_->columns[column].bins};
  }
  bool score_in_parallel(std::size_t candidates) const {
    return parallel_ && candidates * shared_->stride * 2 >= kParallelBinWork;
  }
  // Nodes below this many rows are partitioned on the calling thread where
  // the carrying swap trades blocks of rows (GrowthTuning).
  void set_parallel_partition_rows(std::size_t rows) { parallel_partition_rows_ = rows; }

  // Starts a growth over the row list `rows`, which holds every row 0 .. n-1
  // in order (every node is a slice of it): values(row, first, second) gives
  // the two sums a row adds. They are kept by position in the row list and
  // move with the rows at each partition, so a node's values are contiguous
  // and in its row order.
  template <typename Values>
  void start(std::span<const std::size_t> rows, Values&& values) {
    shared_->first.resize(rows.size());
    shared_->second.resize(rows.size());
    prepare(rows);
    gather(rows, 0, values);
  }
  // The same when the values already are the growth's value buffers, by
  // position (the caller assembled them there): nothing is copied.
  void start_in_place(std::span<const std::size_t> rows) {
    GW_CHECK(shared_->first.size() == rows.size() && shared_->second.size() == rows.size(),
             "values in place cover the growth's row list");
    prepare(rows);
  }
  // Whether `first` and `second` are the growth's own value buffers.
  bool holds_values(const double* first, const double* second) const {
    return first == shared_->first.data() && second == shared_->second.data();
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
    const Shared& s = *shared_;
    const bool parallel = shared_passes_ && rows.size() * s.columns.size() >= kParallelRowWork;
    // Only the root holds the whole row list, and its histograms are built
    // before it is partitioned, while the list is every row in order: the
    // kernels then read the rows' bins one after another.
    const bool in_order = rows.data() == s.base && rows.size() == s.first.size();
    build_node_histograms<Bin, First, Second>(s.columns, s.row_major, rows, s.stride, parallel, workers_.count(),
                                              pool_.data(id), first(rows), second(rows), in_order);
    return id;
  }
  void subtract(std::size_t parent, std::size_t child) {
    subtract_bins<Bin, First, Second>(pool_.span(parent), pool_.span(child));
  }
  void release(std::size_t id) { pool_.release(id); }
  // A copy of `whole`'s histograms `id` in a buffer of this pool.
  std::size_t adopt(const RegressionHistograms& whole, std::size_t id) {
    const std::size_t own = pool_.acquire();
    std::copy_n(whole.pool_.data(id), pool_.buffer_size(), pool_.data(own));
    return own;
  }

  // The split column's bins are read from the densest source that holds
  // them by the node's row positions: the column itself when it is an array
  // of bins without a row map; else the copy's bins column by column when it
  // keeps them; else the row-major copy's rows (the node's rows are positions
  // of the copy, mostly increasing, where a column read through the sample's
  // row map costs two scattered reads a row). The node's values move with
  // its rows.
  std::size_t partition(std::span<std::size_t> rows, const SplitChoice& choice) {
    Shared& s = *shared_;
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
    const PartitionBlocks shape = PartitionBlocks::for_node(rows.size(), workers_.count(), parallel_partition_rows_);
    const gravelwick_data::BinnedColumnView& view = s.columns[choice.feature].view;
    using Storage = gravelwick_data::BinnedColumnView::Storage;
    const bool plain_view = view.row_map == nullptr && (view.storage == Storage::U8 || view.storage == Storage::U16);
    const std::uint8_t* by_column = s.row_major.column_bins(choice.feature);
    std::size_t n_left = 0;
    ForwardSwapScratch& scratch = lane_ ? lane_scratch_ : s.partition_scratch;
    if (lane_) {
      lane_scratch_.window_of = &s.partition_scratch;
      lane_scratch_.window_begin = begin;
    }
    if (plain_view || s.row_major.empty()) {
      n_left = partition_rows_by_threshold(view, rows, choice.threshold_bin, parallel_, scratch, shape, carried);
    } else if (by_column != nullptr) {
      n_left = partition_rows_by_threshold(by_column, 1, rows, choice.threshold_bin, parallel_, scratch, shape,
                                           carried);
    } else {
      n_left = partition_rows_by_threshold(s.row_major, choice.feature, rows, choice.threshold_bin, parallel_,
                                           scratch, shape, carried);
    }
    if (moved) set_holder(begin, begin + rows.size(), to);
    return n_left;
  }

 private:
  // Which buffer holds the values at each position: holders lists where the
  // holder changes, in position order (a holder runs to the next entry).
  struct Holder {
    std::size_t begin;
    std::uint8_t buffer;
  };
  // What every subtree's histograms share with the whole growth's.
  struct Shared {
    Shared(const gravelwick_data::TableAccess& table, Workers workers, const RowMajorBins* base_bins,
           std::span<const std::size_t> sampled_rows, GrowthBuffers* given)
        : columns(read_histogram_columns(table)),
          stride(std::max<std::size_t>(table.numeric_bin_cap(), 2)),
          row_major(histogram_row_major(columns, table.n_rows(), workers.parallel(), workers.count(), base_bins,
                                        sampled_rows)),
          own(given == nullptr ? std::make_unique<GrowthBuffers>() : nullptr),
          buffers(given == nullptr ? own.get() : given),
          first(buffers->first),
          second(buffers->second),
          partition_scratch(buffers->partition) {}

    std::vector<HistogramColumn> columns;
    std::size_t stride;
    RowMajorBins row_major;
    std::unique_ptr<GrowthBuffers> own;
    GrowthBuffers* buffers;
    std::vector<double>& first;  // values by position in the row list
    std::vector<double>& second;
    ForwardSwapScratch& partition_scratch;  // its first/second: the values' second buffer
    const std::size_t* base = nullptr;     // the row list of the growth
  };

  std::size_t offset(std::span<const std::size_t> rows) const {
    GW_CHECK(shared_->base != nullptr && rows.data() >= shared_->base &&
                 rows.data() + rows.size() <= shared_->base + shared_->first.size(),
             "a node's rows are a slice of the started row list");
    return static_cast<std::size_t>(rows.data() - shared_->base);
  }
  std::uint8_t holder(std::size_t position) const {
    const std::vector<Holder>& holders = holders_;
    const auto after = std::upper_bound(holders.begin(), holders.end(), position,
                                        [](std::size_t p, const Holder& h) { return p < h.begin; });
    return std::prev(after)->buffer;
  }
  // [begin, end) (a node's slice, within one holder's run) now held by `buffer`.
  void set_holder(std::size_t begin, std::size_t end, std::uint8_t buffer) {
    std::vector<Holder>& holders = holders_;
    const std::uint8_t at_end = holder(end);
    auto first = std::lower_bound(holders.begin(), holders.end(), begin,
                                  [](const Holder& h, std::size_t p) { return h.begin < p; });
    auto last = std::lower_bound(first, holders.end(), end, [](const Holder& h, std::size_t p) { return h.begin < p; });
    const bool end_listed = last != holders.end() && last->begin == end;
    first = holders.erase(first, last);
    first = holders.insert(first, Holder{begin, buffer});
    if (!end_listed && end < shared_->first.size()) holders.insert(std::next(first), Holder{end, at_end});
  }
  const double* first_buffer(std::uint8_t buffer) const {
    return buffer == 0 ? shared_->first.data() : shared_->partition_scratch.first.data();
  }
  const double* second_buffer(std::uint8_t buffer) const {
    return buffer == 0 ? shared_->second.data() : shared_->partition_scratch.second.data();
  }
  double* first_buffer(std::uint8_t buffer) {
    return buffer == 0 ? shared_->first.data() : shared_->partition_scratch.first.data();
  }
  double* second_buffer(std::uint8_t buffer) {
    return buffer == 0 ? shared_->second.data() : shared_->partition_scratch.second.data();
  }

  // Takes `rows` as the growth's row list. On several workers the values
  // have a second buffer: a large node's partition gathers its values into
  // the other buffer at the same positions instead of copying them back.
  // The partition arrays cover every row (subtrees on the workers partition
  // over windows of them).
  void prepare(std::span<const std::size_t> rows) {
    Shared& s = *shared_;
    s.base = rows.data();
    if (parallel_) {
      ForwardSwapScratch& arrays = s.partition_scratch;
      arrays.first.resize(rows.size());
      arrays.second.resize(rows.size());
      arrays.sides.resize(rows.size());
      arrays.rows.resize(rows.size());
      if (rows.size() <= std::size_t{std::numeric_limits<std::uint32_t>::max()}) {
        arrays.sources.resize(rows.size());
      } else {
        arrays.wide_sources.resize(rows.size());
      }
    }
    holders_.assign(1, Holder{0, 0});
  }
  // first/second at [begin, begin + rows.size()) from the rows' values, in
  // row blocks on the workers for large nodes.
  template <typename Values>
  void gather(std::span<const std::size_t> rows, std::size_t begin, Values&& values) {
    const std::size_t n = rows.size();
    double* first = shared_->first.data() + begin;
    double* second = shared_->second.data() + begin;
    constexpr std::size_t kBlock = 16384;
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    for_each_index(parallel_ && blocks > 1, blocks, [&](std::size_t block) {
      const std::size_t end = std::min(n, (block + 1) * kBlock);
      for (std::size_t i = block * kBlock; i < end; ++i) values(rows[i], first[i], second[i]);
    });
  }

  bool parallel_;
  // Whether a node's histograms are built in tasks over its column groups:
  // on the growth's workers, and in a subtree on one worker as well, whose
  // tasks then run on that worker unless another one is idle and takes some
  // (a subtree left growing after the others have finished is then helped).
  bool shared_passes_ = parallel_;
  Workers workers_;
  std::unique_ptr<Shared> owned_;  // the whole growth's (none in a subtree's)
  Shared* shared_;
  HistogramPool<Bin> pool_;
  std::vector<Holder> holders_;
  bool lane_ = false;                 // of one subtree of a growth
  ForwardSwapScratch lane_scratch_;  // a subtree's window onto the growth's partition arrays
  std::size_t parallel_partition_rows_ = 0;
};

}  // namespace gravelwick_core::tree::detail
