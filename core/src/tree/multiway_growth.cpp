// Multiway classification trees (ID3 and C4.5): one branch per occurring bin.
#include <cmath>
#include <limits>


#include "classifier_internal.hpp"
#include "gravelwick/core/tree/classifier.hpp"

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

  std::size_t grow(std::span<std::size_t> rows) {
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
    stack.push_back(Frame{0, rows.size(), 0});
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

 private:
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
    const bool parallel = context_.workers.parallel() &&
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
