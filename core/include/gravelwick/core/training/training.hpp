#pragma once
// Training configuration and the training entry. The option enumerations
// (TrainAlgorithm, Task, TreeType, Criterion) and their names live in types.hpp.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gravelwick/core/training/training_defaults.hpp"
#include "gravelwick/core/types.hpp"
#include "gravelwick/data/errors.hpp"

namespace gravelwick_data {
class TableAccess;
}  // namespace gravelwick_data

namespace gravelwick_core {

class Model;
class BoostingError;

// Inverse of lower_name: absent for an unknown text (exact, case-sensitive match).
constexpr std::optional<TrainAlgorithm> train_algorithm_from_lower_name(std::string_view name) {
  for (auto v : {TrainAlgorithm::Dt, TrainAlgorithm::Rf, TrainAlgorithm::Gbm}) {
    if (lower_name(v) == name) return v;
  }
  return std::nullopt;
}
constexpr std::optional<Task> task_from_lower_name(std::string_view name) {
  for (auto v : {Task::Regression, Task::Classification}) {
    if (lower_name(v) == name) return v;
  }
  return std::nullopt;
}
constexpr std::optional<TreeType> tree_type_from_lower_name(std::string_view name) {
  for (auto v : {TreeType::Id3, TreeType::C45, TreeType::Cart, TreeType::Randomized,
                 TreeType::Oblivious, TreeType::Auto}) {
    if (lower_name(v) == name) return v;
  }
  return std::nullopt;
}
constexpr std::optional<Criterion> criterion_from_lower_name(std::string_view name) {
  for (auto v : {Criterion::Auto, Criterion::Gini, Criterion::Entropy, Criterion::Mean,
                 Criterion::Median, Criterion::SecondOrder}) {
    if (lower_name(v) == name) return v;
  }
  return std::nullopt;
}

// How many features each forest or boosting tree may consider at a node.
struct MaxFeatures {
  enum class Tag : std::uint8_t { Auto = 0, All = 1, Sqrt = 2, Third = 3, Count = 4 };

  Tag tag = Tag::Auto;
  std::uint64_t count = 0;  // meaningful only for Tag::Count

  static constexpr MaxFeatures automatic() { return {Tag::Auto, 0}; }
  static constexpr MaxFeatures all() { return {Tag::All, 0}; }
  static constexpr MaxFeatures sqrt() { return {Tag::Sqrt, 0}; }
  static constexpr MaxFeatures third() { return {Tag::Third, 0}; }
  static constexpr MaxFeatures of_count(std::uint64_t k) { return {Tag::Count, k}; }

  friend bool operator==(const MaxFeatures&, const MaxFeatures&) = default;
};

// The training options record filled by the Python layer from its keyword
// arguments. Canary copies and the bin count shape the table and are not here.
struct TrainConfig {
  TrainAlgorithm algorithm = TrainAlgorithm::Dt;
  Task task = Task::Classification;
  TreeType tree_type = TreeType::Cart;
  Criterion criterion = Criterion::Auto;
  MaxFeatures max_features = MaxFeatures::automatic();
  std::optional<std::uint64_t> physical_cores;
  std::optional<std::uint64_t> max_depth;
  std::optional<std::uint64_t> min_samples_split;
  std::optional<std::uint64_t> min_samples_leaf;
  std::optional<std::uint64_t> n_trees;
  std::optional<std::uint64_t> seed;
  std::optional<double> learning_rate;
  std::optional<double> top_gradient_fraction;
  std::optional<double> other_gradient_fraction;
  bool compute_oob = false;
  bool bootstrap = false;
};

// Parameters of one single-tree training (a "dt" model or one forest member).
struct SingleModelConfig {
  std::optional<std::size_t> max_features;  // absent: every column at every node
  std::size_t threads = 1;
  std::size_t max_depth = defaults::kMaxDepth;
  std::size_t min_samples_split = defaults::kMinSamplesSplit;
  std::size_t min_samples_leaf = defaults::kMinSamplesLeaf;
  Criterion criterion = Criterion::Gini;
  TreeType tree_type = TreeType::Cart;
  Task task = Task::Classification;
  std::uint64_t seed = 0;
};

// The one error of training; what() is the user-facing message.
class TrainError : public gravelwick_data::Error {
 public:
  enum class Kind : std::uint8_t {
    ClassificationTargets = 0,
    RegressionTargets = 1,
    Boosting = 2,
    InvalidPhysicalCoreCount = 3,
    ThreadPoolBuildFailed = 4,
    UnsupportedConfiguration = 5,
    InvalidMaxDepth = 6,
    InvalidMinSamplesSplit = 7,
    InvalidMinSamplesLeaf = 8,
    InvalidTreeCount = 9,
    InvalidMaxFeatures = 10,
  };

  // Target errors of the single-tree learners: an empty target list, or the
  // first non-finite target (row, value).
  static TrainError classification_targets_empty();
  static TrainError classification_targets_non_finite(std::size_t row, double value);
  static TrainError regression_targets_empty();
  static TrainError regression_targets_non_finite(std::size_t row, double value);
  static TrainError boosting(const BoostingError& error);
  static TrainError invalid_physical_core_count(std::uint64_t requested, std::uint64_t available);
  static TrainError thread_pool_build_failed(std::string builder_text);
  static TrainError unsupported_configuration(Task task, TreeType tree_type, Criterion criterion);
  static TrainError invalid_max_depth(std::uint64_t value);
  static TrainError invalid_min_samples_split(std::uint64_t value);
  static TrainError invalid_min_samples_leaf(std::uint64_t value);
  static TrainError invalid_tree_count(std::uint64_t value);
  static TrainError invalid_max_features(std::uint64_t value);

  Kind kind() const { return kind_; }
  // Targets: true for the empty-target variant, false for a non-finite target.
  bool targets_empty() const { return targets_empty_; }
  std::size_t row() const { return row_; }
  double value() const { return value_; }
  // The rejected count (core count requested, depth, tree count, ...).
  std::uint64_t count() const { return count_; }
  std::uint64_t available() const { return available_; }
  Task task() const { return task_; }
  TreeType tree_type() const { return tree_type_; }
  Criterion criterion() const { return criterion_; }
  // The wrapped boosting error (Kind::Boosting only, else null).
  const BoostingError* boosting_error() const { return boosting_.get(); }

 private:
  TrainError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}

  Kind kind_;
  bool targets_empty_ = false;
  std::size_t row_ = 0;
  double value_ = 0.0;
  std::uint64_t count_ = 0;
  std::uint64_t available_ = 0;
  Task task_ = Task::Regression;
  TreeType tree_type_ = TreeType::Cart;
  Criterion criterion_ = Criterion::Auto;
  std::shared_ptr<const BoostingError> boosting_;
};

// The library's training entry: checks the configuration, resolves defaults,
// builds a private worker pool for the call and trains. Throws TrainError.
Model train(const gravelwick_data::TableAccess& table, const TrainConfig& config);

namespace training {

// Same as gravelwick_core::train.
Model train(const gravelwick_data::TableAccess& table, const TrainConfig& config);

// Trains one classification or regression tree on any table view.
Model train_single_model_with_feature_subset(const gravelwick_data::TableAccess& table,
                                             const SingleModelConfig& config);

// The worker count a training call uses: min(requested or available, available),
// where available is the physical core count (at least 1). Throws
// TrainError::InvalidPhysicalCoreCount for a requested count of 0.
std::size_t resolve_training_threads(std::optional<std::uint64_t> requested);

}  // namespace training

}  // namespace gravelwick_core
