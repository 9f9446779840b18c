#include "gravelwick/core/ensemble/forest.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>

#include "runtime/model_plan.hpp"
#include "training/single_tree_training.hpp"
#include "gravelwick/core/ensemble/bootstrap.hpp"
#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/tree/common.hpp"
#include "gravelwick/core/tree/regression_scoring.hpp"
#include "gravelwick/data/cancellation.hpp"
#include "gravelwick/data/parallel.hpp"
#include "gravelwick/data/table.hpp"

namespace gravelwick_core {

namespace {

// The distinct finite targets of the table, ascending in the IEEE total order
// (bit-for-bit distinct, so -0.0 and +0.0 are two labels).
std::vector<double> finite_sorted_labels(const gravelwick_data::TableAccess& table) {
  std::vector<double> labels;
  const std::size_t n = table.n_rows();
  labels.reserve(n);
  for (std::size_t row = 0; row < n; ++row) {
    const double v = table.target_value(row);
    if (std::isfinite(v)) labels.push_back(v);
  }
  std::sort(labels.begin(), labels.end(), [](double a, double b) { return tree::total_less(a, b); });
  labels.erase(std::unique(labels.begin(), labels.end(), [](double a, double b) { return tree::total_equal(a, b); }),
               labels.end());
  return labels;
}

std::vector<std::size_t> widen_counts(const std::vector<std::size_t>& counts, const std::vector<std::size_t>& position,
                                      std::size_t n_labels) {
  GW_CHECK(counts.size() == position.size(), "class counts match the member's labels");
  std::vector<std::size_t> wide(n_labels, 0);
  for (std::size_t k = 0; k < counts.size(); ++k) wide[position[k]] = counts[k];
  return wide;
}

// Restates a member tree over the forest's full label list: a class absent
// from the member's sample gets zero counts. Impurities skip zero counts and
// the majority rule keeps label order, so the tree is exactly the one grown
// with the full list; only label lists and count lengths change.
void widen_class_labels(tree::DecisionTreeClassifier& member, const std::vector<double>& labels) {
  if (member.class_labels.size() == labels.size()) return;
  std::vector<std::size_t> position(member.class_labels.size());
  for (std::size_t k = 0; k < member.class_labels.size(); ++k) {
    const double label = member.class_labels[k];
    const auto it = std::lower_bound(labels.begin(), labels.end(), label,
                                     [](double a, double b) { return tree::total_less(a, b); });
    GW_CHECK(it != labels.end() && tree::total_equal(*it, label), "member label is a training label");
    position[k] = static_cast<std::size_t>(it - labels.begin());
  }
  const std::size_t n = labels.size();
  if (auto* standard = std::get_if<tree::TreeStructure::Standard>(&member.structure)) {
    for (auto& node : standard->nodes) {
      std::visit(
          [&](auto& payload) {
            payload.class_counts = widen_counts(payload.class_counts, position, n);
            if constexpr (requires { payload.class_index; }) payload.class_index = position[payload.class_index];
          },
          node);
    }
  } else {
    auto& oblivious = std::get<tree::TreeStructure::Oblivious>(member.structure);
    for (auto& counts : oblivious.leaf_class_counts) counts = widen_counts(counts, position, n);
    for (auto& index : oblivious.leaf_class_indices) index = position[index];
  }
  member.class_labels = labels;
}

const tree::DecisionTreeClassifier& member_classifier(const Model& member) {
  const auto* classifier = member.classifier();
  GW_CHECK(classifier != nullptr, "classification forest members are classification trees");
  return *classifier;
}

const tree::DecisionTreeRegressor& member_regressor(const Model& member) {
  const auto* regressor = member.regressor();
  GW_CHECK(regressor != nullptr, "regression forest members are regression trees");
  return *regressor;
}

// Calls visit(t, rows, view) for each member t, in member order, that left
// rows out of its bootstrap (drawn with the member's seed, as in training):
// `rows` lists them in draw order and `view` reads them, by their position in
// `rows`, from the canary-free view of `table` the members were trained on.
template <typename Visit>
void for_each_out_of_bag(const RandomForest& forest, const gravelwick_data::TableAccess& table, std::uint64_t seed,
                         Visit&& visit) {
  const BootstrapSampler sampler(table.n_rows());
  const NoCanaryTable no_canary(table);
  for (std::size_t t = 0; t < forest.trees.size(); ++t) {
    const auto oob_rows = sampler.sample_with_oob(ensemble_member_seed(seed, t)).second;
    if (oob_rows.empty()) continue;
    const SampledTable view(oob_rows, no_canary);
    visit(t, std::span<const std::size_t>(oob_rows), static_cast<const gravelwick_data::TableAccess&>(view));
  }
}

// The sums of squares of the out-of-bag R^2 over the rows some member left
// out (`voted`). Every target and member prediction v enters as its
// difference from a centre of the targets, v * scale - centre * scale
// (`scale` a power of two): the mean of the voted targets, the votes, the
// residuals and the deviations are then sums of differences, whose
// rounding is that of the targets' own spread however far from zero they
// sit. Targets near zero have the centre 0, and their sums are those of the
// values themselves.
struct OobSquares {
  std::size_t voted = 0;
  double residual = 0.0;
  double total = 0.0;
  // Whether every voted row's target is the same: the targets then have no
  // variation to explain, whatever rounding leaves in `total`.
  bool constant = true;
};

OobSquares regression_oob_squares(const RandomForest& forest, const gravelwick_data::TableAccess& table,
                                  std::uint64_t seed, double centre, double scale) {
  const std::size_t n = table.n_rows();
  const double shift = centre * scale;
  std::vector<double> sums(n, 0.0);
  std::vector<std::size_t> counts(n, 0);
  for_each_out_of_bag(forest, table, seed, [&](std::size_t t, std::span<const std::size_t> oob_rows,
                                               const gravelwick_data::TableAccess& view) {
    const Model& member = forest.trees[t];
    member_regressor(member);
    const std::vector<double> values = runtime::plan_values(runtime::model_plan(member), view);
    for (std::size_t i = 0; i < oob_rows.size(); ++i) {
      sums[oob_rows[i]] += values[i] * scale - shift;
      counts[oob_rows[i]] += 1;
    }
  });
  OobSquares squares;
  double target_sum = 0.0;
  double first = 0.0;
  for (std::size_t row = 0; row < n; ++row) {
    if (counts[row] == 0) continue;
    const double target = table.target_value(row);
    if (squares.voted == 0) first = target;
    squares.constant = squares.constant && target == first;
    target_sum += target * scale - shift;
    ++squares.voted;
  }
  if (squares.voted == 0) return squares;
  const double mean = target_sum / static_cast<double>(squares.voted);
  for (std::size_t row = 0; row < n; ++row) {
    if (counts[row] == 0) continue;
    const double target = table.target_value(row) * scale - shift;
    const double residual = target - sums[row] / static_cast<double>(counts[row]);
    const double deviation = target - mean;
    squares.residual += residual * residual;
    squares.total += deviation * deviation;
  }
  return squares;
}

// R^2 is the same for targets and predictions shifted and scaled alike. When a sum of
// squares leaves float64's range (targets beyond about 1e154), both are taken
// again with everything scaled by 2^-s: with the targets and the members'
// values (leaf means of targets) at most the largest double D, every
// residual and deviation is at most 2 D 2^-s, and n squares of that stay
// below D once 2^(2s) >= 4 n D, i.e. s >= 513 + log2(n) / 2.
std::optional<double> regression_oob_score(const RandomForest& forest, const gravelwick_data::TableAccess& table,
                                           std::uint64_t seed) {
  std::vector<double> targets(table.n_rows());
  for (std::size_t row = 0; row < targets.size(); ++row) targets[row] = table.target_value(row);
  const double centre = tree::regressor::target_centre(targets).value;
  targets = {};
  OobSquares squares = regression_oob_squares(forest, table, seed, centre, 1.0);
  if (squares.voted == 0) return std::nullopt;
  if (!std::isfinite(squares.residual) || !std::isfinite(squares.total)) {
    const int s = 515 + static_cast<int>(std::bit_width(table.n_rows())) / 2;
    const OobSquares scaled = regression_oob_squares(forest, table, seed, centre, std::ldexp(1.0, -s));
    if (std::isfinite(scaled.residual) && std::isfinite(scaled.total)) squares = scaled;
  }
  if (squares.constant || squares.total == 0.0) return std::nullopt;
  return 1.0 - squares.residual / squares.total;
}

std::optional<double> classification_oob_score(const RandomForest& forest,
                                               const gravelwick_data::TableAccess& table, std::uint64_t seed) {
  const std::vector<double>& labels = member_classifier(forest.trees.front()).class_labels;
  const std::size_t width = labels.size();
  if (width == 0) return std::nullopt;
  const std::size_t n = table.n_rows();
  std::vector<double> votes(n * width, 0.0);
  std::vector<std::size_t> counts(n, 0);
  for_each_out_of_bag(forest, table, seed, [&](std::size_t t, std::span<const std::size_t> oob_rows,
                                               const gravelwick_data::TableAccess& view) {
    const Model& member = forest.trees[t];
    member_classifier(member);
    const ProbabilityRows probabilities = runtime::plan_probabilities(runtime::model_plan(member), view);
    const std::size_t common = std::min(width, probabilities.width());
    for (std::size_t i = 0; i < oob_rows.size(); ++i) {
      const double* row_probs = probabilities[i].data();
      double* target = votes.data() + oob_rows[i] * width;
      for (std::size_t k = 0; k < common; ++k) target[k] += row_probs[k];
      counts[oob_rows[i]] += 1;
    }
  });
  std::size_t voted = 0;
  std::size_t correct = 0;
  for (std::size_t row = 0; row < n; ++row) {
    if (counts[row] == 0) continue;
    ++voted;
    const std::size_t predicted = argmax_class_index(std::span<const double>(votes.data() + row * width, width));
    if (tree::total_equal(labels[predicted], table.target_value(row))) ++correct;
  }
  if (voted == 0) return std::nullopt;
  return static_cast<double>(correct) / static_cast<double>(voted);
}

// The targets of the whole table, checked in row order before any member
// trains: a member checks only the rows it drew, and would name a position
// in its sample rather than the table's row.
void check_targets(const gravelwick_data::TableAccess& table, Task task) {
  const std::size_t n = table.n_rows();
  for (std::size_t row = 0; row < n; ++row) {
    const double y = table.target_value(row);
    if (std::isfinite(y)) continue;
    if (task == Task::Regression) throw TrainError::regression_targets_non_finite(row, y);
    throw TrainError::classification_targets_non_finite(row, y);
  }
}

}  // namespace

std::size_t argmax_class_index(std::span<const double> row) {
  GW_CHECK(!row.empty(), "classification probability row is non-empty");
  std::size_t best = 0;
  for (std::size_t k = 1; k < row.size(); ++k) {
    if (tree::total_greater(row[k], row[best])) best = k;
  }
  return best;
}

RandomForest RandomForest::train(const gravelwick_data::TableAccess& table, const ResolvedTrainConfig& config,
                                 const ExecutionContext& context) {
  const std::size_t n_rows = table.n_rows();
  check_targets(table, config.task);
  const NoCanaryTable no_canary(table);
  RandomForest forest;
  forest.n_features = table.n_features();
  // The capture reads real features only, so the training table itself gives
  // the canary-free view's list (and lets the capture read its bins).
  forest.feature_preprocessing = gravelwick_data::run_in(
      context.pool(), [&] { return build_feature_preprocessing(table, context.parallel()); });
  forest.max_features = resolve_max_features(config.max_features, config.task, no_canary.binned_feature_count());
  forest.task = config.task;
  forest.tree_type = config.tree_type;
  forest.criterion = config.criterion;
  forest.compute_oob = config.compute_oob;
  forest.seed = config.seed;
  const std::uint64_t seed = config.seed_or_default();

  const SingleModelConfig member_config{
      forest.max_features, 1, config.max_depth, config.min_samples_split, config.min_samples_leaf,
      config.criterion,    config.tree_type, config.task, 0,
  };
  // Every classification member answers over the full label list of the
  // training table, so probability rows of all members align position by
  // position even when a bootstrap sample misses a class.
  std::vector<double> labels;
  if (forest.task == Task::Classification) labels = finite_sorted_labels(table);

  // The canary-free table's bins row by row, once: each classification
  // member copies its bootstrap rows from it instead of reading every column
  // through its sample.
  const tree::RowMajorBins base_bins =
      forest.task == Task::Classification
          ? gravelwick_data::run_in(context.pool(),
                                    [&] { return tree::classifier::classifier_row_major(no_canary, context.parallel()); })
          : tree::RowMajorBins{};

  const BootstrapSampler sampler(n_rows);
  auto train_member = [&](std::size_t t) {
    gravelwick_data::throw_if_cancelled();
    SingleModelConfig member = member_config;
    member.seed = ensemble_member_seed(seed, t);
    std::vector<std::size_t> draws;
    sampler.sample_into(member.seed, draws);
    const SampledTable view(draws, no_canary);
    const tree::classifier::SampledClassRows sampled{&base_bins, draws};
    // A member's splits use the training table's bins, not bins of its own
    // bootstrap sample, so it keeps the forest's preprocessing (its exported
    // split bounds then name the bins it actually tests) instead of
    // capturing one from its sample.
    training::SingleTree grown = training::train_single_tree(view, member, &forest.feature_preprocessing,
                                                             base_bins.empty() ? nullptr : &sampled);
    if (auto* classifier = std::get_if<tree::DecisionTreeClassifier>(&grown)) {
      widen_class_labels(*classifier, labels);
      return Model(std::move(*classifier));
    }
    return Model(std::move(std::get<tree::DecisionTreeRegressor>(grown)));
  };
  // Members are grown in batches of bounded size and moved into the forest as
  // each batch finishes, so memory follows the trees actually trained: a count
  // that cannot fit fails (std::bad_alloc) when the trees outgrow the memory,
  // not by reserving a result slot per requested tree up front. Batches run in
  // tree order and each gathers in index order, so the forest is the same for
  // every worker count.
  constexpr std::size_t kMemberBatch = 1024;
  const std::size_t count = static_cast<std::size_t>(config.n_trees);
  for (std::size_t first = 0; first < count; first += kMemberBatch) {
    std::vector<Model> batch = gravelwick_data::parallel_map(
        context.pool(), std::min(kMemberBatch, count - first),
        [&](std::size_t i) { return train_member(first + i); });
    forest.trees.insert(forest.trees.end(), std::make_move_iterator(batch.begin()),
                        std::make_move_iterator(batch.end()));
  }

  if (forest.compute_oob) {
    forest.oob_score = forest.task == Task::Regression ? regression_oob_score(forest, table, seed)
                                                       : classification_oob_score(forest, table, seed);
  }
  return forest;
}

std::vector<double> RandomForest::predict_table(const gravelwick_data::TableAccess& table) const {
  GW_CHECK(!trees.empty(), "random forest has at least one member");
  return runtime::plan_values(runtime::model_plan(*this), table);
}

ProbabilityRows RandomForest::predict_proba_table(const gravelwick_data::TableAccess& table) const {
  GW_CHECK(task == Task::Classification, "classification forest supports probabilities");
  return runtime::plan_probabilities(runtime::model_plan(*this), table);
}

std::optional<std::vector<double>> RandomForest::class_labels() const {
  if (task == Task::Regression) return std::nullopt;
  GW_CHECK(!trees.empty(), "random forest has at least one member");
  if (const auto* classifier = trees.front().classifier()) return classifier->class_labels;
  return std::nullopt;
}

ir::TrainingMetadata RandomForest::training_metadata() const {
  GW_CHECK(!trees.empty(), "random forest has at least one member");
  const Model& first = trees.front();
  ir::TrainingMetadata metadata;
  if (const auto* classifier = first.classifier()) {
    metadata = classifier->training_metadata();
  } else {
    metadata = member_regressor(first).training_metadata();
  }
  metadata.algorithm = std::string(lower_name(TrainAlgorithm::Rf));
  metadata.n_trees = trees.size();
  metadata.max_features = max_features;
  metadata.seed = seed;
  metadata.compute_oob = compute_oob;
  metadata.oob_score = oob_score;
  metadata.learning_rate.reset();
  metadata.bootstrap.reset();
  metadata.top_gradient_fraction.reset();
  metadata.other_gradient_fraction.reset();
  return metadata;
}

bool RandomForest::operator==(const RandomForest& other) const = default;

}  // namespace gravelwick_core
