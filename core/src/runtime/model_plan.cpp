// Building and running the prediction plan of a trained model.
#include "model_plan.hpp"

#include <algorithm>
#include <utility>

#include "column_predict.hpp"
#include "gravelwick/core/ensemble/boosting.hpp"
#include "gravelwick/core/ensemble/boosting_sampling.hpp"
#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/model/model_errors.hpp"
#include "gravelwick/core/runtime/compile.hpp"
#include "gravelwick/data/cancellation.hpp"
#include "row_walk.hpp"

namespace gravelwick_core::runtime {

namespace {

// Turns a trained model into a plan once and then answers predictions from it. Building compiles
// the model into a runtime layout, prepares that layout and, for a whole model, adds the binner of
// raw rows. Prediction evaluates the layout on a table or a bin matrix without an executor; if the
// plan holds boosted labels, the raw scores are then turned into labels or probabilities.
ModelPlan prepared_plan(OptimizedRuntime runtime, std::vector<double> stop_labels = {}) {
  ModelPlan plan;
  plan.runtime = std::move(runtime);
  // Reads the plan's runtime, because the parameter has already been moved from.
  plan.prepared = prepare_layout(plan.runtime, std::move(stop_labels));
  return plan;
}

ModelPlan tree_plan(const tree::DecisionTreeClassifier& tree) {
  std::vector<double> stop_labels;
  // Compiling fills the stop labels, so it has to finish before they are moved into the plan.
  OptimizedRuntime runtime = compile_tree(tree, &stop_labels);
  return prepared_plan(std::move(runtime), std::move(stop_labels));
}

}  // namespace

ModelPlan model_plan(const RandomForest& forest) { return prepared_plan(compile_forest(forest)); }

ModelPlan model_plan(const GradientBoostedTrees& booster) {
  ModelPlan plan = prepared_plan(compile_boosted(booster, true));
  // The labels also act as the switch in values and probabilities: a regression booster leaves
  // them unset and its scores come out unchanged.
  if (booster.task == Task::Classification) {
    GW_CHECK(booster.class_labels.has_value(), "classification boosting stores class labels");
    plan.boosted_labels = *booster.class_labels;
  }
  return plan;
}

ModelPlan model_plan(const Model& model) {
  ModelPlan plan;
  if (const auto* classifier = model.classifier()) {
    plan = tree_plan(*classifier);
  } else if (const auto* regressor = model.regressor()) {
    plan = prepared_plan(compile_tree(*regressor));
  } else if (const auto* forest = model.random_forest()) {
    plan = model_plan(*forest);
  } else {
    // Dereferenced without a test: a model that is none of the three kinds above must hold boosted
    // trees.
    plan = model_plan(*model.gradient_boosted_trees());
  }
  // Set after the branches, since each of them assigns the whole plan and would drop a binner set
  // earlier.
  plan.binner.emplace(model.feature_preprocessing());
  return plan;
}

namespace {

std::vector<double> layout_values(const ModelPlan& plan, const gravelwick_data::TableAccess& table) {
  return table_values(plan.runtime, plan.prepared, table, nullptr);
}
std::vector<double> layout_values(const ModelPlan& plan, const ColumnMajorBinnedMatrix& matrix) {
  return matrix_values(plan.runtime, plan.prepared, matrix, nullptr);
}
ProbabilityRows layout_probabilities(const ModelPlan& plan, const gravelwick_data::TableAccess& table) {
  return table_probabilities(plan.runtime, plan.prepared, table, nullptr);
}
ProbabilityRows layout_probabilities(const ModelPlan& plan, const ColumnMajorBinnedMatrix& matrix) {
  return matrix_probabilities(plan.runtime, plan.prepared, matrix, nullptr);
}

template <typename Input>
std::vector<double> values(const ModelPlan& plan, const Input& input) {
  std::vector<double> values = layout_values(plan, input);
  if (!plan.boosted_labels) return values;
  const std::vector<double>& labels = *plan.boosted_labels;
  GW_CHECK(labels.size() >= 2, "classification boosting stores class labels");
  const double negative = labels[0];
  const double positive = labels[1];
  // The bound belongs to the positive class: with labels 3 and 7, a score of 0 has sigmoid 0.5 and
  // gives 7, while a score of -1 has about 0.27 and gives 3.
  for (double& score : values) score = boosting::sigmoid(score) >= 0.5 ? positive : negative;
  return values;
}

// A boosted classifier's rows come from its raw scores; every other layout
// answers them itself (a single tree its stored rows).
template <typename Input>
ProbabilityRows probabilities(const ModelPlan& plan, const Input& input) {
  if (plan.boosted_labels) return boosted_score_to_probabilities(layout_values(plan, input));
  return layout_probabilities(plan, input);
}

}  // namespace

std::vector<double> plan_walk(const ModelPlan& plan, const gravelwick_data::TableAccess& table) {
  // Skips the label step of values, so a plan with boosted labels still gives raw scores here.
  return layout_values(plan, table);
}

std::vector<double> plan_values(const ModelPlan& plan, const ColumnMajorBinnedMatrix& matrix) {
  return values(plan, matrix);
}

ProbabilityRows plan_probabilities(const ModelPlan& plan, const ColumnMajorBinnedMatrix& matrix) {
  return probabilities(plan, matrix);
}

std::vector<double> plan_values(const ModelPlan& plan, const gravelwick_data::TableAccess& table) {
  return values(plan, table);
}

ProbabilityRows plan_probabilities(const ModelPlan& plan, const gravelwick_data::TableAccess& table) {
  return probabilities(plan, table);
}

}  // namespace gravelwick_core::runtime
