#include "gravelwick/core/tree/classifier.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "classifier_internal.hpp"
#include "gravelwick/data/table.hpp"

namespace gravelwick_core::tree {

namespace classifier {

using detail::BuildContext;

std::vector<std::size_t> class_counts(std::span<const std::size_t> rows, std::span<const std::size_t> class_indices,
                                      std::size_t n_classes) {
  std::vector<std::size_t> counts(n_classes, 0);
  for (const std::size_t r : rows) {
    const std::size_t k = class_indices[r];
    GW_CHECK(k < n_classes, "class index below the class count");
    ++counts[k];
  }
  return counts;
}

// ---------------------------------------------------------------------------
// Binary growth (CART and randomized)

namespace {

class BinaryBuilder {
 public:
  struct Split {
    SplitChoice choice{};
    std::vector<std::size_t> counts{};
    std::size_t n = 0;
    double impurity = 0.0;
  };

  BinaryBuilder(const BuildContext& context, std::vector<TreeNode>& nodes)
      : context_(context), nodes_(nodes), histograms_(context), scoring_(context.scoring()) {}

  bool needs_histograms(std::size_t n_rows, std::size_t depth) const {
    return n_rows > 0 && depth < context_.options.max_depth && n_rows >= context_.options.min_samples_split;
  }
  std::size_t build_histograms(std::span<const std::size_t> rows) { return histograms_.build(rows); }
  void subtract_histograms(std::size_t parent, std::size_t child) { histograms_.subtract(parent, child); }
  void release_histograms(std::size_t id) { histograms_.release(id); }

  std::optional<std::size_t> evaluate(std::span<std::size_t> rows, std::size_t depth, std::size_t& histograms,
                                      Split& split) {
    const std::size_t n = rows.size();
    std::vector<std::size_t> counts(context_.n_classes, 0);
    if (histograms != kNoHistogram && context_.n_columns() > 0) {
      // Every row sits in exactly one bin of column 0: its histogram, summed
      // over the bins, holds the node's class counts.
      histograms_.class_counts_of(histograms, counts);
    } else {
      histograms_.count_classes(rows, counts);
    }
    const std::size_t class_index = majority_class(std::span<const std::size_t>(counts));
    const auto& options = context_.options;
    if (n == 0 || depth >= options.max_depth || n < options.min_samples_split ||
        counts[context_.class_indices[rows[0]]] == n) {
      return make_leaf(std::move(counts), class_index, n, histograms);
    }
    if (histograms == kNoHistogram) histograms = build_histograms(rows);

    const std::uint64_t seed =
        options.max_features ? node_seed(options.seed, depth, kClassifierNodeSeed, rows) : std::uint64_t{0};
    candidate_columns(context_.n_columns(), options.max_features, seed, candidates_);
    const RandomizedRowFold fold = context_.tree_type == TreeType::Randomized ? RandomizedRowFold::from_rows(rows)
                                                                              : RandomizedRowFold{1, 0, n};
    const std::span<const std::size_t> parent_counts(counts);
    auto score = [&](std::size_t column) {
      return score_binary_split_choice_from_hist(scoring_, histograms_.column(histograms, column), column, n,
                                                 parent_counts, context_.tree_type, fold);
    };
    const auto& layout = histograms_.layout();
    const bool parallel = context_.may_run_parallel() &&
                          candidates_.size() * layout.numeric_bin_cap() * layout.n_classes() >=
                              detail::kParallelScoreWork;
    const std::optional<SplitChoice> best =
        select_best_candidate<SplitChoice>(std::span<const std::size_t>(candidates_), parallel, score, scratch_);
    if (!best || context_.canary[best->feature] != 0 || !(best->gain > 0.0)) {
      return make_leaf(std::move(counts), class_index, n, histograms);
    }
    split.choice = *best;
    split.impurity = impurity(std::span<const std::size_t>(counts), n, context_.criterion);
    split.counts = std::move(counts);
    split.n = n;
    return std::nullopt;
  }

  std::size_t partition(std::span<std::size_t> rows, const Split& split) {
    return histograms_.partition(rows, split.choice.feature, split.choice.threshold_bin);
  }

  std::size_t append_split(Split&& split, std::size_t left, std::size_t right) {
    nodes_.push_back(TreeNode::Binary{std::move(split.counts), split.choice.feature, left, right, split.n,
                                      split.impurity, split.choice.gain, split.choice.threshold_bin});
    return nodes_.size() - 1;
  }

