#pragma once
// What every single-tree learner takes and records: the growth options, the
// split records and the learners' target error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "gravelwick/core/training/training_defaults.hpp"
#include "gravelwick/data/errors.hpp"

namespace gravelwick_core::tree {

// What every single-tree learner takes. `max_depth`, `min_samples_split` and
// `min_samples_leaf` are at least 1 (the training entry checks them).
struct TreeTrainingOptions {
  std::optional<std::size_t> max_features;  // absent: every binned column is a candidate
  std::size_t max_depth = defaults::kMaxDepth;                // nodes at this depth are leaves (root depth 0)
  std::size_t min_samples_split = defaults::kMinSamplesSplit;  // a node with fewer rows is a leaf
  std::size_t min_samples_leaf = defaults::kMinSamplesLeaf;    // each side of a split keeps at least this many rows
  std::uint64_t seed = 0;                   // seed of the per-node feature subsets

  bool operator==(const TreeTrainingOptions&) const = default;
};

// The best split of one binned column at one node (or of one oblivious level).
// Rows whose bin is at most `threshold_bin` go left (bit 0); a boolean column
// uses threshold 0, so false goes left.
struct SplitChoice {
  std::size_t feature = 0;  // binned column index
  double gain = 0.0;
  std::uint16_t threshold_bin = 0;

  bool operator==(const SplitChoice&) const = default;
};

// One level of an oblivious tree (classification and regression alike).
struct ObliviousLevelSplit {
  std::size_t feature = 0;
  std::size_t sample_count = 0;
  double impurity = 0.0;
  double gain = 0.0;
  std::uint16_t threshold_bin = 0;

  bool operator==(const ObliviousLevelSplit&) const = default;
};

// Which learner refused its targets; it decides the wording of the message.
enum class TargetLearner : std::uint8_t { Classification = 0, Regression = 1 };

// The single-tree learners' only error: no rows, or a target that is NaN or
// infinite (the first one in row order). `what()` is the text the training
// layer shows for it:
//   "Cannot train on an empty target vector."
//   "Classification targets must be finite values. Found {value} at row {row}."
//   "Regression targets must be finite values. Found {value} at row {row}."
class TargetError : public gravelwick_data::Error {
 public:
  enum class Kind : std::uint8_t { Empty = 0, NonFinite = 1 };

  static TargetError empty(TargetLearner learner);
  static TargetError non_finite(TargetLearner learner, std::size_t row, double value);

  Kind kind() const { return kind_; }
  TargetLearner learner() const { return learner_; }
  std::size_t row() const { return row_; }      // NonFinite only
  double value() const { return value_; }       // NonFinite only
  const char* message() const { return what(); }

  // The text of a target error as `what()` gives it.
  static std::string format(Kind kind, TargetLearner learner, std::size_t row, double value);

 private:
  TargetError(Kind kind, TargetLearner learner, std::size_t row, double value);
  Kind kind_;
  TargetLearner learner_;
  std::size_t row_;
  double value_;
};

// Largest number of levels an oblivious tree grows, whatever max_depth says:
// a tree of L levels stores 2^L leaves, so the leaf lists (and the leaf index
// arithmetic) must stay bounded. Growth stops before a level that would go
// past it, exactly as it stops at max_depth.
inline constexpr std::size_t kMaxObliviousLevels = 20;

}  // namespace gravelwick_core::tree
