/*
 * Reduces each tree to its smallest and largest leaf value and adds these, times the tree's
 * weight, to two pairs of running sums, one begun at the base score and one without it.
 */
#include "ensemble/boosting_prediction_bounds.hpp"

#include <cmath>
#include <limits>
#include <variant>

namespace gravelwick_core::boosting {

namespace {

// The smallest and largest leaf value of a tree, and whether all are finite.
struct LeafRange {
  // Starts inverted, so a tree that adds no value leaves low above high.
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();
  bool finite = true;

  void add(double value) {
    // NaN fails both comparisons below, so only this flag records it.
    finite = finite && std::isfinite(value);
    if (value < low) low = value;
    if (value > high) high = value;
  }
};

LeafRange leaf_range(const tree::DecisionTreeRegressor& tree) {
  LeafRange range;
  if (const auto* standard = std::get_if<tree::RegressionTreeStructure::Standard>(&tree.structure)) {
    for (const tree::RegressionNode& node : standard->nodes) {
      if (const auto* leaf = std::get_if<tree::RegressionNode::Leaf>(&node)) range.add(leaf->value);
    }
  } else {
    for (const double value : std::get<tree::RegressionTreeStructure::Oblivious>(tree.structure).leaf_values) {
      range.add(value);
    }
  }
  return range;
}

}  // namespace

PredictionBounds::PredictionBounds(double base_score)
    : base_score_(base_score), low_from_base_(base_score), high_from_base_(base_score) {}

bool PredictionBounds::add(const tree::DecisionTreeRegressor& tree, double weight) {
  const LeafRange range = leaf_range(tree);
  if (!range.finite) return false;
  // Adding the untouched infinities would ruin the sums.
  if (range.low > range.high) return true;  // no leaves
  // With base score 1, weight 0.5 and leaves from -2 to 4, the bounds become 0 and 3.
  low_from_base_ += weight * range.low;
  high_from_base_ += weight * range.high;
  low_of_trees_ += weight * range.low;
  high_of_trees_ += weight * range.high;
  // The sums already include this tree, even when the result is false.
  return std::isfinite(low_from_base_) && std::isfinite(high_from_base_) &&
         std::isfinite(base_score_ + low_of_trees_) && std::isfinite(base_score_ + high_of_trees_);
}

}  // namespace gravelwick_core::boosting
