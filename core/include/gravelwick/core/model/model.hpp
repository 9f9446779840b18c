#pragma once
// A trained model: exactly one single classification tree, single regression
// tree, random forest or gradient-boosted ensemble. Immutable once made;
// copies are deep.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <utility>
#include <variant>

#include "gravelwick/core/ensemble/boosting.hpp"
#include "gravelwick/core/ensemble/forest.hpp"
#include "gravelwick/core/model/inference_table.hpp"
#include "gravelwick/core/model/introspection.hpp"
#include "gravelwick/core/probability_rows.hpp"
#include "gravelwick/core/ir/package.hpp"
#include "gravelwick/core/tree/preprocessing.hpp"
#include "gravelwick/core/runtime/binned_matrix.hpp"
#include "gravelwick/core/tree/classifier.hpp"
#include "gravelwick/core/tree/regressor.hpp"

namespace gravelwick_core {

class OptimizedModel;
namespace runtime {
struct ModelPlan;
}  // namespace runtime

class Model {
 public:
  using Variant = std::variant<tree::DecisionTreeClassifier, tree::DecisionTreeRegressor, RandomForest,
                               GradientBoostedTrees>;

  // The variant index, in declaration order.
  enum class Kind : std::uint8_t {
    DecisionTreeClassifier = 0,
    DecisionTreeRegressor = 1,
    RandomForest = 2,
    GradientBoostedTrees = 3,
  };

  explicit Model(tree::DecisionTreeClassifier tree) : value_(std::move(tree)), plan_(new_plan_slot()) {}
  explicit Model(tree::DecisionTreeRegressor tree) : value_(std::move(tree)), plan_(new_plan_slot()) {}
  explicit Model(RandomForest forest) : value_(std::move(forest)), plan_(new_plan_slot()) {}
  explicit Model(GradientBoostedTrees booster) : value_(std::move(booster)), plan_(new_plan_slot()) {}

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Variant& variant() const { return value_; }

  // The held learner, or null when the model holds another kind.
  const tree::DecisionTreeClassifier* classifier() const {
    return std::get_if<tree::DecisionTreeClassifier>(&value_);
  }
  const tree::DecisionTreeRegressor* regressor() const { return std::get_if<tree::DecisionTreeRegressor>(&value_); }
  const RandomForest* random_forest() const { return std::get_if<RandomForest>(&value_); }
  const GradientBoostedTrees* gradient_boosted_trees() const { return std::get_if<GradientBoostedTrees>(&value_); }

  bool operator==(const Model& other) const { return value_ == other.value_; }

  // ---- Prediction (always on the calling thread) ----

  // One value per table row: the predicted value, or the predicted class label.
  std::vector<double> predict_table(const gravelwick_data::TableAccess& table) const;
  // One probability row per table row, in class-label order, in one flat
  // buffer. Throws PredictError for a regression model.
  ProbabilityRows predict_proba_table(const gravelwick_data::TableAccess& table) const;
  // Raw input, checked and binned with the model's feature preprocessing.
  // Input errors (PredictError) come before the model-kind check.
  std::vector<double> predict_rows(std::vector<std::vector<double>> rows) const;
  std::vector<double> predict_named_columns(NamedColumns columns) const;
  std::vector<double> predict_sparse_binary_columns(std::size_t n_rows, std::size_t n_features,
                                                    std::vector<std::vector<std::size_t>> columns) const;
  ProbabilityRows predict_proba_rows(std::vector<std::vector<double>> rows) const;
  ProbabilityRows predict_proba_named_columns(NamedColumns columns) const;
  ProbabilityRows predict_proba_sparse_binary_columns(
      std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns) const;
  // Float64 rows read in place (a 2-D array's buffer) and binned straight
  // into the compact bin matrix; the same answers and errors as predict_rows
  // of the same values.
  std::vector<double> predict_strided_rows(const StridedRows& rows) const;
  ProbabilityRows predict_proba_strided_rows(const StridedRows& rows) const;

  // The class labels of a classification model (a copy); absent for regression.
  std::optional<std::vector<double>> class_labels() const;
  // One entry per input feature: what raw prediction input is binned with.
  const std::vector<FeaturePreprocessing>& feature_preprocessing() const;
  // Number of input features raw prediction input must have.
  std::size_t n_features() const { return feature_preprocessing().size(); }

  // ---- Training settings (built afresh on every call) ----

  ir::TrainingMetadata training_metadata() const;
  std::uint64_t canaries() const;
  bool compute_oob() const;
  bool bootstrap() const;
  std::optional<std::uint64_t> max_depth() const;
  std::optional<std::uint64_t> min_samples_split() const;
  std::optional<std::uint64_t> min_samples_leaf() const;
  std::optional<std::uint64_t> n_trees() const;
  std::optional<std::uint64_t> max_features() const;
  std::optional<std::uint64_t> seed() const;
  std::optional<double> oob_score() const;
  std::optional<double> learning_rate() const;
  std::optional<double> top_gradient_fraction() const;
  std::optional<double> other_gradient_fraction() const;

  // ---- Model document ----

  // The model document as compact JSON text, or indented by two spaces.
  std::string to_ir_json() const;
  std::string to_ir_json_pretty() const;
  std::string serialize() const { return to_ir_json(); }
  std::string serialize_pretty() const { return to_ir_json_pretty(); }
  // Rebuilds a model from the JSON text of its document. A reading failure
  // throws IrError::InvalidJson with the reader's text; a document that fails
  // the model checks throws their IrError.
  static Model deserialize(std::string_view text);

  // ---- Introspection (each call builds the whole document) ----

  std::size_t tree_count() const;
  // Throw IntrospectionError.
  ir::TreeDefinition tree_definition(std::size_t tree_index) const;
  TreeStructureSummary tree_structure(std::size_t tree_index) const;
  ir::NodeTreeNode tree_node(std::size_t tree_index, std::size_t node_index) const;
  ir::ObliviousLevel tree_level(std::size_t tree_index, std::size_t level_index) const;
  ir::IndexedLeaf tree_leaf(std::size_t tree_index, std::size_t leaf_index) const;
  PredictionValueStats tree_prediction_stats(std::size_t tree_index) const;

  // ---- Optimized inference ----

  // A deep copy of this model with its compiled layouts and an executor of
  // min(requested, available) workers, where available is the physical core
  // count and requested is `physical_cores` or, when absent, available.
  // Throws OptimizeError: InvalidPhysicalCoreCount for a request of 0,
  // ThreadPoolBuildFailed when the pool cannot be built.
  OptimizedModel optimize_inference(std::optional<std::uint64_t> physical_cores) const;

 private:
  // The compiled prediction plan, built by the first prediction (safely from
  // several threads at once) and shared by copies: the model never changes.
  struct PlanSlot;
  static std::shared_ptr<PlanSlot> new_plan_slot();
  const runtime::ModelPlan& plan() const;

  Variant value_;
  std::shared_ptr<PlanSlot> plan_;
};

}  // namespace gravelwick_core
