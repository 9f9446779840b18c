#include "gravelwick/core/tree/regressor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <tbb/enumerable_thread_specific.h>

#include "gravelwick/core/preprocessing.hpp"
#include "gravelwick/data/table.hpp"
#include "histogram_builders.hpp"
#include "binary_node_builder.hpp"
#include "histogram_columns.hpp"
#include "oblivious_growth.hpp"

namespace gravelwick_core::tree {

namespace regressor {

namespace {

using ColumnInfo = detail::HistogramColumn;

// Gathers the bins of `rows` in one column; with `checked`, a bin outside the
// column's range is an internal error.
void gather_bins(const ColumnInfo& column, std::span<const std::size_t> rows, std::vector<std::uint16_t>& out,
                 bool checked = true) {
  out.resize(rows.size());
  std::uint16_t* data = out.data();
  const std::size_t limit = checked ? column.bins : std::size_t{65536};
  detail::for_each_row_bin(column.view, rows.data(), rows.size(), [&](std::size_t i, std::uint16_t bin) {
    if (bin >= limit) [[unlikely]] {
      GW_CHECK(false, "bin index at or above numeric_bin_cap");
    }
    data[i] = bin;
  });
}

// Resets the bins a leaf's rows touched: through the rows when there are
// fewer rows than bins, else the whole array.
template <typename Bin>
void clear_touched_bins(const gravelwick_data::BinnedColumnView& view, const std::size_t* rows, std::size_t count,
                        std::vector<Bin>& bins) {
  if (count >= bins.size()) {
    std::fill(bins.begin(), bins.end(), Bin{});
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t bin = view.bin(rows[i]);
    if (bin < bins.size()) bins[bin] = Bin{};
  }
}


// Sum and sum of squares of the targets of some rows, in slice order from 0.0.
struct TargetSums {
  double sum = 0.0;
  double sum_of_squares = 0.0;
};

TargetSums target_sums(std::span<const std::size_t> rows, std::span<const double> targets) {
  TargetSums sums;
  for (const std::size_t r : rows) {
    const double y = targets[r];
    sums.sum += y;
    sums.sum_of_squares += y * y;
  }
  return sums;
}

double variance_of(const TargetSums& sums, std::size_t n) {
  const double nf = static_cast<double>(n);
  const double mean = sums.sum / nf;
  return sums.sum_of_squares / nf - mean * mean;
}

// Mean-criterion losses of the two sides of threshold t over one slice
// (`values[i]`, `bins[i]` of slice position i), both sides in slice order.
struct SideLosses {
  double left = 0.0;
  double right = 0.0;
};

SideLosses mean_side_losses(std::span<const double> values, std::span<const std::uint16_t> bins, std::uint16_t t,
                            std::size_t left_count, std::size_t right_count) {
  double left_sum = 0.0;
  double right_sum = 0.0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (bins[i] <= t) {
      left_sum += values[i];
    } else {
      right_sum += values[i];
    }
  }
  const double left_mean = left_sum / static_cast<double>(left_count);
  const double right_mean = right_sum / static_cast<double>(right_count);
  SideLosses losses;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (bins[i] <= t) {
      const double d = values[i] - left_mean;
      losses.left += d * d;
    } else {
      const double d = values[i] - right_mean;
      losses.right += d * d;
    }
  }
  return losses;
}

// Per-thread scratch of the scorers without histograms.
struct ScoringScratch {
  MedianColumnScratch median;
  std::vector<std::uint16_t> bins;
  std::vector<double> values;
  std::vector<std::size_t> counts;
};

using ScratchPerThread = tbb::enumerable_thread_specific<ScoringScratch>;

// ---------------------------------------------------------------------------
// Node trees (CART and randomized): the statistics of the shared node builder

// One pass over a node's targets gives the sum (the mean leaf value), the sum
// of squares (the variance) and purity; the sum is the same whichever pass
// computes it.
struct TargetNode {
  TargetSums sums;
  bool pure = true;
  double value = 0.0;
  std::optional<double> variance;
};

TargetNode summarize_targets(std::span<const std::size_t> rows, std::span<const double> targets) {
  TargetNode node;
  const std::size_t n = rows.size();
  const double first = n > 0 ? targets[rows[0]] : 0.0;
  for (const std::size_t r : rows) {
    const double y = targets[r];
    node.sums.sum += y;
    node.sums.sum_of_squares += y * y;
    node.pure = node.pure && y == first;
  }
  if (n > 0) node.variance = variance_of(node.sums, n);
  return node;
}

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
class MeanStatistic {
 public:
  using NodeRecord = RegressionNode;
  using Node = TargetNode;
  using SplitPayload = RegressionSplitPayload;
  static constexpr bool kHistograms = true;
  static constexpr std::uint64_t kNodeSeed = kRegressorNodeSeed;

