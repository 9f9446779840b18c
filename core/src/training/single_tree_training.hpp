#pragma once
// Training of one classification or regression tree, shared by the single-tree
// path of the training entry and the forest's members.
#include <variant>
#include <vector>

#include "gravelwick/core/training/training.hpp"
#include "gravelwick/core/tree/classifier.hpp"
#include "gravelwick/core/tree/regressor.hpp"

namespace gravelwick_core::training {

using SingleTree = std::variant<tree::DecisionTreeClassifier, tree::DecisionTreeRegressor>;

// The tree of train_single_model_with_feature_subset before it is wrapped into
// a Model. Given `feature_preprocessing`, the tree keeps that list instead of
// capturing its own from `table`. Throws TrainError.
// Given `sampled`, a classification tree copies its rows' bins from the
// sample's base.
SingleTree train_single_tree(const gravelwick_data::TableAccess& table, const SingleModelConfig& config,
                             const std::vector<FeaturePreprocessing>* feature_preprocessing = nullptr,
                             const tree::classifier::SampledClassRows* sampled = nullptr);

}  // namespace gravelwick_core::training
