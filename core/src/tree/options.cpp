/*
 * Builds the error for unusable training targets: the two factories fix the kind and its details
 * and hand them to one constructor, which renders the message for the base class and keeps the
 * same details as fields.
 */
#include "gravelwick/core/tree/options.hpp"

#include <string>

#include "gravelwick/data/float_text.hpp"

namespace gravelwick_core::tree {

std::string TargetError::format(Kind kind, TargetLearner learner, std::size_t row, double value) {
  // An empty target vector has no row to report, so the 0 and 0.0 that empty() passes never reach
  // the text.
  if (kind == Kind::Empty) return "Cannot train on an empty target vector.";
  const char* subject = learner == TargetLearner::Classification ? "Classification" : "Regression";
  return std::string(subject) + " targets must be finite values. Found " + gravelwick_data::float_text(value) +
         " at row " + std::to_string(row) + ".";
}

TargetError::TargetError(Kind kind, TargetLearner learner, std::size_t row, double value)
    : gravelwick_data::Error(format(kind, learner, row, value)),
      kind_(kind),
      learner_(learner),
      row_(row),
      value_(value) {}

TargetError TargetError::empty(TargetLearner learner) { return TargetError(Kind::Empty, learner, 0, 0.0); }

TargetError TargetError::non_finite(TargetLearner learner, std::size_t row, double value) {
  return TargetError(Kind::NonFinite, learner, row, value);
}

}  // namespace gravelwick_core::tree
