/*
 * Grows one classification or regression tree and reports bad settings or targets as TrainError.
 * Control splits on the task: each branch first checks the criterion and tree type, then calls the
 * matching tree trainer and translates its TargetError. The criterion must already be resolved,
 * since Auto is refused here. The result is a variant, which the second function moves into a
 * Model.
 */
#include "training/single_tree_training.hpp"

#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/tree/common.hpp"
#include "gravelwick/data/table.hpp"

namespace gravelwick_core::training {

namespace {

bool is_node_or_oblivious(TreeType tree_type) {
  return tree_type == TreeType::Cart || tree_type == TreeType::Randomized || tree_type == TreeType::Oblivious;
}

}  // namespace

SingleTree train_single_tree(const gravelwick_data::TableAccess& table, const SingleModelConfig& config,
                             const std::vector<FeaturePreprocessing>* feature_preprocessing,
                             const tree::classifier::SampledClassRows* sampled) {
  const tree::TreeTrainingOptions options{config.max_features, config.max_depth, config.min_samples_split,
                                          config.min_samples_leaf, config.seed};
  if (config.task == Task::Regression) {
    if ((config.criterion != Criterion::Mean && config.criterion != Criterion::Median) ||
        !is_node_or_oblivious(config.tree_type)) {
      throw TrainError::unsupported_configuration(config.task, config.tree_type, config.criterion);
    }
    // The kind is the tree type's number less 2, so the two enums must stay in step; reordering
    // either would pick another kind without a compile error. The check above keeps other tree
    // types out of this cast.
    const auto kind = static_cast<tree::RegressionTreeKind>(static_cast<std::uint8_t>(config.tree_type) - 2);
    try {
      return tree::regressor::train_regressor(table, kind, config.criterion, config.threads, options,
                                             feature_preprocessing);
    } catch (const tree::TargetError& error) {
      // Any kind other than Empty is reported as a non-finite target, with its row and value
      // carried over.
      if (error.kind() == tree::TargetError::Kind::Empty) throw TrainError::regression_targets_empty();
      throw TrainError::regression_targets_non_finite(error.row(), error.value());
    }
  }
  // Id3 and C45 pass here although the regression branch refuses them. `sampled` is used on this
  // path alone.
  if ((config.criterion != Criterion::Gini && config.criterion != Criterion::Entropy) ||
      config.tree_type == TreeType::Auto) {
    throw TrainError::unsupported_configuration(config.task, config.tree_type, config.criterion);
  }
  try {
    return tree::classifier::train_classifier(table, config.tree_type, config.criterion, config.threads, options,
                                              feature_preprocessing, sampled);
  } catch (const tree::TargetError& error) {
    if (error.kind() == tree::TargetError::Kind::Empty) throw TrainError::classification_targets_empty();
    throw TrainError::classification_targets_non_finite(error.row(), error.value());
  }
}

Model train_single_model_with_feature_subset(const gravelwick_data::TableAccess& table,
                                             const SingleModelConfig& config) {
  SingleTree grown = train_single_tree(table, config);
  if (auto* classifier = std::get_if<tree::DecisionTreeClassifier>(&grown)) return Model(std::move(*classifier));
  return Model(std::move(std::get<tree::DecisionTreeRegressor>(grown)));
}

}  // namespace gravelwick_core::training
