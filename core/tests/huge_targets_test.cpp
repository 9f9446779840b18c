// Finite regression targets too large for their sums, squares or gradients in
// float64: every model trained on them predicts finite values, or boosting
// refuses them by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../src/detail/finite_mean.hpp"
#include "../src/ensemble/boosting_prediction_bounds.hpp"
#include "gravelwick/core/ensemble/boosting.hpp"
#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/runtime/optimized_model.hpp"
#include "gravelwick/core/training/training.hpp"
#include "gravelwick/data/float_text.hpp"
#include "training_fixtures.hpp"

using namespace gravelwick_core;
using training_fixtures::message_of;
using training_fixtures::table_of;

namespace {

constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

double mean_of(const std::vector<double>& values) {
  double sum = 0.0;
  for (const double v : values) sum += v;
  return detail::mean_in_range(sum / static_cast<double>(values.size()), values.size(),
                               [&](std::size_t i) { return values[i]; });
}

TEST(FiniteMean, RecomputesOnlyMeansThatLeaveTheRange) {
  struct Case {
    const char* name;
    std::vector<double> values;
    double expected;
  };
  const std::vector<Case> cases = {
      {"ordinary values keep the plain sum", {0.1, 0.2, 0.3}, (0.1 + 0.2 + 0.3) / 3.0},
      {"one sign past the range", {1.5e308, 1.5e308, 1.5e308, 1.5e308}, 1.5e308},
      {"an overflowing prefix that cancels", {kMax, kMax, -kMax, -kMax}, 0.0},
      // Rounding of the scaled quotient past the largest double stays finite.
      {"every value the largest double", {kMax, kMax, kMax}, kMax},
      {"a value that is not finite keeps the plain result", {1e308, 1e308, kInf}, kInf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mean_of(c.values), c.expected);
  }
  // A finite plain mean is returned as it is, without reading the values.
  EXPECT_EQ(detail::mean_in_range(2.5, 3, [](std::size_t) -> double { throw 0; }), 2.5);
}

TEST(FiniteMean, MidpointAndElementWiseMeans) {
  EXPECT_EQ(detail::midpoint(1.0, 2.0), 1.5);
  EXPECT_EQ(detail::midpoint(1.7e308, 1.7e308), 1.7e308);
  EXPECT_EQ(detail::midpoint(-1.7e308, -1.5e308), -1.6e308);
  EXPECT_TRUE(std::isnan(detail::midpoint(kInf, -kInf)));

  // Two members' values at three positions: only the overflowing mean is
  // replaced; a position where a member's value is not finite stays as it is.
  const std::vector<double> first = {1.0, 1.5e308, kInf};
  const std::vector<double> second = {2.0, 1.5e308, 1.0};
  std::vector<double> means(3);
  for (std::size_t j = 0; j < 3; ++j) means[j] = (first[j] + second[j]) / 2.0;
  detail::ScaledMeans scaled(2, 3);
  scaled.add(first.data(), first.size());
  scaled.add(second.data(), second.size());
  scaled.finish(means.data());
  EXPECT_EQ(means, (std::vector<double>{1.5, 1.5e308, kInf}));
}

TEST(BoostingPredictionBounds, RefusesWhenSomeLeafCombinationLeavesTheRange) {
  const auto oblivious_tree = [](std::vector<double> leaves) {
    tree::DecisionTreeRegressor tree;
    tree::RegressionTreeStructure::Oblivious structure;
    structure.leaf_values = std::move(leaves);
    tree.structure = std::move(structure);
    return tree;
  };
  // Opposite leaves never meet in one prediction of these two trees alone,
  // but the largest of each does.
  boosting::PredictionBounds bounds(0.0);
  EXPECT_TRUE(bounds.add(oblivious_tree({1e308, -1e308}), 1.0));
  EXPECT_FALSE(bounds.add(oblivious_tree({-1e308, 1e308}), 1.0));
  // A base score near the edge: the bound that adds it last is checked too.
  boosting::PredictionBounds near_edge(1.7e308);
  EXPECT_TRUE(near_edge.add(oblivious_tree({-1e307, 0.0}), 1.0));
  EXPECT_FALSE(near_edge.add(oblivious_tree({1e307}), 1.0));
  boosting::PredictionBounds not_finite(0.0);
  EXPECT_FALSE(not_finite.add(oblivious_tree({1.0, std::nan("")}), 0.1));
}

// 40 rows of one numeric feature (bins follow the row) and the given targets.
gravelwick_data::Table table_with_targets(const std::vector<double>& targets, bool constant_feature = false) {
  std::vector<std::vector<double>> rows;
  for (std::size_t r = 0; r < targets.size(); ++r) rows.push_back({constant_feature ? 1.0 : static_cast<double>(r)});
  return table_of(rows, targets);
}

std::vector<double> targets_of(double (*target)(std::size_t)) {
  std::vector<double> targets(40);
  for (std::size_t r = 0; r < targets.size(); ++r) targets[r] = target(r);
  return targets;
}

struct Setting {
  const char* name;
  TrainAlgorithm algorithm;
  TreeType tree_type;
  Criterion criterion;
};

const std::vector<Setting>& settings() {
  static const std::vector<Setting> all = {
      {"dt mean", TrainAlgorithm::Dt, TreeType::Cart, Criterion::Mean},
      {"dt median", TrainAlgorithm::Dt, TreeType::Cart, Criterion::Median},
      {"dt randomized", TrainAlgorithm::Dt, TreeType::Randomized, Criterion::Mean},
      {"dt oblivious mean", TrainAlgorithm::Dt, TreeType::Oblivious, Criterion::Mean},
      {"dt oblivious median", TrainAlgorithm::Dt, TreeType::Oblivious, Criterion::Median},
      {"rf", TrainAlgorithm::Rf, TreeType::Cart, Criterion::Mean},
      {"gbm", TrainAlgorithm::Gbm, TreeType::Cart, Criterion::Auto},
      {"gbm oblivious", TrainAlgorithm::Gbm, TreeType::Oblivious, Criterion::Auto},
  };
  return all;
}

TrainConfig config_of(const Setting& setting) {
  TrainConfig config;
  config.algorithm = setting.algorithm;
  config.task = Task::Regression;
  config.tree_type = setting.tree_type;
  config.criterion = setting.criterion;
  config.physical_cores = 1;
  config.n_trees = 20;
  config.seed = 3;
  config.compute_oob = setting.algorithm == TrainAlgorithm::Rf;
  return config;
}

TEST(HugeTargets, ModelsPredictFiniteValuesOrBoostingRefusesTheTargets) {
  struct Targets {
    const char* name;
    std::vector<double> values;
    bool boosting_refuses;
  };
  const std::vector<Targets> cases = {
      {"all 1.7e308", targets_of([](std::size_t) { return 1.7e308; }), false},
      {"all -1.7e308", targets_of([](std::size_t) { return -1.7e308; }), false},
      {"alternating +-1.7e308", targets_of([](std::size_t r) { return r % 2 == 0 ? 1.7e308 : -1.7e308; }), true},
      {"mixed near 1e200", targets_of([](std::size_t r) { return std::sin(static_cast<double>(r) * 1.3) * 1e200; }),
       false},
  };
  for (const Targets& targets : cases) {
    const gravelwick_data::Table table = table_with_targets(targets.values);
    double low = kInf;
    double high = -kInf;
    for (const double y : targets.values) {
      low = std::min(low, y);
      high = std::max(high, y);
    }
    std::vector<std::vector<double>> rows;
    for (std::size_t r = 0; r < targets.values.size(); ++r) rows.push_back({static_cast<double>(r)});
    for (const Setting& setting : settings()) {
      SCOPED_TRACE(std::string(targets.name) + ", " + setting.name);
      const TrainConfig config = config_of(setting);
      if (setting.algorithm == TrainAlgorithm::Gbm && targets.boosting_refuses) {
        // Every target has the largest magnitude: the first row is named.
        EXPECT_EQ(message_of<TrainError>([&] { train(table, config); }),
                  "Boosting targets are too large in magnitude to train on in float64. Found " +
                      gravelwick_data::float_text(1.7e308) + " at row 0.");
        continue;
      }
      const Model model = train(table, config);
      const std::vector<double> predicted = model.predict_rows(rows);
      EXPECT_EQ(model.optimize_inference(1).predict_rows(rows), predicted);
      for (const double p : predicted) {
        ASSERT_TRUE(std::isfinite(p));
        // Means and medians of the targets; boosting moves from the mean
        // towards them.
        EXPECT_GE(p, low - std::fabs(low) * 1e-12);
        EXPECT_LE(p, high + std::fabs(high) * 1e-12);
      }
      if (targets.values.front() == targets.values.back() && targets.values.front() == targets.values[1]) {
        EXPECT_NEAR(predicted.front() / targets.values.front(), 1.0, 1e-14);
      }
      if (config.compute_oob) {
        // Constant targets leave nothing for R^2 to explain: no score.
        const bool constant = std::all_of(targets.values.begin(), targets.values.end(),
                                          [&](double y) { return y == targets.values.front(); });
        ASSERT_EQ(model.oob_score().has_value(), !constant);
        if (!constant) EXPECT_TRUE(std::isfinite(*model.oob_score()));
      }
    }
  }
}

// With one bin no tree splits, so a tree is its leaf: the mean of its rows.
// Targets of 1e160 and the same targets times 2^-600 then give leaves and
// out-of-bag scores that differ by exactly that power of two (the same
// roundings), though the former's sums of squares overflow and, at 1e306,
// its sums do.
TEST(HugeTargets, OverflowingMeansAndScoresEqualTheScaledDownOnes) {
  for (const double magnitude : {1e160, 1e307}) {
    SCOPED_TRACE(magnitude);
    std::vector<double> huge(40);
    std::vector<double> small(40);
    for (std::size_t r = 0; r < huge.size(); ++r) {
      huge[r] = (1.0 + std::sin(static_cast<double>(r))) * magnitude;
      small[r] = std::ldexp(huge[r], -600);
    }
    for (const Setting& setting : settings()) {
      if (setting.algorithm == TrainAlgorithm::Gbm || setting.criterion == Criterion::Median) continue;
      SCOPED_TRACE(setting.name);
      const TrainConfig config = config_of(setting);
      const Model on_huge = train(table_with_targets(huge, true), config);
      const Model on_small = train(table_with_targets(small, true), config);
      const std::vector<double> huge_values = on_huge.predict_rows({{1.0}});
      ASSERT_TRUE(std::isfinite(huge_values.front()));
      EXPECT_EQ(huge_values.front(), std::ldexp(on_small.predict_rows({{1.0}}).front(), 600));
      EXPECT_EQ(on_huge.optimize_inference(1).predict_rows({{1.0}}), huge_values);
      EXPECT_EQ(on_huge.oob_score(), on_small.oob_score());
    }
  }
}

TEST(HugeTargets, BoostingNamesTheTargetOfLargestMagnitude) {
  std::vector<double> targets(40);
  for (std::size_t r = 0; r < targets.size(); ++r) targets[r] = r % 2 == 0 ? 1e308 : -1e308;
  targets[17] = -1.5e308;
  TrainConfig config = config_of(settings()[6]);
  const std::string message = message_of<TrainError>([&] { train(table_with_targets(targets), config); });
  EXPECT_EQ(message.rfind("Boosting targets are too large in magnitude to train on in float64. Found -15", 0), 0u)
      << message;
  EXPECT_NE(message.find(" at row 17."), std::string::npos) << message;
  // The second-order learner's own check stays for its direct callers.
  EXPECT_EQ(message.find("Gradients"), std::string::npos);
}

TEST(HugeTargets, ClassificationLabelsAreUnaffected) {
  std::vector<double> labels(40);
  for (std::size_t r = 0; r < labels.size(); ++r) labels[r] = r < 20 ? -1.7e308 : 1.7e308;
  for (const TrainAlgorithm algorithm : {TrainAlgorithm::Dt, TrainAlgorithm::Rf, TrainAlgorithm::Gbm}) {
    SCOPED_TRACE(static_cast<int>(algorithm));
    TrainConfig config;
    config.algorithm = algorithm;
    config.task = Task::Classification;
    config.physical_cores = 1;
    config.n_trees = 10;
    config.seed = 3;
    config.compute_oob = algorithm == TrainAlgorithm::Rf;
    std::vector<std::vector<double>> rows;
    for (std::size_t r = 0; r < labels.size(); ++r) rows.push_back({static_cast<double>(r)});
    // No canary columns: a booster's canary could win its first root.
    const Model model = train(table_of(rows, labels, 0), config);
    EXPECT_EQ(model.predict_rows({{0.0}, {39.0}}), (std::vector<double>{-1.7e308, 1.7e308}));
    if (config.compute_oob) {
      EXPECT_TRUE(std::isfinite(*model.oob_score()));
    }
  }
}

}  // namespace
