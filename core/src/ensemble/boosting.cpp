// Gradient boosting: the round loop over its stages (gradients, sample,
// tree, prediction update), and the booster's prediction.
#include "gravelwick/core/ensemble/boosting.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "ensemble/boosting_gradient_pass.hpp"
#include "ensemble/boosting_parallel.hpp"
#include "ensemble/boosting_prediction_bounds.hpp"
#include "ensemble/boosting_prediction_update.hpp"
#include "ensemble/boosting_round_sampling.hpp"
#include "ensemble/boosting_round_tree.hpp"
#include "detail/huge_pages.hpp"
#include "gravelwick/core/ensemble/forest.hpp"
#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/tree/second_order.hpp"
#include "gravelwick/data/cancellation.hpp"
#include "gravelwick/data/table.hpp"
#include "runtime/model_plan.hpp"

namespace gravelwick_core {

namespace {

constexpr double kL2Regularization = 1.0;
constexpr double kMinSumHessianInLeaf = 0.001;
constexpr double kMinGainToSplit = 0.0;

tree::RegressionTreeKind boosting_tree_kind(TreeType tree_type) {
  const auto code = static_cast<std::uint8_t>(tree_type);
  GW_CHECK(code >= 2 && code <= 4,
           "internal error: entered unreachable code: boosting tree type validated by training dispatch");
  return static_cast<tree::RegressionTreeKind>(code - 2);
}

const tree::DecisionTreeRegressor& member_tree(const Model& member) {
  const auto* regressor = member.regressor();
  GW_CHECK(regressor != nullptr, "boosting members are regression trees");
  return *regressor;
}

// The checks made before the table's values are read.
void check_settings(const gravelwick_data::TableAccess& table, const ResolvedTrainConfig& config) {
  const double learning_rate = config.learning_rate;
  const double top = config.top_gradient_fraction;
  const double other = config.other_gradient_fraction;
  if (table.n_rows() == 0) throw BoostingError::second_order_tree(tree::SecondOrderRegressionTreeError::empty_table());
  if (!std::isfinite(learning_rate) || !(learning_rate > 0.0)) {
    throw BoostingError::invalid_learning_rate(learning_rate);
  }
  if (!std::isfinite(top) || !(top > 0.0) || !(top <= 1.0)) throw BoostingError::invalid_top_gradient_fraction(top);
  if (!std::isfinite(other) || other < 0.0 || !(other < 1.0) || !(top + other <= 1.0)) {
    throw BoostingError::invalid_other_gradient_fraction(other);
  }
}

// The model's settings, before its trees.
GradientBoostedTrees untrained_model(const gravelwick_data::TableAccess& table, const ResolvedTrainConfig& config) {
  GradientBoostedTrees model;
  model.learning_rate = config.learning_rate;
  model.top_gradient_fraction = config.top_gradient_fraction;
  model.other_gradient_fraction = config.other_gradient_fraction;
  model.task = config.task;
  model.tree_type = config.tree_type;
  model.bootstrap = config.bootstrap;
  model.seed = config.seed;
  model.n_features = table.n_features();
  model.canaries = table.canaries();
  model.max_features = resolve_max_features(config.max_features, config.task, table.binned_feature_count());
  return model;
}

tree::SecondOrderTreeOptions round_tree_options(const GradientBoostedTrees& model, const ResolvedTrainConfig& config) {
  tree::SecondOrderTreeOptions options;
  options.max_features = model.max_features;
  options.max_depth = config.max_depth;
  options.min_samples_split = config.min_samples_split;
  options.min_samples_leaf = config.min_samples_leaf;
  options.l2_regularization = kL2Regularization;
  options.min_sum_hessian_in_leaf = kMinSumHessianInLeaf;
  options.min_gain_to_split = kMinGainToSplit;
  return options;
}

// The loss's targets; sets the model's base score (the mean target, or the
// log-odds of the positive share) and a classifier's two labels.
boosting::LossTargets loss_targets(const gravelwick_data::TableAccess& table, GradientBoostedTrees& model) {
  boosting::LossTargets targets;
  if (model.task == Task::Regression) {
    targets.y = boosting::collect_finite_targets(table);
    model.base_score = boosting::mean_from_negative_zero(targets.y);
    return targets;
  }
  auto [labels, encoded] = boosting::binary_classification_targets(table);
  model.base_score = boosting::logistic_base_score(boosting::mean_from_negative_zero(encoded));
  model.class_labels = std::move(labels);
  targets.classification = true;
  targets.positive.resize(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) targets.positive[i] = encoded[i] != 0.0 ? 1 : 0;
  return targets;
}

// Every row's running prediction, at the base score. Set chunk by chunk on
// the workers, so its pages are first touched there.
std::unique_ptr<double[]> starting_predictions(std::size_t n_rows, double base_score, bool parallel) {
  auto predictions = std::make_unique_for_overwrite<double[]>(n_rows);
  boosting::for_row_chunks(parallel, n_rows, [&](std::size_t begin, std::size_t end) {
    std::fill(predictions.get() + begin, predictions.get() + end, base_score);
  });
  return predictions;
}

// The round's tree. Every regression target is finite, so a gradient that is
// not finite (from a prediction minus a target, or a sampled row's weight) is
// the targets' magnitude leaving float64's range.
tree::second_order::SecondOrderTreeResult grow_round_tree(boosting::RoundTreeGrower& grower,
                                                          boosting::RoundSample& sample,
                                                          boosting::RoundSampling& sampling, std::uint64_t round_seed,
                                                          const boosting::LossTargets& targets) {
  try {
    return grower.grow(sample, sampling.sampler(), round_seed);
  } catch (const BoostingError& error) {
    const tree::SecondOrderRegressionTreeError* tree_error = error.second_order_error();
    if (!targets.classification && tree_error != nullptr &&
        tree_error->kind() == tree::SecondOrderRegressionTreeError::Kind::NonFiniteGradient) {
      throw boosting::targets_out_of_range(targets.y);
    }
    throw;
  }
}

}  // namespace

GradientBoostedTrees GradientBoostedTrees::train(const gravelwick_data::TableAccess& table,
                                                 const ResolvedTrainConfig& config, const ExecutionContext& context,
                                                 const boosting::RoundTuning& tuning) {
  check_settings(table, config);
  GradientBoostedTrees model = untrained_model(table, config);
  const bool parallel = context.parallel();
  model.feature_preprocessing = build_feature_preprocessing(table, parallel);
  const boosting::LossTargets targets = loss_targets(table, model);

  const std::size_t n_rows = table.n_rows();
  const std::unique_ptr<double[]> predictions = starting_predictions(n_rows, model.base_score, parallel);
  // Each row's gradient with its hessian (the |g| sort reads the gradients
  // from here, and the sample's gathers both, at scattered rows). Every
  // gradient pass writes every row before anything reads it.
  const auto values_storage = detail::make_scattered_array_for_overwrite<boosting::GradientPair>(n_rows);
  const std::span<boosting::GradientPair> values(values_storage.get(), n_rows);
  // The table's bins row by row, once: each round's learner copies its
  // sample's rows from it instead of gathering every column.
  const tree::RowMajorBins table_bins = tree::second_order::second_order_row_major(table, parallel);

  boosting::RoundSampling sampling(n_rows, config.top_gradient_fraction, config.other_gradient_fraction,
                                   config.bootstrap, parallel);
  boosting::GradientPass gradients(predictions.get(), values, targets, sampling.sampler(), !config.bootstrap, parallel);
  boosting::RoundTreeGrower grower(table, table_bins, values, boosting_tree_kind(config.tree_type), context.workers(),
                                   round_tree_options(model, config), model.feature_preprocessing, config.bootstrap);
  boosting::PredictionUpdate update(predictions.get(), table, config.learning_rate, config.bootstrap, parallel,
                                    tuning);
  model.trees.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(config.n_trees, 4096)));
  model.tree_weights.reserve(model.trees.capacity());

  // Finite but huge regression targets can still overflow the gradients,
  // the leaf values or the predictions: training is refused as soon as a
  // tree's leaf values, or the bounds of the predictions they can add up to,
  // are not finite.
  std::optional<boosting::PredictionBounds> bounds;
  if (!targets.classification) bounds.emplace(model.base_score);

  const std::uint64_t seed = config.seed_or_default();
  for (std::uint64_t round = 0; round < config.n_trees; ++round) {
    gravelwick_data::throw_if_cancelled();
    const std::uint64_t round_seed = ensemble_member_seed(seed, round);
    const bool last = round + 1 == config.n_trees;
    // The gradients, with the round's draws beside them (they need none).
    // Without a bootstrap the |g| sort needs only the gradients; a
    // bootstrap's candidates come from its draws.
    if (config.bootstrap) {
      boosting::side_by_side(parallel, [&] { gradients.compute(); }, [&] { sampling.draw(round_seed); });
      gradients.sort(context.pool());
    } else {
      boosting::side_by_side(
          parallel,
          [&] {
            gradients.compute();
            gradients.sort(context.pool());
          },
          [&] { sampling.draw(round_seed); });
    }
    // The sample, then the next round's shuffle runs while the tree grows.
    boosting::RoundSample& sample = sampling.assemble(
        values, round_seed, last ? std::nullopt : std::optional(ensemble_member_seed(seed, round + 1)), context.pool());
    tree::second_order::SecondOrderTreeResult grown = grow_round_tree(grower, sample, sampling, round_seed, targets);
    if (grown.canary_won_root) break;
    if (bounds && !bounds->add(grown.tree, config.learning_rate)) throw boosting::targets_out_of_range(targets.y);
    // The update; where it walks every row, the next round's gradients come
    // with it.
    update.apply(grown, sample, last ? nullptr : &gradients);
    grower.recycle(grown.leaf_rows);
    model.tree_weights.push_back(config.learning_rate);
    model.trees.emplace_back(std::move(grown.tree));
  }
  return model;
}

