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
//     // Optional, with summarize_children: false when a child of the last
//     // partition was summed about a centre of its own, so that its
//     // sibling's histograms are built from rows, not derived.
//     bool derives_sibling();
//     // Optional, with summarize_children: the histograms of `rows` with
//     // both children's sums added beside them (for the children summed on
//     // this thread; the histograms built right after a partition).
//     std::size_t build_histograms_summing(std::span<const std::size_t> rows, std::span<const std::size_t> left,
//                                          std::span<const std::size_t> right, Node& left_node, Node& right_node);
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
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <tbb/task_group.h>

#include "gravelwick/core/tree/common.hpp"
#include "gravelwick/core/tree/regressor.hpp"
#include "gravelwick/core/tree/second_order.hpp"
#include "subtree_splice.hpp"
#include "workers.hpp"

namespace gravelwick_core::tree::detail {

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
  // A growth left by an exception may still be summing children; sums left
  // waiting for histograms are dropped, nobody reads them.
  ~BinaryNodeBuilder() {
    if constexpr (kSumsInHistograms) sums_in_histograms_.waiting = false;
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
      } else if constexpr (kSumsInHistograms) {
        root_sums_in_histograms_ = true;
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
    if constexpr (kSumsInHistograms) {
      // Summed on this thread, the root's sums are added beside the rows of
      // its histograms, built first unless the root is a leaf whatever its
      // sums (they are released again if the sums make it one).
      if (std::exchange(root_sums_in_histograms_, false) && histograms == kNoHistogram &&
          needs_histograms(n, depth) && pending_.empty()) {
        typename Statistic::Node root;
        typename Statistic::Node none;
        histograms = statistic_.build_histograms_summing(rows, rows, rows.subspan(rows.size()), root, none);
        pending_.push_back(PendingSummary{rows.data(), rows.size(), std::move(root)});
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
      } else if constexpr (kSumsInHistograms) {
        // Added by the driver's next histograms (a child's, built right
        // after the partition), else when the summaries are next needed.
        sums_in_histograms_ = {left, right, left_node, right_node, true};
      } else {
        statistic_.summarize_children(left, right, *left_node, *right_node);
      }
    }
    return n_left;
  }

  std::size_t build_histograms(std::span<const std::size_t> rows) {
    if constexpr (kSumsInHistograms) {
      if (sums_in_histograms_.waiting) {
        ChildSums& sums = sums_in_histograms_;
        sums.waiting = false;
        return statistic_.build_histograms_summing(rows, sums.left, sums.right, *sums.left_node, *sums.right_node);
      }
    }
    if constexpr (Statistic::kHistograms) return statistic_.build_histograms(rows);
    return kNoHistogram;
  }
  void subtract_histograms(std::size_t parent, std::size_t child) {
    if constexpr (Statistic::kHistograms) statistic_.subtract_histograms(parent, child);
  }
  void release_histograms(std::size_t handle) {
    if constexpr (Statistic::kHistograms) statistic_.release_histograms(handle);
  }

  // Whether the larger child's histograms may be derived from its parent's
  // and its sibling's: not when the statistic summed a child of the last
  // partition about a centre of its own.
  bool derives_sibling() const {
    if constexpr (requires { statistic_.derives_sibling(); }) {
      return statistic_.derives_sibling();
    } else {
      return true;
    }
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
    const std::size_t new_root = splice_subtree_nodes(nodes, deferred_, root);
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
    return new_root;
  }

 private:
  static constexpr bool kChildSummaries = requires(Statistic& s, std::span<const std::size_t> r,
                                                   typename Statistic::Node& node) {
    s.summarize_children(r, r, node, node);
  };
  // Whether the statistic can add the children's sums beside the rows of
  // the histograms built after a partition: their adds are a chain that
  // waits on each add, which the histograms' independent adds then hide.
  static constexpr bool kSumsInHistograms =
      kChildSummaries && requires(Statistic& s, std::span<const std::size_t> r, typename Statistic::Node& node) {
        { s.build_histograms_summing(r, r, r, node, node) } -> std::convertible_to<std::size_t>;
      };
  // Children's sums that wait for the next histograms.
  struct ChildSums {
    std::span<const std::size_t> left;
    std::span<const std::size_t> right;
    typename Statistic::Node* left_node = nullptr;
    typename Statistic::Node* right_node = nullptr;
    bool waiting = false;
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
    if constexpr (kSumsInHistograms) {
      if (sums_in_histograms_.waiting) {
        ChildSums& sums = sums_in_histograms_;
        sums.waiting = false;
        statistic_.summarize_children(sums.left, sums.right, *sums.left_node, *sums.right_node);
      }
    }
    if (!summaries_running_) return;
    summaries_running_ = false;
    summaries_.wait();
  }

  Statistic& statistic_;
  tbb::task_group summaries_;
  bool summaries_running_ = false;
  bool root_summing_ = false;  // the root's sums are being added
  bool root_sums_in_histograms_ = false;  // the root's sums go with its histograms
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
  ChildSums sums_in_histograms_;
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

}  // namespace gravelwick_core::tree::detail
