/*
 * Checks that a cancellation request stops parallel work, training, prediction and inference
 * optimization by throwing Cancelled, and that the same work succeeds again after a reset. A scope
 * makes a cancellation object current for its thread, nested scopes replace it until they end, and
 * pool tasks see the object of the call that started them. The training and prediction tests first
 * record an unwatched result, then repeat the work watched, cancelled and reset, and compare the
 * successful runs with that record.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/runtime/optimized_model.hpp"
#include "gravelwick/core/training/training.hpp"
#include "gravelwick/data/cancellation.hpp"
#include "nested_rows.hpp"
#include "training_fixtures.hpp"

using namespace gravelwick_core;
using gravelwick_data::Cancellation;
using gravelwick_data::CancellationScope;
using gravelwick_data::Cancelled;
using training_fixtures::make_table;

namespace {

// One row of the training matrix; name only labels failures, and the other fields are copied into
// a TrainConfig by config_of.
struct TrainCase {
  const char* name;
  TrainAlgorithm algorithm;
  Task task;
  TreeType tree_type;
  std::uint64_t cores;
};

// Every growth driver: node trees (binary, multiway), oblivious levels, forest
// members and boosting rounds, on one worker and on several.
const TrainCase kTrainCases[] = {
    {"dt cart", TrainAlgorithm::Dt, Task::Classification, TreeType::Cart, 1},
    {"dt cart, 4 cores", TrainAlgorithm::Dt, Task::Regression, TreeType::Cart, 4},
    {"dt c45", TrainAlgorithm::Dt, Task::Classification, TreeType::C45, 1},
    {"dt oblivious", TrainAlgorithm::Dt, Task::Regression, TreeType::Oblivious, 1},
    {"rf", TrainAlgorithm::Rf, Task::Classification, TreeType::Cart, 1},
    {"rf, 4 cores", TrainAlgorithm::Rf, Task::Regression, TreeType::Randomized, 4},
    {"gbm", TrainAlgorithm::Gbm, Task::Classification, TreeType::Cart, 1},
    {"gbm, 4 cores", TrainAlgorithm::Gbm, Task::Regression, TreeType::Oblivious, 4},
};

TrainConfig config_of(const TrainCase& c) {
  TrainConfig config;
  config.algorithm = c.algorithm;
  config.task = c.task;
  config.tree_type = c.tree_type;
  // Set for single-tree cases too, so one config builder serves the whole matrix; fields not
  // assigned here keep their defaults.
  config.n_trees = 6;
  config.physical_cores = c.cores;
  return config;
}

}  // namespace

TEST(Cancellation, ScopesNestAndAThreadWithoutOneIsNeverCancelled) {
  EXPECT_EQ(gravelwick_data::current_cancellation(), nullptr);
  EXPECT_NO_THROW(gravelwick_data::throw_if_cancelled());
  Cancellation outer;
  Cancellation inner;
  // Requested before its scope opens, to show that a request alone does nothing until a scope
  // makes the object current.
  inner.request();
  {
    const CancellationScope a(&outer);
    EXPECT_NO_THROW(gravelwick_data::throw_if_cancelled());
    {
      const CancellationScope b(&inner);
      EXPECT_THROW(gravelwick_data::throw_if_cancelled(), Cancelled);
      // A null scope masks the already requested inner object: only the innermost scope is
      // consulted, not the chain around it. When the block ends the scopes unwind in reverse and
      // outer is current again.
      const CancellationScope none(nullptr);
      EXPECT_NO_THROW(gravelwick_data::throw_if_cancelled());
    }
    EXPECT_EQ(gravelwick_data::current_cancellation(), &outer);
    outer.request();
    EXPECT_THROW(gravelwick_data::throw_if_cancelled(), Cancelled);
    // The request stays in force until reset, so without this line the next check would still
    // throw.
    outer.reset();
    EXPECT_NO_THROW(gravelwick_data::throw_if_cancelled());
  }
  EXPECT_EQ(gravelwick_data::current_cancellation(), nullptr);
}

TEST(Cancellation, PoolTasksWatchTheCallThatStartedThem) {
  auto pool = gravelwick_data::Pool::create(4);
  Cancellation cancellation;
  const CancellationScope scope(&cancellation);
  const auto seen = gravelwick_data::parallel_map(pool.get(), 64, [](std::size_t) {
    // Nested parallel work inside a task watches the same call.
    const auto inner = gravelwick_data::parallel_map(
        nullptr, 2, [](std::size_t) { return gravelwick_data::current_cancellation(); });
    // Returns null when the two nested tasks disagree, which the comparison after the map then
    // reports as a mismatch.
    return inner[0] == inner[1] ? inner[0] : nullptr;
  });
  for (const Cancellation* c : seen) EXPECT_EQ(c, &cancellation);
  EXPECT_EQ(pool->run([] { return gravelwick_data::current_cancellation(); }), &cancellation);

  // A task that finds the call cancelled stops the map with Cancelled.
  cancellation.request();
  // The exception is thrown inside pool tasks but must reach the thread that called parallel_for.
  EXPECT_THROW(gravelwick_data::parallel_for(pool.get(), 64, [](std::size_t) { gravelwick_data::throw_if_cancelled(); }),
               Cancelled);
}

TEST(Cancellation, EveryTrainingDriverStopsACancelledCall) {
  const auto classification = make_table(400, 4, true);
  const auto regression = make_table(400, 4, false);
  for (const TrainCase& c : kTrainCases) {
    SCOPED_TRACE(c.name);
    const auto& table = c.task == Task::Classification ? classification : regression;
    const TrainConfig config = config_of(c);
    // Trained before a scope exists in this iteration, so it is the unwatched result. Comparing
    // serialized text demands an identical model, also for the cases that run on 4 cores.
    const std::string reference = train(table, config).serialize();
    Cancellation cancellation;
    // Declared after the cancellation, so it is destroyed first and the thread does not keep
    // pointing at a dead object when the next case starts.
    const CancellationScope scope(&cancellation);
    // Watched but not cancelled: the same model.
    EXPECT_EQ(train(table, config).serialize(), reference);
    cancellation.request();
    EXPECT_THROW(train(table, config), Cancelled);
    // The pools and buffers of the stopped call are gone; training again works.
    cancellation.reset();
    // Runs under the same scope, so it succeeds only because of the reset.
    EXPECT_EQ(train(table, config).serialize(), reference);
  }
}

TEST(Cancellation, PredictionAndOptimizationStopACancelledCall) {
  const auto table = make_table(3000, 4, true);
  TrainConfig config;
  config.algorithm = TrainAlgorithm::Rf;
  config.n_trees = 8;
  config.physical_cores = 1;
  const Model forest = train(table, config);
  // The remaining settings carry over, so the booster is also configured with 8 trees and one
  // core.
  config.algorithm = TrainAlgorithm::Gbm;
  const Model booster = train(table, config);
  for (const Model* model : {&forest, &booster}) {
    for (const std::uint64_t cores : {std::uint64_t{1}, std::uint64_t{3}}) {
      // Must come before the request: optimizing is itself cancellable, as the check further down
      // shows, and would throw.
      const OptimizedModel fast = model->optimize_inference(cores);
      // Reference predictions are taken before the scope opens; the watched and the reset runs
      // must equal them exactly, with no tolerance.
      const std::vector<double> expected = model->predict_table(table);
      const ProbabilityRows expected_proba = model->predict_proba_table(table);
      Cancellation cancellation;
      const CancellationScope scope(&cancellation);
      EXPECT_EQ(fast.predict_table(table), expected);
      EXPECT_EQ(model->predict_table(table), expected);
      cancellation.request();
      EXPECT_THROW(model->predict_table(table), Cancelled);
      EXPECT_THROW(model->predict_proba_table(table), Cancelled);
      EXPECT_THROW(fast.predict_table(table), Cancelled);
      EXPECT_THROW(fast.predict_proba_table(table), Cancelled);
      // Needs no table, yet it must notice the request too, for one core as well as for three.
      EXPECT_THROW(model->optimize_inference(cores), Cancelled);
      cancellation.reset();
      EXPECT_EQ(fast.predict_table(table), expected);
      EXPECT_EQ(fast.predict_proba_table(table), expected_proba);
    }
  }
}