  MeanStatistic(const gravelwick_data::TableAccess& table, std::span<const double> targets,
                const TreeTrainingOptions& options, std::size_t n_threads)
      : targets_(targets), options_(options), histograms_(table, n_threads) {}

  std::size_t n_columns() const { return histograms_.columns().size(); }
  Node summarize(std::span<const std::size_t> rows, std::size_t) const {
    Node node = summarize_targets(rows, targets_);
    if (!rows.empty()) node.value = node.sums.sum / static_cast<double>(rows.size());
    return node;
  }
  bool is_pure(const Node& node, std::span<const std::size_t>) const { return node.pure; }
  NodeRecord leaf(Node&& node, std::size_t n) const { return RegressionNode::Leaf{node.value, n, node.variance}; }
  double leaf_value(const NodeRecord& leaf) const { return std::get<RegressionNode::Leaf>(leaf).value; }
  double min_gain() const { return 0.0; }
  bool is_canary(std::size_t column) const { return histograms_.columns()[column].canary; }
  bool score_in_parallel(std::size_t candidates, std::size_t) const {
    return histograms_.score_in_parallel(candidates);
  }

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

  // The impurity is the sum of squared deviations from the node's mean, in
  // slice order.
  SplitPayload split(Node&& node, std::span<const std::size_t> rows) const {
    const double m = node.sums.sum / static_cast<double>(rows.size());
    double loss = 0.0;
    for (const std::size_t r : rows) {
      const double d = targets_[r] - m;
      loss += d * d;
    }
    return {loss, node.variance};
  }
  NodeRecord split_node(SplitPayload&& payload, const SplitChoice& choice, std::size_t n, std::size_t left,
                        std::size_t right) const {
    return regression_split_node(std::move(payload), choice, n, left, right);
  }

  // A row's target and its square.
  struct RowValues {
    const double* targets;
    void operator()(std::size_t row, double& sum, double& sum_of_squares) const {
      const double y = targets[row];
      sum = y;
      sum_of_squares = y * y;
    }
  };
  RowValues row_values() const { return {targets_.data()}; }

  void start(std::span<const std::size_t> rows) { histograms_.start(rows, row_values()); }
  std::size_t partition(std::span<std::size_t> rows, const SplitChoice& choice) {
    return histograms_.partition(rows, choice);
  }
  std::size_t build_histograms(std::span<const std::size_t> rows) { return histograms_.build(rows); }
  void subtract_histograms(std::size_t parent, std::size_t child) { histograms_.subtract(parent, child); }
  void release_histograms(std::size_t handle) { histograms_.release(handle); }

 private:
  std::span<const double> targets_;
  const TreeTrainingOptions& options_;
  detail::RegressionHistograms<RegressionBin, &RegressionBin::sum, &RegressionBin::sum_of_squares> histograms_;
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

  MedianStatistic(const gravelwick_data::TableAccess& table, std::span<const double> targets,
                  const TreeTrainingOptions& options, std::size_t n_threads)
      : targets_(targets),
        options_(options),
        columns_(detail::read_histogram_columns(table)),
        parallel_(n_threads >= 2) {}

