/*
 * Turns the optional, partly automatic settings of a training request into concrete ones and sets
 * up the threads to run them. resolve_train_config checks the combination of algorithm, task, tree
 * type and criterion first, then the thread count and size limits, then the settings of the chosen
 * algorithm, and throws at the first one refused. The worker count it finds is what
 * ExecutionContext::create expects. Member seeds and the number of features to try are worked out
 * by separate functions, as they need a member index or a column count.
 */
#include "gravelwick/core/training/training_settings.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "gravelwick/data/errors.hpp"
#include "gravelwick/data/parallel.hpp"

namespace gravelwick_core {

namespace {

// The multiplier is odd, so multiplying by it modulo 2^64 gives different indexes different
// products; ensemble_member_seed relies on this.
constexpr std::uint64_t kMemberSeedMultiplier = 0x9E3779B97F4A7C15ull;

bool is_node_or_oblivious(TreeType tree_type) {
  return tree_type == TreeType::Cart || tree_type == TreeType::Randomized || tree_type == TreeType::Oblivious;
}

// The combination check and criterion resolution. TreeType::Auto names no
// growth and is refused with every algorithm.
Criterion resolve_criterion(const TrainConfig& config) {
  // Returns the error instead of throwing it, so each refusal stays a visible throw. It reports
  // the criterion as requested, before any Auto is replaced.
  const auto unsupported = [&] {
    return TrainError::unsupported_configuration(config.task, config.tree_type, config.criterion);
  };
  if (config.tree_type == TreeType::Auto) throw unsupported();
  if (config.algorithm == TrainAlgorithm::Gbm) {
    // Boosting accepts no explicit criterion, not even SecondOrder: it has to be left at Auto.
    if (is_node_or_oblivious(config.tree_type) && config.criterion == Criterion::Auto) return Criterion::SecondOrder;
    throw unsupported();
  }
  if (config.task == Task::Classification) {
    if (config.criterion == Criterion::Auto) {
      // Only the default depends on the tree type; an explicit Gini with Id3 or C45 is kept by the
      // check below.
      return config.tree_type == TreeType::Id3 || config.tree_type == TreeType::C45 ? Criterion::Entropy
                                                                                     : Criterion::Gini;
    }
    if (config.criterion == Criterion::Gini || config.criterion == Criterion::Entropy) return config.criterion;
    throw unsupported();
  }
  // From here on the task is regression, which Id3 and C45 cannot grow.
  if (!is_node_or_oblivious(config.tree_type)) throw unsupported();
  if (config.criterion == Criterion::Auto) return Criterion::Mean;
  if (config.criterion == Criterion::Mean || config.criterion == Criterion::Median) return config.criterion;
  throw unsupported();
}

// The fallback stands in for a missing value only. An explicit 0 is refused through `invalid`, not
// replaced by the default.
std::size_t resolve_size(std::optional<std::uint64_t> value, std::uint64_t fallback,
                         TrainError (*invalid)(std::uint64_t)) {
  const std::uint64_t resolved = value.value_or(fallback);
  if (resolved == 0) throw invalid(0);
  return static_cast<std::size_t>(resolved);
}

}  // namespace

// Borrows the pool without owning it, so the caller must keep it alive. Without a pool the worker
// count is 1 whatever was asked: 8 workers and a null pool give 1.
ExecutionContext::ExecutionContext(std::size_t workers, gravelwick_data::Pool* pool)
    : workers_(pool == nullptr ? 1 : std::max<std::size_t>(workers, 1)), pool_(pool) {}

ExecutionContext::ExecutionContext() = default;
ExecutionContext::~ExecutionContext() = default;

std::unique_ptr<ExecutionContext> ExecutionContext::create(std::size_t workers) {
  auto context = std::make_unique<ExecutionContext>();
  // One worker needs no pool, so for 0 or 1 the context stays as default-constructed.
  if (workers >= 2) {
    try {
      context->owned_ = gravelwick_data::Pool::create(workers);
    } catch (const gravelwick_data::ThreadPoolBuildError& error) {
      throw TrainError::thread_pool_build_failed(error.what());
    }
    // pool_ is a plain view of owned_, which keeps the pool alive as long as the context.
    context->pool_ = context->owned_.get();
    // In a forked child without pools everything runs on the calling thread.
    if (context->pool_ != nullptr) context->workers_ = workers;
  }
  return context;
}

// The seed stays optional in the resolved settings and gets its default only here; any algorithm
// but Gbm takes the forest's.
std::uint64_t ResolvedTrainConfig::seed_or_default() const {
  return seed.value_or(algorithm == TrainAlgorithm::Gbm ? defaults::kBoostingSeed : defaults::kForestSeed);
}

ResolvedTrainConfig resolve_train_config(const TrainConfig& config) {
  ResolvedTrainConfig resolved;
  resolved.algorithm = config.algorithm;
  resolved.task = config.task;
  resolved.tree_type = config.tree_type;
  resolved.criterion = resolve_criterion(config);
  resolved.max_features = config.max_features;
  resolved.workers = training::resolve_training_threads(config.physical_cores);
  resolved.max_depth = resolve_size(config.max_depth, defaults::kMaxDepth, &TrainError::invalid_max_depth);
  resolved.min_samples_split =
      resolve_size(config.min_samples_split, defaults::kMinSamplesSplit, &TrainError::invalid_min_samples_split);
  resolved.min_samples_leaf =
      resolve_size(config.min_samples_leaf, defaults::kMinSamplesLeaf, &TrainError::invalid_min_samples_leaf);
  resolved.seed = config.seed;
  resolved.compute_oob = config.compute_oob;
  switch (config.algorithm) {
    case TrainAlgorithm::Dt:
      // A requested n_trees is ignored for a single tree.
      resolved.n_trees = 1;
      break;
    case TrainAlgorithm::Rf:
      resolved.n_trees = config.n_trees.value_or(defaults::kForestTrees);
      if (resolved.n_trees == 0) throw TrainError::invalid_tree_count(0);
      // Only an explicit count can be 0 here; the other tags are worked out later, once the number
      // of columns is known.
      if (config.max_features.tag == MaxFeatures::Tag::Count && config.max_features.count == 0) {
        throw TrainError::invalid_max_features(0);
      }
      break;
    case TrainAlgorithm::Gbm:
      resolved.n_trees = config.n_trees.value_or(defaults::kBoostingRounds);
      // `bootstrap` is copied for boosting only; otherwise it keeps the default of
      // ResolvedTrainConfig.
      resolved.bootstrap = config.bootstrap;
      break;
  }
  // These three are filled in for every algorithm, whether or not it uses them.
  resolved.learning_rate = config.learning_rate.value_or(defaults::kLearningRate);
  resolved.top_gradient_fraction = config.top_gradient_fraction.value_or(defaults::kTopGradientFraction);
  resolved.other_gradient_fraction = config.other_gradient_fraction.value_or(defaults::kOtherGradientFraction);
  return resolved;
}

// Multiplying by an odd number, rotating and xoring can each be undone, so under one seed no two
// indexes share a member seed. Index 0 gives the seed itself.
std::uint64_t ensemble_member_seed(std::uint64_t seed, std::uint64_t index) {
  return seed ^ std::rotl(index * kMemberSeedMultiplier, 17);
}

// With p = 20, Auto gives 4 features for classification (the square root, rounded down) and 6 for
// regression (20 / 3).
std::size_t resolve_max_features(MaxFeatures max_features, Task task, std::size_t p) {
  const auto floor_sqrt = [p] { return static_cast<std::size_t>(std::floor(std::sqrt(static_cast<double>(p)))); };
  std::size_t resolved = 0;
  switch (max_features.tag) {
    case MaxFeatures::Tag::Auto:
      resolved = task == Task::Classification ? floor_sqrt() : p / 3;
      break;
    case MaxFeatures::Tag::All:
      resolved = p;
      break;
    case MaxFeatures::Tag::Sqrt:
      resolved = floor_sqrt();
      break;
    case MaxFeatures::Tag::Third:
      resolved = p / 3;
      break;
    case MaxFeatures::Tag::Count:
      // Comparing before the cast means only a count below p is narrowed. A count of 50 with p =
      // 20 gives 20.
      resolved = max_features.count < p ? static_cast<std::size_t>(max_features.count) : p;
      break;
  }
  // Small tables can round down to 0, as a third of 2 columns does, so at least one feature is
  // kept.
  return std::max<std::size_t>(resolved, 1);
}

namespace training {

// A missing request takes all physical cores and a larger one is capped without an error: 64 on an
// 8-core machine gives 8. A detected count of 0 is treated as 1, so the result is at least 1.
std::size_t resolve_training_threads(std::optional<std::uint64_t> requested) {
  const std::uint64_t available = std::max<std::uint64_t>(gravelwick_data::physical_core_count(), 1);
  const std::uint64_t wanted = requested.value_or(available);
  if (wanted == 0) throw TrainError::invalid_physical_core_count(0, available);
  return static_cast<std::size_t>(std::min(wanted, available));
}

}  // namespace training

}  // namespace gravelwick_core
