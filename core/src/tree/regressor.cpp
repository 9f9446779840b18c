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

// One pass over the targets of a node or leaf, in slice order from 0.0: the
// sum of the targets as they are (the mean's leaf value, the node's
// impurity) and the sums of their differences d = y - centre
// (target_centre) that feed its variance, its squared error and its gains.
// `equal` tells whether every d is the first one.
struct TargetSums {
  double raw = 0.0;
  double sum = 0.0;
  double sum_of_squares = 0.0;
  bool equal = true;

  void add(double y, double d, double first) {
    raw += y;
    sum += d;
    sum_of_squares += d * d;
    equal = equal && d == first;
  }
  double variance(std::size_t n) const { return centred_variance(sum, sum_of_squares, n, equal); }
  // The mean of the n targets, y(i) giving the i-th again should the sum
  // have overflowed.
  template <typename Target>
  double mean(std::size_t n, Target&& y) const {
    return mean_in_range(raw / static_cast<double>(n), n, y);
  }
};

// Per-thread scratch of the median column scorer.
struct MedianScratch {
  MedianColumnScratch median;
  std::vector<std::uint16_t> bins;
};

// ---------------------------------------------------------------------------
// Node trees (CART and randomized): the statistics of the shared node builder

// A node's summary. Its value is the mean or the median of its targets as
// they are; its variance comes from the centred sums.
struct TargetNode {
  TargetSums sums;
  bool pure = true;  // every target equals the first one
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
      : HistogramStatistic(table, workers), targets_(targets), centre_(centre), options_(options) {}
  // One subtree of `whole`'s growth, grown on one worker.
  MeanStatistic(MeanStatistic& whole, detail::SubtreeLaneTag tag)
      : HistogramStatistic(whole, tag), targets_(whole.targets_), centre_(whole.centre_), options_(whole.options_) {}

  // The histograms carry each row's centred target d and its square through
  // the partitions (first: d), so a node's d are contiguous in its row order.
  Node summarize(std::span<const std::size_t> rows, std::size_t) const {
    Node node;
    const std::size_t n = rows.size();
    if (n == 0) return node;
    const double* d = histograms_.first(rows);
    with_targets(rows, d, [&](auto y) {
      for (std::size_t i = 0; i < n; ++i) node.sums.add(y(i), d[i], d[0]);
      node.value = node.sums.mean(n, y);
    });
    node.variance = node.sums.variance(n);
    return node;
  }
  // Equal differences are equal targets where the centring is exact; else
  // they may be targets that differ in bits the centring rounded away.
  bool is_pure(const Node& node, std::span<const std::size_t> rows) const {
    if (!node.sums.equal || centre_.exact) return node.sums.equal;
    const double first = targets_[rows[0]];
    return std::all_of(rows.begin(), rows.end(), [&](std::size_t r) { return targets_[r] == first; });
  }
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

  // The impurity is the sum of squared deviations of the targets from their
  // mean (their sum over n), in slice order.
  SplitPayload split(Node&& node, std::span<const std::size_t> rows) const {
    const std::size_t n = rows.size();
    const double m = node.sums.raw / static_cast<double>(n);
    double loss = 0.0;
    with_targets(rows, histograms_.first(rows), [&](auto y) {
      for (std::size_t i = 0; i < n; ++i) loss += (y(i) - m) * (y(i) - m);
    });
    return {loss, node.variance};
  }
  NodeRecord split_node(SplitPayload&& payload, const SplitChoice& choice, std::size_t n, std::size_t left,
                        std::size_t right) const {
    return regression_split_node(std::move(payload), choice, n, left, right);
  }

  // A row's centred target and its square.
  struct RowValues {
    const double* targets;
    double centre;
    void operator()(std::size_t row, double& sum, double& sum_of_squares) const {
      const double d = targets[row] - centre;
      sum = d;
      sum_of_squares = d * d;
    }
  };
  RowValues row_values() const { return {targets_.data(), centre_.value}; }

  void start(std::span<const std::size_t> rows) { histograms_.start(rows, row_values()); }

