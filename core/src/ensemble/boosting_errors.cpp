// The booster's errors, each with its fixed message.
#include <memory>
#include <string>

#include "gravelwick/core/ensemble/boosting.hpp"
#include "gravelwick/core/tree/second_order.hpp"
#include "gravelwick/data/float_text.hpp"

namespace gravelwick_core {

// Joins the fixed sentence, the value and the row into one message, and stores the row and value
// as numbers so a handler need not parse the text. `text` must end with its own full stop, since "
// Found" starts a new sentence after it.
BoostingError BoostingError::naming_target(Kind kind, const std::string& text, std::size_t row, double value) {
  BoostingError e(kind, text + " Found " + gravelwick_data::float_text(value) + " at row " + std::to_string(row) + ".");
  e.row_ = row;
  e.value_ = value;
  return e;
}

BoostingError BoostingError::non_finite_target(std::size_t row, double value) {
  return naming_target(Kind::NonFiniteTarget, "Boosting targets must be finite values.", row, value);
}

// Carries the count both in the message and in count_; there is no row or value to report here.
BoostingError BoostingError::unsupported_class_count(std::size_t count) {
  BoostingError e(Kind::UnsupportedClassCount,
                  "Gradient boosting currently supports binary classification only. Found " +
                      std::to_string(count) + " classes.");
  e.count_ = count;
  return e;
}

// check_settings raises this for NaN, an infinity, zero and negative rates alike.
BoostingError BoostingError::invalid_learning_rate(double value) {
  BoostingError e(Kind::InvalidLearningRate, "learning_rate must be finite and greater than 0. Found " +
                                                 gravelwick_data::float_text(value) + ".");
  e.value_ = value;
  return e;
}

BoostingError BoostingError::invalid_top_gradient_fraction(double value) {
  BoostingError e(Kind::InvalidTopGradientFraction, "top_gradient_fraction must be in the interval (0, 1]. Found " +
                                                        gravelwick_data::float_text(value) + ".");
  e.value_ = value;
  return e;
}

// One error covers two rules, so the value shown can be valid by itself: with top 0.8 and other
// 0.3 the sum is over 1 and the message reports 0.3.
BoostingError BoostingError::invalid_other_gradient_fraction(double value) {
  BoostingError e(Kind::InvalidOtherGradientFraction,
                  "other_gradient_fraction must be in the interval [0, 1), and top_gradient_fraction + "
                  "other_gradient_fraction must be at most 1. Found " +
                      gravelwick_data::float_text(value) + ".");
  e.value_ = value;
  return e;
}

BoostingError BoostingError::targets_out_of_range(std::size_t row, double value) {
  return naming_target(Kind::TargetsOutOfRange, "Boosting targets are too large in magnitude to train on in float64.",
                       row, value);
}

// Keeps the tree error's own message and a copy of the error, which outlives the argument.
// grow_round_tree depends on its kind to turn a non-finite gradient into targets_out_of_range.
BoostingError BoostingError::second_order_tree(const tree::SecondOrderRegressionTreeError& error) {
  BoostingError e(Kind::SecondOrderTree, error.what());
  e.tree_error_ = std::make_shared<const tree::SecondOrderRegressionTreeError>(error);
  return e;
}

}  // namespace gravelwick_core