  std::size_t n_columns() const { return columns_.size(); }
  // Ranks the node's targets; the columns of this node are scored against them.
  Node summarize(std::span<const std::size_t> rows, std::size_t) {
    Node node = summarize_targets(rows, targets_);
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
    const ColumnInfo& info = columns_[column];
    ScoringScratch& scratch = scratch_.local();
    gather_bins(info, rows, scratch.bins);
    scratch.median.prepare(ranks_, scratch.bins);
    const double parent = ranks_.loss();
    const std::size_t min_leaf = options_.min_samples_leaf;
    if (info.binary) {
      const std::uint16_t zero = 0;
      const auto results = scratch.median.evaluate(std::span<const std::uint16_t>(&zero, 1), min_leaf);
      if (results.empty()) return std::nullopt;
      return SplitChoice{column, parent - (results[0].left_loss + results[0].right_loss), 0};
    }
    const std::span<const std::uint16_t> distinct = scratch.median.distinct();
    if (randomized) {
      if (distinct.empty()) return std::nullopt;
      const std::size_t index =
          draw_randomized_index(fold.threshold_seed(column, kRegressorThresholdSeed), distinct.size());
      const std::uint16_t t = distinct[index];
      const auto results = scratch.median.evaluate(std::span<const std::uint16_t>(&t, 1), min_leaf);
      if (results.empty()) return std::nullopt;
      return SplitChoice{column, parent - (results[0].left_loss + results[0].right_loss), t};
    }
    std::optional<SplitChoice> best;
    for (const MedianSplitLoss& r : scratch.median.evaluate(distinct, min_leaf)) {
      const double gain = parent - (r.left_loss + r.right_loss);
      // Of equal gains the later, higher threshold wins.
      if (!best || !total_greater(best->gain, gain)) best = SplitChoice{column, gain, r.threshold};
    }
    return best;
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
  const TreeTrainingOptions& options_;
  std::vector<ColumnInfo> columns_;
  bool parallel_;
  MedianNodeRanks ranks_;
  ScratchPerThread scratch_;
  ForwardSwapScratch partition_scratch_;
};

// ---------------------------------------------------------------------------
// Oblivious trees

struct RegressionLeafState {
  std::optional<double> variance;
  std::size_t start = 0;
  std::size_t end = 0;
  double value = 0.0;
  double sum = 0.0;
  double sum_of_squares = 0.0;
};

class ObliviousGrower {
 public:
  ObliviousGrower(const gravelwick_data::TableAccess& table, std::span<const double> targets, Criterion criterion,
                  std::size_t n_threads, const TreeTrainingOptions& options)
      : targets_(targets),
        criterion_(criterion),
        parallel_(n_threads >= 2),
        options_(options),
        columns_(detail::read_histogram_columns(table)) {}

  RegressionTreeStructure::Oblivious grow(std::span<std::size_t> rows) {
    auto grown = detail::grow_oblivious_levels(*this, rows, make_leaf(rows, 0, rows.size(), 0.0), options_, parallel_);
    RegressionTreeStructure::Oblivious result;
    result.levels = std::move(grown.levels);
    for (const RegressionLeafState& leaf : grown.leaves) {
      result.leaf_values.push_back(leaf.value);
      result.leaf_sample_counts.push_back(leaf.end - leaf.start);
      result.leaf_variances.push_back(leaf.variance);
    }
    return result;
  }

  // ---- the level policy of the oblivious growth ----
  using Leaf = RegressionLeafState;
  std::size_t n_columns() const { return columns_.size(); }
  const gravelwick_data::BinnedColumnView& view(std::size_t column) const { return columns_[column].view; }
  bool is_canary(std::size_t column) const { return columns_[column].canary; }
  double min_gain() const { return 0.0; }

  std::optional<SplitChoice> score_column(std::span<const std::size_t> rows, std::size_t column,
                                          std::span<const RegressionLeafState> leaves) {
    return score_oblivious_split(rows, column, leaves);
  }

  // An empty child keeps its parent's value.
  void split_leaf(std::span<const std::size_t> rows, const RegressionLeafState& leaf, std::size_t middle,
                  std::vector<RegressionLeafState>& next) const {
    next.push_back(make_leaf(rows, leaf.start, middle, leaf.value));
    next.push_back(make_leaf(rows, middle, leaf.end, leaf.value));
  }

  double level_impurity(std::span<const std::size_t> rows, std::span<const RegressionLeafState> leaves) const {
    double impurity = 0.0;
    for (const RegressionLeafState& leaf : leaves) impurity += leaf_loss(rows, leaf);
    return impurity;
  }

