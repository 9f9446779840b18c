/*
 * Trains a classification tree from a binned table. Targets are checked to be finite and turned
 * into class indices, then the tree type picks a multiway, binary or oblivious growth over one
 * shared list of row numbers. In the binary growth the node builder works through
 * ClassCountStatistic, whose histogram source yields node class counts, split scores and row
 * partitions. The growths borrow the class indices through the build context, so the labels object
 * must outlive them; its label values are moved into the tree only after growth ends.
 */
#include "gravelwick/core/tree/classifier.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>

#include "binary_node_builder.hpp"
#include "classifier_internal.hpp"
#include "trained_tree.hpp"
#include "gravelwick/data/table.hpp"

namespace gravelwick_core::tree {

namespace classifier {

using detail::BuildContext;

// Tallies by position, so a row listed twice counts twice and a class with no rows keeps a 0
// entry. The check comes before the increment because a larger index would write past the vector.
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

// Class counts per bin (count histograms of the node's classes).
class ClassCountStatistic {
 public:
  using NodeRecord = TreeNode;
  struct Node {
    std::vector<std::size_t> counts;
    std::size_t class_index = 0;
  };
  // What remains of a node between split and split_node: the children's indices are not known yet
  // when the node is consumed, so its counts and impurity wait here.
  struct SplitPayload {
    std::vector<std::size_t> counts;
    double impurity = 0.0;
  };
  static constexpr bool kHistograms = true;
  static constexpr std::uint64_t kNodeSeed = kClassifierNodeSeed;

  // The context is kept by reference and must outlive the statistic and any subtree statistic made
  // from it.
  explicit ClassCountStatistic(const BuildContext& context)
      : context_(context), histograms_(context), scoring_(context.scoring()) {}
  // One subtree of `whole`'s growth, grown apart with the tag's workers.
  ClassCountStatistic(ClassCountStatistic& whole, tree::detail::SubtreeLaneTag tag)
      : context_(whole.context_), histograms_(whole.histograms_, Workers(tag.workers)), scoring_(whole.scoring_) {}

  std::size_t n_columns() const { return context_.n_columns(); }
  // Subtrees grown apart hold about a histogram buffer per level each (see
  // subtrees_allowed).
  std::size_t subtree_workers() const {
    // One worker means the nodes are grown without separate subtrees; that is the answer once one
    // set of histograms exceeds the byte limit.
    return detail::subtrees_allowed(histograms_.layout()) ? histograms_.workers().count() : 1;
  }
  // Handles index the pool of the statistic that made them, so a subtree has to use the returned
  // handle and not the one from `whole`.
  std::size_t adopt_histograms(const ClassCountStatistic& whole, std::size_t handle) {
    return histograms_.adopt(whole.histograms_, handle);
  }

  Node summarize(std::span<const std::size_t> rows, std::size_t histograms) const {
    Node node{std::vector<std::size_t>(context_.n_classes, 0), 0};
    // Without a histogram, or in a table with no columns and so no column 0 to read, the rows
    // themselves are counted.
    if (histograms != kNoHistogram && context_.n_columns() > 0) {
      // Every row sits in exactly one bin of column 0: its histogram, summed
      // over the bins, holds the node's class counts.
      histograms_.class_counts_of(histograms, node.counts);
    } else {
      histograms_.count_classes(rows, node.counts);
    }
    node.class_index = majority_class(std::span<const std::size_t>(node.counts));
    return node;
  }
  bool is_pure(const Node& node, std::span<const std::size_t> rows) const {
    // Needs at least one row. The node is pure when the first row's class accounts for all rows:
    // with counts {0, 5} and a first row of class 1, 5 equals the 5 rows.
    return node.counts[context_.class_indices[rows[0]]] == rows.size();
  }
  NodeRecord leaf(Node&& node, std::size_t n) const {
    return TreeNode::Leaf{std::move(node.counts), node.class_index, n};
  }
  double min_gain() const { return 0.0; }
  bool is_canary(std::size_t column) const { return context_.canary[column] != 0; }
  bool score_in_parallel(std::size_t candidates, std::size_t) const {
    const auto& layout = histograms_.layout();
    // Compares an upper estimate of the cells to scan with the threshold of 4096. With a cap of
    // 128 bins and 3 classes, 10 candidates give 3840 and stay on one thread, while 11 give 4224
    // and use the pool.
    return histograms_.workers().parallel() &&
           candidates * layout.numeric_bin_cap() * layout.n_classes() >= detail::kParallelScoreWork;
  }

  std::optional<SplitChoice> score(const Node& node, std::size_t column, std::span<const std::size_t> rows,
                                   std::size_t histograms, bool, const RandomizedRowFold& fold) const {
    // Only the number of rows is used here; the class distribution comes from the histogram, which
    // must therefore have been built from exactly these rows.
    return score_binary_split_choice_from_hist(scoring_, histograms_.column(histograms, column), column, rows.size(),
                                               std::span<const std::size_t>(node.counts), context_.tree_type, fold);
  }

  SplitPayload split(Node&& node, std::span<const std::size_t> rows) const {
    // The impurity has to be computed before the next line moves the counts away.
    const double node_impurity = impurity(std::span<const std::size_t>(node.counts), rows.size(), context_.criterion);
    return {std::move(node.counts), node_impurity};
  }
  NodeRecord split_node(SplitPayload&& payload, const SplitChoice& choice, std::size_t n, std::size_t left,
                        std::size_t right) const {
    return TreeNode::Binary{std::move(payload.counts), choice.feature, left, right, n, payload.impurity, choice.gain,
                            choice.threshold_bin};
  }

