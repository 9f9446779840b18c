/*
 * Grows one regression tree from a gradient and a hessian per row. The
 * train_second_order_regressor overloads all lead to grow_second_order, which validates the input
 * and then grows either level by level with ObliviousGrower or node by node with
 * SecondOrderStatistic driving a BinaryNodeBuilder. Both paths carry gradient and hessian sums per
 * leaf or node and derive leaf values and impurities from them with the same l2 term. Validation
 * has to come first, since growth indexes both arrays by row without checking. The result joins
 * the tree with its training metadata, the rows of each leaf and whether a canary won the root.
 */
#include "gravelwick/core/tree/second_order.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <tbb/enumerable_thread_specific.h>

#include "gravelwick/core/tree/preprocessing.hpp"
#include "gravelwick/data/float_text.hpp"
#include "gravelwick/data/table.hpp"
#include "histogram_builders.hpp"
#include "binary_node_builder.hpp"
#include "histogram_columns.hpp"
#include "second_order_scoring.hpp"
#include "oblivious_growth.hpp"
#include "oblivious_scoring.hpp"
#include "regression_histograms.hpp"
#include "trained_tree.hpp"
#include "workers.hpp"

namespace gravelwick_core::tree {

using gravelwick_data::float_text;

// ---------------------------------------------------------------------------
// Errors

SecondOrderRegressionTreeError SecondOrderRegressionTreeError::empty_table() {
  return {Kind::EmptyTable, "Cannot train on an empty table."};
}

// Both lengths are kept as fields as well as in the text, so a handler need not parse the message.
// `expected` is the table's row count.
SecondOrderRegressionTreeError SecondOrderRegressionTreeError::gradient_length_mismatch(std::size_t expected,
                                                                                       std::size_t found) {
  SecondOrderRegressionTreeError e(Kind::GradientLengthMismatch,
                                   "Gradient length mismatch: expected " + std::to_string(expected) +
                                       " values, found " + std::to_string(found) + ".");
  e.expected_ = expected;
  e.found_ = found;
  return e;
}

SecondOrderRegressionTreeError SecondOrderRegressionTreeError::hessian_length_mismatch(std::size_t expected,
                                                                                      std::size_t found) {
  SecondOrderRegressionTreeError e(Kind::HessianLengthMismatch,
                                   "Hessian length mismatch: expected " + std::to_string(expected) +
                                       " values, found " + std::to_string(found) + ".");
  e.expected_ = expected;
  e.found_ = found;
  return e;
}

// validate scans rows upwards, so `row` is the first one with a non-finite gradient.
SecondOrderRegressionTreeError SecondOrderRegressionTreeError::non_finite_gradient(std::size_t row, double value) {
  SecondOrderRegressionTreeError e(Kind::NonFiniteGradient, "Gradients must be finite values. Found " +
                                                                float_text(value) + " at row " +
                                                                std::to_string(row) + ".");
  e.row_ = row;
  e.value_ = value;
  return e;
}

SecondOrderRegressionTreeError SecondOrderRegressionTreeError::non_finite_hessian(std::size_t row, double value) {
  SecondOrderRegressionTreeError e(Kind::NonFiniteHessian, "Hessians must be finite values. Found " +
                                                               float_text(value) + " at row " +
                                                               std::to_string(row) + ".");
  e.row_ = row;
  e.value_ = value;
  return e;
}

SecondOrderRegressionTreeError SecondOrderRegressionTreeError::negative_hessian(std::size_t row, double value) {
  SecondOrderRegressionTreeError e(Kind::NegativeHessian, "Hessians must be non-negative. Found " +
                                                              float_text(value) + " at row " +
                                                              std::to_string(row) + ".");
  e.row_ = row;
  e.value_ = value;
  return e;
}

SecondOrderRegressionTreeError SecondOrderRegressionTreeError::invalid_l2_regularization(double value) {
  SecondOrderRegressionTreeError e(Kind::InvalidL2Regularization,
                                   "l2_regularization must be finite and non-negative. Found " +
                                       float_text(value) + ".");
  e.value_ = value;
  return e;
}

SecondOrderRegressionTreeError SecondOrderRegressionTreeError::invalid_min_sum_hessian_in_leaf(double value) {
  SecondOrderRegressionTreeError e(Kind::InvalidMinSumHessianInLeaf,
                                   "min_sum_hessian_in_leaf must be finite and non-negative. Found " +
                                       float_text(value) + ".");
  e.value_ = value;
  return e;
}

SecondOrderRegressionTreeError SecondOrderRegressionTreeError::invalid_min_gain_to_split(double value) {
  SecondOrderRegressionTreeError e(Kind::InvalidMinGainToSplit,
                                   "min_gain_to_split must be finite and non-negative. Found " +
                                       float_text(value) + ".");
  e.value_ = value;
  return e;
}

namespace second_order {

namespace {

// NaN and both infinities fail the isfinite test. Negative zero passes, because -0.0 >= 0.0 holds.
bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }

// Whether every gradient is finite and every hessian finite and non-negative,
// checked in row blocks on the workers (the error paths below then name the
// first offending row).
bool all_rows_valid(std::span<const double> gradients, std::span<const double> hessians, bool parallel) {
  constexpr std::size_t kBlock = 65536;
  const std::size_t n = gradients.size();
  // Rounds up so that a partial block still counts: 65536 rows make one block, 65537 make two, the
  // second holding a single row.
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  // One byte per block lets workers write their own entries at the same time. A vector<bool> packs
  // its flags into shared words, so neighbouring writes would race.
  std::vector<std::uint8_t> valid(blocks, 0);
  for_each_index(parallel && blocks > 1, blocks, [&](std::size_t block) {
    const std::size_t end = std::min(n, (block + 1) * kBlock);
    bool ok = true;
    // The loop runs on after a bad value, as only a yes or no per block is wanted; validate looks
    // up the position later.
    for (std::size_t row = block * kBlock; row < end; ++row) ok &= valid_values(gradients[row], hessians[row]);
    valid[block] = ok ? 1 : 0;
  });
  return std::all_of(valid.begin(), valid.end(), [](std::uint8_t v) { return v != 0; });
}

// `values_checked`: the caller has seen every gradient finite and every
// hessian finite and non-negative, so they are not read again.
void validate(const gravelwick_data::TableAccess& table, std::span<const double> gradients,
              std::span<const double> hessians, const SecondOrderTreeOptions& options, bool parallel,
              bool values_checked) {
  const std::size_t n = table.n_rows();
  if (n == 0) throw SecondOrderRegressionTreeError::empty_table();
  // Lengths are compared before any value is read, because all_rows_valid takes its row count from
  // the gradients and uses it to index the hessians too.
  if (gradients.size() != n) throw SecondOrderRegressionTreeError::gradient_length_mismatch(n, gradients.size());
  if (hessians.size() != n) throw SecondOrderRegressionTreeError::hessian_length_mismatch(n, hessians.size());
  if (!finite_non_negative(options.l2_regularization)) {
    throw SecondOrderRegressionTreeError::invalid_l2_regularization(options.l2_regularization);
  }
  if (!finite_non_negative(options.min_sum_hessian_in_leaf)) {
    throw SecondOrderRegressionTreeError::invalid_min_sum_hessian_in_leaf(options.min_sum_hessian_in_leaf);
  }
  if (!finite_non_negative(options.min_gain_to_split)) {
    throw SecondOrderRegressionTreeError::invalid_min_gain_to_split(options.min_gain_to_split);
  }
  // values_checked skips only the per-row checks; the table size, the array lengths and the
  // options have been tested by this point either way. Valid input returns here, so the serial
  // scans below run only to find which error to throw.
  if (values_checked || all_rows_valid(gradients, hessians, parallel)) return;
  // Gradients are scanned to the end before any hessian, so a bad gradient in row 9 is reported
  // ahead of a bad hessian in row 2.
  for (std::size_t row = 0; row < n; ++row) {
    if (!std::isfinite(gradients[row])) throw SecondOrderRegressionTreeError::non_finite_gradient(row, gradients[row]);
  }
  for (std::size_t row = 0; row < n; ++row) {
    const double h = hessians[row];
    // Tested before the sign so that negative infinity is reported as non-finite, not as negative.
    if (!std::isfinite(h)) throw SecondOrderRegressionTreeError::non_finite_hessian(row, h);
    if (h < 0.0) throw SecondOrderRegressionTreeError::negative_hessian(row, h);
  }
}

// Leaf values of the final leaves, in leaf order.
std::vector<double> second_order_leaf_values(std::span<const ObliviousLeaf> leaves, double lambda) {
  std::vector<double> values;
  values.reserve(leaves.size());
  // Value i belongs to leaf i, and the leaf index computed at prediction relies on that order.
  for (const ObliviousLeaf& leaf : leaves) values.push_back(leaf_value(leaf.gradient_sum, leaf.hessian_sum, lambda));
  return values;
}

// Node trees (CART and randomized): gradient, hessian and count per bin.
class SecondOrderStatistic
    : public detail::HistogramStatistic<SecondOrderBin, &SecondOrderBin::gradient, &SecondOrderBin::hessian> {
 public:
  using NodeRecord = RegressionNode;
  // Running totals for the rows of one node. Leaf value, score and purity are all computed from
  // these two sums, without going back to the rows.
  struct Node {
    double gradient_sum = 0.0;
    double hessian_sum = 0.0;
  };
  using SplitPayload = double;  // the node's score
  static constexpr bool kHistograms = true;
  static constexpr std::uint64_t kNodeSeed = kRegressorNodeSeed;

  // `sampled` may be null, in which case the histogram base gets no row-major bins, an empty row
  // list and no buffers. The gradient and hessian spans and the options are referred to, not
  // copied, so they must outlive this object.
  SecondOrderStatistic(const gravelwick_data::TableAccess& table, std::span<const double> gradients,
                       std::span<const double> hessians, const SecondOrderTreeOptions& options, Workers workers,
                       const SampledRowMajor* sampled)
      : HistogramStatistic(table, workers, sampled != nullptr ? sampled->base : nullptr,
                           sampled != nullptr ? sampled->rows : std::span<const std::size_t>{},
                           sampled != nullptr ? sampled->buffers : nullptr,
                           sampled != nullptr && sampled->same_rows),
        gradients_(gradients),
        hessians_(hessians),
        options_(options) {}
  // One subtree of `whole`'s growth, grown on one worker.
  SecondOrderStatistic(SecondOrderStatistic& whole, detail::SubtreeLaneTag tag)
      : HistogramStatistic(whole, tag),
        gradients_(whole.gradients_),
        hessians_(whole.hessians_),
        options_(whole.options_) {}

  // The node's sums in row order. Both sums are added with one two-lane add:
  // each lane is an ordinary IEEE addition, as with two scalar adds. Only the
  // root is summarized here (its children onwards come from
  // summarize_children); a node of every row holds them in order.
  Node summarize(std::span<const std::size_t> rows, std::size_t) const {
    // Lane 0 holds the gradient sum and lane 1 the hessian sum, the order in which Node is filled
    // at the end.
    Pair sum = {0.0, 0.0};
    const double* gradients = gradients_.data();
    const double* hessians = hessians_.data();
    const std::size_t n = rows.size();
    // The length alone selects the direct read, so a full-length `rows` must list each row once
    // and in order. Repeated rows would give wrong sums, and another order could change the
    // rounding.
    if (n == gradients_.size()) {
      for (std::size_t i = 0; i < n; ++i) sum += Pair{gradients[i], hessians[i]};
    } else {
      for (std::size_t i = 0; i < n; ++i) sum += values(rows[i]);
    }
    return Node{sum[0], sum[1]};
  }
  // Both children's sums, from their values, which the partition leaves
  // contiguous in each child's row order: the two sums are independent
  // chains (each still adds its rows in order), so their adds overlap.
  void summarize_children(std::span<const std::size_t> left, std::span<const std::size_t> right, Node& left_node,
                          Node& right_node) const {
    // Reads the values through the histogram buffers and not by row number, so this is valid only
    // once the partition has placed each child's values together.
    detail::SideSums sums = children_sums(left, right);
    sums.finish();
    take_children_sums(sums, left_node, right_node);
  }
  // The histograms of `rows` (as build_histograms), with both children's
  // sums of a node partitioned into `left` and `right` (as
  // summarize_children) added beside the histograms' rows.
  std::size_t build_histograms_summing(std::span<const std::size_t> rows, std::span<const std::size_t> left,
                                       std::span<const std::size_t> right, Node& left_node, Node& right_node) {
    detail::SideSums sums = children_sums(left, right);
    // `build` receives the unfinished sums and adds to them while it reads rows. No finish()
    // follows here, so both chains must be complete when it returns, or the children would get
    // partial totals.
    const std::size_t handle = histograms_.build(rows, &sums);
    take_children_sums(sums, left_node, right_node);
    return handle;
  }
  // Large enough that the sums outlast handing them to a worker.
  bool summarize_concurrently(std::size_t n) const { return histograms_.parallel() && n >= (std::size_t{1} << 16); }
  // With non-negative hessians the sum is zero only if each row's hessian is zero or there are no
  // rows, so the purity test needs no look at the rows themselves.
  bool is_pure(const Node& node, std::span<const std::size_t>) const { return node.hessian_sum <= 0.0; }
  NodeRecord leaf(Node&& node, std::size_t n) const {
    // The qualification is needed: inside the class the plain name finds the member leaf_value,
    // which takes a finished record and hides the free function.
    const double value = second_order::leaf_value(node.gradient_sum, node.hessian_sum, options_.l2_regularization);
    return RegressionNode::Leaf{value, n, std::nullopt};
  }
  // The record must hold a leaf; std::get throws std::bad_variant_access for a split node.
  double leaf_value(const NodeRecord& leaf) const { return std::get<RegressionNode::Leaf>(leaf).value; }
  double min_gain() const { return options_.min_gain_to_split; }

  std::optional<SplitChoice> score(const Node&, std::size_t column, std::span<const std::size_t> rows,
                                   std::size_t histograms, bool randomized, const RandomizedRowFold& fold) const {
    const std::span<const SecondOrderBin> bins = histograms_.column(histograms, column);
    // Binary columns are tested first, so they use the boolean scorer in randomized trees as well
    // and no threshold seed is derived for them.
    if (histograms_.columns()[column].binary) return score_boolean_bins(bins, column, options_);
    if (randomized) {
      // The seed is derived from the fold and the column, so columns do not draw in turn from one
      // shared generator here.
      return score_randomized_bins(bins, column, rows.size(), options_,
                                   fold.threshold_seed(column, kRegressorThresholdSeed));
    }
    return score_cart_bins(bins, column, rows.size(), options_);
  }

  SplitPayload split(Node&& node, std::span<const std::size_t>) const {
    // This score is computed from the parent's sums and passed on to split_node, which records it
    // as the node's impurity. It is qualified because the member `score` hides the free function.
    return second_order::score(node.gradient_sum, node.hessian_sum, options_.l2_regularization);
  }
  // `left` and `right` are stored as the child links of the new node, `n` is its row count, and no
  // variance is recorded.
  NodeRecord split_node(SplitPayload impurity, const SplitChoice& choice, std::size_t n, std::size_t left,
                        std::size_t right) const {
    return RegressionNode::Binary{choice.feature, choice.threshold_bin, left, right, n, impurity, choice.gain,
                                  std::nullopt};
  }

  // A row's gradient and hessian.
  struct RowValues {
    // Bare pointers without a length, so the caller must pass row numbers below the table's row
    // count, which validate has matched to both arrays.
    const double* gradients;
    const double* hessians;
    void operator()(std::size_t row, double& gradient, double& hessian) const {
      gradient = gradients[row];
      hessian = hessians[row];
    }
  };
  RowValues row_values() const { return {gradients_.data(), hessians_.data()}; }

  // The values may already be the growth's own buffers (a booster assembles
  // its sample there): the growth then starts without copying them. Only the
  // root's sums read them as given, before the first partition moves them.
  void start(std::span<const std::size_t> rows) {
    // Compares by data pointer, so in-place growth is chosen only when the buffers themselves were
    // passed in. Equal values stored elsewhere are copied through row_values().
    if (histograms_.holds_values(gradients_.data(), hessians_.data())) {
      histograms_.start_in_place(rows);
    } else {
      histograms_.start(rows, row_values());
    }
  }

 private:
  // Two doubles in one 16-byte vector. The alignment is lowered from 16 to the 8 bytes of a plain
  // double.
  typedef double Pair __attribute__((vector_size(16), aligned(8)));
  Pair values(std::size_t row) const { return Pair{gradients_[row], hessians_[row]}; }
  // The two children's sums, none added yet.
  detail::SideSums children_sums(std::span<const std::size_t> left, std::span<const std::size_t> right) const {
    detail::SideSums sums;
    // Chain 0 is the left child and chain 1 the right, with `a` for gradients and `b` for
    // hessians. take_children_sums reads them back by the same positions, so the two functions
    // must change together.
    sums.chains[0].a = histograms_.first(left);
    sums.chains[0].b = histograms_.second(left);
    sums.chains[0].n = left.size();
    sums.chains[1].a = histograms_.first(right);
    sums.chains[1].b = histograms_.second(right);
    sums.chains[1].n = right.size();
    return sums;
  }
  static void take_children_sums(const detail::SideSums& sums, Node& left_node, Node& right_node) {
    left_node = Node{sums.chains[0].sum[0], sums.chains[0].sum[1]};
    right_node = Node{sums.chains[1].sum[0], sums.chains[1].sum[1]};
  }

  std::span<const double> gradients_;
  std::span<const double> hessians_;
  // Held by reference, and shared with the subtree statistics built from this one, so the caller's
  // options have to stay alive and unchanged during growth.
  const SecondOrderTreeOptions& options_;
};

// Oblivious trees: one split per level, scored over every current leaf.
class ObliviousGrower {
 public:
  // The histogram columns are read once here, and a column number from then on is a position in
  // that list.
  ObliviousGrower(const gravelwick_data::TableAccess& table, std::span<const double> gradients,
                  std::span<const double> hessians, Workers workers, const SecondOrderTreeOptions& options)
      : gradients_(gradients),
        hessians_(hessians),
        workers_(workers),
        options_(options),
        columns_(detail::read_histogram_columns(table)) {}

