#pragma once
// The range a regression booster's predictions can take. A prediction is the
// base score plus, for every tree, its weight times the value of one of its
// leaves, added tree by tree: from the base score on (training's running
// predictions, the model's blocks of rows), or from -0.0 with the base score
// added last (one row at a time). Rounding is monotone, so adding every
// tree's smallest (largest) weighted leaf value in the same order bounds
// every such sum from below (above): while the bounds of both orders are
// finite, every prediction is finite, for any input row.
#include "gravelwick/core/tree/regressor.hpp"

namespace gravelwick_core::boosting {

class PredictionBounds {
 public:
  explicit PredictionBounds(double base_score);

  // Takes in the next tree, of weight `weight` (> 0). False when one of its
  // leaf values is not finite or a bound is no longer finite.
  bool add(const tree::DecisionTreeRegressor& tree, double weight);

 private:
  double base_score_;
  double low_from_base_;
  double high_from_base_;
  double low_of_trees_ = -0.0;
  double high_of_trees_ = -0.0;
};

}  // namespace gravelwick_core::boosting
