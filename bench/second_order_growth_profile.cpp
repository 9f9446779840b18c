// Second-order tree growth alone, as one boosting round sees it: a 1,000,000
// x 28 table with 128 bins, a row sample in gradient-magnitude order (all
// rows, or a fraction), depth 6, every column per node. Prints the fastest and
// the median of the repeated growths, which reuse their working storage as a
// booster's rounds do. Usage:
//   second_order_growth_profile [rows] [repeats] [workers] [sample_fraction]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

#include <tbb/task_arena.h>

#include "gravelwick/core/ensemble/bootstrap.hpp"
#include "gravelwick/core/tree/preprocessing.hpp"
#include "gravelwick/core/tree/second_order.hpp"
#include "gravelwick/data/parallel.hpp"
#include "gravelwick/data/rng.hpp"
#include "gravelwick/data/table.hpp"
#include "synthetic_classification.hpp"

using namespace gravelwick_core;

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t repeats = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10;
  const std::size_t workers = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  const double fraction = argc > 4 ? std::strtod(argv[4], nullptr) : 1.0;
  constexpr std::size_t kFeatures = 28;

  SyntheticClassification data = synthetic_classification(rows, kFeatures);
  std::vector<double> all_gradients(rows);
  std::vector<double> all_hessians(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    // A round's gradients under a rough model of the signal.
    const double p = 1.0 / (1.0 + std::exp(-0.3 * data.signals[r]));
    all_gradients[r] = p - data.targets[r];
    all_hessians[r] = p * (1.0 - p);
  }
  const auto pool = gravelwick_data::Pool::create(gravelwick_data::physical_core_count());
  const gravelwick_data::Table table(gravelwick_data::DenseTable::from_columns(
      std::move(data.columns), std::move(data.targets), rows, kFeatures, 0, std::size_t{128}, pool.get()));

  // The sample: rows by decreasing gradient magnitude, the first `fraction`.
  std::vector<std::size_t> order(rows);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::fabs(all_gradients[a]) > std::fabs(all_gradients[b]);
  });
  order.resize(static_cast<std::size_t>(static_cast<double>(rows) * fraction));
  std::vector<double> gradients(order.size());
  std::vector<double> hessians(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    gradients[i] = all_gradients[order[i]];
    hessians[i] = all_hessians[order[i]];
  }
  tbb::task_arena arena(static_cast<int>(workers));
  const tree::RowMajorBins bins = arena.execute([&] { return tree::second_order::second_order_row_major(table, workers > 1); });
  const std::vector<FeaturePreprocessing> preprocessing = build_feature_preprocessing(table, false);
  const SampledTable view(order, table);
  tree::SecondOrderTreeOptions options;
  options.max_depth = 6;
  options.seed = 1;
  std::vector<double> times;
  std::size_t leaves = 0;
  // Working storage handed from growth to growth, as a booster's rounds do.
  tree::GrowthBuffers buffers;
  for (std::size_t i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto grown = arena.execute([&] {
      return tree::second_order::train_second_order_regressor(view, gradients, hessians, tree::RegressionTreeKind::Cart,
                                                              workers, options, preprocessing,
                                                              tree::second_order::SampledRowMajor{&bins, order, &buffers});
    });
    buffers.rows = std::move(grown.leaf_rows.rows);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    leaves = grown.leaf_rows.leaves.size();
  }
  std::sort(times.begin(), times.end());
  std::printf("rows %zu sample %zu workers %zu: min %.2f ms, median %.2f ms, %zu leaves\n", rows, order.size(), workers,
              times.front() * 1e3, times[times.size() / 2] * 1e3, leaves);
  return 0;
}
