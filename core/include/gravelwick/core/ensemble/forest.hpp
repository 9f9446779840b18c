#pragma once
// Random forest: n_trees single trees, each grown on its own bootstrap sample
// of the rows through a view that hides the canary columns, with a per-node
// feature subset; optional out-of-bag score; prediction by averaging.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gravelwick/core/ir/training_metadata.hpp"
#include "gravelwick/core/probability_rows.hpp"
#include "gravelwick/core/tree/preprocessing.hpp"
#include "gravelwick/core/training/training.hpp"
#include "gravelwick/core/training/training_settings.hpp"
#include "gravelwick/core/types.hpp"

namespace gravelwick_data {
class TableAccess;
class Pool;
}  // namespace gravelwick_data

namespace gravelwick_core {

class Model;

// Seed of a forest trained without one.
inline constexpr std::uint64_t kForestDefaultSeed = defaults::kForestSeed;

// Index of the largest value under the IEEE total order; ties go to the lowest
// index. The row must not be empty.
std::size_t argmax_class_index(std::span<const double> row);

struct RandomForest {
  std::vector<Model> trees;  // single-tree members, in tree order
  std::vector<FeaturePreprocessing> feature_preprocessing;  // one per real feature
  std::size_t max_features = 1;  // resolved count, at least 1
  std::size_t n_features = 0;
  Task task = Task::Classification;
  TreeType tree_type = TreeType::Cart;
  Criterion criterion = Criterion::Gini;  // resolved
  bool compute_oob = false;
  std::optional<std::uint64_t> seed;  // the caller's seed (absent when none was given)
  std::optional<double> oob_score;

  // Trains a forest of config.n_trees members; members train in parallel
  // on the context's pool, each on one worker. Throws TrainError.
  static RandomForest train(const gravelwick_data::TableAccess& table, const ResolvedTrainConfig& config,
                            const ExecutionContext& context);

  // One value per table row: the mean of the members' values (regression) or
  // the label of the largest averaged probability (classification).
  std::vector<double> predict_table(const gravelwick_data::TableAccess& table) const;

  // One row of averaged class probabilities per table row, in the order of
  // class_labels(). Classification forests only (the model facade reports the
  // probability error for regression models before calling this).
  ProbabilityRows predict_proba_table(const gravelwick_data::TableAccess& table) const;

  // The first member's labels (classification), else absent.
  std::optional<std::vector<double>> class_labels() const;

  ir::TrainingMetadata training_metadata() const;

  bool operator==(const RandomForest& other) const;
};

}  // namespace gravelwick_core
