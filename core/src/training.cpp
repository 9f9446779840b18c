/*
 * Turns a training request into a model and reports what goes wrong as one error type. The public
 * entry forwards to the internal one, which settles the criterion, the thread count and the size
 * limits before it starts a thread pool, then runs the chosen algorithm inside that pool. Single
 * trees go through a function that checks the task, tree type and criterion again, because it can
 * be called without the entry's checks. Errors of the tree and boosting trainers are caught at
 * their call and rethrown as TrainError, whose factories build the message and keep the values
 * behind it.
 */
#include "gravelwick/core/training.hpp"

#include <string>

#include "gravelwick/core/boosting.hpp"
#include "gravelwick/core/forest.hpp"
#include "gravelwick/core/model.hpp"
#include "gravelwick/core/tree/common.hpp"
#include "gravelwick/data/float_text.hpp"
#include "gravelwick/data/parallel.hpp"
#include "gravelwick/data/table.hpp"
#include "training_internal.hpp"

namespace gravelwick_core {

// ---------------------------------------------------------------------------
// TrainError

TrainError TrainError::classification_targets_empty() {
  // Empty and non-finite targets share one kind, so the flag is what tells them apart; the row and
  // value are not set here.
  TrainError e(Kind::ClassificationTargets, "Cannot train on an empty target vector.");
  e.targets_empty_ = true;
  return e;
}

// The row and value are stored beside the message so that a caller can read them without parsing
// text.
TrainError TrainError::classification_targets_non_finite(std::size_t row, double value) {
  TrainError e(Kind::ClassificationTargets,
               "Classification targets must be finite values. Found " +
                   gravelwick_data::float_text(value) + " at row " + std::to_string(row) + ".");
  e.row_ = row;
  e.value_ = value;
  return e;
}

TrainError TrainError::regression_targets_empty() {
  TrainError e(Kind::RegressionTargets, "Cannot train on an empty target vector.");
  e.targets_empty_ = true;
  return e;
}

TrainError TrainError::regression_targets_non_finite(std::size_t row, double value) {
  TrainError e(Kind::RegressionTargets,
               "Regression targets must be finite values. Found " +
                   gravelwick_data::float_text(value) + " at row " + std::to_string(row) + ".");
  e.row_ = row;
  e.value_ = value;
  return e;
}

// Takes over the boosting error's own text and keeps a copy of the error itself. The shared
// pointer to const lets copies of the TrainError share that one object.
TrainError TrainError::boosting(const BoostingError& error) {
  TrainError e(Kind::Boosting, error.what());
  e.boosting_ = std::make_shared<const BoostingError>(error);
  return e;
}

// The requested number goes into the same `count_` field the limit errors use, so the field's
// meaning depends on the kind.
TrainError TrainError::invalid_physical_core_count(std::uint64_t requested,
                                                   std::uint64_t available) {
  TrainError e(Kind::InvalidPhysicalCoreCount,
               "Requested " + std::to_string(requested) +
                   " physical cores, but the available physical core count is " +
                   std::to_string(available) + ".");
  e.count_ = requested;
  e.available_ = available;
  return e;
}

TrainError TrainError::thread_pool_build_failed(std::string builder_text) {
  return TrainError(Kind::ThreadPoolBuildFailed,
                    "Failed to build training thread pool: " + builder_text + ".");
}

// Holds the three values exactly as passed: the request's own values from the entry check, the
// already resolved criterion from the single-tree check.
TrainError TrainError::unsupported_configuration(Task task, TreeType tree_type,
                                                 Criterion criterion) {
  TrainError e(Kind::UnsupportedConfiguration,
               "Unsupported training configuration: task=" + std::string(printed_name(task)) +
                   ", tree_type=" + std::string(printed_name(tree_type)) +
                   ", criterion=" + std::string(printed_name(criterion)) + ".");
  e.task_ = task;
  e.tree_type_ = tree_type;
  e.criterion_ = criterion;
  return e;
}

TrainError TrainError::invalid_max_depth(std::uint64_t value) {
  TrainError e(Kind::InvalidMaxDepth,
               "max_depth must be at least 1. Received " + std::to_string(value) + ".");
  e.count_ = value;
  return e;
}

TrainError TrainError::invalid_min_samples_split(std::uint64_t value) {
  TrainError e(Kind::InvalidMinSamplesSplit,
               "min_samples_split must be at least 1. Received " + std::to_string(value) + ".");
  e.count_ = value;
  return e;
}

TrainError TrainError::invalid_min_samples_leaf(std::uint64_t value) {
  TrainError e(Kind::InvalidMinSamplesLeaf,
               "min_samples_leaf must be at least 1. Received " + std::to_string(value) + ".");
  e.count_ = value;
  return e;
}

TrainError TrainError::invalid_tree_count(std::uint64_t value) {
  TrainError e(Kind::InvalidTreeCount, "Random forest requires at least one tree. Received " +
                                           std::to_string(value) + ".");
  e.count_ = value;
  return e;
}

TrainError TrainError::invalid_max_features(std::uint64_t value) {
  TrainError e(Kind::InvalidMaxFeatures,
               "max_features must be at least 1 when provided as an integer. Received " +
                   std::to_string(value) + ".");
  e.count_ = value;
  return e;
}

// ---------------------------------------------------------------------------
// Training

namespace {

// The tree types that regression and boosting accept. ID3 and C4.5 are left out and so serve
// classification only.
bool is_node_or_oblivious(TreeType tree_type) {
  return tree_type == TreeType::Cart || tree_type == TreeType::Randomized || tree_type == TreeType::Oblivious;
}

// The combination check and criterion resolution of the training entry.
// TreeType::Auto names no growth and is refused with every algorithm.
Criterion resolve_criterion(const TrainConfig& config) {
  // Reports the configuration as the caller gave it, so a criterion left on Auto is named as Auto
  // in the message.
  const auto unsupported = [&] {
    return TrainError::unsupported_configuration(config.task, config.tree_type, config.criterion);
  };
  if (config.tree_type == TreeType::Auto) throw unsupported();
  // Boosting is decided before the task is looked at, so both tasks follow the same rule: the
  // criterion must be Auto. Naming a criterion is refused, even SecondOrder, the one Auto resolves
  // to.
  if (config.algorithm == TrainAlgorithm::Gbm) {
    if (is_node_or_oblivious(config.tree_type) && config.criterion == Criterion::Auto) return Criterion::SecondOrder;
    throw unsupported();
  }
  if (config.task == Task::Classification) {
    if (config.criterion == Criterion::Auto) {
      return config.tree_type == TreeType::Id3 || config.tree_type == TreeType::C45 ? Criterion::Entropy
                                                                                     : Criterion::Gini;
    }
    // A named criterion overrides the tree type's default: ID3 with Gini is accepted and stays
    // Gini.
    if (config.criterion == Criterion::Gini || config.criterion == Criterion::Entropy) return config.criterion;
    throw unsupported();
  }
  if (!is_node_or_oblivious(config.tree_type)) throw unsupported();
  if (config.criterion == Criterion::Auto) return Criterion::Mean;
  if (config.criterion == Criterion::Mean || config.criterion == Criterion::Median) return config.criterion;
  throw unsupported();
}

// An absent value takes the fallback, while an explicit 0 is an error and is never read as "use
// the default". For max_depth with fallback 8: absent gives 8, 3 gives 3, and 0 throws through
// `invalid`, which names the parameter.
std::size_t resolve_size(std::optional<std::uint64_t> value, std::uint64_t fallback,
                         TrainError (*invalid)(std::uint64_t)) {
  const std::uint64_t resolved = value.value_or(fallback);
  if (resolved == 0) throw invalid(0);
  return static_cast<std::size_t>(resolved);
}

// Expects resolved arguments: the criterion is no longer Auto and the limits are at least 1.
// `config` still holds the raw request, so each branch has to choose which of the two it passes
// on.
Model dispatch_training_algorithm(const gravelwick_data::TableAccess& table, const TrainConfig& config,
                                  Criterion criterion, std::size_t threads, std::size_t max_depth,
                                  std::size_t min_samples_split, std::size_t min_samples_leaf,
                                  gravelwick_data::Pool* pool) {
  switch (config.algorithm) {
    case TrainAlgorithm::Dt: {
      // The values are matched to the members by position, so this list must keep the order in
      // which SingleModelConfig declares them.
      const SingleModelConfig single{std::nullopt,     threads,          max_depth,   min_samples_split,
                                     min_samples_leaf, criterion,        config.tree_type, config.task,
                                     0};
      return training::train_single_model_with_feature_subset(table, single);
    }
    case TrainAlgorithm::Rf: {
      // The forest gets a copy of the request with the resolved limits written in, so the defaults
      // are not worked out a second time. The core count is cleared because `threads` already
      // carries the answer, and the learning rate and gradient fractions because they belong to
      // boosting. Bootstrap is set to false whatever the request says.
      TrainConfig forest_config = config;
      forest_config.max_depth = max_depth;
      forest_config.min_samples_split = min_samples_split;
      forest_config.min_samples_leaf = min_samples_leaf;
      forest_config.n_trees = config.n_trees.value_or(1000);
      forest_config.bootstrap = false;
      forest_config.physical_cores.reset();
      forest_config.learning_rate.reset();
      forest_config.top_gradient_fraction.reset();
      forest_config.other_gradient_fraction.reset();
      forest_config.algorithm = TrainAlgorithm::Rf;
      forest_config.criterion = criterion;
      return Model(RandomForest::train(table, forest_config, criterion, threads, pool));
    }
    case TrainAlgorithm::Gbm: {
      // Only the criterion is replaced here. Limits the caller left out stay unset in this copy
      // and are left to the boosting trainer, though an explicit 0 has already been refused by the
      // entry.
      TrainConfig boosting_config = config;
      boosting_config.criterion = Criterion::SecondOrder;
      try {
        return Model(GradientBoostedTrees::train(table, boosting_config, threads));
      } catch (const BoostingError& error) {
        // Wrapping keeps TrainError as the type callers catch; exceptions of other types pass
        // through unchanged.
        throw TrainError::boosting(error);
      }
    }
  }
  // The switch has no default, so only an enum value outside the three algorithms gets here.
  GW_CHECK(false, "internal error: entered unreachable code: training algorithm");
  return training::train_single_model_with_feature_subset(table, SingleModelConfig{});
}

}  // namespace

Model train(const gravelwick_data::TableAccess& table, const TrainConfig& config) {
  return training::train(table, config);
}

namespace training {

// Without a request all physical cores are used. A larger request is capped without an error: with
// 8 cores, 12 gives 8 and 3 gives 3. Only a request for 0 throws.
std::size_t resolve_training_threads(std::optional<std::uint64_t> requested) {
  // Raising the count to at least 1 keeps the result from being 0 when the system reports no
  // cores.
  const std::uint64_t available = std::max<std::uint64_t>(gravelwick_data::physical_core_count(), 1);
  const std::uint64_t wanted = requested.value_or(available);
  if (wanted == 0) throw TrainError::invalid_physical_core_count(0, available);
  return static_cast<std::size_t>(std::min(wanted, available));
}

// All settings are checked before any thread is started. The order decides which error a request
// with several faults gets: an unsupported combination first, then the core count, then the depth
// and the sample limits.
Model train(const gravelwick_data::TableAccess& table, const TrainConfig& config) {
  const Criterion criterion = resolve_criterion(config);
  const std::size_t threads = resolve_training_threads(config.physical_cores);
  const std::size_t max_depth = resolve_size(config.max_depth, 8, &TrainError::invalid_max_depth);
  const std::size_t min_samples_split =
      resolve_size(config.min_samples_split, 2, &TrainError::invalid_min_samples_split);
  const std::size_t min_samples_leaf = resolve_size(config.min_samples_leaf, 1, &TrainError::invalid_min_samples_leaf);

  // Stays null for a single thread, so run_in then receives a null pool. It is declared outside
  // the call so that it outlives the training that runs in it.
  std::unique_ptr<gravelwick_data::Pool> pool;
  if (threads >= 2) {
    try {
      pool = gravelwick_data::Pool::create(threads);
    } catch (const gravelwick_data::ThreadPoolBuildError& error) {
      throw TrainError::thread_pool_build_failed(error.what());
    }
  }
  return gravelwick_data::run_in(pool.get(), [&] {
    return dispatch_training_algorithm(table, config, criterion, threads, max_depth, min_samples_split,
                                       min_samples_leaf, pool.get());
  });
}

namespace detail {

// Grows one tree from a configuration that must already be resolved: a criterion of Auto is
// refused here, not replaced by a default.
SingleTree train_single_tree(const gravelwick_data::TableAccess& table, const SingleModelConfig& config,
                             const std::vector<FeaturePreprocessing>* feature_preprocessing) {
  const tree::TreeTrainingOptions options{config.max_features, config.max_depth, config.min_samples_split,
                                          config.min_samples_leaf, config.seed};
  if (config.task == Task::Regression) {
    if ((config.criterion != Criterion::Mean && config.criterion != Criterion::Median) ||
        !is_node_or_oblivious(config.tree_type)) {
      throw TrainError::unsupported_configuration(config.task, config.tree_type, config.criterion);
    }
    // Maps the tree type to the regression kind by subtracting 2 from its number, so type 3
    // becomes kind 1. This holds only while both enums list these types in the same order, two
    // apart; reordering either would silently train another kind. The check above keeps out tree
    // types without a regression kind.
    const auto kind = static_cast<tree::RegressionTreeKind>(static_cast<std::uint8_t>(config.tree_type) - 2);
    try {
      return tree::regressor::train_regressor(table, kind, config.criterion, config.threads, options,
                                             feature_preprocessing);
    } catch (const tree::TargetError& error) {
      // The tree trainers throw one TargetError for both tasks, so the task's own wording is
      // chosen here. Row and value are read only when the targets were not empty.
      if (error.kind() == tree::TargetError::Kind::Empty) throw TrainError::regression_targets_empty();
      throw TrainError::regression_targets_non_finite(error.row(), error.value());
    }
  }
  // Classification takes every tree type but Auto, so the type is passed on as it is, without the
  // mapping regression needs.
  if ((config.criterion != Criterion::Gini && config.criterion != Criterion::Entropy) ||
      config.tree_type == TreeType::Auto) {
    throw TrainError::unsupported_configuration(config.task, config.tree_type, config.criterion);
  }
  try {
    return tree::classifier::train_classifier(table, config.tree_type, config.criterion, config.threads, options,
                                              feature_preprocessing);
  } catch (const tree::TargetError& error) {
    if (error.kind() == tree::TargetError::Kind::Empty) throw TrainError::classification_targets_empty();
    throw TrainError::classification_targets_non_finite(error.row(), error.value());
  }
}

}  // namespace detail

Model train_single_model_with_feature_subset(const gravelwick_data::TableAccess& table,
                                             const SingleModelConfig& config) {
  detail::SingleTree grown = detail::train_single_tree(table, config);
  // The grown tree is moved into the model, not copied. After this test the regressor is the
  // alternative left, and std::get would throw if the variant held anything else.
  if (auto* classifier = std::get_if<tree::DecisionTreeClassifier>(&grown)) return Model(std::move(*classifier));
  return Model(std::move(std::get<tree::DecisionTreeRegressor>(grown)));
}

}  // namespace training

}  // namespace gravelwick_core
