// Multiway classification trees (ID3 and C4.5): one branch per occurring bin.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>


#include "classifier_internal.hpp"
#include "gravelwick/core/tree/binary_growth.hpp"
#include "gravelwick/core/tree/classifier.hpp"
#include "subtree_splice.hpp"

namespace gravelwick_core::tree::classifier {

namespace detail {

std::optional<MultiwaySplitChoice> score_multiway_from_hist(const ColumnClassHistogram& histogram,
                                                            const ClassificationScoringContext& context,
                                                            std::size_t feature, std::size_t n,
                                                            std::span<const std::size_t> parent_counts,
                                                            bool use_gain_ratio) {
  const std::size_t nc = context.n_classes;
  // Branches: the occurring bins, ascending (false then true on a boolean column).
  std::size_t n_branches = 0;
  for (std::size_t b = 0; b < histogram.n_bins; ++b) {
    const std::uint64_t size = histogram.bin_total(b);
    if (size == 0) continue;
    if (size < context.min_samples_leaf) return std::nullopt;  // small groups are never merged
    ++n_branches;
  }
  if (n_branches < 2) return std::nullopt;
  MultiwaySplitChoice choice;
  choice.feature = feature;
  choice.bins.reserve(n_branches);
  const double nf = static_cast<double>(n);
  const double parent = impurity(parent_counts.data(), nc, n, context.criterion);
  double weighted = -0.0;
  double split_info = -0.0;
  for (std::size_t b = 0; b < histogram.n_bins; ++b) {
    const std::size_t size = static_cast<std::size_t>(histogram.bin_total(b));
    if (size == 0) continue;
    choice.bins.push_back(static_cast<std::uint16_t>(b));
    const double w = static_cast<double>(size) / nf;
    weighted = weighted + w * impurity(histogram.counts + b * nc, nc, size, context.criterion);
    if (use_gain_ratio) split_info = split_info - w * std::log2(w);
  }
  double score = parent - weighted;
  if (use_gain_ratio) {
    if (split_info == 0.0) return std::nullopt;
    score = score / split_info;
  }
  choice.score = score;
  return choice;
}

namespace {

struct ScoreOfMultiway {
  double operator()(const MultiwaySplitChoice& choice) const { return choice.score; }
};

// On several workers, a node below a worker's share of the root's rows (one
// and a half shares) that may split is set aside with its rows and grown
// later as a subtree on one worker, beside the other such subtrees, with
// histograms of its own; a placeholder takes its place in the node list, and
// the subtree's nodes are spliced in there once grown. A node's choices do
// not depend on where it grows, so the node list is the sequential one.
class MultiwayGrowth {
 public:
  MultiwayGrowth(const BuildContext& context, std::vector<TreeNode>& nodes)
      : context_(context),
        nodes_(nodes),
        scoring_(context.scoring()),
        cap_(context.table.numeric_bin_cap()),
        histograms_(context) {
    GW_CHECK(context.tree_type == TreeType::Id3 || context.tree_type == TreeType::C45,
             "internal error: entered unreachable code: multiway builder only supports id3/c45");
  }
  // The growth of `whole`'s set-aside subtrees on one worker, into `nodes`.
  MultiwayGrowth(const MultiwayGrowth& whole, std::vector<TreeNode>& nodes)
      : context_(whole.context_),
        nodes_(nodes),
        scoring_(whole.scoring_),
        cap_(whole.cap_),
        histograms_(whole.histograms_, Workers(1)),
        lane_(true) {}

  // Grows the tree over `rows`, whose first node is at `depth`; returns the
  // index of that node.
  std::size_t grow(std::span<std::size_t> rows, std::size_t depth = 0) {
    if (!lane_) root_rows_ = rows.size();
    const std::size_t root = grow_in_place(rows, depth);
    if (deferred_.empty()) return root;
    grow_deferred();
    return splice(root);
  }

 private:
  struct Deferred {
    std::span<std::size_t> rows;
    std::size_t depth = 0;
    std::size_t placeholder = 0;  // its index in the node list grown in place
    std::size_t root = 0;         // within `nodes`
    std::vector<TreeNode> nodes;
  };

  // Whether a child node of `n` rows at `depth` is set aside (never on a lane).
  bool defers(std::size_t n, std::size_t depth) const {
    const std::size_t workers = histograms_.workers().count();
    const auto& options = context_.options;
    if (lane_ || workers < 2 || !subtrees_allowed(histograms_.layout())) return false;
    if (n == 0 || depth >= options.max_depth || n < options.min_samples_split) return false;
    // The same share of the root's rows as the binary growths set aside.
    const double shares = GrowthTuning{}.worker_shares;
    return static_cast<double>(n) * static_cast<double>(workers) <= shares * static_cast<double>(root_rows_);
  }

