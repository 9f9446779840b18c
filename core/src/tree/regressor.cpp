#include "gravelwick/core/tree/regressor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <tbb/enumerable_thread_specific.h>

#include "detail/finite_mean.hpp"
#include "gravelwick/core/tree/preprocessing.hpp"
#include "gravelwick/data/cancellation.hpp"
#include "gravelwick/data/table.hpp"
#include "histogram_builders.hpp"
#include "binary_node_builder.hpp"
#include "histogram_columns.hpp"
#include "oblivious_growth.hpp"
#include "oblivious_scoring.hpp"
#include "regression_histograms.hpp"
#include "trained_tree.hpp"
#include "workers.hpp"

namespace gravelwick_core::tree {

namespace regressor {

namespace {

using ColumnInfo = detail::HistogramColumn;
using gravelwick_core::detail::mean_in_range;

// The sums of n differences d[0 .. n-1] from a centre, in order.
CentredSums sum_differences(const double* d, std::size_t n) {
  CentredSums sums(d[0]);
  for (std::size_t i = 0; i < n; ++i) sums.add(d[i]);
  return sums;
}

// The sums of the differences of `rows`' targets from `centre`, in order.
CentredSums sum_about(std::span<const std::size_t> rows, std::span<const double> targets, double centre) {
  CentredSums sums(targets[rows[0]] - centre);
  for (const std::size_t r : rows) sums.add(targets[r] - centre);
  return sums;
}

// The mean of a node's n targets y(0) .. y(n-1) from its centre and the
// sums of their differences from it: the first target where the
// differences are all equal (+ 0.0 keeps a mean of zero positive), else the
// centre plus their mean, the targets summed scaled should that leave
// float64's range.
template <typename Target>
double centred_mean(const CentredSums& sums, double centre, std::size_t n, Target&& y) {
  if (sums.equal) return y(0) + 0.0;
  return mean_in_range(centre + sums.sum / static_cast<double>(n), n, y);
}

// Per-thread scratch of the median column scorer.
struct MedianScratch {
  MedianColumnScratch median;
  std::vector<std::uint16_t> bins;
};

// ---------------------------------------------------------------------------
// Node trees (CART and randomized): the statistics of the shared node builder

// A node's summary: the sums of its targets' differences from its centre,
// its value (the mean or the median of its targets) and its variance.
struct TargetNode {
  CentredSums sums;
  double centre = 0.0;
  bool exact = true;  // (y - centre) + centre gives each of its targets back
  bool pure = true;   // every target equals the first one
  // The sum of squares the rounding of its histograms is relative to: its
  // own, or, for histograms derived by subtraction, its parent's.
  double scale = 0.0;
  double value = 0.0;
  std::optional<double> variance;
};

// What a regression split node keeps until its children exist.
struct RegressionSplitPayload {
  double impurity = 0.0;
  std::optional<double> variance;
};

RegressionNode regression_split_node(RegressionSplitPayload&& payload, const SplitChoice& choice, std::size_t n,
                                     std::size_t left, std::size_t right) {
  return RegressionNode::Binary{choice.feature, choice.threshold_bin, left, right, n, payload.impurity, choice.gain,
                                payload.variance};
}

// Mean criterion: count, sum and sum of squares per bin.
//
// The histograms carry each row's difference d from its node's centre and
// its square through the partitions (first: d), so a node's d are
// contiguous in its row order. A child keeps its parent's centre while its
// differences from it stand for its targets (own_centre_rule); one whose
// targets sit far from it, whose differences all round to one value while
// its targets differ, or whose squares overflow about it takes a centre of
// its own, its values are written anew about it, and both children's
// histograms are then built from their rows.
class MeanStatistic
    : public detail::HistogramStatistic<RegressionBin, &RegressionBin::sum, &RegressionBin::sum_of_squares> {
 public:
  using NodeRecord = RegressionNode;
  using Node = TargetNode;
  using SplitPayload = RegressionSplitPayload;
  static constexpr bool kHistograms = true;
  static constexpr std::uint64_t kNodeSeed = kRegressorNodeSeed;

  MeanStatistic(const gravelwick_data::TableAccess& table, std::span<const double> targets, TargetCentre centre,
                const TreeTrainingOptions& options, Workers workers)
      : HistogramStatistic(table, workers), targets_(targets), root_(centre), options_(options) {}
  // One subtree of `whole`'s growth, grown on one worker.
  MeanStatistic(MeanStatistic& whole, detail::SubtreeLaneTag tag)
      : HistogramStatistic(whole, tag), targets_(whole.targets_), root_(whole.root_), options_(whole.options_) {}

  // The root's summary; every other node's comes from its parent's partition.
  Node summarize(std::span<const std::size_t> rows, std::size_t) {
    Node node;
    node.centre = root_.value;
    node.exact = root_.exact;
    sum_node(rows, node);
    return node;
  }
  // Both children keep the split node's centre unless it cannot hold them.
  // Their histograms are built from their rows when one took a centre of
  // its own, or when the larger one's own spread is too small against its
  // parent's sums for subtraction.
  void summarize_children(std::span<const std::size_t> left, std::span<const std::size_t> right, Node& left_node,
                          Node& right_node) {
    left_node.centre = right_node.centre = split_centre_;
    left_node.exact = right_node.exact = split_exact_;
    const bool left_moved = sum_node(left, left_node);
    const bool right_moved = sum_node(right, right_node);
    // The larger child's histograms would be its parent's less its
    // sibling's, carrying the rounding of the sums the parent's came from:
    // that must stay small against the child's own squared error (which a
    // child of equal targets, a leaf, never reads).
    const bool right_built = right.size() < left.size();
    Node& derived = right_built ? left_node : right_node;
    const std::size_t n = right_built ? left.size() : right.size();
    const bool accurate = n == 0 || derived.sums.equal ||
                          sse(static_cast<double>(n), derived.sums.sum, derived.sums.sum_of_squares) *
                                  kCentredSpread >= split_scale_;
    derives_sibling_ = !left_moved && !right_moved && accurate;
    if (derives_sibling_) derived.scale = split_scale_;
  }
  // The children's values may be written anew, which the histograms built
  // right after the partition read: the children are summed first.
  bool summarize_concurrently(std::size_t) const { return false; }
  bool derives_sibling() const { return derives_sibling_; }

  bool is_pure(const Node& node, std::span<const std::size_t>) const { return node.pure; }
  NodeRecord leaf(Node&& node, std::size_t n) const { return RegressionNode::Leaf{node.value, n, node.variance}; }
  double leaf_value(const NodeRecord& leaf) const { return std::get<RegressionNode::Leaf>(leaf).value; }
  double min_gain() const { return 0.0; }

  std::optional<SplitChoice> score(const Node&, std::size_t column, std::span<const std::size_t> rows,
                                   std::size_t histograms, bool randomized, const RandomizedRowFold& fold) const {
    const std::span<const RegressionBin> bins = histograms_.column(histograms, column);
    if (histograms_.columns()[column].binary) return score_mean_boolean(bins, column, options_.min_samples_leaf);
    if (randomized) {
      return score_mean_randomized(bins, column, rows.size(), options_.min_samples_leaf,
                                   fold.threshold_seed(column, kRegressorThresholdSeed));
    }
    return score_mean_cart(bins, column, rows.size(), options_.min_samples_leaf);
  }

  // The impurity is the sum of squared deviations of the node's differences
  // from their mean, in slice order: the squared error of its targets about
  // their mean (centre plus that mean).
  SplitPayload split(Node&& node, std::span<const std::size_t> rows) {
    split_centre_ = node.centre;
    split_exact_ = node.exact;
    split_scale_ = node.scale;
    const std::size_t n = rows.size();
    const double m = node.sums.sum / static_cast<double>(n);
    const double* d = histograms_.first(rows);
    double loss = 0.0;
    for (std::size_t i = 0; i < n; ++i) loss += (d[i] - m) * (d[i] - m);
    return {loss, node.variance};
  }
  NodeRecord split_node(SplitPayload&& payload, const SplitChoice& choice, std::size_t n, std::size_t left,
                        std::size_t right) const {
    return regression_split_node(std::move(payload), choice, n, left, right);
  }

  // A row's difference from `centre` and its square.
  struct RowValues {
    const double* targets;
    double centre;
    void operator()(std::size_t row, double& sum, double& sum_of_squares) const {
      const double d = targets[row] - centre;
      sum = d;
      sum_of_squares = d * d;
    }
  };

  void start(std::span<const std::size_t> rows) { histograms_.start(rows, RowValues{targets_.data(), root_.value}); }

 private:
  // Sums the node's differences from its centre (`node.centre`); when that
  // centre cannot hold them (own_centre_rule), the node takes the centre of
  // its own targets and its values are written anew about it. Sets whether
  // it is pure, its value and its variance. Returns whether the centre
  // moved.
  bool sum_node(std::span<const std::size_t> rows, Node& node) {
    const std::size_t n = rows.size();
    if (n == 0) return false;
    node.sums = sum_differences(histograms_.first(rows), n);
    node.pure = equal_targets(node, rows);
    bool moved = false;
    const OwnCentre rule = own_centre_rule(node.sums, n, node.pure);
    if (rule != OwnCentre::Keep) {
      const TargetCentre own = node_centre(rows, targets_, centre_scratch_);
      if (own.value != node.centre &&
          (rule == OwnCentre::Take || !sum_about(rows, targets_, own.value).overflows())) {
        histograms_.rewrite(rows, RowValues{targets_.data(), own.value});
        node.centre = own.value;
        node.exact = own.exact;
        node.sums = sum_differences(histograms_.first(rows), n);
        node.pure = equal_targets(node, rows);
        moved = true;
      }
    }
    node.value = centred_mean(node.sums, node.centre, n, [&](std::size_t i) { return targets_[rows[i]]; });
    node.variance = centred_variance(node.sums.sum, node.sums.sum_of_squares, n, node.sums.equal);
    node.scale = node.sums.sum_of_squares;
    return moved;
  }

  // Whether the node's targets are all equal. Equal differences are equal
  // targets where the centring is exact, so only a centring that rounds
  // reads the targets again.
  bool equal_targets(const Node& node, std::span<const std::size_t> rows) const {
    if (!node.sums.equal || node.exact) return node.sums.equal;
    const double first = targets_[rows[0]];
    return std::all_of(rows.begin(), rows.end(), [&](std::size_t r) { return targets_[r] == first; });
  }

  std::span<const double> targets_;
  TargetCentre root_;
  const TreeTrainingOptions& options_;
  // The centre of the node being split, which its children start from.
  double split_centre_ = 0.0;
  bool split_exact_ = true;
  double split_scale_ = 0.0;
  bool derives_sibling_ = true;
  std::vector<double> centre_scratch_;
};

// Median criterion: no histograms; each column is scored from the node's
// ranked targets.
class MedianStatistic {
 public:
  using NodeRecord = RegressionNode;
  using Node = TargetNode;
  using SplitPayload = RegressionSplitPayload;
  static constexpr bool kHistograms = false;
  static constexpr std::uint64_t kNodeSeed = kRegressorNodeSeed;