std::vector<double> GradientBoostedTrees::raw_scores(const gravelwick_data::TableAccess& table) const {
  return runtime::plan_walk(runtime::model_plan(*this), table);
}

std::vector<double> GradientBoostedTrees::predict_table(const gravelwick_data::TableAccess& table) const {
  return runtime::plan_values(runtime::model_plan(*this), table);
}

ir::TrainingMetadata GradientBoostedTrees::training_metadata() const {
  ir::TrainingMetadata metadata;
  metadata.algorithm = std::string(lower_name(TrainAlgorithm::Gbm));
  metadata.task = std::string(lower_name(task));
  boosting_tree_kind(tree_type);
  metadata.tree_type = std::string(lower_name(tree_type));
  metadata.criterion = std::string(lower_name(Criterion::SecondOrder));
  metadata.canaries = canaries;
  metadata.compute_oob = false;
  if (!trees.empty()) {
    const tree::TreeTrainingOptions& first = member_tree(trees.front()).options;
    metadata.max_depth = first.max_depth;
    metadata.min_samples_split = first.min_samples_split;
    metadata.min_samples_leaf = first.min_samples_leaf;
  }
  metadata.n_trees = trees.size();
  metadata.max_features = max_features;
  metadata.seed = seed;
  metadata.class_labels = class_labels;
  metadata.learning_rate = learning_rate;
  metadata.top_gradient_fraction = top_gradient_fraction;
  metadata.other_gradient_fraction = other_gradient_fraction;
  metadata.bootstrap = bootstrap;
  return metadata;
}

bool GradientBoostedTrees::operator==(const GradientBoostedTrees& other) const = default;

}  // namespace gravelwick_core
