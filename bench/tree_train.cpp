// Training speed of the single-tree learners on a large synthetic table.
//
// Classification: CART, randomized and oblivious trees (Gini, depth 8) on
// 1,000,000 rows x 28 numeric features with 2 canary copies (84 binned
// columns), on 1 worker and on all physical cores. The table is built once,
// outside the timings.
//
// Regression on a table of the same shape with a continuous target: a mean
// CART tree (depth 8) and a second-order CART tree as one boosting round grows
// it (squared-error gradients at the mean, unit hessians, a third of the
// columns per node, lambda 1, depth 8).
//
// Usage: tree_train [rows]   (default 1000000)
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "gravelwick/core/tree/classifier.hpp"
#include "gravelwick/core/tree/regressor.hpp"
#include "gravelwick/core/tree/second_order.hpp"
#include "gravelwick/data/parallel.hpp"
#include "gravelwick/data/rng.hpp"
#include "gravelwick/data/table.hpp"

namespace gc = gravelwick_core;
namespace gd = gravelwick_data;

namespace {

// Both table makers read row[0] to row[5] by fixed index, so this must stay at least 6; features
// from index 6 on never enter the score and are pure noise columns.
constexpr std::size_t kFeatures = 28;
constexpr std::size_t kCanaries = 2;

// Keeps the top 53 bits, as many as a double's significand holds, and scales them by 2^-53. Each
// result is therefore exact and lies in [0, 1); the largest is 1 - 2^-53.
double uniform(gd::ChaCha12Rng& rng) { return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53; }

// Rows of a binary classification problem with signal in a handful of
// features and label noise.
gd::Table make_table(std::size_t n_rows, gd::Pool* pool) {
  // The fixed seed and the serial draw order (28 features, then one noise value per row) make the
  // data repeatable: a run with fewer rows sees a prefix of the larger run's rows.
  auto rng = gd::ChaCha12Rng::seed_from_u64(2026);
  std::vector<std::vector<double>> rows(n_rows, std::vector<double>(kFeatures));
  std::vector<double> targets(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    auto& row = rows[r];
    for (auto& v : row) v = uniform(rng) * 2.0 - 1.0;
    // The noise term lies in [-0.3, 0.3), so it can change only labels whose noiseless score is
    // near zero. For example, 0.2 with a draw of 0.1 becomes 0.2 - 0.24 = -0.04, and the label
    // turns to 0.
    const double score = 1.5 * row[0] - row[1] + row[2] * row[3] + 0.8 * std::sin(3.0 * row[4]) +
                         (row[5] > 0.3 ? 0.7 : -0.2) + 0.6 * (uniform(rng) - 0.5);
    targets[r] = score > 0.0 ? 1.0 : 0.0;
  }
  return gd::Table::with_options(std::move(rows), std::move(targets), kCanaries, std::nullopt, pool);
}

double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The unit depends on the structure: levels for an oblivious tree, nodes for a standard one. The
// caller picks the matching word when printing.
std::size_t size_of(const gc::tree::DecisionTreeClassifier& tree) {
  if (const auto* o = std::get_if<gc::tree::TreeStructure::Oblivious>(&tree.structure)) return o->levels.size();
  return std::get<gc::tree::TreeStructure::Standard>(tree.structure).nodes.size();
}

// The same rows with the continuous score as the target.
gd::Table make_regression_table(std::size_t n_rows, gd::Pool* pool, std::vector<double>& targets) {
  // Another seed than make_table's, so the feature values differ while their distribution and the
  // score formula are the same.
  auto rng = gd::ChaCha12Rng::seed_from_u64(2027);
  std::vector<std::vector<double>> rows(n_rows, std::vector<double>(kFeatures));
  targets.assign(n_rows, 0.0);
  for (std::size_t r = 0; r < n_rows; ++r) {
    auto& row = rows[r];
    for (auto& v : row) v = uniform(rng) * 2.0 - 1.0;
    targets[r] = 1.5 * row[0] - row[1] + row[2] * row[3] + 0.8 * std::sin(3.0 * row[4]) +
                 (row[5] > 0.3 ? 0.7 : -0.2) + 0.6 * (uniform(rng) - 0.5);
  }
  // The table takes over the vector it is given, while the caller still needs the targets
  // afterwards to compute gradients.
  std::vector<double> copy = targets;
  return gd::Table::with_options(std::move(rows), std::move(copy), kCanaries, std::nullopt, pool);
}

// Handles standard trees only; std::get throws std::bad_variant_access for another structure. Both
// regression runs train Cart trees.
std::size_t size_of(const gc::tree::DecisionTreeRegressor& tree) {
  return std::get<gc::tree::RegressionTreeStructure::Standard>(tree.structure).nodes.size();
}

// Best of three timings of `train(workers)` on 1 worker and on all cores.
template <typename Train>
void time_regression(const char* label, std::span<const std::size_t> worker_counts, Train&& train) {
  // Holds the one-worker tree that later counts are compared with, so worker_counts must start
  // with 1; otherwise the comparison would be against a default-constructed tree.
  gc::tree::DecisionTreeRegressor reference;
  for (const std::size_t workers : worker_counts) {
    // Created before the clock starts, so setting up the pool is not part of the timing.
    auto pool = gd::Pool::create(workers);
    gc::tree::DecisionTreeRegressor tree;
    double best = 1e300;
    for (int repeat = 0; repeat < 3; ++repeat) {
      // The assignment is inside the timed call, so replacing the previous repeat's tree counts
      // too. Only the last repeat's tree is left for the comparison below.
      const double s = seconds_of([&] { tree = gd::run_in(pool.get(), [&] { return train(workers); }); });
      best = std::min(best, s);
    }
    if (workers == 1) reference = tree;
    std::printf("%-42s %2zu worker(s): %.3f s (best of 3), %zu nodes%s\n", label, workers, best, size_of(tree),
                tree == reference ? "" : "  [tree differs from 1 worker!]");
  }
}

void run_regression(std::size_t n_rows, std::span<const std::size_t> worker_counts, std::size_t cores) {
  std::vector<double> targets;
  auto build_pool = gd::Pool::create(cores);
  const gd::Table table = make_regression_table(n_rows, build_pool.get(), targets);
  // The build pool is given up before time_regression creates its own pool for each worker count.
  build_pool.reset();

  const gc::tree::TreeTrainingOptions options{std::nullopt, 8, 2, 1, 0};
  time_regression("regression cart mean depth 8,", worker_counts, [&](std::size_t workers) {
    return gc::tree::regressor::train_regressor(table, gc::tree::RegressionTreeKind::Cart, gc::Criterion::Mean,
                                                workers, options);
  });

  // Negative zero is the exact identity of floating-point addition: a sum of only -0.0 values
  // stays -0.0, whereas starting from 0.0 would give 0.0.
  double mean = -0.0;
  for (const double y : targets) mean += y;
  mean /= static_cast<double>(targets.size());
  std::vector<double> gradients(targets.size());
  // The derivative of half the squared error is prediction minus target, and its second derivative
  // is 1, hence the unit hessians. With mean 0.2 and target 1.0 the gradient is -0.8.
  for (std::size_t i = 0; i < targets.size(); ++i) gradients[i] = mean - targets[i];
  const std::vector<double> hessians(targets.size(), 1.0);
  gc::tree::SecondOrderTreeOptions so;
  // With 84 binned columns this gives 84 / 3 = 28; the integer division rounds down for other
  // counts.
  so.max_features = table.binned_feature_count() / 3;
  so.max_depth = 8;
  so.min_samples_split = 2;
  so.min_samples_leaf = 1;
  so.seed = 0xB0057EED;
  so.l2_regularization = 1.0;
  // With unit hessians a leaf's sum equals its row count, so any leaf holding a row already
  // exceeds this limit.
  so.min_sum_hessian_in_leaf = 0.001;
  so.min_gain_to_split = 0.0;
  time_regression("second-order cart depth 8 (one round),", worker_counts, [&](std::size_t workers) {
    return gc::tree::second_order::train_second_order_regressor(table, gradients, hessians,
                                                                gc::tree::RegressionTreeKind::Cart, workers, so)
        .tree;
  });
}

}  // namespace

