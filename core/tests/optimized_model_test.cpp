// The optimized model predicts exactly what its source model predicts.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "gravelwick/core/ensemble/boosting_sampling.hpp"
#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/model/model_errors.hpp"
#include "gravelwick/core/runtime/optimized_model.hpp"
#include "gravelwick/core/training/training.hpp"
#include "gravelwick/data/parallel.hpp"
#include "gravelwick/data/table.hpp"
#include "nested_rows.hpp"
#include "training_fixtures.hpp"

namespace {

namespace gc = gravelwick_core;
using gc::Model;
using gc::OptimizedModel;
using gc::Task;
using gc::TrainAlgorithm;
using gc::TreeType;

// One training configuration of the equality tests. The name leads each failure message, and the
// criterion has a default so that rows of kSetups may leave it out, as those other than the median
// regressor do.
struct TrainSetup {
  const char* name;
  TrainAlgorithm algorithm;
  Task task;
  TreeType tree_type;
  gc::Criterion criterion = gc::Criterion::Auto;
};

// Every algorithm, task and tree type that trains.
const TrainSetup kSetups[] = {
    {"dt cls cart", TrainAlgorithm::Dt, Task::Classification, TreeType::Cart},
    {"dt cls randomized", TrainAlgorithm::Dt, Task::Classification, TreeType::Randomized},
    {"dt cls oblivious", TrainAlgorithm::Dt, Task::Classification, TreeType::Oblivious},
    {"dt cls id3", TrainAlgorithm::Dt, Task::Classification, TreeType::Id3},
    {"dt cls c45", TrainAlgorithm::Dt, Task::Classification, TreeType::C45},
    {"dt reg cart", TrainAlgorithm::Dt, Task::Regression, TreeType::Cart},
    {"dt reg randomized median", TrainAlgorithm::Dt, Task::Regression, TreeType::Randomized, gc::Criterion::Median},
    {"dt reg oblivious", TrainAlgorithm::Dt, Task::Regression, TreeType::Oblivious},
    {"rf cls cart", TrainAlgorithm::Rf, Task::Classification, TreeType::Cart},
    {"rf cls oblivious", TrainAlgorithm::Rf, Task::Classification, TreeType::Oblivious},
    {"rf cls id3", TrainAlgorithm::Rf, Task::Classification, TreeType::Id3},
    {"rf reg randomized", TrainAlgorithm::Rf, Task::Regression, TreeType::Randomized},
    {"rf reg oblivious", TrainAlgorithm::Rf, Task::Regression, TreeType::Oblivious},
    {"gbm cls cart", TrainAlgorithm::Gbm, Task::Classification, TreeType::Cart},
    {"gbm cls oblivious", TrainAlgorithm::Gbm, Task::Classification, TreeType::Oblivious},
    {"gbm reg cart", TrainAlgorithm::Gbm, Task::Regression, TreeType::Cart},
    {"gbm reg randomized", TrainAlgorithm::Gbm, Task::Regression, TreeType::Randomized},
    {"gbm reg oblivious", TrainAlgorithm::Gbm, Task::Regression, TreeType::Oblivious},
};

// Trains the model that the compiled one is measured against. Training uses one core for each
// setup; the worker counts under test go to optimize_inference instead.
Model train_setup(const TrainSetup& setup, const gravelwick_data::Table& table) {
  gc::TrainConfig config;
  config.algorithm = setup.algorithm;
  config.task = setup.task;
  config.tree_type = setup.tree_type;
  config.criterion = setup.criterion;
  config.physical_cores = 1;
  config.n_trees = 7;
  config.max_depth = 6;
  return gc::train(table, config);
}

// Rows unlike the training rows (other phases, values beyond the training
// range at both ends).
std::vector<std::vector<double>> query_rows(std::size_t n, std::size_t features) {
  std::vector<std::vector<double>> rows(n, std::vector<double>(features));
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t f = 0; f < features; ++f) {
      // The sine's argument is computed in integers, and its result spreads feature f over f - 12
      // to f + 12. Row 0 of feature 0 gives sin(1) * 12, about 10.1.
      rows[r][f] = std::sin(static_cast<double>(r * (f + 5) + 2 * f + 1)) * 12.0 + static_cast<double>(f);
    }
  }
  return rows;
}

// Comparing bit patterns is stricter than comparing doubles: -0.0 and 0.0 differ here, and a NaN
// equals a NaN with the same payload, where == would say the opposite in both cases.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Rows whose label may differ by design, left out of label comparisons: at a
// boosted probability of exactly 0.5 the model picks the second label, the
// compiled argmax (ties to the lowest index) the first.
bool label_exception(const Model& model, const std::vector<double>& probabilities) {
  // The size test comes before the index because it also guards entry 1. At exactly 0.5 both
  // entries are equal, so the label depends only on how a tie is broken.
  return model.gradient_boosted_trees() != nullptr && probabilities.size() == 2 && probabilities[1] == 0.5;
}

