#pragma once
// What prediction of a trained model runs: the model compiled into the
// optimized runtime's layouts and prepared for its kernels, plus what the
// model answers where it differs from an optimized model by design.
//
//   - A single classification tree answers the class of the node a walk stops
//     on (a leaf without training rows keeps its parent's class), where a
//     layout alone answers the argmax of the stop's probability row: the
//     prepared layout holds the model's label at each stop (stop_labels.hpp).
//     An optimized model whose layout is the compiled form of its model's
//     tree holds the same labels, so every holder answers alike.
//   - A boosted classifier picks the second label from a probability of 0.5
//     on (sigmoid(score) >= 0.5): its layout is the raw score (a boosted
//     regressor of the same members), turned into labels and probabilities
//     after the walk.
//
// Everything else (sums in member order from the base score, forest means,
// probability rows from class counts) is what the runtime computes already.
#include <optional>
#include <vector>

#include "gravelwick/core/probability_rows.hpp"
#include "gravelwick/core/runtime/binned_matrix.hpp"
#include "gravelwick/core/runtime/compile.hpp"
#include "gravelwick/core/runtime/layouts.hpp"
#include "gravelwick/core/tree/classifier.hpp"
#include "gravelwick/core/tree/regressor.hpp"
#include "gravelwick/data/table.hpp"
#include "input_binning.hpp"
#include "prepared.hpp"

namespace gravelwick_core {

class Model;
namespace runtime {

struct ModelPlan {
  OptimizedRuntime runtime;
  PreparedLayout prepared;
  // Boosted classifiers: the (negative, positive) labels of the raw score.
  std::optional<std::vector<double>> boosted_labels;
  // Plans of a whole model: the binning of raw float64 rows.
  std::optional<InputBinner> binner;
};

ModelPlan model_plan(const Model& model);
ModelPlan model_plan(const RandomForest& forest);
ModelPlan model_plan(const GradientBoostedTrees& booster);

// What the plan's layout gives for every table row: a value, a class label,
// or a boosted classifier's raw score. On the calling thread.
std::vector<double> plan_walk(const ModelPlan& plan, const gravelwick_data::TableAccess& table);
// The model's prediction for every table row.
std::vector<double> plan_values(const ModelPlan& plan, const gravelwick_data::TableAccess& table);
// The model's probability rows (classifiers only; PredictError otherwise).
ProbabilityRows plan_probabilities(const ModelPlan& plan, const gravelwick_data::TableAccess& table);

// The same over the compact bin matrix of raw rows (ModelPlan::binner).
std::vector<double> plan_values(const ModelPlan& plan, const ColumnMajorBinnedMatrix& matrix);
ProbabilityRows plan_probabilities(const ModelPlan& plan, const ColumnMajorBinnedMatrix& matrix);

}  // namespace runtime

}  // namespace gravelwick_core
