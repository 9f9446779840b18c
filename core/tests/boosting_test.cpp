/*
 * Trains gradient-boosted models on small in-memory tables and checks error texts, base scores,
 * predictions, metadata and the trees that are kept. Most tests build a config, adjust a few
 * options, pass it through the general training entry and copy the booster out of the returned
 * model. Rejected configs go through a helper that trains by two routes and compares the messages.
 * The last test calls the booster's own entry instead, so that it can choose the worker count and
 * the way predictions are updated between rounds. Floating-point results are mostly compared
 * exactly, so the order of additions is part of what is tested.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "gravelwick/core/ensemble/boosting.hpp"
#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/training/training.hpp"
#include "gravelwick/core/tree/second_order.hpp"
#include "gravelwick/data/parallel.hpp"
#include "nested_rows.hpp"
#include "training_fixtures.hpp"

using namespace gravelwick_core;
using training_fixtures::make_table;
using training_fixtures::message_of;
using training_fixtures::table_of;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Options not set here or by the test take their defaults when the config is resolved. Tests that
// leave them alone expect a learning rate of 0.1, a top fraction of 0.2 and an other fraction of
// 0.1.
TrainConfig boosting_config(Task task, std::uint64_t n_trees) {
  return training_fixtures::ensemble_config(TrainAlgorithm::Gbm, task, n_trees);
}

// Returns a copy, because callers often pass the temporary returned by train, and a pointer into
// that model would dangle once the statement ends. A model of another kind throws, which fails the
// calling test before anything is read through the null pointer.
GradientBoostedTrees booster_of(const Model& model) {
  const GradientBoostedTrees* booster = model.gradient_boosted_trees();
  if (booster == nullptr) throw std::logic_error("not a booster");
  return *booster;
}

// Two features; the label is a threshold on the first, so real columns beat
// the canaries.
gravelwick_data::Table separable_table() {
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
  for (std::size_t r = 0; r < 200; ++r) {
    // The first feature runs through 0 to 49 four times, so 100 rows fall on each side of the
    // threshold at 25. The labels are 0 and 5 rather than 0 and 1, so a prediction that was not
    // mapped back to the table's own labels would show.
    const double x = static_cast<double>(r % 50);
    rows.push_back({x, static_cast<double>((r * 13) % 17)});
    targets.push_back(x < 25.0 ? 0.0 : 5.0);
  }
  return table_of(rows, targets);
}

// Trains twice, first through the booster's own entry with a resolved config, then through the
// general entry with the raw one. The returned text is the booster's; a differing text from the
// general entry fails the expectation but does not stop the test.
std::string boosting_error(const gravelwick_data::TableAccess& table, const TrainConfig& config) {
  const std::string direct =
      message_of<BoostingError>([&] { GradientBoostedTrees::train(table, resolve_train_config(config), {}); });
  // Through the training entry the text is unchanged.
  EXPECT_EQ(message_of<TrainError>([&] { train(table, config); }), direct);
  return direct;
}

}  // namespace

// Several cases break more than one rule, and the message must name the first check that fails.
// The order is empty table, learning rate, top fraction, other fraction, then target values.
TEST(GradientBoosting, OptionAndTargetChecksInOrder) {
  const auto empty = table_of({}, {});
  const auto good = make_table(30, 2, false);
  const auto infinite_target = table_of({{1.0}, {2.0}, {3.0}, {4.0}}, {0.0, 1.0, 1.0, kInf});
  // Holds both a third class and a NaN target. The expected message is about the NaN, so the check
  // for finite targets has to come before the classes are counted.
  const auto three_classes = table_of({{1.0}, {2.0}, {3.0}, {4.0}}, {0.0, 1.0, 2.0, kNaN});
  struct Case {
    const gravelwick_data::Table* table;
    Task task;
    // An empty optional leaves the option at its default, which can itself break a rule: a top
    // fraction of 1 with the default other fraction of 0.1 adds up to 1.1, so the message reports
    // 0.1, a value the case never set.
    std::optional<double> learning_rate, top, other;
    const char* message;
  };
  const Case cases[] = {
      {&empty, Task::Regression, 0.0, 2.0, 5.0, "Cannot train on an empty table."},
      {&good, Task::Regression, 0.0, 2.0, 5.0, "learning_rate must be finite and greater than 0. Found 0."},
      {&good, Task::Regression, -0.0, {}, {}, "learning_rate must be finite and greater than 0. Found -0."},
      {&good, Task::Regression, kNaN, {}, {}, "learning_rate must be finite and greater than 0. Found NaN."},
      {&good, Task::Regression, kInf, {}, {}, "learning_rate must be finite and greater than 0. Found inf."},
      {&good, Task::Regression, {}, 0.0, 5.0, "top_gradient_fraction must be in the interval (0, 1]. Found 0."},
      {&good, Task::Regression, {}, 1.5, {}, "top_gradient_fraction must be in the interval (0, 1]. Found 1.5."},
      {&good, Task::Regression, {}, 1.0, {},
       "other_gradient_fraction must be in the interval [0, 1), and top_gradient_fraction + "
       "other_gradient_fraction must be at most 1. Found 0.1."},
      {&good, Task::Regression, {}, {}, -0.25,
       "other_gradient_fraction must be in the interval [0, 1), and top_gradient_fraction + "
       "other_gradient_fraction must be at most 1. Found -0.25."},
      {&good, Task::Regression, {}, 0.01, 1.0,
       "other_gradient_fraction must be in the interval [0, 1), and top_gradient_fraction + "
       "other_gradient_fraction must be at most 1. Found 1."},
      {&infinite_target, Task::Regression, 0.0, {}, {}, "learning_rate must be finite and greater than 0. Found 0."},
      {&infinite_target, Task::Regression, {}, {}, {}, "Boosting targets must be finite values. Found inf at row 3."},
      {&three_classes, Task::Classification, {}, {}, {},
       "Boosting targets must be finite values. Found NaN at row 3."},
  };
  for (const Case& c : cases) {
    TrainConfig config = boosting_config(c.task, 3);
    config.learning_rate = c.learning_rate;
    config.top_gradient_fraction = c.top;
    config.other_gradient_fraction = c.other;
    EXPECT_EQ(boosting_error(*c.table, config), c.message);
  }
  // The text alone does not show how errors nest. A training error holds a boosting error, which
  // here holds the tree trainer's error, and each level has its own kind. The pointers are
  // asserted non-null before they are followed.
  try {
    TrainConfig config = boosting_config(Task::Regression, 3);
    train(empty, config);
    FAIL() << "expected an error";
  } catch (const TrainError& error) {
    ASSERT_EQ(error.kind(), TrainError::Kind::Boosting);
    ASSERT_NE(error.boosting_error(), nullptr);
    EXPECT_EQ(error.boosting_error()->kind(), BoostingError::Kind::SecondOrderTree);
    ASSERT_NE(error.boosting_error()->second_order_error(), nullptr);
    EXPECT_EQ(error.boosting_error()->second_order_error()->kind(),
              tree::SecondOrderRegressionTreeError::Kind::EmptyTable);
  }
}

// The number in the message is the count of distinct labels in the table, so one row, or two rows
// with the same label, reports 1 class and is refused just like three classes.
TEST(GradientBoosting, OnlyTwoClasses) {
  const auto three = table_of({{1.0}, {2.0}, {3.0}, {4.0}}, {0.0, 1.0, 2.0, 1.0});
  EXPECT_EQ(boosting_error(three, boosting_config(Task::Classification, 3)),
            "Gradient boosting currently supports binary classification only. Found 3 classes.");
  const auto one_row = table_of({{1.0}}, {1.0});
  EXPECT_EQ(boosting_error(one_row, boosting_config(Task::Classification, 3)),
            "Gradient boosting currently supports binary classification only. Found 1 classes.");
  const auto one_class = table_of({{1.0}, {2.0}}, {4.0, 4.0});
  EXPECT_EQ(boosting_error(one_class, boosting_config(Task::Classification, 3)),
            "Gradient boosting currently supports binary classification only. Found 1 classes.");

  // A third and fourth class turning up after many rows of two are counted.
  const auto late_classes = table_of({{1.0}, {2.0}, {3.0}, {4.0}, {5.0}}, {1.0, 0.0, 1.0, 7.0, -3.0});
  EXPECT_EQ(boosting_error(late_classes, boosting_config(Task::Classification, 3)),
            "Gradient boosting currently supports binary classification only. Found 4 classes.");
  // The labels ascend whichever comes first.
  const auto larger_first = table_of({{1.0}, {2.0}, {3.0}}, {5.0, 2.0, 5.0});
  // The result pairs the two labels with one 0 or 1 per row, where 1 stands for the larger label.
  // Targets 5, 2, 5 therefore give labels 2, 5 and encoded values 1, 0, 1.
  const auto [ascending, encoded] = boosting::binary_classification_targets(larger_first);
  EXPECT_EQ(ascending, (std::vector<double>{2.0, 5.0}));
  EXPECT_EQ(encoded, (std::vector<double>{1.0, 0.0, 1.0}));

  // Negative and positive zero compare equal with ==, yet they count as two classes here, with
  // negative zero first. The sign bits are checked because an equality check could not tell the
  // labels apart.
  const auto signed_zeros = table_of({{1.0}, {2.0}, {3.0}}, {-0.0, 0.0, 0.0});
  const auto [labels, y] = boosting::binary_classification_targets(signed_zeros);
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_TRUE(std::signbit(labels[0]));
  EXPECT_FALSE(std::signbit(labels[1]));
  EXPECT_EQ(y, (std::vector<double>{0.0, 1.0, 1.0}));
}

TEST(GradientBoosting, NoTreesPredictsTheBaseScore) {
  const auto regression = table_of({{1.0}, {2.0}, {3.0}, {4.0}}, {1.0, 2.0, 3.5, 4.0});
  // With zero rounds the model is just its base score, which for regression is the mean target: (1
  // + 2 + 3.5 + 4) / 4 = 2.625, exact in binary.
  const GradientBoostedTrees regressor = booster_of(train(regression, boosting_config(Task::Regression, 0)));
  EXPECT_TRUE(regressor.trees.empty());
  EXPECT_EQ(regressor.base_score, 2.625);
  EXPECT_EQ(regressor.predict_table(regression), std::vector<double>(4, 2.625));
  const auto metadata = regressor.training_metadata();
  EXPECT_EQ(metadata.n_trees, std::optional<std::uint64_t>(0));
  // The tree limits are reported as absent when there are no trees, while the tree count is still
  // present as 0.
  EXPECT_EQ(metadata.max_depth, std::nullopt);
  EXPECT_EQ(metadata.min_samples_leaf, std::nullopt);

  // Three of four rows carry the second label: q = 0.75, base ln 3.
  const auto classification = table_of({{1.0}, {2.0}, {3.0}, {4.0}}, {5.0, 0.0, 5.0, 5.0});
  const GradientBoostedTrees classifier = booster_of(train(classification, boosting_config(Task::Classification, 0)));
  // The base is the log odds of the larger label: ln(0.75 / 0.25) is about 1.1. It is positive, so
  // each row is predicted as 5, while the raw scores keep the log odds themselves.
  EXPECT_EQ(classifier.base_score, std::log(0.75 / (1.0 - 0.75)));
  EXPECT_EQ(classifier.class_labels, (std::optional<std::vector<double>>{{0.0, 5.0}}));
  EXPECT_EQ(classifier.predict_table(classification), std::vector<double>(4, 5.0));
  EXPECT_EQ(classifier.raw_scores(classification), std::vector<double>(4, classifier.base_score));

  // One row of three carries the larger label, so the log odds are ln(0.5), about -0.69, and the
  // prediction flips to the smaller label.
  const auto negative = table_of({{1.0}, {2.0}, {3.0}}, {5.0, 0.0, 0.0});
  const GradientBoostedTrees minority = booster_of(train(negative, boosting_config(Task::Classification, 0)));
  EXPECT_LT(minority.base_score, 0.0);
  EXPECT_EQ(minority.predict_table(negative), std::vector<double>(3, 0.0));
}

TEST(GradientBoosting, BaseScoreHelpers) {
  // Adding negative zeros keeps the sign only if the running sum also starts at negative zero; a
  // sum started at +0.0 would come out as +0.0.
  EXPECT_TRUE(std::signbit(boosting::mean_from_negative_zero(std::vector<double>{-0.0, -0.0})));
  // A share of 0 or 1 would give infinite log odds, so the share is held between 1e-6 and
  // 0.999999, which limits the base score to about -13.8 and 13.8.
  EXPECT_EQ(boosting::logistic_base_score(0.0), std::log(1e-6 / (1.0 - 1e-6)));
  EXPECT_EQ(boosting::logistic_base_score(1.0), std::log(0.999999 / (1.0 - 0.999999)));
  EXPECT_EQ(boosting::logistic_base_score(0.5), 0.0);
}

TEST(GradientBoosting, ProbabilityRows) {
  // Each score becomes a row of two probabilities, the smaller label's first. Scores of 1000 and
  // -1000 must saturate to exactly 0 and 1 without producing NaN.
  const auto rows = boosted_score_to_probabilities(std::vector<double>{1000.0, -1000.0, 0.0});
  EXPECT_EQ(nested_rows(rows), (std::vector<std::vector<double>>{{0.0, 1.0}, {1.0, 0.0}, {0.5, 0.5}}));

  // A booster filled in by hand, without trees, makes the raw score equal to the base score, so
  // the decision rule can be tested at exact values.
  GradientBoostedTrees zero;
  zero.task = Task::Classification;
  zero.class_labels = std::vector<double>{2.0, 7.0};
  zero.base_score = 0.0;
  const auto table = table_of({{1.0}, {2.0}}, {2.0, 7.0});
  // A score of exactly 0, an even chance, goes to the larger label. A NaN score goes to the
  // smaller one, as happens with a >= comparison that NaN fails.
  EXPECT_EQ(zero.predict_table(table), std::vector<double>(2, 7.0));
  zero.base_score = kNaN;
  EXPECT_EQ(zero.predict_table(table), std::vector<double>(2, 2.0));
}

TEST(GradientBoosting, LearnsAndPredictsLabels) {
  const auto table = separable_table();
  TrainConfig config = boosting_config(Task::Classification, 20);
  // The table has six columns, two features with two canary copies each. The automatic limit would
  // offer just some of them, so a canary might win a root and end training early.
  config.max_features = MaxFeatures::all();
  const GradientBoostedTrees booster = booster_of(train(table, config));
  ASSERT_FALSE(booster.trees.empty());
  const auto predictions = booster.predict_table(table);
  std::size_t correct = 0;
  for (std::size_t r = 0; r < table.n_rows(); ++r) {
    EXPECT_TRUE(predictions[r] == 0.0 || predictions[r] == 5.0);
    correct += predictions[r] == table.target_value(r);
  }
  EXPECT_EQ(correct, table.n_rows());
  // Each tree's weight is the default learning rate, and the list has one entry per kept tree,
  // which can be fewer than the 20 requested.
  EXPECT_EQ(booster.tree_weights, std::vector<double>(booster.trees.size(), 0.1));

  // Raw scores add weight x member prediction, tree by tree, from the base.
  const auto raw = booster.raw_scores(table);
  for (std::size_t r = 0; r < table.n_rows(); ++r) {
    double score = booster.base_score;
    // Floating-point sums depend on their order, so the exact comparison below holds only if the
    // booster also starts from the base score and adds the trees in stored order.
    for (const Model& member : booster.trees) score = score + 0.1 * member.regressor()->predict_row(table, r);
    EXPECT_EQ(raw[r], score);
  }
}

TEST(GradientBoosting, ResolvesMaxFeaturesOverAllColumnsAndReportsMetadata) {
  const auto table = make_table(80, 10, true);  // 10 features, 2 canary copies: 30 columns
  struct Case {
    Task task;
    MaxFeatures max_features;
    std::size_t expected;
  };
  const auto regression = make_table(80, 10, false);
  // The limit is worked out over all 30 columns, canaries included. Automatic gives 5 for
  // classification, the square root of 30 rounded down, and 10 for regression, a third. Explicit
  // counts are clamped to the range 1 to 30, so 0 becomes 1 and 99 becomes 30.
  for (const Case& c : {Case{Task::Classification, MaxFeatures::automatic(), 5},
                        Case{Task::Regression, MaxFeatures::automatic(), 10},
                        Case{Task::Classification, MaxFeatures::all(), 30},
                        Case{Task::Classification, MaxFeatures::of_count(0), 1},
                        Case{Task::Classification, MaxFeatures::of_count(99), 30},
                        Case{Task::Regression, MaxFeatures::third(), 10}}) {
    TrainConfig config = boosting_config(c.task, 2);
    config.max_features = c.max_features;
    const GradientBoostedTrees booster = booster_of(train(c.task == Task::Regression ? regression : table, config));
    EXPECT_EQ(booster.max_features, c.expected);
    for (const Model& member : booster.trees) {
      // Each tree carries the already resolved number, not the original setting.
      EXPECT_EQ(member.regressor()->options.max_features, std::optional<std::size_t>(c.expected));
    }
  }

  // Every column is a candidate, so the real features beat the canaries at
  // the root and trees are kept.
  const auto separable = separable_table();
  TrainConfig config = boosting_config(Task::Classification, 3);
  config.max_features = MaxFeatures::all();
  config.max_depth = 4;
  config.bootstrap = true;
  config.seed = 11;
  const GradientBoostedTrees booster = booster_of(train(separable, config));
  ASSERT_FALSE(booster.trees.empty());
  const auto metadata = booster.training_metadata();
  EXPECT_EQ(metadata.algorithm, "gbm");
  EXPECT_EQ(metadata.task, "classification");
  EXPECT_EQ(metadata.tree_type, "cart");
  EXPECT_EQ(metadata.criterion, "second_order");
  EXPECT_EQ(metadata.canaries, 2u);
  EXPECT_FALSE(metadata.compute_oob);
  EXPECT_EQ(metadata.max_depth, std::optional<std::uint64_t>(4));
  EXPECT_EQ(metadata.min_samples_split, std::optional<std::uint64_t>(2));
  EXPECT_EQ(metadata.min_samples_leaf, std::optional<std::uint64_t>(1));
  // The metadata reports the trees that were kept, not the three requested, since a canary at a
  // root can end training sooner.
  EXPECT_EQ(metadata.n_trees, std::optional<std::uint64_t>(booster.trees.size()));
  // All columns here means six: two features plus two canary copies of each.
  EXPECT_EQ(metadata.max_features, std::optional<std::uint64_t>(6));
  EXPECT_EQ(metadata.seed, std::optional<std::uint64_t>(11));
  EXPECT_EQ(metadata.oob_score, std::nullopt);
  EXPECT_EQ(metadata.class_labels, (std::optional<std::vector<double>>{{0.0, 5.0}}));
  EXPECT_EQ(metadata.learning_rate, std::optional<double>(0.1));
  EXPECT_EQ(metadata.top_gradient_fraction, std::optional<double>(0.2));
  EXPECT_EQ(metadata.other_gradient_fraction, std::optional<double>(0.1));
  EXPECT_EQ(metadata.bootstrap, std::optional<bool>(true));

  // Without a seed the metadata reports none, but training still uses the default seed, so naming
  // that seed explicitly must give equal trees. Another seed must change them.
  config.seed.reset();
  const GradientBoostedTrees unseeded = booster_of(train(separable, config));
  EXPECT_EQ(unseeded.training_metadata().seed, std::nullopt);
  config.seed = kBoostingDefaultSeed;
  EXPECT_EQ(booster_of(train(separable, config)).trees, unseeded.trees);
  config.seed = 12;
  EXPECT_NE(booster_of(train(separable, config)).trees, unseeded.trees);
}

TEST(GradientBoosting, AllTopRowsWithoutOtherRows) {
  const auto table = make_table(60, 3, false, 2, 0);  // no canaries: no early stop
  TrainConfig config = boosting_config(Task::Regression, 4);
  config.top_gradient_fraction = 1.0;
  config.other_gradient_fraction = 0.0;
  const GradientBoostedTrees booster = booster_of(train(table, config));
  ASSERT_EQ(booster.trees.size(), 4u);
  // Every round sees every row once: the root counts all of them.
  for (const Model& member : booster.trees) {
    // The root is the last node of the list, not the first. Nodes are variants, so the visit reads
    // the sample count whether the root is a split or a leaf.
    const auto& nodes = std::get<tree::RegressionTreeStructure::Standard>(member.regressor()->structure).nodes;
    std::visit([](const auto& root) { EXPECT_EQ(root.sample_count, 60u); }, nodes.back());
  }
}

TEST(GradientBoosting, CanaryWinningTheFirstRootLeavesNoTrees) {
  // The canary shuffle depends only on the feature values, so a second table
  // with the same features has the same canary column; its targets copy
  // the first canary column's bins, which the real feature cannot match.
  std::vector<std::vector<double>> rows;
  for (std::size_t r = 0; r < 64; ++r) rows.push_back({static_cast<double>(r)});
  // With one canary per feature, column 0 is the real feature and column 1 its shuffled copy. The
  // targets are placeholders, since this table is used just to read the canary's bins.
  const auto probe = table_of(rows, std::vector<double>(64, 0.0), 1);
  ASSERT_TRUE(probe.is_canary_binned_feature(1));
  std::uint16_t top_bin = 0;
  for (std::size_t r = 0; r < 64; ++r) top_bin = std::max(top_bin, probe.binned_value(1, r));
  std::vector<double> targets;
  // The targets follow a threshold on the canary's bins, so one split on that column separates
  // them fully. With a top bin of 63, bins 0 to 31 get 0 (2 x 31 = 62 is below 63) and bins from
  // 32 get 10.
  for (std::size_t r = 0; r < 64; ++r) targets.push_back(2 * probe.binned_value(1, r) < top_bin ? 0.0 : 10.0);
  // Both target values must occur; with constant targets no split could gain anything, and an
  // empty booster would prove nothing about canaries.
  ASSERT_NE(std::count(targets.begin(), targets.end(), 0.0), 0);
  ASSERT_NE(std::count(targets.begin(), targets.end(), 10.0), 0);
  const auto table = table_of(rows, targets, 1);
  TrainConfig config = boosting_config(Task::Regression, 5);
  config.max_features = MaxFeatures::all();
  // Using every row without other rows lets the first root see the whole pattern, with no
  // gradients re-weighted.
  config.top_gradient_fraction = 1.0;
  config.other_gradient_fraction = 0.0;
  const GradientBoostedTrees booster = booster_of(train(table, config));
  // A canary winning the root discards that tree and stops training, so none of the five requested
  // rounds leaves a tree.
  EXPECT_TRUE(booster.trees.empty());
  EXPECT_EQ(booster.training_metadata().n_trees, std::optional<std::uint64_t>(0));
}

// A table whose first column has more than 256 bins (16-bit bins), and
// whose second column is binary (bit-packed).
gravelwick_data::Table wide_bins_table(std::size_t n, bool classification) {
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
  for (std::size_t r = 0; r < n; ++r) {
    const double x = std::sin(static_cast<double>(3 * r)) * 10.0;
    // True for two rows in every five: r = 0 to 4 gives 0, 2, 4, 1, 3, and the values below 2 set
    // the flag.
    const double flag = (r * 7) % 5 < 2 ? 1.0 : 0.0;
    const double z = std::cos(static_cast<double>(5 * r + 1)) * 4.0;
    rows.push_back({x, flag, z, static_cast<double>(r % 11)});
    const double signal = x + 4.0 * flag - 0.5 * z;
    // The regression target adds a cosine of the row number that is not a column itself, so the
    // fit is not exact and later rounds still have residuals to work on.
    targets.push_back(classification ? (signal > 1.0 ? 1.0 : 0.0) : signal * 0.3 + std::cos(static_cast<double>(r)));
  }
  // The limit of 1000 bins lets the first column exceed 256 bins and so need 16-bit storage.
  return gravelwick_data::Table::with_options(std::move(rows), std::move(targets), 0, std::size_t{1000});
}

TEST(GradientBoosting, RoundStagesGiveOneModelOnAnyWorkerCountAndUpdatePath) {
  // Enough rows for the parallel row blocks, sort blocks and gathers. Every
  // worker count, and the prediction update through the growth's leaves
  // instead of walking every row, must train the same booster; also on a
  // table of 16-bit and bit-packed columns, which the update reads without a
  // row-major copy of the bins.
  struct Case {
    const char* name;
    bool classification;
    TreeType tree_type;
    double top, other;
    bool bootstrap;
    // Has a default so that the cases on the ordinary tables can leave it out.
    bool wide = false;
  };
  const Case cases[] = {
      {"classification, default sampling", true, TreeType::Cart, 0.2, 0.1, false},
      {"regression, every row", false, TreeType::Cart, 1.0, 0.0, false},
      {"classification, bootstrap", true, TreeType::Cart, 0.3, 0.2, true},
      {"regression, oblivious", false, TreeType::Oblivious, 0.3, 0.2, false},
      {"regression, every row, 1000 bins", false, TreeType::Cart, 1.0, 0.0, false, true},
      {"classification, default sampling, 1000 bins", true, TreeType::Cart, 0.2, 0.1, false, true},
      {"classification, oblivious, 1000 bins", true, TreeType::Oblivious, 1.0, 0.0, false, true},
  };
  const auto classification_table = make_table(40000, 4, true, 2, 0);
  const auto regression_table = make_table(40000, 4, false, 2, 0);
  const auto wide_classification_table = wide_bins_table(40000, true);
  const auto wide_regression_table = wide_bins_table(40000, false);
  using Storage = gravelwick_data::BinnedColumnView::Storage;
  // These assertions guard the wide cases: if the columns were stored differently, or a row-major
  // copy could be built, those cases would still pass but no longer cover the column-wise update.
  ASSERT_EQ(wide_regression_table.binned_column_view(0).storage, Storage::U16);
  ASSERT_EQ(wide_regression_table.binned_column_view(1).storage, Storage::Bits);
  ASSERT_TRUE(tree::second_order::second_order_row_major(wide_regression_table, false).empty());
  for (const Case& c : cases) {
    TrainConfig config = boosting_config(c.classification ? Task::Classification : Task::Regression, 3);
    config.tree_type = c.tree_type;
    config.max_depth = 6;
    config.top_gradient_fraction = c.top;
    config.other_gradient_fraction = c.other;
    config.bootstrap = c.bootstrap;
    const ResolvedTrainConfig resolved = resolve_train_config(config);
    const auto& table = c.wide ? (c.classification ? wide_classification_table : wide_regression_table)
                               : (c.classification ? classification_table : regression_table);
    // Trains one booster with the given worker count, inside that context's own pool. A walk depth
    // of 0 selects the update through the growth's leaves; the other runs pass the default depth.
    auto trained = [&](std::size_t workers, std::size_t walk_depth) {
      const auto context = ExecutionContext::create(workers);
      boosting::RoundTuning tuning;
      tuning.walk_every_row_depth = walk_depth;
      return gravelwick_data::run_in(context->pool(),
                                     [&] { return GradientBoostedTrees::train(table, resolved, *context, tuning); });
    };
    const GradientBoostedTrees reference = trained(1, boosting::RoundTuning{}.walk_every_row_depth);
    // Requires all three rounds to be kept, because boosters that stopped at once could compare
    // equal without having exercised the stages.
    ASSERT_EQ(reference.trees.size(), 3u) << c.name;
    EXPECT_TRUE(trained(4, boosting::RoundTuning{}.walk_every_row_depth) == reference) << c.name << ", 4 workers";
    // Three workers do not divide the 40000 rows evenly, so results must not depend on where the
    // blocks end.
    EXPECT_TRUE(trained(3, boosting::RoundTuning{}.walk_every_row_depth) == reference) << c.name << ", 3 workers";
    EXPECT_TRUE(trained(8, boosting::RoundTuning{}.walk_every_row_depth) == reference) << c.name << ", 8 workers";
    // One worker with the leaf update separates a difference in the update path from one caused by
    // threads; the next line combines the two.
    EXPECT_TRUE(trained(1, 0) == reference) << c.name << ", leaf update";
    EXPECT_TRUE(trained(4, 0) == reference) << c.name << ", leaf update, 4 workers";
  }
}
