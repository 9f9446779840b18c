// Training speed of regression trees and forests (mean and median criteria),
// on a dense table of 1,000,000 rows x 28 numeric features with 2 canary
// copies and a continuous target: CART, randomized and oblivious trees of
// depth 8, a deep CART tree (depth 20, at least 20 rows a leaf), median CART
// trees on the first 100,000 rows, and a forest of 8 CART trees of depth 12
// through the training entry. Each case runs on 1 worker and on all physical
// cores; the table is built once, outside the timings.
//
// Usage: regression_train [rows] [repeats] [filter]   (defaults 1000000, 3, every case)
// Prints the fastest of `repeats` runs of each case whose name contains `filter`.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/training/training.hpp"
#include "gravelwick/core/tree/regressor.hpp"
#include "gravelwick/data/lib.hpp"

namespace gc = gravelwick_core;
namespace gd = gravelwick_data;

namespace {

constexpr std::size_t kFeatures = 28;

double uniform(gd::ChaCha12Rng& rng) { return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53; }

gd::Table make_table(std::size_t n_rows, gd::Pool* pool) {
  auto rng = gd::ChaCha12Rng::seed_from_u64(2059);
  std::vector<std::vector<double>> rows(n_rows, std::vector<double>(kFeatures));
  std::vector<double> targets(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    auto& row = rows[r];
    for (std::size_t f = 0; f < kFeatures; ++f) {
      const double u = uniform(rng);
      // Every fourth column holds a few integer levels; the rest are continuous.
      row[f] = f % 4 == 3 ? static_cast<double>(static_cast<int>(u * 12)) : u * 2.0 - 1.0;
    }
    targets[r] = 1.5 * row[0] - row[1] + row[2] * row[4] + 0.8 * std::sin(3.0 * row[5]) + 0.1 * row[3] +
                 0.6 * (uniform(rng) - 0.5);
  }
  return gd::Table::with_options(std::move(rows), std::move(targets), 2, std::nullopt, pool);
}

double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string filter = argc > 3 ? argv[3] : "";
  const std::size_t cores = gd::physical_core_count();
  auto build_pool = gd::Pool::create(cores);
  const gd::Table table = make_table(n_rows, build_pool.get());
  const gd::Table small = make_table(std::min<std::size_t>(n_rows, 30000), build_pool.get());
  build_pool.reset();
  std::printf("table: %zu rows x %zu features, 2 canaries; %zu physical cores\n", n_rows, kFeatures, cores);

  struct Case {
    const char* name;
    std::function<std::size_t(std::size_t)> train;  // workers -> nodes grown
  };
  const auto tree_case = [&](const gd::Table& t, gc::tree::RegressionTreeKind kind, gc::Criterion criterion,
                             std::size_t depth, std::size_t min_leaf) {
    return [&t, kind, criterion, depth, min_leaf](std::size_t workers) {
      const gc::tree::TreeTrainingOptions options{std::nullopt, depth, 2, min_leaf, 0};
      const auto tree = gc::tree::regressor::train_regressor(t, kind, criterion, workers, options);
      if (const auto* s = std::get_if<gc::tree::RegressionTreeStructure::Standard>(&tree.structure)) {
        return s->nodes.size();
      }
      return std::get<gc::tree::RegressionTreeStructure::Oblivious>(tree.structure).leaf_values.size();
    };
  };
  using K = gc::tree::RegressionTreeKind;
  using C = gc::Criterion;
  const std::vector<Case> cases = {
      {"cart mean depth 8", tree_case(table, K::Cart, C::Mean, 8, 1)},
      {"cart mean depth 20, leaf 20", tree_case(table, K::Cart, C::Mean, 20, 20)},
      {"randomized mean depth 8", tree_case(table, K::Randomized, C::Mean, 8, 1)},
      {"oblivious mean depth 8", tree_case(table, K::Oblivious, C::Mean, 8, 1)},
      {"cart median depth 8, 30k rows", tree_case(small, K::Cart, C::Median, 8, 1)},
      {"forest 8 cart mean depth 12", [&](std::size_t workers) {
         gc::TrainConfig config;
         config.algorithm = gc::TrainAlgorithm::Rf;
         config.task = gc::Task::Regression;
         config.tree_type = gc::TreeType::Cart;
         config.criterion = gc::Criterion::Mean;
         config.n_trees = 8;
         config.max_depth = 12;
         config.seed = 7;
         config.physical_cores = workers;
         return static_cast<std::size_t>(gc::train(table, config).tree_count());
       }},
  };
  std::vector<std::size_t> worker_counts{1};
  if (cores > 1) worker_counts.push_back(cores);
  for (const Case& c : cases) {
    if (std::string(c.name).find(filter) == std::string::npos) continue;
    for (const std::size_t workers : worker_counts) {
      auto pool = gd::Pool::create(workers);
      double best = 1e300;
      std::size_t nodes = 0;
      for (int r = 0; r < repeats; ++r) {
        best = std::min(best, seconds_of([&] { nodes = gd::run_in(pool.get(), [&] { return c.train(workers); }); }));
      }
      std::printf("%-32s %zu worker(s): %.4f s (%zu nodes or trees)\n", c.name, workers, best, nodes);
    }
  }
  return 0;
}