  std::size_t partition(std::span<std::size_t> rows, const SplitChoice& choice) {
    // Reorders `rows` in place so that bins up to the threshold come first, and returns how many
    // there are; the children are then the two adjacent parts of the same span.
    return histograms_.partition(rows, choice.feature, choice.threshold_bin);
  }
  std::size_t build_histograms(std::span<const std::size_t> rows) { return histograms_.build(rows); }
  // When the child's rows are a subset of the parent's, the parent handle ends up with the other
  // child's counts, which saves building that child from its rows.
  void subtract_histograms(std::size_t parent, std::size_t child) { histograms_.subtract(parent, child); }
  void release_histograms(std::size_t handle) { histograms_.release(handle); }

 private:
  const BuildContext& context_;
  detail::NodeHistogramSource histograms_;
  ClassificationScoringContext scoring_;
};

// Distinct targets in ascending total order and each row's class index.
struct ClassLabels {
  std::vector<double> labels;
  std::vector<std::size_t> class_indices;
};

// Every target of `table` in row order into `targets`; the first row whose
// target is not finite, if any (the targets after it are not read).
std::optional<std::size_t> read_finite_targets(const gravelwick_data::TableAccess& table, std::vector<double>& targets) {
  const std::size_t n_rows = table.n_rows();
  targets.resize(n_rows);
  const gravelwick_data::TargetView target_view = table.target_view();
  for (std::size_t row = 0; row < n_rows; ++row) {
    // Stored before the test so that a caller can quote the offending value from `targets` at the
    // returned row.
    targets[row] = target_view.at(row);
    if (!std::isfinite(targets[row])) return row;
  }
  return std::nullopt;
}

// A class index is the position of the target's key in the sorted distinct keys: targets {2.0,
// 1.0, 2.0} give labels {1.0, 2.0} and indices {1, 0, 1}. Since keys follow bit patterns, -0.0 and
// 0.0 become two classes, with -0.0 first.
ClassLabels collect_class_labels(const std::vector<double>& targets) {
  // Keys in the total order: equal keys are equal bit patterns.
  std::vector<std::int64_t> keys;
  // Up to this many distinct values the keys are kept sorted by insertion, so a repeated target
  // costs only a search. One more distinct value switches to sorting all keys.
  constexpr std::size_t kSmallVocabulary = 256;
  bool small = true;
  for (const double t : targets) {
    const std::int64_t key = total_order_key(t);
    const auto it = std::lower_bound(keys.begin(), keys.end(), key);
    if (it != keys.end() && *it == key) continue;
    // Tested after the duplicate check, so a vocabulary of exactly 256 values still finishes on
    // this path.
    if (keys.size() >= kSmallVocabulary) {
      small = false;
      break;
    }
    keys.insert(it, key);
  }
  if (!small) {
    // The partial vocabulary is discarded: every slot is overwritten with the key of its target
    // before sorting.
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

RowMajorBins classifier_row_major(const gravelwick_data::TableAccess& table, bool parallel) {
  std::vector<double> targets;
  // An empty table or a non-finite target yields an empty copy here, where train_classifier
  // throws. The test is on whether a bad row was found, so bad row 0 counts too.
  if (table.n_rows() == 0 || read_finite_targets(table, targets)) return {};
  const ClassLabels labels = collect_class_labels(targets);
  const ClassHistogramLayout layout(table, labels.labels.size());
  return detail::build_class_row_major(column_views(table), layout, labels.class_indices, parallel);
}

// Throws a TargetError for an empty table or for the first non-finite target. Any tree type not
// named in the switch is grown as oblivious.
DecisionTreeClassifier train_classifier(const gravelwick_data::TableAccess& table, TreeType tree_type,
                                        Criterion criterion, std::size_t n_threads,
                                        const TreeTrainingOptions& options,
                                        const std::vector<FeaturePreprocessing>* feature_preprocessing,
                                        const SampledClassRows* sampled) {
  const std::size_t n_rows = table.n_rows();
  if (n_rows == 0) throw TargetError::empty(TargetLearner::Classification);
  std::vector<double> targets;
  if (const std::optional<std::size_t> bad = read_finite_targets(table, targets)) {
    throw TargetError::non_finite(TargetLearner::Classification, *bad, targets[*bad]);
  }
  // A single histogram cell can hold every row, so the row count itself must fit the counter type.
  GW_CHECK(n_rows <= std::numeric_limits<HistogramCount>::max(), "row count fits the histogram counters");
  ClassLabels labels = collect_class_labels(targets);
  targets = {};

  const Workers workers(n_threads);
  // Holds a span over labels.class_indices and references to the table and options, all of which
  // must stay in place while the tree grows.
  BuildContext context{table,
                       column_views(table),
                       canary_columns(table),
                       labels.class_indices,
                       labels.labels.size(),
                       options,
                       workers,
                       tree_type,
                       criterion,
                       sampled};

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
      ClassCountStatistic statistic(context);
      tree::detail::BinaryNodeBuilder builder(statistic, context.tree_type == TreeType::Randomized, context.options);
      standard.root = grow_binary_tree(builder, std::span<std::size_t>(rows));
      // The root is an index into the builder's node list, so it stays valid when the whole list
      // is moved.
      standard.nodes = std::move(builder.nodes);
      tree.structure = std::move(standard);
      break;
    }
    default:
      tree.structure = detail::grow_oblivious(context, rows);
      break;
  }
  // Nodes store class indices, and this list turns them back into target values, so its order must
  // not change.
  tree.class_labels = std::move(labels.labels);
  tree::detail::record_training_inputs(
      tree, table, options,
      feature_preprocessing ? *feature_preprocessing : build_feature_preprocessing(table, workers.parallel()),
      tree_type, criterion);
  return tree;
}

}  // namespace classifier

}  // namespace gravelwick_core::tree