  MedianStatistic(const gravelwick_data::TableAccess& table, std::span<const double> targets, double centre,
                  const TreeTrainingOptions& options, Workers workers)
      : targets_(targets),
        centre_(centre),
        options_(options),
        columns_(detail::read_histogram_columns(table)),
        parallel_(workers.parallel()) {}

  std::size_t n_columns() const { return columns_.size(); }
  // Ranks the node's targets; the columns of this node are scored against
  // them. The variance is summed about the tree's first centre, or about
  // the node's own where the first cannot hold its targets
  // (own_centre_rule).
  Node summarize(std::span<const std::size_t> rows, std::size_t) {
    Node node;
    ranks_.assign(rows, targets_);
    node.value = ranks_.median();
    const std::size_t n = rows.size();
    if (n == 0) return node;
    // Finite targets are all equal when the least equals the greatest.
    node.pure = ranks_.sorted().front() == ranks_.sorted().back();
    node.sums = sum_about(rows, targets_, centre_);
    const OwnCentre rule = own_centre_rule(node.sums, n, node.pure);
    if (rule != OwnCentre::Keep) {
      const CentredSums own = sum_about(rows, targets_, centre_of_sorted(ranks_.sorted()));
      if (rule == OwnCentre::Take || !own.overflows()) node.sums = own;
    }
    node.variance = centred_variance(node.sums.sum, node.sums.sum_of_squares, n, node.sums.equal);
    return node;
  }
  bool is_pure(const Node& node, std::span<const std::size_t>) const { return node.pure; }
  NodeRecord leaf(Node&& node, std::size_t n) const { return RegressionNode::Leaf{node.value, n, node.variance}; }
  double leaf_value(const NodeRecord& leaf) const { return std::get<RegressionNode::Leaf>(leaf).value; }
  double min_gain() const { return 0.0; }
  bool is_canary(std::size_t column) const { return columns_[column].canary; }
  bool score_in_parallel(std::size_t candidates, std::size_t n) const {
    return parallel_ && candidates * n >= detail::kParallelRowWork;
  }