 private:
  RegressionLeafState make_leaf(std::span<const std::size_t> rows, std::size_t start, std::size_t end,
                      double parent_value) const {
    RegressionLeafState leaf;
    leaf.start = start;
    leaf.end = end;
    const std::size_t count = end - start;
    if (count == 0) {
      leaf.value = parent_value;
      return leaf;
    }
    const std::span<const std::size_t> leaf_rows = rows.subspan(start, count);
    const TargetSums sums = target_sums(leaf_rows, targets_);
    leaf.sum = sums.sum;
    leaf.sum_of_squares = sums.sum_of_squares;
    leaf.value = criterion_ == Criterion::Mean ? sums.sum / static_cast<double>(count) : median(leaf_rows, targets_);
    leaf.variance = variance_of(sums, count);
    return leaf;
  }

  double leaf_loss(std::span<const std::size_t> rows, const RegressionLeafState& leaf) const {
    const std::size_t count = leaf.end - leaf.start;
    if (count == 0) return 0.0;
    if (criterion_ == Criterion::Mean) return sse(static_cast<double>(count), leaf.sum, leaf.sum_of_squares);
    return regression_loss(rows.subspan(leaf.start, count), targets_, Criterion::Median);
  }

 public:
  // Per-level facts every column scorer reads: the leaves' losses and, for
  // the median, their ranked targets.
  void prepare_level(std::span<const std::size_t> rows, std::span<const RegressionLeafState> leaves) {
    // Targets and their squares by position in the row list, for the histogram pass.
    y_by_position_.resize(rows.size());
    y2_by_position_.resize(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const double y = targets_[rows[k]];
      y_by_position_[k] = y;
      y2_by_position_[k] = y * y;
    }
    leaf_losses_.resize(leaves.size());
    if (criterion_ == Criterion::Median) leaf_ranks_.resize(leaves.size());
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      const std::span<const std::size_t> leaf_rows = rows.subspan(leaves[i].start, leaves[i].end - leaves[i].start);
      if (criterion_ == Criterion::Median) {
        leaf_ranks_[i].assign(leaf_rows, targets_);
        leaf_losses_[i] = leaf_ranks_[i].loss();
      } else {
        leaf_losses_[i] = regression_loss(leaf_rows, targets_, Criterion::Mean);
      }
    }
  }

 private:
  std::optional<SplitChoice> score_oblivious_split(std::span<const std::size_t> rows, std::size_t column,
                                                   std::span<const RegressionLeafState> leaves) {
    const ColumnInfo& info = columns_[column];
    const std::size_t min_leaf = options_.min_samples_leaf;
    ScoringScratch& scratch = scratch_.local();
    if (info.binary) {
      if (criterion_ == Criterion::Mean) {
        double total = 0.0;
        bool valid = false;
        for (const RegressionLeafState& leaf : leaves) {
          std::size_t c0 = 0;
          double a = 0.0;
          double b = 0.0;
          const std::size_t count = leaf.end - leaf.start;
          detail::for_each_row_bin(info.view, rows.data() + leaf.start, count, [&](std::size_t i, std::uint16_t bin) {
            if (bin == 0) {
              const double y = targets_[rows[leaf.start + i]];
              ++c0;
              a += y;
              b += y * y;
            }
          });
          if (c0 < min_leaf || count - c0 < min_leaf) continue;
          total += sse(static_cast<double>(count), leaf.sum, leaf.sum_of_squares) -
                   (sse(static_cast<double>(c0), a, b) +
                    sse(static_cast<double>(count - c0), leaf.sum - a, leaf.sum_of_squares - b));
          valid = true;
        }
        if (valid && total > 0.0) return SplitChoice{column, total, 0};
      }
      const std::uint16_t zero = 0;
      const std::vector<double> totals =
          general_scan(rows, info, leaves, std::span<const std::uint16_t>(&zero, 1), scratch);
      if (totals[0] > 0.0) return SplitChoice{column, totals[0], 0};
      return std::nullopt;
    }
    if (criterion_ == Criterion::Mean) {
      if (auto choice = mean_histogram_pass(rows, column, info, leaves)) return choice;
    }
    // General scan over the distinct bins of all leaves' rows.
    std::vector<std::uint16_t> thresholds;
    {
      std::vector<std::uint8_t> seen(65536, 0);
      std::size_t max_seen = 0;
      for (const RegressionLeafState& leaf : leaves) {
        detail::for_each_row_bin(info.view, rows.data() + leaf.start, leaf.end - leaf.start, [&](std::size_t, std::uint16_t bin) {
          seen[bin] = 1;
          max_seen = std::max<std::size_t>(max_seen, bin);
        });
      }
      for (std::size_t b = 0; b <= max_seen; ++b) {
        if (seen[b] != 0) thresholds.push_back(static_cast<std::uint16_t>(b));
      }
    }
    if (thresholds.empty()) return std::nullopt;
    const std::vector<double> totals = general_scan(rows, info, leaves, thresholds, scratch);
    std::optional<SplitChoice> best;
    for (std::size_t i = 0; i < thresholds.size(); ++i) {
      if (!(totals[i] > 0.0)) continue;
      if (!best || !total_greater(best->gain, totals[i])) best = SplitChoice{column, totals[i], thresholds[i]};
    }
    return best;
  }