// Compares two prediction columns bit for bit. Classifiers pass the source model's probabilities,
// which must have one row per prediction because row r decides whether label r is skipped;
// regressors pass null and have every row compared. A failed ASSERT leaves only this helper, so
// the caller goes on to its next comparison.
void expect_same_values(const Model& model, const std::vector<double>& expected, const std::vector<double>& actual,
                        const std::vector<std::vector<double>>* probabilities, const std::string& what) {
  ASSERT_EQ(expected.size(), actual.size()) << what;
  for (std::size_t r = 0; r < expected.size(); ++r) {
    if (probabilities != nullptr && label_exception(model, (*probabilities)[r])) continue;
    ASSERT_EQ(bits(expected[r]), bits(actual[r])) << what << " row " << r << ": " << expected[r] << " vs " << actual[r];
  }
}

void expect_same_rows(const std::vector<std::vector<double>>& expected, const gc::ProbabilityRows& actual,
                      const std::string& what) {
  ASSERT_EQ(expected.size(), actual.size()) << what;
  for (std::size_t r = 0; r < expected.size(); ++r) {
    // Lengths are asserted before elements are read, at both levels, so a short row ends the
    // comparison instead of being indexed past its end.
    ASSERT_EQ(expected[r].size(), actual[r].size()) << what << " row " << r;
    for (std::size_t k = 0; k < expected[r].size(); ++k) {
      ASSERT_EQ(bits(expected[r][k]), bits(actual[r][k])) << what << " row " << r << " class " << k;
    }
  }
}

// Row-path value of a booster: base score plus the weighted member values
// summed from negative zero.
double boosted_row_value(const gc::GradientBoostedTrees& booster, const std::vector<double>& row) {
  // Negative zero is the start that changes nothing: -0.0 + -0.0 stays -0.0, while 0.0 + -0.0
  // becomes 0.0 and would differ in its sign bit.
  double acc = -0.0;
  for (std::size_t t = 0; t < booster.trees.size(); ++t) {
    acc += booster.tree_weights[t] * booster.trees[t].predict_rows({row}).front();
  }
  // Floating-point addition depends on order, so adding the base score first could round
  // differently and fail the bit comparison.
  return booster.base_score + acc;
}

// Equality on 2, 300 and 2500 rows (one block, the parallel threshold, many
// blocks) at 1 and 4 workers; one row takes the row path.
void check_setup_on(const TrainSetup& setup, const gravelwick_data::Table& train_table,
                    const std::vector<std::vector<double>>& all_rows) {
  // The model is trained once and compiled once per worker count, so each compiled form is held to
  // the same source.
  const Model model = train_setup(setup, train_table);
  const bool classifier = model.class_labels().has_value();
  for (const std::uint64_t cores : {1u, 4u}) {
    const OptimizedModel optimized = model.optimize_inference(cores);
    // Trained models compile to layouts that the fast kernels evaluate.
    EXPECT_TRUE(optimized.layout_valid()) << setup.name;
    for (const std::size_t n : {std::size_t{2}, std::size_t{300}, std::size_t{2500}}) {
      // Each size is a prefix of the same rows, so all_rows must hold at least 2500.
      const std::vector<std::vector<double>> rows(all_rows.begin(), all_rows.begin() + static_cast<long>(n));
      const std::string what = std::string(setup.name) + " cores " + std::to_string(cores) + " rows " +
                               std::to_string(n);
      std::vector<std::vector<double>> probabilities;
      if (classifier) {
        // The source model's probabilities serve twice: as the expected rows here and, in the
        // label comparison below, to find the ties that label_exception leaves out.
        probabilities = gc::nested_rows(model.predict_proba_rows(rows));
        expect_same_rows(probabilities, optimized.predict_proba_rows(rows), what + " proba");
      }
      expect_same_values(model, model.predict_rows(rows), optimized.predict_rows(rows),
                         classifier ? &probabilities : nullptr, what);
    }
    // One row: the row path. Boosted sums there start from negative zero
    // and add the base score last, so they are checked against that sum.
    const std::vector<std::vector<double>> one{all_rows[7]};
    const std::string what = std::string(setup.name) + " one row";
    const double actual = optimized.predict_rows(one).front();
    if (const auto* booster = model.gradient_boosted_trees()) {
      const double raw = boosted_row_value(*booster, one.front());
      if (!classifier) {
        EXPECT_EQ(bits(raw), bits(actual)) << what;
        // Ends the one-row check for this worker count and goes on to the next; the lines below
        // need class labels.
        continue;
      }
      const double p = gc::boosting::sigmoid(raw);
      expect_same_rows({{1.0 - p, p}}, optimized.predict_proba_rows(one), what);
      // The strict comparison settles a tie on the first label, as the compiled argmax does: p =
      // 0.5 makes 0.5 > 0.5 false and picks index 0. So this check needs no label_exception.
      EXPECT_EQ(bits((*booster->class_labels)[p > 1.0 - p ? 1 : 0]), bits(actual)) << what;
      continue;
    }
    if (classifier) {
      const std::vector<std::vector<double>> expected = gc::nested_rows(model.predict_proba_rows(one));
      expect_same_rows(expected, optimized.predict_proba_rows(one), what);
      if (label_exception(model, expected.front())) continue;
    }
    EXPECT_EQ(bits(model.predict_rows(one).front()), bits(actual)) << what;
  }
}