  std::optional<SplitChoice> score(const Node&, std::size_t column, std::span<const std::size_t> rows, std::size_t,
                                   bool randomized, const RandomizedRowFold& fold) {
    // Ranking a large node's targets column by column takes long: a
    // cancelled call stops between columns.
    gravelwick_data::throw_if_cancelled();
    const ColumnInfo& info = columns_[column];
    MedianScratch& scratch = scratch_.local();
    detail::gather_column_bins(info, rows, scratch.bins);
    const std::optional<std::uint64_t> draw_seed =
        randomized ? std::optional<std::uint64_t>(fold.threshold_seed(column, kRegressorThresholdSeed)) : std::nullopt;
    return score_median_column(ranks_, scratch.bins, info.binary, column, options_.min_samples_leaf, draw_seed,
                               scratch.median);
  }

  SplitPayload split(Node&& node, std::span<const std::size_t>) const { return {ranks_.loss(), node.variance}; }
  NodeRecord split_node(SplitPayload&& payload, const SplitChoice& choice, std::size_t n, std::size_t left,
                        std::size_t right) const {
    return regression_split_node(std::move(payload), choice, n, left, right);
  }

  std::size_t partition(std::span<std::size_t> rows, const SplitChoice& choice) {
    return partition_rows_by_threshold(columns_[choice.feature].view, rows, choice.threshold_bin, parallel_,
                                       partition_scratch_);
  }