  // Mean-criterion histogram pass of a numeric column; none sends the column to the general scan.
  std::optional<SplitChoice> mean_histogram_pass(std::span<const std::size_t> rows, std::size_t column,
                                                 const ColumnInfo& info, std::span<const RegressionLeafState> leaves) const {
    const std::size_t cap = info.bins;
    if (cap == 0) return std::nullopt;
    std::vector<RegressionBin> bins(cap);
    std::vector<double> scores(cap, 0.0);
    bool any_leaf = false;
    for (const RegressionLeafState& leaf : leaves) {
      const std::size_t count = leaf.end - leaf.start;
      if (count < 2) continue;  // one row holds one bin: the leaf adds nothing
      if (!detail::accumulate_bins<RegressionBin, &RegressionBin::sum, &RegressionBin::sum_of_squares>(
              info.view, rows.data() + leaf.start, count, cap, bins.data(), y_by_position_.data() + leaf.start,
              y2_by_position_.data() + leaf.start)) {
        return std::nullopt;  // a bin beyond the cap: the general scan decides
      }
      std::size_t distinct = 0;
      for (const RegressionBin& h : bins) distinct += h.count != 0 ? 1 : 0;
      if (distinct >= 2) {
        any_leaf = true;
        const double parent = sse(static_cast<double>(count), leaf.sum, leaf.sum_of_squares);
        std::uint64_t cl = 0;
        double a = 0.0;
        double b = 0.0;
        for (std::size_t bin = 0; bin < cap; ++bin) {
          const RegressionBin& h = bins[bin];
          if (h.count == 0) continue;
          cl += h.count;
          a += h.sum;
          b += h.sum_of_squares;
          if (cl < options_.min_samples_leaf || count - cl < options_.min_samples_leaf) continue;
          const double cr = static_cast<double>(count - cl);
          scores[bin] += parent - ((b - a * a / static_cast<double>(cl)) +
                                   ((leaf.sum_of_squares - b) - (leaf.sum - a) * (leaf.sum - a) / cr));
        }
      }
      clear_touched_bins(info.view, rows.data() + leaf.start, count, bins);
    }
    if (!any_leaf) return std::nullopt;
    const auto best = select_best_positive_level_split(scores);
    if (!best) return std::nullopt;
    return SplitChoice{column, best->second, static_cast<std::uint16_t>(best->first)};
  }

