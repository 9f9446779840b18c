/*
 * Trains random forests on small tables and checks them against values worked out by hand or
 * rebuilt member by member. Most tests start from forest_config, adjust a few settings, call train
 * and take the forest out of the returned model with forest_of. The rebuilding tests depend on one
 * chain: the forest seed and a member's index give the member seed, which gives the row sample and
 * so the tree. Floating-point results are mostly compared exactly, so the tests must add in the
 * same order as the forest.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "gravelwick/core/ensemble/bootstrap.hpp"
#include "gravelwick/core/ensemble/forest.hpp"
#include "gravelwick/core/ir/model_conversion.hpp"
#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/training/training.hpp"
#include "gravelwick/data/parallel.hpp"
#include "nested_rows.hpp"
#include "training_fixtures.hpp"

using namespace gravelwick_core;
using training_fixtures::make_table;
using training_fixtures::message_of;
using training_fixtures::table_of;
using training_fixtures::UntouchableTable;

namespace {

TrainConfig forest_config(Task task, std::uint64_t n_trees) {
  return training_fixtures::ensemble_config(TrainAlgorithm::Rf, task, n_trees);
}

// A copy, so that it may be taken from a temporary model.
RandomForest forest_of(const Model& model) {
  const RandomForest* forest = model.random_forest();
  // Throwing ends the test with a readable failure, where dereferencing null would bring down the
  // whole test program.
  if (forest == nullptr) throw std::logic_error("not a forest");
  return *forest;
}

// Reads the limit stored in the member's own options. A member that is not a classifier is taken
// to be a regressor, so the second pointer is not checked.
std::optional<std::size_t> member_max_features(const Model& member) {
  if (member.classifier()) return member.classifier()->options.max_features;
  return member.regressor()->options.max_features;
}

}  // namespace

// Both settings are invalid in the first call, so the message reveals which check runs first. Once
// n_trees is 3, only max_features is still wrong and its own message appears.
TEST(RandomForest, TreeCountIsCheckedBeforeMaxFeatures) {
  const UntouchableTable table;
  TrainConfig config = forest_config(Task::Classification, 0);
  config.max_features = MaxFeatures::of_count(0);
  EXPECT_EQ(message_of<TrainError>([&] { train(table, config); }),
            "Random forest requires at least one tree. Received 0.");
  config.n_trees = 3;
  EXPECT_EQ(message_of<TrainError>([&] { train(table, config); }),
            "max_features must be at least 1 when provided as an integer. Received 0.");
}

// Each rule is rounded down and kept between 1 and the number of real columns. For 10 columns sqrt
// gives 3.16, so 3; for 2 columns a third gives 0.67, which is raised to 1; a count of 50 is cut
// to 10. The all() case must give 10 and not 12, which shows that the canary copies are not
// counted.
TEST(RandomForest, ResolvesMaxFeaturesOverRealColumns) {
  const auto classification = make_table(60, 10, true);  // 10 real features, 2 canary copies
  const auto regression = make_table(60, 10, false);
  const auto two_features = make_table(60, 2, false);
  struct Case {
    const gravelwick_data::Table* table;
    Task task;
    MaxFeatures max_features;
    std::size_t expected;
  };
  const Case cases[] = {
      {&classification, Task::Classification, MaxFeatures::automatic(), 3},
      {&regression, Task::Regression, MaxFeatures::automatic(), 3},
      {&two_features, Task::Regression, MaxFeatures::third(), 1},
      {&two_features, Task::Regression, MaxFeatures::automatic(), 1},
      {&classification, Task::Classification, MaxFeatures::of_count(50), 10},
      {&classification, Task::Classification, MaxFeatures::all(), 10},
      {&regression, Task::Regression, MaxFeatures::sqrt(), 3},
      {&regression, Task::Regression, MaxFeatures::of_count(4), 4},
  };
  for (const Case& c : cases) {
    TrainConfig config = forest_config(c.task, 2);
    config.max_features = c.max_features;
    const RandomForest forest = forest_of(train(*c.table, config));
    // The resolved number is held in three places, the forest, its metadata and each member's
    // options, and they have to agree.
    EXPECT_EQ(forest.max_features, c.expected);
    EXPECT_EQ(forest.training_metadata().max_features, std::optional<std::uint64_t>(c.expected));
    EXPECT_EQ(member_max_features(forest.trees.front()), std::optional<std::size_t>(c.expected));
  }
}

TEST(RandomForest, DefaultsSeedAndMetadata) {
  const auto table = make_table(80, 4, true, 3);
  TrainConfig config = forest_config(Task::Classification, 5);
  const Model unseeded = train(table, config);
  config.seed = kForestDefaultSeed;
  const Model seeded = train(table, config);
  // Only the trees are compared here, because the two models differ in their recorded seed: a
  // defaulted seed is used for training but reported as absent, as the next two checks show.
  EXPECT_EQ(forest_of(unseeded).trees, forest_of(seeded).trees);
  EXPECT_EQ(forest_of(unseeded).seed, std::nullopt);
  EXPECT_EQ(forest_of(seeded).seed, std::optional<std::uint64_t>(kForestDefaultSeed));
  config.seed = 1;
  // Guards against a seed that is stored but never reaches the sampling: another seed must change
  // the trees.
  EXPECT_NE(forest_of(train(table, config)).trees, forest_of(seeded).trees);

  // The forest always bootstraps; the flag is not read.
  config.bootstrap = true;
  const Model with_flag = train(table, config);
  config.bootstrap = false;
  EXPECT_EQ(train(table, config), with_flag);

  const auto metadata = forest_of(unseeded).training_metadata();
  EXPECT_EQ(metadata.algorithm, "rf");
  EXPECT_EQ(metadata.task, "classification");
  EXPECT_EQ(metadata.tree_type, "cart");
  EXPECT_EQ(metadata.criterion, "gini");
  EXPECT_EQ(metadata.canaries, 0u);  // members never see the canary columns
  EXPECT_FALSE(metadata.compute_oob);
  EXPECT_EQ(metadata.n_trees, std::optional<std::uint64_t>(5));
  EXPECT_EQ(metadata.seed, std::nullopt);
  EXPECT_EQ(metadata.max_depth, std::optional<std::uint64_t>(8));
  EXPECT_EQ(metadata.oob_score, std::nullopt);
  EXPECT_EQ(metadata.class_labels, (std::optional<std::vector<double>>{{0.0, 1.0, 2.0}}));
  EXPECT_EQ(metadata.learning_rate, std::nullopt);
  EXPECT_EQ(metadata.bootstrap, std::nullopt);
  EXPECT_EQ(metadata.top_gradient_fraction, std::nullopt);
  EXPECT_EQ(forest_of(seeded).training_metadata().seed, std::optional<std::uint64_t>(kForestDefaultSeed));
}

// The starting count of 1 is cleared, so the thousand trees can only come from the default. Twelve
// rows and a depth of 2 keep that many trees cheap to grow.
TEST(RandomForest, AbsentTreeCountTrainsAThousandTrees) {
  const auto table = make_table(12, 2, false);
  TrainConfig config = forest_config(Task::Regression, 1);
  config.n_trees.reset();
  config.physical_cores.reset();
  config.max_depth = 2;
  EXPECT_EQ(forest_of(train(table, config)).trees.size(), 1000u);
}

TEST(RandomForest, OutOfBagScore) {
  const auto classification = make_table(120, 4, true, 3);
  const auto regression = make_table(120, 4, false);
  TrainConfig config = forest_config(Task::Classification, 10);
  EXPECT_EQ(forest_of(train(classification, config)).oob_score, std::nullopt);

  config.compute_oob = true;
  const RandomForest classifier_forest = forest_of(train(classification, config));
  ASSERT_TRUE(classifier_forest.oob_score.has_value());
  // With three classes, guessing evenly would be right about a third of the time, so 0.4 asks for
  // some learning without pinning an exact score.
  EXPECT_GT(*classifier_forest.oob_score, 0.4);
  EXPECT_LE(*classifier_forest.oob_score, 1.0);
  EXPECT_EQ(classifier_forest.training_metadata().oob_score, classifier_forest.oob_score);
  EXPECT_TRUE(classifier_forest.training_metadata().compute_oob);

  TrainConfig regression_config = forest_config(Task::Regression, 10);
  regression_config.compute_oob = true;
  const RandomForest regressor_forest = forest_of(train(regression, regression_config));
  ASSERT_TRUE(regressor_forest.oob_score.has_value());
  // An R^2 above 0 means the out-of-bag predictions beat always predicting the mean.
  EXPECT_GT(*regressor_forest.oob_score, 0.0);
  EXPECT_LT(*regressor_forest.oob_score, 1.0);

  // A constant target leaves R^2 undefined; one row is in every bag.
  const auto constant = table_of({{1.0}, {2.0}, {3.0}, {4.0}, {5.0}, {6.0}}, std::vector<double>(6, 2.5));
  // All six targets equal their mean of 2.5, so the total sum of squares that R^2 divides by is 0
  // and no score is reported.
  EXPECT_EQ(forest_of(train(constant, regression_config)).oob_score, std::nullopt);
  // One draw from one row always picks that row, so no member has an out-of-bag row to score. The
  // classifier below meets the same case.
  const auto one_row = table_of({{1.0, 2.0}}, {4.0});
  EXPECT_EQ(forest_of(train(one_row, regression_config)).oob_score, std::nullopt);
  config.n_trees = 3;
  EXPECT_EQ(forest_of(train(one_row, config)).oob_score, std::nullopt);
}

TEST(RandomForest, OutOfBagScoreMatchesTheMembersOwnPredictions) {
  // Recompute the score from each member's own predict_proba_row on its
  // out-of-bag rows.
  const auto table = make_table(90, 3, true, 3);
  TrainConfig config = forest_config(Task::Classification, 7);
  config.compute_oob = true;
  config.seed = 42;
  const RandomForest forest = forest_of(train(table, config));
  const std::size_t n = table.n_rows();
  std::vector<std::vector<double>> votes(n, std::vector<double>(3, 0.0));
  std::vector<int> voted(n, 0);
  const NoCanaryTable no_canary(table);
  for (std::size_t t = 0; t < forest.trees.size(); ++t) {
    // Redraws member t's sample from the same seed the forest used, and keeps the second half of
    // the pair, the rows that were not drawn.
    const auto oob = BootstrapSampler(n).sample_with_oob(ensemble_member_seed(42, t)).second;
    const SampledTable view(oob, no_canary);
    for (std::size_t i = 0; i < oob.size(); ++i) {
      // Row i of the view is row oob[i] of the table, so the prediction is asked for by i but
      // added to the votes under oob[i]. Mixing the two would credit votes to the wrong rows.
      const auto row = forest.trees[t].classifier()->predict_proba_row(view, i);
      ASSERT_EQ(row.size(), 3u);
      for (std::size_t k = 0; k < 3; ++k) votes[oob[i]][k] += row[k];
      voted[oob[i]] = 1;
    }
  }
  double correct = 0.0;
  double total = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    // A row drawn by all seven members has no vote and counts neither as right nor as wrong. A
    // member draws a given row with a chance of about 0.63, so roughly 0.63^7, or 4% of the 90
    // rows, drop out this way.
    if (!voted[r]) continue;
    total += 1.0;
    // The class index can be compared with the target directly because this table's labels are 0,
    // 1 and 2. The votes need no averaging, since dividing them all by the same count does not
    // move the maximum.
    if (static_cast<double>(argmax_class_index(votes[r])) == table.target_value(r)) correct += 1.0;
  }
  ASSERT_TRUE(forest.oob_score.has_value());
  // Both operands are small whole numbers that a double holds exactly, so the quotients must match
  // to the last bit.
  EXPECT_EQ(*forest.oob_score, correct / total);
}

TEST(RandomForest, PredictionsAverageTheMembers) {
  const auto regression = make_table(70, 3, false);
  const RandomForest forest = forest_of(train(regression, forest_config(Task::Regression, 6)));
  const auto predictions = forest.predict_table(regression);
  ASSERT_EQ(predictions.size(), regression.n_rows());
  for (std::size_t r = 0; r < regression.n_rows(); ++r) {
    // Adds in tree order and divides once at the end. Floating-point addition depends on order, so
    // another order, or dividing each term, could break the exact comparison.
    double sum = forest.trees[0].regressor()->predict_row(regression, r);
    for (std::size_t t = 1; t < forest.trees.size(); ++t) sum += forest.trees[t].regressor()->predict_row(regression, r);
    EXPECT_EQ(predictions[r], sum / 6.0);
  }
  EXPECT_EQ(forest.class_labels(), std::nullopt);

  const auto classification = make_table(70, 3, true, 3);
  const RandomForest classifier = forest_of(train(classification, forest_config(Task::Classification, 6)));
  const auto probabilities = nested_rows(classifier.predict_proba_table(classification));
  const auto labels = classifier.predict_table(classification);
  for (std::size_t r = 0; r < classification.n_rows(); ++r) {
    std::vector<double> expected = classifier.trees[0].classifier()->predict_proba_row(classification, r);
    for (std::size_t t = 1; t < classifier.trees.size(); ++t) {
      const auto row = classifier.trees[t].classifier()->predict_proba_row(classification, r);
      for (std::size_t k = 0; k < expected.size(); ++k) expected[k] += row[k];
    }
    for (double& p : expected) p /= 6.0;
    EXPECT_EQ(probabilities[r], expected);
    // The argmax is a position, not a label, so it has to go through class_labels to give the
    // predicted value.
    EXPECT_EQ(labels[r], (*classifier.class_labels())[argmax_class_index(expected)]);
  }
}

TEST(RandomForest, ArgmaxTiesGoToTheLowestIndex) {
  EXPECT_EQ(argmax_class_index(std::vector<double>{0.5, 0.5}), 0u);
  EXPECT_EQ(argmax_class_index(std::vector<double>{0.25, 0.375, 0.375}), 1u);
  // The two zeros compare equal with ==, yet the result is index 1: negative zero ranks below
  // positive zero and this is not treated as a tie.
  EXPECT_EQ(argmax_class_index(std::vector<double>{-0.0, 0.0}), 1u);
  EXPECT_THROW(argmax_class_index(std::vector<double>{}), gravelwick_data::InternalError);
}

TEST(RandomForest, MembersMissingARareClassKeepTheFullLabelList) {
  // Label 9 appears once in 40 rows, so most bootstrap samples miss it.
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
  for (std::size_t r = 0; r < 40; ++r) {
    rows.push_back({static_cast<double>(r), static_cast<double>((r * 7) % 11)});
    targets.push_back(r == 33 ? 9.0 : static_cast<double>(r % 2));
  }
  const auto table = table_of(rows, targets);
  TrainConfig config = forest_config(Task::Classification, 12);
  config.compute_oob = true;
  const RandomForest forest = forest_of(train(table, config));

  const std::vector<double> labels{0.0, 1.0, 9.0};
  std::size_t members_without_rare_row = 0;
  for (std::size_t t = 0; t < forest.trees.size(); ++t) {
    const auto& member = *forest.trees[t].classifier();
    EXPECT_EQ(member.class_labels, labels);

    // The member is the tree grown on its own sample; only its label list
    // and count lengths are widened.
    std::vector<std::size_t> draws;
    // The configuration sets no seed, so the members' seeds derive from kForestDefaultSeed.
    BootstrapSampler(table.n_rows()).sample_into(ensemble_member_seed(kForestDefaultSeed, t), draws);
    const NoCanaryTable no_canary(table);
    const SampledTable view(draws, no_canary);
    SingleModelConfig single;
    // To grow the same tree alone, the single model needs the forest's resolved feature limit and
    // the member's seed, the same seed that drew its rows.
    single.max_features = forest.max_features;
    single.seed = ensemble_member_seed(kForestDefaultSeed, t);
    // The classifier is copied out because the model returned by the call is destroyed at the end
    // of this statement.
    const auto grown = *training::train_single_model_with_feature_subset(view, single).classifier();
    if (grown.class_labels.size() == 2) ++members_without_rare_row;
    const auto& wide_nodes = std::get<tree::TreeStructure::Standard>(member.structure).nodes;
    const auto& own_nodes = std::get<tree::TreeStructure::Standard>(grown.structure).nodes;
    ASSERT_EQ(wide_nodes.size(), own_nodes.size());
    for (std::size_t i = 0; i < own_nodes.size(); ++i) {
      // Walks both node lists in step. The get on the wide side throws if the node at that
      // position is of another kind, so the shapes must match as well as the values. A failed
      // ASSERT inside the lambda leaves only the lambda, and the loop goes on to the next node.
      std::visit(
          [&](const auto& own) {
            using Node = std::decay_t<decltype(own)>;
            const auto& wide = std::get<Node>(wide_nodes[i]);
            ASSERT_EQ(wide.class_counts.size(), 3u);
            std::size_t matched = 0;
            for (std::size_t k = 0; k < own.class_counts.size(); ++k) {
              // Finds the slot in the full list for each label the lone tree knows. With own
              // labels {0, 1} the counts land in slots 0 and 1, and slot 2, for label 9, has no
              // counterpart.
              const auto position = static_cast<std::size_t>(
                  std::find(labels.begin(), labels.end(), grown.class_labels[k]) - labels.begin());
              EXPECT_EQ(wide.class_counts[position], own.class_counts[k]);
              matched += own.class_counts[k];
            }
            // The whole wide node must sum to the matched counts alone, which forces the slot of a
            // label missing from the sample to be zero.
            EXPECT_EQ(std::accumulate(wide.class_counts.begin(), wide.class_counts.end(), std::size_t{0}), matched);
            // Nodes differ in their fields, so each group of checks is compiled only for node
            // types that have the field. Labels are compared and not indices, as widening may
            // shift an index: with own labels {0, 9}, index 1 means 9, which is index 2 in the
            // full list.
            if constexpr (requires { own.class_index; }) {
              EXPECT_EQ(labels[wide.class_index], grown.class_labels[own.class_index]);
            }
            if constexpr (requires { own.threshold_bin; }) {
              EXPECT_EQ(wide.feature, own.feature);
              EXPECT_EQ(wide.threshold_bin, own.threshold_bin);
              EXPECT_EQ(wide.gain, own.gain);
              EXPECT_EQ(wide.impurity, own.impurity);
            }
          },
          own_nodes[i]);
    }
  }
  // Without members of both kinds the checks above would prove little: some samples must lack a
  // label so that widening happens, and some must have the full list.
  EXPECT_GT(members_without_rare_row, 0u);
  EXPECT_LT(members_without_rare_row, forest.trees.size());

  const auto probabilities = forest.predict_proba_table(table);
  for (const auto& row : probabilities) {
    ASSERT_EQ(row.size(), 3u);
    // Averaging twelve members rounds, so the sum is only close to 1.
    EXPECT_NEAR(row[0] + row[1] + row[2], 1.0, 1e-12);
  }
  EXPECT_EQ(forest.class_labels(), std::optional<std::vector<double>>(labels));
  EXPECT_EQ(forest.training_metadata().class_labels, std::optional<std::vector<double>>(labels));
  ASSERT_TRUE(forest.oob_score.has_value());

  // The document round trip keeps every member's rows aligned.
  const Model model(forest);
  const Model rebuilt = ir::model_from_ir(ir::model_to_ir(model));
  EXPECT_EQ(rebuilt.predict_proba_table(table), probabilities);
  EXPECT_EQ(rebuilt.predict_table(table), forest.predict_table(table));
  EXPECT_EQ(rebuilt.to_ir_json(), model.to_ir_json());
}

TEST(RandomForest, SameForestForOneAndManyWorkers) {
  const auto table = make_table(200, 6, true, 3);
  TrainConfig config = forest_config(Task::Classification, 16);
  config.compute_oob = true;
  config.max_features = MaxFeatures::of_count(2);
  const Model one = train(table, config);
  config.physical_cores = 8;
  EXPECT_EQ(train(table, config), one);

  // Directly on a pool as well.
  const auto pool = gravelwick_data::Pool::create(4);
  const ExecutionContext context(4, pool.get());
  const ResolvedTrainConfig direct = resolve_train_config(config);
  // Calls the forest trainer itself with an already resolved configuration, from inside the pool.
  // The context holds a plain pointer to the pool, which is declared first and so outlives it.
  const RandomForest parallel = pool->run([&] { return RandomForest::train(table, direct, context); });
  EXPECT_EQ(parallel, forest_of(one));
}

TEST(RandomForest, LargeForestsKeepEveryMemberInTreeOrder) {
  // Member t is grown from its own seed whatever the tree count and the worker
  // count: a forest of one tree seeded with member t's seed grows that member.
  const auto table = make_table(30, 3, false);
  TrainConfig config = forest_config(Task::Regression, 2100);
  config.seed = 7;
  config.max_depth = 3;
  const RandomForest one = forest_of(train(table, config));
  config.physical_cores = 4;
  const RandomForest four = forest_of(train(table, config));
  EXPECT_EQ(four, one);
  ASSERT_EQ(one.trees.size(), 2100u);
  // Samples the first, two middle and the last member. The comparison relies on member 0 of a
  // forest using the forest's seed unchanged, so that a one-tree forest given member t's seed
  // grows exactly that tree.
  for (const std::size_t t : {0, 1000, 1500, 2099}) {
    TrainConfig single = config;
    single.n_trees = 1;
    single.seed = ensemble_member_seed(7, t);
    EXPECT_EQ(forest_of(train(table, single)).trees.front(), one.trees[t]) << "member " << t;
  }
}