 private:
  std::span<const double> targets_;
  double centre_;
  const TreeTrainingOptions& options_;
  std::vector<ColumnInfo> columns_;
  bool parallel_;
  MedianNodeRanks ranks_;
  tbb::enumerable_thread_specific<MedianScratch> scratch_;
  ForwardSwapScratch partition_scratch_;
};

// ---------------------------------------------------------------------------
// Oblivious trees

class ObliviousGrower {
 public:
  ObliviousGrower(const gravelwick_data::TableAccess& table, std::span<const double> targets, double centre,
                  Criterion criterion, Workers workers, const TreeTrainingOptions& options)
      : targets_(targets),
        centre_(centre),
        criterion_(criterion),
        workers_(workers),
        options_(options),
        columns_(detail::read_histogram_columns(table)) {}

  RegressionTreeStructure::Oblivious grow(std::span<std::size_t> rows) {
    ObliviousLeaf root;
    root.centre = centre_;
    fill_leaf(rows, 0, rows.size(), root);
    auto grown = detail::grow_oblivious_levels(*this, rows, std::move(root), options_, workers_);
    RegressionTreeStructure::Oblivious result;
    result.levels = std::move(grown.levels);
    for (const ObliviousLeaf& leaf : grown.leaves) {
      result.leaf_values.push_back(leaf.value);
      result.leaf_sample_counts.push_back(leaf.end - leaf.start);
      result.leaf_variances.push_back(leaf.variance);
    }
    return result;
  }

  // ---- the level policy of the oblivious growth ----
  using Leaf = ObliviousLeaf;
  std::size_t n_columns() const { return columns_.size(); }
  const gravelwick_data::BinnedColumnView& view(std::size_t column) const { return columns_[column].view; }
  bool is_canary(std::size_t column) const { return columns_[column].canary; }
  double min_gain() const { return 0.0; }

  // Per-level facts every column scorer reads: each leaf's differences from
  // its centre by position, the leaves' losses and, for the median, their
  // ranked targets.
  void prepare_level(std::span<const std::size_t> rows, std::span<const ObliviousLeaf> leaves) {
    values_.prepare(rows, leaves, targets_, criterion_);
  }

  std::optional<SplitChoice> score_column(std::span<const std::size_t> rows, std::size_t column,
                                          std::span<const ObliviousLeaf> leaves) {
    return score_level_column(columns_[column], column, rows, leaves, values_, criterion_, options_.min_samples_leaf,
                              scratch_.local());
  }

  // Each child starts from its parent's centre; an empty child keeps its
  // parent's value.
  void split_leaf(std::span<const std::size_t> rows, const ObliviousLeaf& leaf, std::size_t middle,
                  std::vector<ObliviousLeaf>& next) {
    for (const auto& [start, end] : {std::pair{leaf.start, middle}, std::pair{middle, leaf.end}}) {
      ObliviousLeaf child;
      child.centre = leaf.centre;
      child.value = leaf.value;
      fill_leaf(rows, start, end, child);
      next.push_back(child);
    }
  }

  double level_impurity(std::span<const std::size_t> rows, std::span<const ObliviousLeaf> leaves) const {
    double impurity = 0.0;
    for (const ObliviousLeaf& leaf : leaves) impurity += leaf_loss(rows, leaf);
    return impurity;
  }

