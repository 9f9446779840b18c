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
#include "gravelwick/core/preprocessing.hpp"
#include "gravelwick/core/training.hpp"
#include "gravelwick/core/types.hpp"

namespace gravelwick_data {
class TableAccess;
class Pool;
}  // namespace gravelwick_data

namespace gravelwick_core {

class Model;

// Seed of a forest trained without one.
inline constexpr std::uint64_t kForestDefaultSeed = 0x5EEDF0E57ull;

// Seed of ensemble member (tree or round) `index`:
// seed XOR rotl(index * 0x9E3779B97F4A7C15, 17), wrapping on 64 bits.
std::uint64_t ensemble_member_seed(std::uint64_t seed, std::uint64_t index);

// Number of features each node of an ensemble tree considers among p columns:
// Auto = floor(sqrt(p)) for classification and p / 3 for regression, All = p,
// Sqrt = floor(sqrt(p)), Third = p / 3, Count(k) = min(k, p); at least 1.
std::size_t resolve_max_features(MaxFeatures max_features, Task task, std::size_t p);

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

  // Trains a forest. `config` is the training entry's copy (resolved sizes,
  // n_trees set); `criterion` is resolved; members train in parallel on
  // `pool` when `threads` >= 2 and a pool is given, each single-threaded.
  // Throws TrainError.
  static RandomForest train(const gravelwick_data::TableAccess& table, const TrainConfig& config,
                            Criterion criterion, std::size_t threads,
                            gravelwick_data::Pool* pool = nullptr);

  // One value per table row: the mean of the members' values (regression) or
  // the label of the largest averaged probability (classification).
  std::vector<double> predict_table(const gravelwick_data::TableAccess& table) const;

  // One row of averaged class probabilities per table row, in the order of
  // class_labels(). Classification forests only (the model facade reports the
  // probability error for regression models before calling this).
  std::vector<std::vector<double>> predict_proba_table(const gravelwick_data::TableAccess& table) const;

  // The first member's labels (classification), else absent.
  std::optional<std::vector<double>> class_labels() const;

  ir::TrainingMetadata training_metadata() const;

  bool operator==(const RandomForest& other) const;
};

}  // namespace gravelwick_core
