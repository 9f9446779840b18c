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

using R = OptimizedRuntime;

double label_at(const std::vector<double>& labels, std::size_t class_index) {
  GW_CHECK(class_index < labels.size(), "class index names a class label");
  return labels[class_index];
}

// The model's label at each stop of the compiled layout of `tree`: the class
// the tree stores at the node (or oblivious leaf) a walk ends on. Entries of
// nodes no walk stops on are 0.
std::vector<double> stop_labels_of(const tree::DecisionTreeClassifier& tree) {
  const std::vector<double>& labels = tree.class_labels;
  if (const auto* oblivious = std::get_if<tree::TreeStructure::Oblivious>(&tree.structure)) {
    std::vector<double> out;
    out.reserve(oblivious->leaf_class_indices.size());
    for (const std::size_t k : oblivious->leaf_class_indices) out.push_back(label_at(labels, k));
    return out;
  }
  const auto& standard = std::get<tree::TreeStructure::Standard>(tree.structure);
  auto label_of = [&](const tree::TreeNode& node) {
    if (const auto* leaf = std::get_if<tree::TreeNode::Leaf>(&node)) return label_at(labels, leaf->class_index);
    if (const auto* multiway = std::get_if<tree::TreeNode::Multiway>(&node)) {
      return label_at(labels, multiway->class_index);
    }
    return 0.0;
  };
  std::vector<double> out;
  const bool multiway = std::any_of(standard.nodes.begin(), standard.nodes.end(), [](const tree::TreeNode& node) {
    return std::holds_alternative<tree::TreeNode::Multiway>(node);
  });
  if (multiway) {
    // Standard layouts keep the tree's node indexes.
    out.reserve(standard.nodes.size());
    for (const tree::TreeNode& node : standard.nodes) out.push_back(label_of(node));
    return out;
  }
  std::vector<OptimizedBinaryClassifierNode> layout;
  std::vector<std::size_t> sources;
  append_binary_classifier_node(standard.nodes, standard.root, layout, &sources);
  out.reserve(sources.size());
  for (const std::size_t node : sources) out.push_back(label_of(standard.nodes[node]));
  return out;
}

ModelPlan prepared_plan(OptimizedRuntime runtime, std::vector<double> stop_labels = {}) {
  ModelPlan plan;
  plan.runtime = std::move(runtime);
  plan.prepared = prepare_layout(plan.runtime, std::move(stop_labels));
  return plan;
}

ModelPlan tree_plan(const tree::DecisionTreeClassifier& tree) {
  return prepared_plan(compile_tree(tree), stop_labels_of(tree));
}

}  // namespace

std::vector<double> model_stop_labels(const Model& model, const OptimizedRuntime& runtime) {
  const auto* tree = model.classifier();
  if (tree == nullptr || !runtime.is_classifier() || compile_tree(*tree) != runtime) return {};
  return stop_labels_of(*tree);
}

ModelPlan model_plan(const RandomForest& forest) { return prepared_plan(compile_forest(forest)); }

ModelPlan model_plan(const GradientBoostedTrees& booster) {
  ModelPlan plan = prepared_plan(compile_boosted(booster, true));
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
    plan = model_plan(*model.gradient_boosted_trees());
  }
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