 private:
  // Calls f(y) with y(i) the target of the node's i-th row: its carried
  // difference d[i] where the centre is 0, d[i] + centre where the centring
  // is exact, and else the target read by row.
  template <typename F>
  void with_targets(std::span<const std::size_t> rows, const double* d, F&& f) const {
    const double c = centre_.value;
    if (c == 0.0) {
      f([d](std::size_t i) { return d[i]; });
    } else if (centre_.exact) {
      f([d, c](std::size_t i) { return d[i] + c; });
    } else {
      f([this, rows](std::size_t i) { return targets_[rows[i]]; });
    }
  }

  std::span<const double> targets_;
  TargetCentre centre_;
  const TreeTrainingOptions& options_;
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
  // Ranks the node's targets; the columns of this node are scored against them.
  Node summarize(std::span<const std::size_t> rows, std::size_t) {
    Node node;
    const std::size_t n = rows.size();
    if (n > 0) {
      const double first = targets_[rows[0]];
      for (const std::size_t r : rows) {
        const double y = targets_[r];
        node.sums.add(y, y - centre_, first - centre_);
        node.pure = node.pure && y == first;
      }
      node.variance = node.sums.variance(n);
    }
    ranks_.assign(rows, targets_);
    node.value = ranks_.median();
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
    auto grown = detail::grow_oblivious_levels(*this, rows, make_leaf(rows, 0, rows.size(), 0.0), options_, workers_);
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

  // Per-level facts every column scorer reads: targets by position, the
  // leaves' losses and, for the median, their ranked targets.
  void prepare_level(std::span<const std::size_t> rows, std::span<const ObliviousLeaf> leaves) {
    values_.prepare(rows, leaves, targets_, centre_, criterion_);
  }

  std::optional<SplitChoice> score_column(std::span<const std::size_t> rows, std::size_t column,
                                          std::span<const ObliviousLeaf> leaves) {
    return score_level_column(columns_[column], column, rows, leaves, values_, criterion_, options_.min_samples_leaf,
                              scratch_.local());
  }

  // An empty child keeps its parent's value.
  void split_leaf(std::span<const std::size_t> rows, const ObliviousLeaf& leaf, std::size_t middle,
                  std::vector<ObliviousLeaf>& next) const {
    next.push_back(make_leaf(rows, leaf.start, middle, leaf.value));
    next.push_back(make_leaf(rows, middle, leaf.end, leaf.value));
  }

  double level_impurity(std::span<const std::size_t> rows, std::span<const ObliviousLeaf> leaves) const {
    double impurity = 0.0;
    for (const ObliviousLeaf& leaf : leaves) impurity += leaf_loss(rows, leaf);
    return impurity;
  }

 private:
  ObliviousLeaf make_leaf(std::span<const std::size_t> rows, std::size_t start, std::size_t end,
                          double parent_value) const {
    ObliviousLeaf leaf;
    leaf.start = start;
    leaf.end = end;
    const std::size_t count = end - start;
    if (count == 0) {
      leaf.value = parent_value;
      return leaf;
    }
    const std::span<const std::size_t> leaf_rows = rows.subspan(start, count);
    TargetSums sums;
    const double first = targets_[leaf_rows[0]] - centre_;
    for (const std::size_t r : leaf_rows) sums.add(targets_[r], targets_[r] - centre_, first);
    leaf.sum = sums.sum;
    leaf.sum_of_squares = sums.sum_of_squares;
    leaf.value = criterion_ == Criterion::Mean ? sums.mean(count, [&](std::size_t i) { return targets_[leaf_rows[i]]; })
                                               : median(leaf_rows, targets_);
    leaf.variance = sums.variance(count);
    return leaf;
  }

  // A leaf's share of its level's impurity. The mean's squared error comes
  // from the centred sums, and is never below 0.
  double leaf_loss(std::span<const std::size_t> rows, const ObliviousLeaf& leaf) const {
    const std::size_t count = leaf.end - leaf.start;
    if (count == 0) return 0.0;
    if (criterion_ == Criterion::Mean) {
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