  std::size_t grow_in_place(std::span<std::size_t> rows, std::size_t depth) {
    struct Frame {
      std::size_t begin;
      std::size_t end;
      std::size_t depth;
      TreeNode::Multiway node{};
      std::vector<std::size_t> offsets{};  // branch j is [begin + offsets[j], begin + offsets[j + 1])
      std::size_t next_branch = 0;
      bool split = false;
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{0, rows.size(), depth});
    std::size_t returned = 0;
    bool has_returned = false;
    while (true) {
      Frame& frame = stack.back();
      if (!frame.split) {
        const std::span<std::size_t> node_rows = rows.subspan(frame.begin, frame.end - frame.begin);
        const std::optional<std::size_t> leaf = evaluate(node_rows, frame.depth, frame.node, frame.offsets);
        if (leaf) {
          returned = *leaf;
          has_returned = true;
          stack.pop_back();
          if (stack.empty()) return returned;
          continue;
        }
        gravelwick_data::throw_if_cancelled();
        frame.split = true;
        has_returned = false;
      }
      if (has_returned) {
        frame.node.branches[frame.next_branch - 1].second = returned;
        has_returned = false;
      }
      if (frame.next_branch < frame.node.branches.size()) {
        const std::size_t j = frame.next_branch++;
        const Frame child{frame.begin + frame.offsets[j], frame.begin + frame.offsets[j + 1], frame.depth + 1};
        if (defers(child.end - child.begin, child.depth)) {
          Deferred deferred;
          deferred.rows = rows.subspan(child.begin, child.end - child.begin);
          deferred.depth = child.depth;
          deferred.placeholder = nodes_.size();
          deferred_.push_back(std::move(deferred));
          nodes_.emplace_back();
          returned = nodes_.size() - 1;
          has_returned = true;
          continue;
        }
        stack.push_back(child);
        continue;
      }
      nodes_.push_back(std::move(frame.node));
      returned = nodes_.size() - 1;
      has_returned = true;
      stack.pop_back();
      if (stack.empty()) return returned;
    }
  }

  // Grows the set-aside subtrees side by side, the largest first, each
  // worker with a growth of its own kept from one subtree to its next.
  void grow_deferred() {
    std::vector<std::size_t> order(deferred_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return deferred_[a].rows.size() > deferred_[b].rows.size();
    });
    std::atomic<std::size_t> next{0};
    const std::size_t lanes = std::min(deferred_.size(), histograms_.workers().count());
    for_each_index(lanes > 1, lanes, [&](std::size_t) {
      std::vector<TreeNode> nodes;
      MultiwayGrowth lane(*this, nodes);
      for (std::size_t i = next.fetch_add(1); i < order.size(); i = next.fetch_add(1)) {
        Deferred& deferred = deferred_[order[i]];
        nodes.clear();
        deferred.root = lane.grow(deferred.rows, deferred.depth);
        deferred.nodes = std::move(nodes);
      }
    });
  }

  // Puts every subtree's nodes where growing it in place would have
  // appended them; returns the new index of the node at `root`.
  std::size_t splice(std::size_t root) {
    const std::size_t new_root = tree::detail::splice_subtree_nodes(nodes_, deferred_, root);
    deferred_.clear();
    return new_root;
  }