  RegressionTreeStructure::Oblivious grow(std::span<std::size_t> rows) {
    const TreeTrainingOptions growth = options_.tree_options();
    // Growth starts from a single leaf covering all rows, whose sums are taken while `rows` is
    // still in its initial order. `rows` is writable because splitting regroups it so that each
    // leaf owns a contiguous range.
    auto grown = detail::grow_oblivious_levels(*this, rows, sums(rows, 0, rows.size()), growth, workers_);
    canary_won_root_ = grown.canary_won_root;
    RegressionTreeStructure::Oblivious result;
    result.levels = std::move(grown.levels);
    result.leaf_values = second_order_leaf_values(grown.leaves, options_.l2_regularization);
    for (const ObliviousLeaf& leaf : grown.leaves) {
      // grow_second_order later rebuilds the row ranges by adding up these counts, which works
      // because the leaves lie one after another from position 0.
      result.leaf_sample_counts.push_back(leaf.end - leaf.start);
      // An empty entry per leaf keeps this vector the same length as leaf_values.
      result.leaf_variances.push_back(std::nullopt);
    }
    return result;
  }

  // Meaningful only after grow(), which sets it; it reads false until then.
  bool canary_won_root() const { return canary_won_root_; }

  // ---- the level policy of the oblivious growth ----
  using Leaf = ObliviousLeaf;
  std::size_t n_columns() const { return columns_.size(); }
  const gravelwick_data::BinnedColumnView& view(std::size_t column) const { return columns_[column].view; }
  bool is_canary(std::size_t column) const { return columns_[column].canary; }
  double min_gain() const { return options_.min_gain_to_split; }

