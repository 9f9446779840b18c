// Prediction of the model facade: from a table, and from raw input binned
// into an InferenceTable with the model's feature preprocessing. Tables go
// through the model's compiled plan (runtime/model_plan.hpp).
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "gravelwick/core/model/inference_table.hpp"
#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/model/model_errors.hpp"
#include "runtime/model_plan.hpp"

namespace gravelwick_core {

// Turns raw input or a ready table into predicted values or class probabilities, running them
// through a compiled plan that is built on first use. The slot pairs that plan with the once_flag
// guarding its construction, so concurrent first predictions build it once and then share it.
// Rows, named columns and sparse columns are first binned into an InferenceTable with the model's
// own feature preprocessing, while strided rows go straight to the plan's binner. Probability
// calls also require a classification model.
struct Model::PlanSlot {
  std::once_flag once;
  std::unique_ptr<const runtime::ModelPlan> plan;
};

// make_shared needs the complete PlanSlot, so the slot has to be created after the definition
// above.
std::shared_ptr<Model::PlanSlot> Model::new_plan_slot() { return std::make_shared<PlanSlot>(); }

const runtime::ModelPlan& Model::plan() const {
  GW_CHECK(plan_ != nullptr, "a model is not used after it was moved from");
  // If building the plan throws, call_once leaves the flag unset and the next call tries again.
  // Other threads arriving during the build wait for it, so the dereference below finds a finished
  // plan.
  std::call_once(plan_->once, [&] { plan_->plan = std::make_unique<const runtime::ModelPlan>(runtime::model_plan(*this)); });
  return *plan_->plan;
}

namespace {

// Forests and boosters carry a task to test, whereas a single tree is classified by its type
// alone. A single regressor falls through to the last line and gives false.
bool is_classification(const Model& model) {
  if (const auto* forest = model.random_forest()) return forest->task == Task::Classification;
  if (const auto* booster = model.gradient_boosted_trees()) return booster->task == Task::Classification;
  return model.classifier() != nullptr;
}

}  // namespace

std::vector<double> Model::predict_table(const gravelwick_data::TableAccess& table) const {
  return runtime::plan_values(plan(), table);
}

ProbabilityRows Model::predict_proba_table(const gravelwick_data::TableAccess& table) const {
  // Tested before plan() is called, so a regression model is refused without compiling a plan for
  // this call.
  if (!is_classification(*this)) throw PredictError::probability_prediction_requires_classification();
  return runtime::plan_probabilities(plan(), table);
}

std::vector<double> Model::predict_strided_rows(const StridedRows& rows) const {
  const runtime::ModelPlan& compiled = plan();
  return runtime::plan_values(compiled, compiled.binner->bin(rows, nullptr));
}

ProbabilityRows Model::predict_proba_strided_rows(const StridedRows& rows) const {
  const runtime::ModelPlan& compiled = plan();
  // Binning comes before the task test here, so an exception from bin() reaches the caller ahead
  // of the classification error.
  const ColumnMajorBinnedMatrix matrix = compiled.binner->bin(rows, nullptr);
  if (!is_classification(*this)) throw PredictError::probability_prediction_requires_classification();
  return runtime::plan_probabilities(compiled, matrix);
}

std::vector<double> Model::predict_rows(std::vector<std::vector<double>> rows) const {
  // The rows were taken by value and are moved on, so a caller that passes an rvalue avoids a copy
  // of the nested vectors at this boundary.
  const InferenceTable table = InferenceTable::from_rows(std::move(rows), feature_preprocessing());
  return predict_table(table);
}

std::vector<double> Model::predict_named_columns(NamedColumns columns) const {
  const InferenceTable table =
      InferenceTable::from_named_columns(std::move(columns), feature_preprocessing());
  return predict_table(table);
}

std::vector<double> Model::predict_sparse_binary_columns(
    std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns) const {
  const InferenceTable table = InferenceTable::from_sparse_binary_columns(
      n_rows, n_features, std::move(columns), feature_preprocessing());
  return predict_table(table);
}

ProbabilityRows Model::predict_proba_rows(std::vector<std::vector<double>> rows) const {
  const InferenceTable table = InferenceTable::from_rows(std::move(rows), feature_preprocessing());
  return predict_proba_table(table);
}

ProbabilityRows Model::predict_proba_named_columns(NamedColumns columns) const {
  const InferenceTable table =
      InferenceTable::from_named_columns(std::move(columns), feature_preprocessing());
  return predict_proba_table(table);
}

ProbabilityRows Model::predict_proba_sparse_binary_columns(
    std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns) const {
  const InferenceTable table = InferenceTable::from_sparse_binary_columns(
      n_rows, n_features, std::move(columns), feature_preprocessing());
  return predict_proba_table(table);
}

std::optional<std::vector<double>> Model::class_labels() const {
  if (const auto* classifier = this->classifier()) return classifier->class_labels;
  if (regressor() != nullptr) return std::nullopt;
  if (const auto* forest = random_forest()) {
    if (forest->task == Task::Regression) return std::nullopt;
    // Guards front() below, which is undefined on an empty vector. The forest's labels are read
    // from its first tree, so the members must agree on them.
    GW_CHECK(!forest->trees.empty(), "random forest has at least one member");
    return forest->trees.front().class_labels();
  }
  return gradient_boosted_trees()->class_labels;
}

// Returns a reference into the estimator the model holds, so it must not outlive that estimator.
// The last line dereferences without a test and relies on the model being a booster once the other
// three getters have returned null.
const std::vector<FeaturePreprocessing>& Model::feature_preprocessing() const {
  if (const auto* classifier = this->classifier()) return classifier->feature_preprocessing;
  if (const auto* regressor = this->regressor()) return regressor->feature_preprocessing;
  if (const auto* forest = random_forest()) return forest->feature_preprocessing;
  return gradient_boosted_trees()->feature_preprocessing;
}

}  // namespace gravelwick_core