int main(int argc, char** argv) {
  // strtoull yields 0 for text that does not start with a number, so such an argument asks for an
  // empty table, not the default size.
  const std::size_t n_rows = argc > 1 ? static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 10)) : 1000000;
  const std::size_t cores = gd::physical_core_count();
  auto build_pool = gd::Pool::create(cores);
  std::printf("table: %zu rows x %zu numeric features, %zu canaries (%zu binned columns); %zu physical cores\n",
              n_rows, kFeatures, kCanaries, kFeatures * (1 + kCanaries), cores);
  const gd::Table table = make_table(n_rows, build_pool.get());
  build_pool.reset();

  const gc::tree::TreeTrainingOptions options{std::nullopt, 8, 2, 1, 0};
  // One worker comes first because its tree is the reference. The core count is added only when it
  // differs, so a single-core machine does not time the same setup twice.
  std::vector<std::size_t> worker_counts{1};
  if (cores > 1) worker_counts.push_back(cores);
  const struct {
    gc::TreeType type;
    const char* name;
  } cases[] = {{gc::TreeType::Cart, "cart"}, {gc::TreeType::Randomized, "randomized"},
               {gc::TreeType::Oblivious, "oblivious"}};
  for (const auto& c : cases) {
    // Declared inside the loop over cases, so trees are compared only within one tree type.
    gc::tree::DecisionTreeClassifier reference;
    for (const std::size_t workers : worker_counts) {
      auto pool = gd::Pool::create(workers);
      gc::tree::DecisionTreeClassifier tree;
      double best = 1e300;
      for (int repeat = 0; repeat < 3; ++repeat) {
        const double s = seconds_of([&] {
          tree = gd::run_in(pool.get(), [&] {
            return gc::tree::classifier::train_classifier(table, c.type, gc::Criterion::Gini, workers, options);
          });
        });
        best = std::min(best, s);
      }
      if (workers == 1) reference = tree;
      std::printf("classification %-10s gini depth 8, %2zu worker(s): %.3f s (best of 3), %zu %s%s\n", c.name,
                  workers, best, size_of(tree), c.type == gc::TreeType::Oblivious ? "levels" : "nodes",
                  tree == reference ? "" : "  [tree differs from 1 worker!]");
    }
  }
  // The classification table is still alive here, so the regression table is built in addition to
  // it and peak memory covers both.
  run_regression(n_rows, worker_counts, cores);
  return 0;
}