  void prepare_level(std::span<const std::size_t> rows, std::span<const ObliviousLeaf>) {
    // Has to run before the level's columns are scored, since score_column takes its gradients and
    // hessians from values_. It is repeated per level because splitting changes the row order.
    values_.prepare(rows, gradients_, hessians_);
  }

  std::optional<SplitChoice> score_column(std::span<const std::size_t> rows, std::size_t column,
                                          std::span<const ObliviousLeaf> leaves) {
    // Each thread gets its own scratch, so columns can be scored at the same time, while values_
    // is shared between them and only prepared between levels.
    return score_level_column(columns_[column], column, rows, leaves, values_, options_, scratch_.local());
  }

  void split_leaf(std::span<const std::size_t> rows, const ObliviousLeaf& leaf, std::size_t middle,
                  std::vector<ObliviousLeaf>& next) const {
    // The left child goes in first. When leaves are split in order, leaf i becomes leaves 2i and
    // 2i + 1, so leaf 1 turns into 2 and 3, which is the numbering predict_row computes. An empty
    // side is kept with zero sums, because dropping it would shift the leaves after it.
    next.push_back(sums(rows, leaf.start, middle));
    next.push_back(sums(rows, middle, leaf.end));
  }

  double level_impurity(std::span<const std::size_t>, std::span<const ObliviousLeaf> leaves) const {
    // Negative zero is the exact identity of floating-point addition: -0.0 + -0.0 stays -0.0,
    // whereas starting from 0.0 would turn it into 0.0.
    double impurity = -0.0;
    for (const ObliviousLeaf& leaf : leaves) {
      impurity += score(leaf.gradient_sum, leaf.hessian_sum, options_.l2_regularization);
    }
    return impurity;
  }