  // totals[i] for thresholds[i]: over the leaves in order, every leaf with at
  // least min_samples_leaf rows on both sides adds
  // total = (total + loss(leaf)) - (loss(left) + loss(right)).
  std::vector<double> general_scan(std::span<const std::size_t> rows, const ColumnInfo& info,
                                   std::span<const RegressionLeafState> leaves, std::span<const std::uint16_t> thresholds,
                                   ScoringScratch& scratch) const {
    std::vector<double> totals(thresholds.size(), 0.0);
    const std::size_t min_leaf = options_.min_samples_leaf;
    for (std::size_t li = 0; li < leaves.size(); ++li) {
      const RegressionLeafState& leaf = leaves[li];
      const std::size_t count = leaf.end - leaf.start;
      if (count < 2 * min_leaf) continue;
      const std::span<const std::size_t> leaf_rows = rows.subspan(leaf.start, count);
      gather_bins(info, leaf_rows, scratch.bins, /*checked=*/false);
      const double leaf_loss = leaf_losses_[li];
      if (criterion_ == Criterion::Median) {
        scratch.median.prepare(leaf_ranks_[li], scratch.bins);
        std::size_t ti = 0;
        for (const MedianSplitLoss& r : scratch.median.evaluate(thresholds, min_leaf)) {
          while (thresholds[ti] != r.threshold) ++ti;
          totals[ti] = (totals[ti] + leaf_loss) - (r.left_loss + r.right_loss);
        }
        continue;
      }
      // Mean: left counts per threshold from a bin count table, then two passes per valid threshold.
      scratch.values.resize(count);
      for (std::size_t i = 0; i < count; ++i) scratch.values[i] = targets_[leaf_rows[i]];
      std::uint16_t max_bin = 0;
      for (const std::uint16_t b : scratch.bins) max_bin = std::max(max_bin, b);
      scratch.counts.assign(static_cast<std::size_t>(max_bin) + 1, 0);
      for (const std::uint16_t b : scratch.bins) ++scratch.counts[b];
      std::size_t left = 0;
      std::size_t next_bin = 0;
      for (std::size_t ti = 0; ti < thresholds.size(); ++ti) {
        const std::uint16_t t = thresholds[ti];
        for (; next_bin <= t && next_bin < scratch.counts.size(); ++next_bin) left += scratch.counts[next_bin];
        const std::size_t right = count - left;
        if (left < min_leaf || right < min_leaf) continue;
        const SideLosses losses = mean_side_losses(scratch.values, scratch.bins, t, left, right);
        totals[ti] = (totals[ti] + leaf_loss) - (losses.left + losses.right);
      }
    }
    return totals;
  }

  std::span<const double> targets_;
  Criterion criterion_;
  bool parallel_;
  const TreeTrainingOptions& options_;
  std::vector<ColumnInfo> columns_;
  std::vector<double> leaf_losses_;
  std::vector<double> y_by_position_;
  std::vector<double> y2_by_position_;
  std::vector<MedianNodeRanks> leaf_ranks_;
  mutable ScratchPerThread scratch_;
};

}  // namespace

DecisionTreeRegressor train_regressor(const gravelwick_data::TableAccess& table, RegressionTreeKind tree_type,
                                      Criterion criterion, std::size_t n_threads,
                                      const TreeTrainingOptions& options,
                                      const std::vector<FeaturePreprocessing>* feature_preprocessing) {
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
  DecisionTreeRegressor tree;
  if (tree_type == RegressionTreeKind::Oblivious) {
    std::vector<std::size_t> rows(n);
    for (std::size_t i = 0; i < n; ++i) rows[i] = i;
    ObliviousGrower grower(table, targets, criterion, n_threads, options);
    tree.structure = grower.grow(rows);
  } else {
    const bool randomized = tree_type == RegressionTreeKind::Randomized;
    const auto grow = [&](auto& statistic) {
      detail::BinaryNodeBuilder builder(statistic, randomized, options);
      const std::size_t root = detail::grow_binary_nodes(builder, n);
      return RegressionTreeStructure::Standard{std::move(builder.nodes), root};
    };
    if (criterion == Criterion::Mean) {
      MeanStatistic statistic(table, targets, options, n_threads);
      tree.structure = grow(statistic);
    } else {
      MedianStatistic statistic(table, targets, options, n_threads);
      tree.structure = grow(statistic);
    }
  }
  tree.options = options;
  tree.feature_preprocessing =
      feature_preprocessing ? *feature_preprocessing : build_feature_preprocessing(table, n_threads >= 2);
  tree.n_features = table.n_features();
  tree.canaries = table.canaries();
  tree.tree_type = tree_type;
  tree.criterion = criterion;
  return tree;
}

}  // namespace regressor

}  // namespace gravelwick_core::tree