 private:
  // The leaf over rows [start, end), starting from `leaf.centre`: its sums,
  // value and variance. A leaf that centre cannot hold (own_centre_rule),
  // or whose targets are all equal but not to it, takes the centre of its
  // own targets: the sums of a leaf of equal targets are then exactly 0, and
  // it adds nothing to a level's gains and impurity.
  void fill_leaf(std::span<const std::size_t> rows, std::size_t start, std::size_t end, ObliviousLeaf& leaf) {
    leaf.start = start;
    leaf.end = end;
    const std::size_t count = end - start;
    if (count == 0) return;
    const std::span<const std::size_t> leaf_rows = rows.subspan(start, count);
    CentredSums sums = sum_about(leaf_rows, targets_, leaf.centre);
    // Differences all 0 are targets all equal to the centre.
    const OwnCentre rule = own_centre_rule(sums, count, sums.first == 0.0);
    if (rule != OwnCentre::Keep) {
      const double own = node_centre(leaf_rows, targets_, centre_scratch_).value;
      if (own != leaf.centre) {
        const CentredSums about_own = sum_about(leaf_rows, targets_, own);
        if (rule == OwnCentre::Take || !about_own.overflows()) {
          leaf.centre = own;
          sums = about_own;
        }
      }
    }
    leaf.sum = sums.sum;
    leaf.sum_of_squares = sums.sum_of_squares;
    leaf.equal = sums.equal;
    leaf.value = criterion_ == Criterion::Mean
                     ? centred_mean(sums, leaf.centre, count, [&](std::size_t i) { return targets_[leaf_rows[i]]; })
                     : median(leaf_rows, targets_);
    leaf.variance = centred_variance(sums.sum, sums.sum_of_squares, count, sums.equal);
  }

  // A leaf's share of its level's impurity. The mean's squared error comes
  // from the sums about the leaf's centre: 0 for equal targets, never below 0.
  double leaf_loss(std::span<const std::size_t> rows, const ObliviousLeaf& leaf) const {
    const std::size_t count = leaf.end - leaf.start;
    if (count == 0) return 0.0;
    if (criterion_ == Criterion::Mean) {
      if (leaf.equal) return 0.0;
      const double loss = sse(static_cast<double>(count), leaf.sum, leaf.sum_of_squares);
      return loss < 0.0 ? 0.0 : loss;
    }
    return regression_loss(rows.subspan(leaf.start, count), targets_, Criterion::Median);
  }

  std::span<const double> targets_;
  double centre_;
  Criterion criterion_;
  Workers workers_;
  const TreeTrainingOptions& options_;
  std::vector<detail::HistogramColumn> columns_;
  LevelValues values_;
  tbb::enumerable_thread_specific<LevelScratch> scratch_;
  std::vector<double> centre_scratch_;
};

}  // namespace

DecisionTreeRegressor train_regressor(const gravelwick_data::TableAccess& table, RegressionTreeKind tree_type,
                                      Criterion criterion, std::size_t n_threads,
                                      const TreeTrainingOptions& options,
                                      const std::vector<FeaturePreprocessing>* feature_preprocessing,
                                      const GrowthTuning& tuning) {
  GW_CHECK(criterion == Criterion::Mean || criterion == Criterion::Median,
           "internal error: entered unreachable code: regression criterion only supports mean or median");
  const std::size_t n = table.n_rows();
  if (n == 0) throw TargetError::empty(TargetLearner::Regression);
  std::vector<double> targets(n);
  for (std::size_t row = 0; row < n; ++row) {
    const double y = table.target_value(row);
    if (!std::isfinite(y)) throw TargetError::non_finite(TargetLearner::Regression, row, y);
    targets[row] = y;
  }
  const TargetCentre centre = target_centre(targets);
  const Workers workers(n_threads);
  DecisionTreeRegressor tree;
  if (tree_type == RegressionTreeKind::Oblivious) {
    std::vector<std::size_t> rows(n);
    for (std::size_t i = 0; i < n; ++i) rows[i] = i;
    ObliviousGrower grower(table, targets, centre.value, criterion, workers, options);
    tree.structure = grower.grow(rows);
  } else {
    const bool randomized = tree_type == RegressionTreeKind::Randomized;
    const auto grow = [&](auto& statistic) {
      detail::BinaryNodeBuilder builder(statistic, randomized, options, tuning);
      const std::size_t root = detail::grow_binary_nodes(builder, n);
      return RegressionTreeStructure::Standard{std::move(builder.nodes), root};
    };
    if (criterion == Criterion::Mean) {
      MeanStatistic statistic(table, targets, centre, options, workers);
      tree.structure = grow(statistic);
    } else {
      MedianStatistic statistic(table, targets, centre.value, options, workers);
      tree.structure = grow(statistic);
    }
  }
  detail::record_training_inputs(
      tree, table, options,
      feature_preprocessing ? *feature_preprocessing : build_feature_preprocessing(table, workers.parallel()),
      tree_type, criterion);
  return tree;
}

}  // namespace regressor

}  // namespace gravelwick_core::tree