TEST(OptimizedModelEquality, DenseRowsMatchTheModelBitForBit) {
  for (const TrainSetup& setup : kSetups) {
    // Boosted setups get two classes, which the pair 1 - p and p in check_setup_on needs; the
    // others get three.
    const std::size_t classes = setup.algorithm == TrainAlgorithm::Gbm ? 2 : 3;
    const auto table = training_fixtures::make_table(400, 5, setup.task == Task::Classification, classes);
    check_setup_on(setup, table, query_rows(2500, 5));
  }
}

// Binary features: the training table is sparse, and prediction input comes
// as sparse columns and as named columns as well.
TEST(OptimizedModelEquality, SparseAndNamedInputMatchTheModel) {
  const std::size_t n = 600, features = 6;
  std::vector<std::vector<double>> rows(n, std::vector<double>(features));
  std::vector<double> targets(n);
  for (std::size_t r = 0; r < n; ++r) {
    // Feature 0 is 1 in even rows and feature 1 in rows divisible by 3, so the target counts how
    // many of 2, 3 and 5 divide r: row 30 gives 3.0, row 6 gives 2.0 and row 1 gives 0.0.
    for (std::size_t f = 0; f < features; ++f) rows[r][f] = ((r * (f + 7) + f * 3) % (f + 2)) == 0 ? 1.0 : 0.0;
    targets[r] = rows[r][0] + rows[r][1] + (r % 5 == 0 ? 1.0 : 0.0);
  }
  for (const TrainSetup& setup : kSetups) {
    std::vector<double> y = targets;
    if (setup.algorithm == TrainAlgorithm::Gbm && setup.task == Task::Classification) {
      // Targets run from 0 to 3, which makes four classes; boosting gets two, split at 1.0.
      for (double& v : y) v = v >= 1.0 ? 1.0 : 0.0;
    }
    const auto table = training_fixtures::table_of(rows, y);
    const Model model = train_setup(setup, table);
    const bool classifier = model.class_labels().has_value();
    for (const std::uint64_t cores : {1u, 3u}) {
      const OptimizedModel optimized = model.optimize_inference(cores);
      // Query rows: the training rows shifted, as sparse columns.
      const std::size_t q = 400;
      std::vector<std::vector<std::size_t>> sparse(features);
      gc::NamedColumns named;
      for (std::size_t f = 0; f < features; ++f) {
        std::vector<double> column(q);
        for (std::size_t r = 0; r < q; ++r) {
          // The step 7 shares no factor with 600, so the 400 query rows are distinct: query 0 is
          // row 3, query 1 is row 10, and query 86 wraps round to row 5.
          column[r] = rows[(r * 7 + 3) % n][f];
          // Both input forms come from this one column, so they describe the same rows. The row
          // indices are collected, in ascending order, before the column is moved away.
          if (column[r] == 1.0) sparse[f].push_back(r);
        }
        named.emplace("f" + std::to_string(f), std::move(column));
      }
      const std::string what = std::string(setup.name) + " cores " + std::to_string(cores);
      std::vector<std::vector<double>> probabilities;
      if (classifier) {
        probabilities = gc::nested_rows(model.predict_proba_sparse_binary_columns(q, features, sparse));
        expect_same_rows(probabilities, optimized.predict_proba_sparse_binary_columns(q, features, sparse),
                         what + " sparse proba");
        expect_same_rows(gc::nested_rows(model.predict_proba_named_columns(named)),
                         optimized.predict_proba_named_columns(named), what + " named proba");
      }
      expect_same_values(model, model.predict_sparse_binary_columns(q, features, sparse),
                         optimized.predict_sparse_binary_columns(q, features, sparse),
                         classifier ? &probabilities : nullptr, what + " sparse");
      // The probabilities from the sparse input can mark the ties here too, since the named
      // columns hold the same rows in the same order.
      expect_same_values(model, model.predict_named_columns(named), optimized.predict_named_columns(named),
                         classifier ? &probabilities : nullptr, what + " named");
      // The training table itself, read through its own bins.
      std::vector<std::vector<double>> table_probabilities;
      if (classifier) {
        // The table holds the 600 training rows, not the 400 queries, so its ties need
        // probabilities of their own.
        table_probabilities = gc::nested_rows(model.predict_proba_table(table));
        expect_same_rows(table_probabilities, optimized.predict_proba_table(table), what + " table proba");
      }
      expect_same_values(model, model.predict_table(table), optimized.predict_table(table),
                         classifier ? &table_probabilities : nullptr, what + " table");
    }
  }
}

}  // namespace

