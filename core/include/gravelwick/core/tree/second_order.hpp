#pragma once
// Second-order regression trees: grown from per-row gradients and hessians of
// a loss, one per gradient-boosting round. Leaves predict the Newton step
// -G / (H + lambda) of their rows; splits maximise the second-order gain.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gravelwick/core/tree/common.hpp"
#include "gravelwick/core/tree/growth_buffers.hpp"
#include "gravelwick/core/tree/regressor.hpp"
#include "gravelwick/data/errors.hpp"

namespace gravelwick_data {
class TableAccess;
}  // namespace gravelwick_data

namespace gravelwick_core::tree {

// Options of one second-order tree: the single-tree options followed by the
// three second-order settings.
struct SecondOrderTreeOptions {
  std::optional<std::size_t> max_features;
  std::size_t max_depth = defaults::kMaxDepth;
  std::size_t min_samples_split = defaults::kMinSamplesSplit;
  std::size_t min_samples_leaf = defaults::kMinSamplesLeaf;
  std::uint64_t seed = 0;
  double l2_regularization = 0.0;        // lambda, added to every hessian sum
  double min_sum_hessian_in_leaf = 0.0;  // smallest hessian sum of each side of a split
  double min_gain_to_split = 0.0;        // a split needs a strictly greater gain

  // The five single-tree fields (what the trained tree keeps).
  TreeTrainingOptions tree_options() const {
    return TreeTrainingOptions{max_features, max_depth, min_samples_split, min_samples_leaf, seed};
  }
};

// Refusal of a second-order training call; what() is the message users see.
class SecondOrderRegressionTreeError : public gravelwick_data::Error {
 public:
  enum class Kind : std::uint8_t {
    EmptyTable = 0,
    GradientLengthMismatch = 1,
    HessianLengthMismatch = 2,
    NonFiniteGradient = 3,
    NonFiniteHessian = 4,
    NegativeHessian = 5,
    InvalidL2Regularization = 6,
    InvalidMinSumHessianInLeaf = 7,
    InvalidMinGainToSplit = 8,
  };

  static SecondOrderRegressionTreeError empty_table();
  static SecondOrderRegressionTreeError gradient_length_mismatch(std::size_t expected, std::size_t found);
  static SecondOrderRegressionTreeError hessian_length_mismatch(std::size_t expected, std::size_t found);
  static SecondOrderRegressionTreeError non_finite_gradient(std::size_t row, double value);
  static SecondOrderRegressionTreeError non_finite_hessian(std::size_t row, double value);
  static SecondOrderRegressionTreeError negative_hessian(std::size_t row, double value);
  static SecondOrderRegressionTreeError invalid_l2_regularization(double value);
  static SecondOrderRegressionTreeError invalid_min_sum_hessian_in_leaf(double value);
  static SecondOrderRegressionTreeError invalid_min_gain_to_split(double value);

  Kind kind() const { return kind_; }
  std::size_t expected() const { return expected_; }  // length mismatches
  std::size_t found() const { return found_; }        // length mismatches
  std::size_t row() const { return row_; }            // gradient / hessian values
  double value() const { return value_; }             // value variants

 private:
  SecondOrderRegressionTreeError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}

  Kind kind_;
  std::size_t expected_ = 0;
  std::size_t found_ = 0;
  std::size_t row_ = 0;
  double value_ = 0.0;
};

