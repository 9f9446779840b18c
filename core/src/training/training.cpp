/*
 * Builds the TrainError values that training reports and runs a training request from start to
 * end. A request is first resolved into checked settings, then given an execution context, and
 * then dispatched through that context's pool to the single tree, forest or boosting trainer,
 * whose result becomes a Model. Each error factory sets a kind and a readable message; details
 * such as a row or a count are also stored as fields, so that a caller need not parse the text.
 */
#include "gravelwick/core/training/training.hpp"

#include <string>

#include "gravelwick/core/ensemble/boosting.hpp"
#include "gravelwick/core/ensemble/forest.hpp"
#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/training/training_settings.hpp"
#include "gravelwick/data/float_text.hpp"
#include "gravelwick/data/parallel.hpp"
#include "gravelwick/data/table.hpp"

namespace gravelwick_core {

// ---------------------------------------------------------------------------
// TrainError

TrainError TrainError::classification_targets_empty() {
  TrainError e(Kind::ClassificationTargets, "Cannot train on an empty target vector.");
  // Empty and non-finite targets share one kind, so this flag is what tells them apart.
  e.targets_empty_ = true;
  return e;
}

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
  // The message is the same as for classification; the kind carries the difference.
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

// The boosting error is copied to the heap, so it outlives the catch block that passes it in, and
// copies of this TrainError share the one object.
TrainError TrainError::boosting(const BoostingError& error) {
  TrainError e(Kind::Boosting, error.what());
  e.boosting_ = std::make_shared<const BoostingError>(error);
  return e;
}

// Raised by resolve_training_threads for a request of 0; a request above the available count is
// capped there instead.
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

// The message adds its own full stop after the builder's text.
TrainError TrainError::thread_pool_build_failed(std::string builder_text) {
  return TrainError(Kind::ThreadPoolBuildFailed,
                    "Failed to build training thread pool: " + builder_text + ".");
}

// The criterion named is the one the caller passes: resolve_criterion gives the requested one,
// which may be Auto, while train_single_tree gives the one in its own config.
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
  // count_ holds the refused number for several kinds of error, so read it together with the kind.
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

// Concerns explicit counts only: a square root or third that comes to 0 is raised to 1 by
// resolve_max_features.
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

Model train_resolved(const gravelwick_data::TableAccess& table, const ResolvedTrainConfig& config,
                     const ExecutionContext& context) {
  switch (config.algorithm) {
    case TrainAlgorithm::Dt: {
      // The initialisers are positional and must follow the field order of SingleModelConfig.
      // Neither config.seed nor config.max_features is read on this path.
      const SingleModelConfig single{std::nullopt,           context.workers(), config.max_depth,
                                     config.min_samples_split, config.min_samples_leaf, config.criterion,
                                     config.tree_type,       config.task,       0};
      return training::train_single_model_with_feature_subset(table, single);
    }
    case TrainAlgorithm::Rf:
      return Model(RandomForest::train(table, config, context));
    case TrainAlgorithm::Gbm:
      // A BoostingError is turned into a TrainError here, so callers of train see it under the
      // same type as a refused setting.
      try {
        return Model(GradientBoostedTrees::train(table, config, context));
      } catch (const BoostingError& error) {
        throw TrainError::boosting(error);
      }
  }
  // The three cases above return or throw, so only a value outside them gets here. The return
  // below gives the function a result on this path too.
  GW_CHECK(false, "internal error: entered unreachable code: training algorithm");
  return training::train_single_model_with_feature_subset(table, SingleModelConfig{});
}

}  // namespace

Model train(const gravelwick_data::TableAccess& table, const TrainConfig& config) {
  // The qualifier matters: a plain train(table, config) here would call this function again
  // without end.
  return training::train(table, config);
}

namespace training {

Model train(const gravelwick_data::TableAccess& table, const TrainConfig& config) {
  // Resolving comes first because it supplies the worker count, and so that a refused setting
  // throws before any pool is built.
  const ResolvedTrainConfig resolved = resolve_train_config(config);
  const auto context = ExecutionContext::create(resolved.workers);
  // The lambda borrows `table`, `resolved` and `context`, which stay alive until the Model is
  // returned.
  return gravelwick_data::run_in(context->pool(), [&] { return train_resolved(table, resolved, *context); });
}

}  // namespace training

}  // namespace gravelwick_core