 private:
  std::size_t make_leaf(std::vector<std::size_t>&& counts, std::size_t class_index, std::size_t n,
                        std::size_t& histograms) {
    histograms_.release(histograms);
    histograms = kNoHistogram;
    nodes_.push_back(TreeNode::Leaf{std::move(counts), class_index, n});
    return nodes_.size() - 1;
  }

  const BuildContext& context_;
  std::vector<TreeNode>& nodes_;
  detail::NodeHistogramSource histograms_;
  ClassificationScoringContext scoring_;
  std::vector<std::size_t> candidates_;
  std::vector<std::optional<SplitChoice>> scratch_;
};

// Distinct targets in ascending total order and each row's class index.
struct ClassLabels {
  std::vector<double> labels;
  std::vector<std::size_t> class_indices;
};

ClassLabels collect_class_labels(const std::vector<double>& targets) {
  // Keys in the total order: equal keys are equal bit patterns.
  std::vector<std::int64_t> keys;
  constexpr std::size_t kSmallVocabulary = 256;
  bool small = true;
  for (const double t : targets) {
    const std::int64_t key = total_order_key(t);
    const auto it = std::lower_bound(keys.begin(), keys.end(), key);
    if (it != keys.end() && *it == key) continue;
    if (keys.size() >= kSmallVocabulary) {
      small = false;
      break;
    }
    keys.insert(it, key);
  }
  if (!small) {
    keys.resize(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) keys[i] = total_order_key(targets[i]);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
  ClassLabels out;
  out.labels.reserve(keys.size());
  for (const std::int64_t key : keys) {
    // Invert the key mapping (it is its own inverse).
    const std::int64_t bits = key ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(key >> 63) >> 1);
    out.labels.push_back(std::bit_cast<double>(bits));
  }
  out.class_indices.resize(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::int64_t key = total_order_key(targets[i]);
    const auto it = std::lower_bound(keys.begin(), keys.end(), key);
    GW_CHECK(it != keys.end() && *it == key, "target value must exist in class label vocabulary");
    out.class_indices[i] = static_cast<std::size_t>(it - keys.begin());
  }
  return out;
}

}  // namespace

DecisionTreeClassifier train_classifier(const gravelwick_data::TableAccess& table, TreeType tree_type,
                                        Criterion criterion, std::size_t n_threads,
                                        const TreeTrainingOptions& options,
                                        const std::vector<FeaturePreprocessing>* feature_preprocessing) {
  const std::size_t n_rows = table.n_rows();
  if (n_rows == 0) throw TargetError::empty(TargetLearner::Classification);
  std::vector<double> targets(n_rows);
  const gravelwick_data::TargetView target_view = table.target_view();
  for (std::size_t row = 0; row < n_rows; ++row) {
    const double value = target_view.at(row);
    if (!std::isfinite(value)) throw TargetError::non_finite(TargetLearner::Classification, row, value);
    targets[row] = value;
  }
  GW_CHECK(n_rows <= std::numeric_limits<HistogramCount>::max(), "row count fits the histogram counters");
  ClassLabels labels = collect_class_labels(targets);
  targets = {};

  BuildContext context{table,
                       column_views(table),
                       canary_columns(table),
                       labels.class_indices,
                       labels.labels.size(),
                       options,
                       n_threads,
                       tree_type,
                       criterion};

  std::vector<std::size_t> rows(n_rows);
  std::iota(rows.begin(), rows.end(), std::size_t{0});

  DecisionTreeClassifier tree;
  switch (tree_type) {
    case TreeType::Id3:
    case TreeType::C45: {
      TreeStructure::Standard standard;
      standard.root = detail::grow_multiway(context, standard.nodes, rows);
      tree.structure = std::move(standard);
      break;
    }
    case TreeType::Cart:
    case TreeType::Randomized: {
      TreeStructure::Standard standard;
      BinaryBuilder builder(context, standard.nodes);
      standard.root = grow_binary_tree(builder, std::span<std::size_t>(rows));
      tree.structure = std::move(standard);
      break;
    }
    default:
      tree.structure = detail::grow_oblivious(context, rows);
      break;
  }
  tree.options = options;
  tree.class_labels = std::move(labels.labels);
  tree.feature_preprocessing =
      feature_preprocessing ? *feature_preprocessing : build_feature_preprocessing(table, n_threads >= 2);
  tree.n_features = table.n_features();
  tree.canaries = table.canaries();
  tree.tree_type = tree_type;
  tree.criterion = criterion;
  return tree;
}

}  // namespace classifier

}  // namespace gravelwick_core::tree