namespace second_order {

// One bin of a second-order histogram: row count, gradient and hessian sums.
struct SecondOrderBin {
  double gradient = 0.0;
  double hessian = 0.0;
  std::uint64_t count = 0;
};

// Whether a row's gradient is finite and its hessian finite and not
// negative, the values a second-order tree accepts; without a branch, as
// (x - x) is 0 for finite x and NaN otherwise.
inline bool valid_values(double gradient, double hessian) {
  return static_cast<bool>(static_cast<int>((gradient - gradient) == 0.0) &
                           static_cast<int>((hessian - hessian) == 0.0) & static_cast<int>(hessian >= 0.0));
}

// s(G, H) = 0.5 * G * G / (H + lambda) when H + lambda > 0, else 0.
inline double score(double gradient, double hessian, double lambda) {
  const double denominator = hessian + lambda;
  return denominator > 0.0 ? 0.5 * gradient * gradient / denominator : 0.0;
}

// Leaf value -G / (H + lambda) when H + lambda > 0, else 0 (so a leaf without
// rows is -0.0 for lambda > 0).
inline double leaf_value(double gradient, double hessian, double lambda) {
  const double denominator = hessian + lambda;
  return denominator > 0.0 ? (-gradient) / denominator : 0.0;
}

// Scorers of one column from its bins at a node of `n` rows.
std::optional<SplitChoice> score_boolean_bins(std::span<const SecondOrderBin> bins, std::size_t feature,
                                              const SecondOrderTreeOptions& options);
std::optional<SplitChoice> score_cart_bins(std::span<const SecondOrderBin> bins, std::size_t feature,
                                           std::size_t n, const SecondOrderTreeOptions& options);
std::optional<SplitChoice> score_randomized_bins(std::span<const SecondOrderBin> bins, std::size_t feature,
                                                 std::size_t n, const SecondOrderTreeOptions& options,
                                                 std::uint64_t draw_seed);

// Where the table's rows ended after a growth: the learner's row list (table
// rows, each leaf's rows contiguous) and, per leaf, its range of that list
// with its value. Every row of the table is in exactly one range.
struct LeafRows {
  struct Range {
    std::size_t begin = 0;
    std::size_t end = 0;
    double value = 0.0;
  };
  std::vector<std::size_t> rows;
  std::vector<Range> leaves;
};

// The tree, whether a canary column won the split search at the root, and the
// rows of each leaf.
struct SecondOrderTreeResult {
  DecisionTreeRegressor tree;
  bool canary_won_root = false;
  LeafRows leaf_rows;
};

// Grows one second-order tree on `table` from `gradients` and `hessians` (one
// per table row). Validates first and throws SecondOrderRegressionTreeError;
// the options' depth and size minimums are the caller's to check. With
// `n_threads` >= 2 the columns of each node or level are scored in parallel
// on the oneTBB arena the caller runs in; the tree does not depend on it
// (nor on `tuning`).
SecondOrderTreeResult train_second_order_regressor(const gravelwick_data::TableAccess& table,
                                                   std::span<const double> gradients,
                                                   std::span<const double> hessians, RegressionTreeKind kind,
                                                   std::size_t n_threads, const SecondOrderTreeOptions& options,
                                                   const GrowthTuning& tuning = {});

// The same growth, where the tree keeps `feature_preprocessing` as given
// instead of capturing it from `table`: for callers that replace the capture
// anyway (gradient boosting keeps the whole table's), so that the per-round
// capture over the sampled rows is not computed only to be dropped.
SecondOrderTreeResult train_second_order_regressor(const gravelwick_data::TableAccess& table,
                                                   std::span<const double> gradients,
                                                   std::span<const double> hessians, RegressionTreeKind kind,
                                                   std::size_t n_threads, const SecondOrderTreeOptions& options,
                                                   std::vector<FeaturePreprocessing> feature_preprocessing);

// The row-major bins of a whole table as the second-order learner reads
// them, built once by a caller that grows many trees over row samples of it.
RowMajorBins second_order_row_major(const gravelwick_data::TableAccess& table, bool parallel);

// Where a row-sampled table's rows come from: `base` is
// second_order_row_major of the sampled table's base and view row i is base
// row rows[i]. The learner then copies the sample's bins row by row from
// `base`; the tree is the same as without it. Given `buffers`, the growth
// works in them (and returns its leaf rows in storage taken from them), so
// that a caller can hand the same storage to every round. `values_checked`
// tells the growth that the caller has seen every gradient finite and every
// hessian finite and non-negative, so it skips that check. `same_rows`
// tells it that every growth given these buffers samples the same rows of
// `base`, in any order (each round of a booster that trains on every row):
// the root's counts per bin are then kept in the buffers from one growth to
// the next.
struct SampledRowMajor {
  const RowMajorBins* base = nullptr;
  std::span<const std::size_t> rows;
  GrowthBuffers* buffers = nullptr;
  bool values_checked = false;
  bool same_rows = false;
};

// The growth with the whole table's preprocessing (as above) and the
// sample's row-major bins taken from `sampled`.
SecondOrderTreeResult train_second_order_regressor(const gravelwick_data::TableAccess& table,
                                                   std::span<const double> gradients,
                                                   std::span<const double> hessians, RegressionTreeKind kind,
                                                   std::size_t n_threads, const SecondOrderTreeOptions& options,
                                                   std::vector<FeaturePreprocessing> feature_preprocessing,
                                                   const SampledRowMajor& sampled, const GrowthTuning& tuning = {});

}  // namespace second_order
}  // namespace gravelwick_core::tree
