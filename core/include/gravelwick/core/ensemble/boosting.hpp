#pragma once
// Gradient boosting: an additive model of second-order regression trees for
// squared-error regression or binary logistic classification, with
// gradient-based row sampling and a canary stop at the root.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gravelwick/core/ensemble/boosting_sampling.hpp"
#include "gravelwick/core/ir/training_metadata.hpp"
#include "gravelwick/core/probability_rows.hpp"
#include "gravelwick/core/tree/preprocessing.hpp"
#include "gravelwick/core/training/training.hpp"
#include "gravelwick/core/training/training_settings.hpp"
#include "gravelwick/core/types.hpp"
#include "gravelwick/data/errors.hpp"

namespace gravelwick_data {
class TableAccess;
}  // namespace gravelwick_data

namespace gravelwick_core {

namespace tree {
class SecondOrderRegressionTreeError;
}  // namespace tree

class Model;

// Seed of a booster trained without one.
inline constexpr std::uint64_t kBoostingDefaultSeed = defaults::kBoostingSeed;

class BoostingError : public gravelwick_data::Error {
 public:
  enum class Kind : std::uint8_t {
    NonFiniteTarget = 0,
    UnsupportedClassCount = 1,
    InvalidLearningRate = 2,
    InvalidTopGradientFraction = 3,
    InvalidOtherGradientFraction = 4,
    SecondOrderTree = 5,
    TargetsOutOfRange = 6,
  };

  static BoostingError non_finite_target(std::size_t row, double value);
  static BoostingError unsupported_class_count(std::size_t count);
  static BoostingError invalid_learning_rate(double value);
  static BoostingError invalid_top_gradient_fraction(double value);
  static BoostingError invalid_other_gradient_fraction(double value);
  static BoostingError second_order_tree(const tree::SecondOrderRegressionTreeError& error);
  // Regression targets whose gradients, leaf values or predictions leave
  // float64's range; names the target of largest magnitude.
  static BoostingError targets_out_of_range(std::size_t row, double value);

  Kind kind() const { return kind_; }
  std::size_t row() const { return row_; }      // NonFiniteTarget, TargetsOutOfRange
  double value() const { return value_; }       // the two target errors and the option checks
  std::size_t count() const { return count_; }  // UnsupportedClassCount
  // The wrapped tree error (SecondOrderTree only, else null).
  const tree::SecondOrderRegressionTreeError* second_order_error() const { return tree_error_.get(); }

 private:
  BoostingError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
  // "{text} Found {value} at row {row}."
  static BoostingError naming_target(Kind kind, const std::string& text, std::size_t row, double value);

  Kind kind_;
  std::size_t row_ = 0;
  double value_ = 0.0;
  std::size_t count_ = 0;
  std::shared_ptr<const tree::SecondOrderRegressionTreeError> tree_error_;
};

namespace boosting {

// Every target in row order; throws BoostingError::NonFiniteTarget for the
// first NaN or infinite one.
std::vector<double> collect_finite_targets(const gravelwick_data::TableAccess& table);

// (the two labels ascending, y: 0.0 for the first label and 1.0 for the
// second, per row). Throws NonFiniteTarget, or UnsupportedClassCount when
// there are fewer than 2 targets or not exactly 2 distinct values.
std::pair<std::vector<double>, std::vector<double>> binary_classification_targets(
    const gravelwick_data::TableAccess& table);

// The sum of `values` in order starting from -0.0, divided by their count
// (summed again scaled down when that sum overflows: detail/finite_mean.hpp).
double mean_from_negative_zero(std::span<const double> values);

// BoostingError::TargetsOutOfRange naming the target of largest magnitude
// (the first row of that magnitude). `targets` are finite.
BoostingError targets_out_of_range(std::span<const double> targets);

// Starting raw score of a classification booster for mean positive rate q:
// q clamped to [1e-6, 0.999999], then ln(q / (1 - q)).
double logistic_base_score(double q);

// How the round stages run, where that leaves the model unchanged; tests
// move the cut-offs to reach every path on small tables.
struct RoundTuning {
  // Deepest tree whose prediction update walks every table row when the
  // round's sample holds every row; deeper trees then take every row's
  // value from the growth's leaves. (Smaller samples walk every row.)
  std::size_t walk_every_row_depth = 10;
};

}  // namespace boosting

// [1 - p, p] per raw score, p = sigmoid(score).
ProbabilityRows boosted_score_to_probabilities(std::span<const double> raw_scores);

struct GradientBoostedTrees {
  std::vector<Model> trees;         // second-order regression trees, in round order
  std::vector<double> tree_weights;  // one per tree (the learning rate)
  double base_score = 0.0;
  double learning_rate = defaults::kLearningRate;
  double top_gradient_fraction = defaults::kTopGradientFraction;
  double other_gradient_fraction = defaults::kOtherGradientFraction;
  std::optional<std::vector<double>> class_labels;  // classification: the two labels
  std::vector<FeaturePreprocessing> feature_preprocessing;  // from the whole table
  std::size_t max_features = 1;
  std::optional<std::uint64_t> seed;  // as configured
  std::size_t n_features = 0;
  std::size_t canaries = 0;
  Task task = Task::Regression;
  TreeType tree_type = TreeType::Cart;
  bool bootstrap = false;

  // Trains a booster of config.n_trees rounds; rounds run one after
  // another, each using every worker of the context (called inside its
  // pool). Throws BoostingError.
  static GradientBoostedTrees train(const gravelwick_data::TableAccess& table, const ResolvedTrainConfig& config,
                                    const ExecutionContext& context, const boosting::RoundTuning& tuning = {});

  // base_score plus weight x member prediction, tree by tree, per table row.
  std::vector<double> raw_scores(const gravelwick_data::TableAccess& table) const;
  // Regression: the raw scores. Classification: class_labels[1] where
  // sigmoid(score) >= 0.5, else class_labels[0].
  std::vector<double> predict_table(const gravelwick_data::TableAccess& table) const;

  ir::TrainingMetadata training_metadata() const;

  bool operator==(const GradientBoostedTrees& other) const;
};

}  // namespace gravelwick_core