 private:
  // `start` and `end` are positions in `rows`, with `end` excluded, and not row numbers. Values
  // are added in the order `rows` lists them, so that order affects the rounding.
  ObliviousLeaf sums(std::span<const std::size_t> rows, std::size_t start, std::size_t end) const {
    ObliviousLeaf leaf{start, end, 0.0, 0.0};
    for (std::size_t i = start; i < end; ++i) {
      leaf.gradient_sum += gradients_[rows[i]];
      leaf.hessian_sum += hessians_[rows[i]];
    }
    return leaf;
  }

  std::span<const double> gradients_;
  std::span<const double> hessians_;
  Workers workers_;
  const SecondOrderTreeOptions& options_;
  std::vector<detail::HistogramColumn> columns_;
  LevelValues values_;
  // TBB creates a thread's entry on its first local() call and keeps it for this object's
  // lifetime, so the scratch is reused across columns and levels.
  tbb::enumerable_thread_specific<LevelScratch> scratch_;
  bool canary_won_root_ = false;
};

}  // namespace

namespace {

SecondOrderTreeResult grow_second_order(const gravelwick_data::TableAccess& table, std::span<const double> gradients,
                                        std::span<const double> hessians, RegressionTreeKind kind,
                                        std::size_t n_threads, const SecondOrderTreeOptions& options,
                                        std::optional<std::vector<FeaturePreprocessing>> feature_preprocessing,
                                        const SampledRowMajor* sampled, const GrowthTuning& tuning) {
  const Workers workers(n_threads);
  // Throws before any growth starts. The value scan is skipped only when sampled input states that
  // its values were already checked.
  validate(table, gradients, hessians, options, workers.parallel(), sampled != nullptr && sampled->values_checked);
  RegressionTreeStructure structure;
  bool canary_won_root = false;
  LeafRows leaf_rows;
  if (kind == RegressionTreeKind::Oblivious) {
    std::vector<std::size_t> rows(table.n_rows());
    // Starts as the identity, 0 to n-1, and the growth then reorders it in place.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
    ObliviousGrower grower(table, gradients, hessians, workers, options);
    structure = grower.grow(rows);
    canary_won_root = grower.canary_won_root();
    const auto& oblivious = std::get<RegressionTreeStructure::Oblivious>(structure);
    // Turns leaf counts into half-open ranges with a running start: counts 3, 0 and 2 give [0, 3),
    // [3, 3) and [3, 5). An empty leaf keeps its place with an empty range.
    std::size_t begin = 0;
    for (std::size_t leaf = 0; leaf < oblivious.leaf_values.size(); ++leaf) {
      const std::size_t end = begin + oblivious.leaf_sample_counts[leaf];
      leaf_rows.leaves.push_back({begin, end, oblivious.leaf_values[leaf]});
      begin = end;
    }
    // The ranges above are positions in this regrouped vector, so it must be handed over in
    // exactly the order growth left it.
    leaf_rows.rows = std::move(rows);
  } else {
    SecondOrderStatistic statistic(table, gradients, hessians, options, workers, sampled);
    const TreeTrainingOptions growth = options.tree_options();
    detail::BinaryNodeBuilder builder(statistic, kind == RegressionTreeKind::Randomized, growth, tuning);
    // Buffers are optional even with sampled input; without them a null row buffer is passed on to
    // the growth.
    GrowthBuffers* buffers = sampled != nullptr ? sampled->buffers : nullptr;
    const std::size_t root =
        detail::grow_binary_nodes(builder, table.n_rows(), &leaf_rows, buffers != nullptr ? &buffers->rows : nullptr);
    // The nodes are moved out only after growth has returned, and `root` is an index, so it stays
    // valid across the move.
    structure = RegressionTreeStructure::Standard{std::move(builder.nodes), root};
    canary_won_root = builder.canary_won_root();
  }

  SecondOrderTreeResult result;
  result.tree.structure = std::move(structure);
  // Only the chosen branch of the conditional runs, so the table is not scanned for preprocessing
  // when the caller supplied it. The supplied vector is moved, which leaves the optional holding a
  // moved-from value.
  detail::record_training_inputs(result.tree, table, options.tree_options(),
                                 feature_preprocessing ? std::move(*feature_preprocessing)
                                                       : build_feature_preprocessing(table, workers.parallel()),
                                 kind, Criterion::Mean);
  result.canary_won_root = canary_won_root;
  result.leaf_rows = std::move(leaf_rows);
  return result;
}

}  // namespace

// For callers without ready preprocessing: the nullopt makes grow_second_order build it from the
// table.
SecondOrderTreeResult train_second_order_regressor(const gravelwick_data::TableAccess& table,
                                                   std::span<const double> gradients,
                                                   std::span<const double> hessians, RegressionTreeKind kind,
                                                   std::size_t n_threads, const SecondOrderTreeOptions& options,
                                                   const GrowthTuning& tuning) {
  return grow_second_order(table, gradients, hessians, kind, n_threads, options, std::nullopt, nullptr, tuning);
}

// Takes preprocessing the caller already has, which spares rebuilding it for each tree, and grows
// with default tuning and no sampled input.
SecondOrderTreeResult train_second_order_regressor(const gravelwick_data::TableAccess& table,
                                                   std::span<const double> gradients,
                                                   std::span<const double> hessians, RegressionTreeKind kind,
                                                   std::size_t n_threads, const SecondOrderTreeOptions& options,
                                                   std::vector<FeaturePreprocessing> feature_preprocessing) {
  return grow_second_order(table, gradients, hessians, kind, n_threads, options, std::move(feature_preprocessing),
                           nullptr, GrowthTuning{});
}

// `sampled` is passed on by address for the length of the call. Node-tree growth can use its bins,
// rows and buffers; for oblivious trees only its values_checked flag has an effect.
SecondOrderTreeResult train_second_order_regressor(const gravelwick_data::TableAccess& table,
                                                   std::span<const double> gradients,
                                                   std::span<const double> hessians, RegressionTreeKind kind,
                                                   std::size_t n_threads, const SecondOrderTreeOptions& options,
                                                   std::vector<FeaturePreprocessing> feature_preprocessing,
                                                   const SampledRowMajor& sampled, const GrowthTuning& tuning) {
  return grow_second_order(table, gradients, hessians, kind, n_threads, options, std::move(feature_preprocessing),
                           &sampled, tuning);
}

// Columns come from read_histogram_columns, the same source ObliviousGrower uses, so the layout
// follows that list and not a numbering of its own.
RowMajorBins second_order_row_major(const gravelwick_data::TableAccess& table, bool parallel) {
  return detail::histogram_row_major(detail::read_histogram_columns(table), table.n_rows(), parallel);
}

}  // namespace second_order
}  // namespace gravelwick_core::tree
