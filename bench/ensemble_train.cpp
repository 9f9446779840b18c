// Ensemble training benchmark.
//
//   gradient boosting: 100 rounds, depth 6, 1,000,000 rows x 28 numeric
//                      features, binary classification
//   random forest:     100 trees (depth 8), 200,000 rows x 28 numeric
//                      features, binary classification
//
// Each runs on 1 worker and on all physical cores. Usage:
//   ensemble_train [boosting_rows] [forest_rows]
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/training/training.hpp"
#include "gravelwick/data/parallel.hpp"
#include "gravelwick/data/rng.hpp"
#include "gravelwick/data/table.hpp"

using namespace gravelwick_core;

namespace {

// The label reads columns 0 and 1 directly, so this must be at least 2; the weighted sum adapts by
// itself to fewer than eight.
constexpr std::size_t kFeatures = 28;

// Dropping 11 of the 64 bits leaves 53, the precision of a double, and the factor is 2^-53. The
// result lies in [0, 1) with no rounding; the largest is 1 - 2^-53.
double uniform(gravelwick_data::ChaCha12Rng& rng) {
  return static_cast<double>(rng.next_u64() >> 11) * (1.0 / 9007199254740992.0);
}

// Numeric features; the label is a noisy logistic draw of a mixed signal of
// the first eight features.
gravelwick_data::Table make_table(std::size_t n_rows, std::size_t canaries) {
  // The fixed seed and the row-by-row draws (28 values, then one for the label) make the data
  // repeatable. A smaller table holds the same raw rows as the start of a larger one; changing the
  // order of the draws changes all the data.
  auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(2024);
  std::vector<std::vector<double>> columns(kFeatures, std::vector<double>(n_rows));
  std::vector<double> targets(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    double signal = 0.0;
    for (std::size_t f = 0; f < kFeatures; ++f) {
      const double v = uniform(rng) * 2.0 - 1.0;
      columns[f][r] = v;
      // Weights alternate in sign and grow with the index: 1.5 for column 0, -1.25 for column 1,
      // 2.25 for column 2, up to -2.75 for column 7. Later columns are pure noise to the learner.
      if (f < 8) signal += (f % 2 == 0 ? 1.5 : -1.0) * v * (1.0 + 0.25 * static_cast<double>(f));
    }
    // The product is an interaction: neither column shows its effect alone, so a tree must split
    // on both along a path to capture it.
    signal += 2.0 * columns[0][r] * columns[1][r];
    // A signal of 0 gives p = 0.5 and a signal of 2 about 0.88, so labels stay random even where
    // the signal is known.
    const double p = 1.0 / (1.0 + std::exp(-signal));
    targets[r] = uniform(rng) < p ? 1.0 : 0.0;
  }
  const auto pool = gravelwick_data::Pool::create(gravelwick_data::physical_core_count());
  return gravelwick_data::Table(gravelwick_data::DenseTable::from_columns(
      std::move(columns), std::move(targets), n_rows, kFeatures, canaries, std::nullopt, pool.get()));
}

// Compares doubles exactly, which suits labels of 0.0 and 1.0 when predictions are class values
// rather than probabilities. Needs one prediction per row and at least one row, as zero rows would
// divide 0 by 0.
double accuracy(const std::vector<double>& predictions, const gravelwick_data::Table& table) {
  std::size_t correct = 0;
  for (std::size_t r = 0; r < table.n_rows(); ++r) correct += predictions[r] == table.target_value(r);
  return static_cast<double>(correct) / static_cast<double>(table.n_rows());
}

// User plus system time summed over all threads of the process, so with several busy workers it
// can exceed the wall time.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// (wall seconds, CPU seconds of the process) spent in f. On a shared machine
// the CPU time is the steadier figure.
template <typename F>
std::pair<double, double> seconds(F&& f) {
  // CPU time is read first here and last in the return, whose braces evaluate left to right, so
  // the CPU interval encloses the wall interval.
  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          cpu_seconds() - cpu_start};
}

// The config is taken by value, so setting the worker count here does not reach the caller's copy.
void run(const char* name, const gravelwick_data::Table& table, TrainConfig config) {
  // The empty optional stands for all physical cores; resolve_training_threads turns it into the
  // number printed.
  for (const std::optional<std::uint64_t> workers : {std::optional<std::uint64_t>(1), std::optional<std::uint64_t>()}) {
    config.physical_cores = workers;
    // An optional lets the model be constructed inside the timed lambda and still be there for the
    // untimed predictions after it.
    std::optional<Model> model;
    const auto [wall, cpu] = seconds([&] { model.emplace(train(table, config)); });
    std::size_t trees = 0;
    double train_accuracy = 0.0;
    if (const auto* booster = model->gradient_boosted_trees()) {
      trees = booster->trees.size();
      train_accuracy = accuracy(booster->predict_table(table), table);
    } else if (const auto* forest = model->random_forest()) {
      trees = forest->trees.size();
      train_accuracy = accuracy(forest->predict_table(table), table);
    }
    std::printf("%-44s workers %-3zu wall %8.3f s  cpu %8.3f s   trees %zu   training accuracy %.4f\n", name,
                training::resolve_training_threads(workers), wall, cpu, trees, train_accuracy);
    // Shows each line as soon as its run ends, even when the output goes to a pipe or file.
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t boosting_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t forest_rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200000;
  std::printf("physical cores: %zu\n", gravelwick_data::physical_core_count());

  {
    // Each block owns its table, so its memory is released before the next one is built.
    const auto table = make_table(boosting_rows, 0);
    TrainConfig config;
    config.algorithm = TrainAlgorithm::Gbm;
    config.task = Task::Classification;
    config.tree_type = TreeType::Cart;
    config.n_trees = 100;
    config.max_depth = 6;
    config.max_features = MaxFeatures::all();
    run("gbm 100 rounds depth 6, 1M x 28, no canaries", table, config);
  }
  {
    const auto table = make_table(boosting_rows, 2);
    TrainConfig config;
    config.algorithm = TrainAlgorithm::Gbm;
    config.task = Task::Classification;
    config.n_trees = 100;
    config.max_depth = 6;
    config.max_features = MaxFeatures::all();
    run("gbm 100 rounds depth 6, 1M x 28, 2 canaries", table, config);
  }
  {
    const auto table = make_table(forest_rows, 2);
    TrainConfig config;
    config.algorithm = TrainAlgorithm::Rf;
    config.task = Task::Classification;
    // The depth is left at the TrainConfig default; the label below has to agree with it.
    config.n_trees = 100;
    run("rf 100 trees depth 8, 200k x 28, 2 canaries", table, config);
  }
  return 0;
}
