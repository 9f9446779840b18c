#pragma once
// The settings of one training call once every default is filled in, the
// worker count with its pool, and the per-member settings the forest and
// boosting share. The training entry resolves these once; the single-tree
// path, the forest and boosting take them as they are.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "gravelwick/core/training/training.hpp"
#include "gravelwick/core/types.hpp"

namespace gravelwick_data {
class Pool;
}  // namespace gravelwick_data

namespace gravelwick_core {

// The workers of a training call: a count and, from two workers on, the pool
// they run in. Work that may run in parallel asks parallel() and runs inside
// run(); with one worker everything runs on the calling thread.
class ExecutionContext {
 public:
  // One worker, no pool.
  ExecutionContext();
  // Borrows `pool` (null for one worker); the pool must outlive the context.
  ExecutionContext(std::size_t workers, gravelwick_data::Pool* pool);
  ExecutionContext(const ExecutionContext&) = delete;
  ExecutionContext& operator=(const ExecutionContext&) = delete;
  ~ExecutionContext();

  // A context owning a new pool of `workers` workers (none for one worker).
  // Throws TrainError::ThreadPoolBuildFailed when the pool cannot be built.
  static std::unique_ptr<ExecutionContext> create(std::size_t workers);

  std::size_t workers() const { return workers_; }
  gravelwick_data::Pool* pool() const { return pool_; }
  bool parallel() const { return pool_ != nullptr; }

 private:
  std::size_t workers_ = 1;
  gravelwick_data::Pool* pool_ = nullptr;
  std::unique_ptr<gravelwick_data::Pool> owned_;
};

// A TrainConfig with every default filled in and every option checked that
// does not need the table.
struct ResolvedTrainConfig {
  TrainAlgorithm algorithm = TrainAlgorithm::Dt;
  Task task = Task::Classification;
  TreeType tree_type = TreeType::Cart;
  Criterion criterion = Criterion::Gini;  // never Auto
  MaxFeatures max_features = MaxFeatures::automatic();
  std::size_t workers = 1;
  std::size_t max_depth = defaults::kMaxDepth;
  std::size_t min_samples_split = defaults::kMinSamplesSplit;
  std::size_t min_samples_leaf = defaults::kMinSamplesLeaf;
  std::uint64_t n_trees = 1;  // forest members or boosting rounds; 1 for a single tree
  std::optional<std::uint64_t> seed;  // as given; members draw from seed_or_default()
  double learning_rate = defaults::kLearningRate;
  double top_gradient_fraction = defaults::kTopGradientFraction;
  double other_gradient_fraction = defaults::kOtherGradientFraction;
  bool compute_oob = false;
  bool bootstrap = false;

  // The seed members derive theirs from: the given one, else the algorithm's.
  std::uint64_t seed_or_default() const;
};

// Checks the combination of algorithm, task, tree type and criterion, the
// sizes and the worker count, and fills in every default. Throws TrainError
// (combination, worker count, depth, split, leaf, then for forests the tree
// count and max_features, in that order).
ResolvedTrainConfig resolve_train_config(const TrainConfig& config);

// Seed of ensemble member (tree or round) `index`:
// seed XOR rotl(index * 0x9E3779B97F4A7C15, 17), wrapping on 64 bits.
std::uint64_t ensemble_member_seed(std::uint64_t seed, std::uint64_t index);

// Number of features each node of an ensemble tree considers among p columns:
// Auto = floor(sqrt(p)) for classification and p / 3 for regression, All = p,
// Sqrt = floor(sqrt(p)), Third = p / 3, Count(k) = min(k, p); at least 1.
std::size_t resolve_max_features(MaxFeatures max_features, Task task, std::size_t p);

}  // namespace gravelwick_core