namespace {

// Deep trees (beyond the complete-tree and 8-level oblivious kernels) and
// features of more than 256 bins (u16 bin columns) take the other kernels.
TEST(OptimizedModelEquality, DeepTreesAndWideBinsMatchTheModel) {
  const std::size_t n = 3000, features = 4;
  std::vector<std::vector<double>> rows(n, std::vector<double>(features));
  std::vector<double> regression(n), classes(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t f = 0; f < features; ++f) {
      rows[r][f] = std::sin(static_cast<double>(r * (2 * f + 3) + f)) * 100.0 + static_cast<double>(r % 17);
    }
    regression[r] = rows[r][0] * 0.1 + std::cos(rows[r][1]) + rows[r][2] * rows[r][3] * 0.001;
    classes[r] = regression[r] > 0.0 ? 1.0 : 0.0;
  }
  // Depth and bin limit vary here, so these cases fill their own TrainConfig instead of calling
  // train_setup, which fixes the depth at 6.
  struct Case {
    const char* name;
    TrainAlgorithm algorithm;
    Task task;
    TreeType tree_type;
    std::uint64_t depth;
    std::optional<std::size_t> bins;
  };
  const Case cases[] = {
      {"dt reg cart deep", TrainAlgorithm::Dt, Task::Regression, TreeType::Cart, 14, std::nullopt},
      {"rf cls cart deep", TrainAlgorithm::Rf, Task::Classification, TreeType::Cart, 12, std::nullopt},
      {"gbm reg oblivious 10 levels", TrainAlgorithm::Gbm, Task::Regression, TreeType::Oblivious, 10, std::nullopt},
      {"gbm cls cart wide bins", TrainAlgorithm::Gbm, Task::Classification, TreeType::Cart, 6, 1000},
      {"rf reg oblivious wide bins", TrainAlgorithm::Rf, Task::Regression, TreeType::Oblivious, 6, 1000},
      {"dt cls cart wide bins", TrainAlgorithm::Dt, Task::Classification, TreeType::Cart, 8, 1000},
  };
  const auto queries = query_rows(2000, features);
  std::vector<std::vector<double>> scaled = queries;
  for (auto& row : scaled) {
    // Unscaled queries stay within f - 12 to f + 12, near the middle of training values that reach
    // about 100 either way. Times 9, feature 0 spans -108 to 108, so the queries spread over the
    // range where the trees split.
    for (double& v : row) v *= 9.0;
  }
  for (const Case& c : cases) {
    const auto table = gravelwick_data::Table::with_options(
        rows, c.task == Task::Regression ? regression : classes, 0, c.bins);
    gc::TrainConfig config;
    config.algorithm = c.algorithm;
    config.task = c.task;
    config.tree_type = c.tree_type;
    config.physical_cores = 1;
    config.n_trees = 6;
    config.max_depth = c.depth;
    // The smallest leaf and split limits let a tree go on splitting small nodes, so that it can
    // grow towards the depths the cases ask for.
    config.min_samples_leaf = 1;
    config.min_samples_split = 2;
    const Model model = gc::train(table, config);
    const bool classifier = model.class_labels().has_value();
    const OptimizedModel optimized = model.optimize_inference(3);
    std::vector<std::vector<double>> probabilities;
    if (classifier) {
      probabilities = gc::nested_rows(model.predict_proba_rows(scaled));
      expect_same_rows(probabilities, optimized.predict_proba_rows(scaled), c.name);
    }
    expect_same_values(model, model.predict_rows(scaled), optimized.predict_rows(scaled),
                       classifier ? &probabilities : nullptr, c.name);
  }
}

}  // namespace
