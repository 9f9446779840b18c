#pragma once
// A trained model: exactly one single classification tree, single regression
// tree, random forest or gradient-boosted ensemble. Immutable once made;
// copies are deep.
#include <cstdint>
#include <utility>
#include <variant>

#include "gravelwick/core/boosting.hpp"
#include "gravelwick/core/forest.hpp"
#include "gravelwick/core/tree/classifier.hpp"
#include "gravelwick/core/tree/regressor.hpp"

namespace gravelwick_core {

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

  explicit Model(tree::DecisionTreeClassifier tree) : value_(std::move(tree)) {}
  explicit Model(tree::DecisionTreeRegressor tree) : value_(std::move(tree)) {}
  explicit Model(RandomForest forest) : value_(std::move(forest)) {}
  explicit Model(GradientBoostedTrees booster) : value_(std::move(booster)) {}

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

 private:
  Variant value_;
};

}  // namespace gravelwick_core