  // Decides one node: appends a leaf and returns its index, or fills `node`
  // (branches with unset children) and the group offsets of the partitioned
  // rows and returns nullopt.
  std::optional<std::size_t> evaluate(std::span<std::size_t> rows, std::size_t depth, TreeNode::Multiway& node,
                                      std::vector<std::size_t>& offsets) {
    const std::size_t n = rows.size();
    std::vector<std::size_t> counts(context_.n_classes, 0);
    histograms_.count_classes(rows, counts);
    const std::size_t class_index = majority_class(std::span<const std::size_t>(counts));
    const auto& options = context_.options;
    if (n == 0 || depth >= options.max_depth || n < options.min_samples_split ||
        counts[context_.class_indices[rows[0]]] == n) {
      return leaf(std::move(counts), class_index, n);
    }
    const std::uint64_t seed =
        options.max_features ? node_seed(options.seed, depth, kClassifierNodeSeed, rows) : std::uint64_t{0};
    candidate_columns(context_.n_columns(), options.max_features, seed, candidates_);
    const bool use_gain_ratio = context_.tree_type == TreeType::C45;
    const std::span<const std::size_t> parent_counts(counts);
    // One pass over the node's rows groups every column by bin; the columns
    // are then scored from their groups.
    const std::size_t histograms = histograms_.build(rows);
    auto score = [&](std::size_t column) {
      return score_multiway_from_hist(histograms_.column(histograms, column), scoring_, column, n, parent_counts,
                                      use_gain_ratio);
    };
    const auto& layout = histograms_.layout();
    const bool parallel = histograms_.workers().parallel() &&
                          candidates_.size() * layout.numeric_bin_cap() * layout.n_classes() >= kParallelScoreWork;
    const std::optional<MultiwaySplitChoice> best = select_best_candidate<MultiwaySplitChoice>(
        std::span<const std::size_t>(candidates_), parallel, score, choices_, ScoreOfMultiway{});
    histograms_.release(histograms);
    if (!best || context_.canary[best->feature] != 0 || !(best->score > 0.0)) {
      return leaf(std::move(counts), class_index, n);
    }

    // Group the rows by branch, stably.
    const auto& view = context_.views[best->feature];
    branch_of_bin_.assign(view.binary ? 2 : cap_, std::numeric_limits<std::uint32_t>::max());
    for (std::size_t j = 0; j < best->bins.size(); ++j) branch_of_bin_[best->bins[j]] = static_cast<std::uint32_t>(j);
    partition_.groups.resize(n);
    bool covered = true;
    view.for_each_bin(rows.data(), n, [&](std::size_t i, std::uint16_t bin) {
      const std::uint32_t g =
          bin < branch_of_bin_.size() ? branch_of_bin_[bin] : std::numeric_limits<std::uint32_t>::max();
      if (g == std::numeric_limits<std::uint32_t>::max()) covered = false;
      partition_.groups[i] = g;
    });
    GW_CHECK(covered, "branch bins must cover all observed bins");
    partition_stable_by_precomputed_groups(rows, best->bins.size(), partition_);
    offsets = partition_.offsets;

    node.branches.clear();
    for (const std::uint16_t bin : best->bins) node.branches.emplace_back(bin, 0);
    node.impurity = impurity(std::span<const std::size_t>(counts), n, context_.criterion);
    node.class_counts = std::move(counts);
    node.feature = best->feature;
    node.class_index = class_index;
    node.sample_count = n;
    node.gain = best->score;
    return std::nullopt;
  }

  std::size_t leaf(std::vector<std::size_t>&& counts, std::size_t class_index, std::size_t n) {
    nodes_.push_back(TreeNode::Leaf{std::move(counts), class_index, n});
    return nodes_.size() - 1;
  }

  const BuildContext& context_;
  std::vector<TreeNode>& nodes_;
  ClassificationScoringContext scoring_;
  std::size_t cap_;
  std::vector<std::size_t> candidates_;
  std::vector<std::optional<MultiwaySplitChoice>> choices_;
  NodeHistogramSource histograms_;
  std::vector<std::uint32_t> branch_of_bin_;
  GroupPartitionScratch partition_;
  bool lane_ = false;  // grows set-aside subtrees on one worker
  std::size_t root_rows_ = 0;
  std::vector<Deferred> deferred_;
};

}  // namespace

std::size_t grow_multiway(const BuildContext& context, std::vector<TreeNode>& nodes, std::span<std::size_t> rows) {
  MultiwayGrowth growth(context, nodes);
  return growth.grow(rows);
}

}  // namespace detail

std::optional<MultiwaySplitChoice> score_multiway_split_choice(const gravelwick_data::TableAccess& table,
                                                               std::span<const std::size_t> class_indices,
                                                               const ClassificationScoringContext& context,
                                                               std::size_t feature,
                                                               std::span<const std::size_t> rows,
                                                               bool use_gain_ratio) {
  const std::vector<std::size_t> parent_counts = class_counts(rows, class_indices, context.n_classes);
  const auto view = table.binned_column_view(feature);
  const std::size_t n_bins = view.binary ? 2 : table.numeric_bin_cap();
  const std::size_t nc = context.n_classes;
  std::vector<HistogramCount> counts(n_bins * nc, 0);
  bool out_of_range = false;
  view.for_each_bin(rows.data(), rows.size(), [&](std::size_t i, std::uint16_t bin) {
    if (bin < n_bins) {
      ++counts[static_cast<std::size_t>(bin) * nc + class_indices[rows[i]]];
    } else {
      out_of_range = true;
    }
  });
  GW_CHECK(!out_of_range, "binned value below numeric_bin_cap");
  const ColumnClassHistogram histogram{counts.data(), n_bins, nc, view.binary};
  return detail::score_multiway_from_hist(histogram, context, feature, rows.size(), parent_counts, use_gain_ratio);
}

}  // namespace gravelwick_core::tree::classifier
