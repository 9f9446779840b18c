/*
 * Exercises the training entry point from configuration to finished model: which settings it
 * refuses and in what order, how omitted settings are filled in, and whether the result depends on
 * the number of workers. Tests usually start from a config built by config_of, then either train
 * on a small fixture table and inspect the returned model or capture the text of a TrainError
 * through train_error. The refusal tests for configurations pass a table that throws on any read,
 * so they also prove that those checks come before data access. Messages are compared in full, so
 * a change of wording in the library must be repeated here.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/training/training.hpp"
#include "gravelwick/core/training/training_settings.hpp"
#include "gravelwick/data/parallel.hpp"
#include "training_fixtures.hpp"

using namespace gravelwick_core;
using training_fixtures::make_table;
using training_fixtures::message_of;
using training_fixtures::table_of;
using training_fixtures::UntouchableTable;

namespace {

// Fields that are not set here keep the TrainConfig defaults, so a test that depends on the seed,
// the core count or the sizes has to set them itself.
TrainConfig config_of(TrainAlgorithm algorithm, Task task, TreeType tree_type, Criterion criterion) {
  TrainConfig config;
  config.algorithm = algorithm;
  config.task = task;
  config.tree_type = tree_type;
  config.criterion = criterion;
  // Four members keep forests and boosting quick. For Dt the number has no effect, since a single
  // tree resolves to one member whatever is asked for.
  config.n_trees = 4;
  return config;
}

// Gives an empty string when training succeeds, so a missing error shows up as a failed
// comparison. An exception of another type is not caught here and ends the test.
std::string train_error(const gravelwick_data::TableAccess& table, const TrainConfig& config) {
  return message_of<TrainError>([&] { train(table, config); });
}

// The count differs between machines, so expected messages are built from the same function the
// library is checked against.
std::string available_cores() { return std::to_string(gravelwick_data::physical_core_count()); }

}  // namespace

// The message must repeat the criterion as the caller passed it: a refused config with Auto reads
// criterion=Auto, not the criterion that Auto would have been resolved to.
TEST(TrainingEntry, UnsupportedCombinationsNameWhatTheCallerGave) {
  using A = TrainAlgorithm;
  using T = Task;
  using Y = TreeType;
  using C = Criterion;
  struct Case {
    A algorithm;
    T task;
    Y tree_type;
    C criterion;
    const char* message;
  };
  // The message leaves out the algorithm although it can decide the outcome. Classification with
  // Cart and Gini is refused for Gbm in the first row, while a Dt resolves to exactly that
  // combination in ResolvesTheCriterion.
  const Case cases[] = {
      {A::Gbm, T::Classification, Y::Cart, C::Gini,
       "Unsupported training configuration: task=Classification, tree_type=Cart, criterion=Gini."},
      {A::Gbm, T::Regression, Y::Cart, C::Mean,
       "Unsupported training configuration: task=Regression, tree_type=Cart, criterion=Mean."},
      {A::Gbm, T::Classification, Y::Id3, C::Auto,
       "Unsupported training configuration: task=Classification, tree_type=Id3, criterion=Auto."},
      {A::Gbm, T::Regression, Y::C45, C::Auto,
       "Unsupported training configuration: task=Regression, tree_type=C45, criterion=Auto."},
      {A::Gbm, T::Regression, Y::Oblivious, C::SecondOrder,
       "Unsupported training configuration: task=Regression, tree_type=Oblivious, criterion=SecondOrder."},
      {A::Dt, T::Regression, Y::Id3, C::Auto,
       "Unsupported training configuration: task=Regression, tree_type=Id3, criterion=Auto."},
      {A::Rf, T::Regression, Y::C45, C::Mean,
       "Unsupported training configuration: task=Regression, tree_type=C45, criterion=Mean."},
      {A::Dt, T::Regression, Y::Randomized, C::Gini,
       "Unsupported training configuration: task=Regression, tree_type=Randomized, criterion=Gini."},
      {A::Rf, T::Classification, Y::Cart, C::Median,
       "Unsupported training configuration: task=Classification, tree_type=Cart, criterion=Median."},
      {A::Dt, T::Classification, Y::Oblivious, C::SecondOrder,
       "Unsupported training configuration: task=Classification, tree_type=Oblivious, criterion=SecondOrder."},
      {A::Dt, T::Classification, Y::Auto, C::Auto,
       "Unsupported training configuration: task=Classification, tree_type=Auto, criterion=Auto."},
  };
  const UntouchableTable table;
  for (const Case& c : cases) {
    TrainConfig config = config_of(c.algorithm, c.task, c.tree_type, c.criterion);
    EXPECT_EQ(train_error(table, config), c.message);
    // A second call is needed because train_error keeps nothing but the text, and kind and
    // criterion live on the exception object. If this call did not throw, the block would pass
    // silently, but the message comparison above would already have failed.
    try {
      train(table, config);
    } catch (const TrainError& error) {
      EXPECT_EQ(error.kind(), TrainError::Kind::UnsupportedConfiguration);
      EXPECT_EQ(error.criterion(), c.criterion);
    }
  }
}

// The config starts out wrong in every checked respect and is repaired one field at a time. Each
// message therefore proves that its check runs before the checks of the fields that are still
// wrong.
TEST(TrainingEntry, ChecksRunInOrderBeforeTheTableIsRead) {
  const UntouchableTable table;
  TrainConfig config = config_of(TrainAlgorithm::Gbm, Task::Regression, TreeType::Id3, Criterion::Auto);
  config.physical_cores = 0;
  config.max_depth = 0;
  config.min_samples_split = 0;
  config.min_samples_leaf = 0;
  // Combination first.
  EXPECT_EQ(train_error(table, config),
            "Unsupported training configuration: task=Regression, tree_type=Id3, criterion=Auto.");
  // Then the core count.
  config.tree_type = TreeType::Cart;
  // Zero is a given value and is refused. It differs from an unset count, which stands for all
  // physical cores and lets the next check have its turn.
  EXPECT_EQ(train_error(table, config),
            "Requested 0 physical cores, but the available physical core count is " + available_cores() + ".");
  // Then the sizes, depth first.
  config.physical_cores.reset();
  // All three sizes are zero at this point, so the reported name shows which one is checked first.
  EXPECT_EQ(train_error(table, config), "max_depth must be at least 1. Received 0.");
  config.max_depth = 3;
  EXPECT_EQ(train_error(table, config), "min_samples_split must be at least 1. Received 0.");
  config.min_samples_split = 2;
  // Even the last of the checks has to fire before the table is touched, since the table still
  // throws on any read.
  EXPECT_EQ(train_error(table, config), "min_samples_leaf must be at least 1. Received 0.");
}

// What a call leaves out is filled in once, per algorithm; what it gives is
// kept as given.
TEST(TrainingEntry, ResolvedSettingsFillEachDefaultPerAlgorithm) {
  // The first three fields go into the config, and the other four are what resolving it must
  // produce.
  struct Case {
    TrainAlgorithm algorithm;
    Task task;
    TreeType tree_type;
    Criterion criterion;
    std::uint64_t n_trees;
    std::uint64_t member_seed;
    bool bootstrap;
  };
  // All three cases ask for bootstrap, yet it resolves to true for Gbm alone. Dt and Rf share one
  // default member seed, while Gbm has its own.
  const Case cases[] = {
      {TrainAlgorithm::Dt, Task::Classification, TreeType::C45, Criterion::Entropy, 1, 0x5EEDF0E57ull, false},
      {TrainAlgorithm::Rf, Task::Regression, TreeType::Cart, Criterion::Mean, 1000, 0x5EEDF0E57ull, false},
      {TrainAlgorithm::Gbm, Task::Classification, TreeType::Oblivious, Criterion::SecondOrder, 100, 0xB0057EEDull,
       true},
  };
  for (const Case& c : cases) {
    TrainConfig config;
    config.algorithm = c.algorithm;
    config.task = c.task;
    config.tree_type = c.tree_type;
    config.physical_cores = 1;
    config.bootstrap = true;
    const ResolvedTrainConfig resolved = resolve_train_config(config);
    EXPECT_EQ(resolved.criterion, c.criterion);
    EXPECT_EQ(resolved.n_trees, c.n_trees);
    EXPECT_EQ(resolved.seed_or_default(), c.member_seed);
    // The default seed is handed out by seed_or_default without being stored, so later code can
    // still tell an omitted seed from a given one.
    EXPECT_FALSE(resolved.seed.has_value());
    EXPECT_EQ(resolved.bootstrap, c.bootstrap);
    EXPECT_EQ(resolved.workers, 1u);
    EXPECT_EQ(resolved.max_depth, 8u);
    EXPECT_EQ(resolved.min_samples_split, 2u);
    EXPECT_EQ(resolved.min_samples_leaf, 1u);
    EXPECT_EQ(resolved.learning_rate, 0.1);
    EXPECT_EQ(resolved.top_gradient_fraction, 0.2);
    EXPECT_EQ(resolved.other_gradient_fraction, 0.1);

    // The same config is reused, so the core count and the bootstrap flag from above still apply
    // and just these four settings change from omitted to given.
    config.seed = 7;
    config.max_depth = 3;
    config.n_trees = 5;
    config.learning_rate = 0.5;
    const ResolvedTrainConfig given = resolve_train_config(config);
    EXPECT_EQ(given.seed_or_default(), 7u);
    EXPECT_EQ(given.max_depth, 3u);
    // A given tree count of 5 survives for Rf and Gbm, but a single tree stays at one member.
    EXPECT_EQ(given.n_trees, c.algorithm == TrainAlgorithm::Dt ? 1u : 5u);
    EXPECT_EQ(given.learning_rate, 0.5);
  }
}

// Covers the four outcomes of a core request: unset means all physical cores, a count within reach
// is kept, a larger one is cut down to what exists, and zero is an error.
TEST(TrainingEntry, CoreCount) {
  EXPECT_EQ(training::resolve_training_threads(std::nullopt), gravelwick_data::physical_core_count());
  EXPECT_EQ(training::resolve_training_threads(1), 1u);
  // The request is 1048576 cores, chosen to lie far above what a test machine offers.
  EXPECT_EQ(training::resolve_training_threads(1u << 20), gravelwick_data::physical_core_count());
  try {
    // The return value is dropped because the call must throw. FAIL marks the path on which it
    // returns.
    training::resolve_training_threads(0);
    FAIL() << "expected a core count error";
  } catch (const TrainError& error) {
    EXPECT_EQ(error.kind(), TrainError::Kind::InvalidPhysicalCoreCount);
    EXPECT_EQ(error.count(), 0u);
    EXPECT_EQ(error.available(), gravelwick_data::physical_core_count());
  }

  // More cores than the machine has is capped, not refused.
  const auto table = make_table(60, 3, true);
  TrainConfig config = config_of(TrainAlgorithm::Dt, Task::Classification, TreeType::Cart, Criterion::Auto);
  config.physical_cores = 100000;
  const Model capped = train(table, config);
  // The capped run may have used many workers, so comparing it with a run on one worker relies on
  // models being independent of the worker count.
  config.physical_cores = 1;
  EXPECT_EQ(train(table, config), capped);
}

// Auto must be replaced by a concrete criterion before the model records it, and the choice
// depends on the tree type for classification.
TEST(TrainingEntry, ResolvesTheCriterion) {
  const auto table = make_table(80, 3, true, 3);
  struct Case {
    TreeType tree_type;
    Criterion expected;
  };
  for (const Case& c : {Case{TreeType::Cart, Criterion::Gini}, Case{TreeType::Randomized, Criterion::Gini},
                        Case{TreeType::Oblivious, Criterion::Gini}, Case{TreeType::Id3, Criterion::Entropy},
                        Case{TreeType::C45, Criterion::Entropy}}) {
    const Model model = train(table, config_of(TrainAlgorithm::Dt, Task::Classification, c.tree_type, Criterion::Auto));
    // ASSERT stops the test here, because the next lines dereference the pointer.
    ASSERT_NE(model.classifier(), nullptr);
    EXPECT_EQ(model.classifier()->criterion, c.expected);
    EXPECT_EQ(model.classifier()->tree_type, c.tree_type);
  }
  // Cart would resolve Auto to Gini, so finding Entropy in the model proves that an explicit
  // choice wins.
  const Model entropy =
      train(table, config_of(TrainAlgorithm::Dt, Task::Classification, TreeType::Cart, Criterion::Entropy));
  EXPECT_EQ(entropy.classifier()->criterion, Criterion::Entropy);

  // For regression Auto becomes Mean. Regression trees record their type in an enum of their own,
  // which is why the expected values change to RegressionTreeKind.
  const auto regression = make_table(80, 3, false);
  const Model mean = train(regression, config_of(TrainAlgorithm::Dt, Task::Regression, TreeType::Oblivious, Criterion::Auto));
  ASSERT_NE(mean.regressor(), nullptr);
  EXPECT_EQ(mean.regressor()->criterion, Criterion::Mean);
  EXPECT_EQ(mean.regressor()->tree_type, tree::RegressionTreeKind::Oblivious);
  const Model median =
      train(regression, config_of(TrainAlgorithm::Rf, Task::Regression, TreeType::Randomized, Criterion::Median));
  ASSERT_NE(median.random_forest(), nullptr);
  EXPECT_EQ(median.random_forest()->criterion, Criterion::Median);
  // Forest members are models themselves, so the tree type is read through the regressor of the
  // first member.
  EXPECT_EQ(median.random_forest()->trees.front().regressor()->tree_type, tree::RegressionTreeKind::Randomized);
}

TEST(TrainingEntry, SingleTreeIgnoresEnsembleOptions) {
  const auto table = make_table(120, 4, true, 3);
  TrainConfig base = config_of(TrainAlgorithm::Dt, Task::Classification, TreeType::Randomized, Criterion::Auto);
  // Clears the count of 4 that config_of sets, so that the baseline carries no ensemble option at
  // all.
  base.n_trees.reset();
  base.max_depth = 5;
  const Model reference = train(table, base);
  ASSERT_NE(reference.classifier(), nullptr);
  // The recorded options show the values a single tree trains with: seed 0 and no limit on
  // features.
  EXPECT_EQ(reference.classifier()->options.seed, 0u);
  EXPECT_EQ(reference.classifier()->options.max_features, std::nullopt);

  // Each copy differs from the baseline in one field, so a mismatch points to the one option that
  // leaked into the tree.
  std::vector<TrainConfig> variations(5, base);
  variations[0].seed = 987654321;
  variations[1].max_features = MaxFeatures::of_count(1);
  variations[2].n_trees = 7;
  variations[3].compute_oob = true;
  variations[4].bootstrap = true;
  for (const TrainConfig& config : variations) EXPECT_EQ(train(table, config), reference);
}

// Looks at the same defaults as the resolver test, but from the far end: they must also arrive in
// the options stored with the trained tree.
TEST(TrainingEntry, DefaultSizes) {
  const auto table = make_table(60, 2, false);
  const Model model = train(table, config_of(TrainAlgorithm::Dt, Task::Regression, TreeType::Cart, Criterion::Auto));
  const auto& options = model.regressor()->options;
  EXPECT_EQ(options.max_depth, 8u);
  EXPECT_EQ(options.min_samples_split, 2u);
  EXPECT_EQ(options.min_samples_leaf, 1u);
}

TEST(TrainingEntry, TargetErrorsOfTheSingleTreeLearners) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto empty = table_of({}, {});
  EXPECT_EQ(train_error(empty, config_of(TrainAlgorithm::Dt, Task::Classification, TreeType::Cart, Criterion::Auto)),
            "Cannot train on an empty target vector.");
  EXPECT_EQ(train_error(empty, config_of(TrainAlgorithm::Dt, Task::Regression, TreeType::Cart, Criterion::Auto)),
            "Cannot train on an empty target vector.");
  // Rows 1 and 2 are both invalid. The error must name the first in row order, counted from zero,
  // so NaN at row 1 is reported and the infinity at row 2 is not.
  const auto bad = table_of({{1.0}, {2.0}, {3.0}, {4.0}}, {1.0, nan, inf, 2.0});
  EXPECT_EQ(train_error(bad, config_of(TrainAlgorithm::Dt, Task::Classification, TreeType::Cart, Criterion::Auto)),
            "Classification targets must be finite values. Found NaN at row 1.");
  const auto bad_regression = table_of({{1.0}, {2.0}, {3.0}}, {1.0, 2.0, -inf});
  try {
    train(bad_regression, config_of(TrainAlgorithm::Dt, Task::Regression, TreeType::Cart, Criterion::Auto));
    FAIL() << "expected a target error";
  } catch (const TrainError& error) {
    EXPECT_STREQ(error.what(), "Regression targets must be finite values. Found -inf at row 2.");
    EXPECT_EQ(error.kind(), TrainError::Kind::RegressionTargets);
    // The fault is a value in a row and not a lack of rows, so targets_empty must be false and row
    // must give the index.
    EXPECT_FALSE(error.targets_empty());
    EXPECT_EQ(error.row(), 2u);
  }
}

// This entry point validates its settings itself. The tree type is never set here, and the
// expected messages show that it defaults to Cart.
TEST(SingleModelTraining, ChecksItsOwnCombinationAndReturnsTheTreeKind) {
  const auto table = make_table(50, 2, true);
  SingleModelConfig config;
  config.task = Task::Regression;
  config.criterion = Criterion::Gini;
  EXPECT_EQ(message_of<TrainError>([&] { training::train_single_model_with_feature_subset(table, config); }),
            "Unsupported training configuration: task=Regression, tree_type=Cart, criterion=Gini.");
  config.task = Task::Classification;
  config.criterion = Criterion::Mean;
  EXPECT_EQ(message_of<TrainError>([&] { training::train_single_model_with_feature_subset(table, config); }),
            "Unsupported training configuration: task=Classification, tree_type=Cart, criterion=Mean.");
  config.criterion = Criterion::Gini;
  // Unlike a Dt trained through train, which drops these two settings, this function must pass
  // them on to the tree options.
  config.max_features = 1;
  config.seed = 77;
  const Model classifier = training::train_single_model_with_feature_subset(table, config);
  EXPECT_EQ(classifier.kind(), Model::Kind::DecisionTreeClassifier);
  EXPECT_EQ(classifier.classifier()->options.max_features, std::optional<std::size_t>(1));
  EXPECT_EQ(classifier.classifier()->options.seed, 77u);
  // The feature limit and the seed carry over from above. The table's class numbers are finite
  // values, so they also serve as regression targets.
  config.task = Task::Regression;
  config.criterion = Criterion::Median;
  EXPECT_EQ(training::train_single_model_with_feature_subset(table, config).kind(),
            Model::Kind::DecisionTreeRegressor);
}

TEST(TrainingEntry, ModelsDoNotDependOnTheWorkerCount) {
  const auto classification = make_table(300, 5, true);
  const auto regression = make_table(300, 5, false);
  struct Case {
    TrainAlgorithm algorithm;
    Task task;
    TreeType tree_type;
  };
  const Case cases[] = {
      {TrainAlgorithm::Dt, Task::Classification, TreeType::Cart},
      {TrainAlgorithm::Dt, Task::Classification, TreeType::C45},
      {TrainAlgorithm::Dt, Task::Regression, TreeType::Oblivious},
      {TrainAlgorithm::Dt, Task::Regression, TreeType::Randomized},
      {TrainAlgorithm::Rf, Task::Classification, TreeType::Randomized},
      {TrainAlgorithm::Rf, Task::Classification, TreeType::Id3},
      {TrainAlgorithm::Rf, Task::Regression, TreeType::Cart},
      {TrainAlgorithm::Gbm, Task::Classification, TreeType::Cart},
      {TrainAlgorithm::Gbm, Task::Regression, TreeType::Oblivious},
      {TrainAlgorithm::Gbm, Task::Classification, TreeType::Randomized},
  };
  // On a machine with two physical cores this repeats the run with 2 workers, and on one with a
  // single core the request for 2 is capped.
  const std::uint64_t all = gravelwick_data::physical_core_count();
  for (const Case& c : cases) {
    const auto& table = c.task == Task::Classification ? classification : regression;
    TrainConfig config = config_of(c.algorithm, c.task, c.tree_type, Criterion::Auto);
    config.n_trees = 12;
    // Out-of-bag work is switched on for forests so that this path, too, runs under each worker
    // count.
    config.compute_oob = c.algorithm == TrainAlgorithm::Rf;
    if (c.algorithm == TrainAlgorithm::Gbm) config.max_features = MaxFeatures::all();
    config.physical_cores = 1;
    const Model one = train(table, config);
    const std::string one_json = one.to_ir_json();
    if (one.gradient_boosted_trees()) {
      // A boosted model that stopped after one tree would make the comparison too easy to pass.
      EXPECT_GE(one.gradient_boosted_trees()->trees.size(), 2u);
    }
    // Single trees leave this empty, as their predictions are not compared here. The JSON and
    // model comparisons below cover them.
    const std::vector<double> one_predictions =
        one.random_forest() ? one.random_forest()->predict_table(table)
        : one.gradient_boosted_trees() ? one.gradient_boosted_trees()->predict_table(table)
                                       : std::vector<double>{};
    // The explicit type on 2 is needed because the elements of a braced list in a range for must
    // share one type.
    for (const std::uint64_t workers : {std::uint64_t{2}, all}) {
      config.physical_cores = workers;
      const Model many = train(table, config);
      EXPECT_EQ(many.to_ir_json(), one_json);
      EXPECT_EQ(many, one) << "algorithm " << static_cast<int>(c.algorithm) << " tree type "
                           << static_cast<int>(c.tree_type) << " workers " << workers;
      if (many.random_forest()) {
        EXPECT_EQ(many.random_forest()->predict_table(table), one_predictions);
      }
      if (many.gradient_boosted_trees()) {
        EXPECT_EQ(many.gradient_boosted_trees()->predict_table(table), one_predictions);
      }
    }
  }
}
