// The regression tree kinds that tree_train does not time, on a dense table of
// 1,000,000 rows x 28 numeric features with 2 canary copies: oblivious mean
// trees, oblivious second-order trees as one boosting round grows them
// (gradients of squared error at the mean, unit hessians, a third of the
// columns per node), and median CART trees on 100,000 rows. Each runs on the
// calling thread and on a pool.
//
//   tree_train_reg [rows] [features] [workers] [max_depth]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gravelwick/core/tree/regressor.hpp"
#include "gravelwick/core/tree/second_order.hpp"
#include "gravelwick/data/lib.hpp"

using namespace gravelwick_data;
namespace tree = gravelwick_core::tree;

namespace {

struct Data {
  std::vector<std::vector<double>> rows;
  std::vector<double> targets;
};

Data make_data(std::size_t n_rows, std::size_t n_features) {
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(2026);
  Data data;
  data.rows.assign(n_rows, std::vector<double>(n_features));
  data.targets.resize(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    auto& row = data.rows[r];
    double y = 0.0;
    for (std::size_t f = 0; f < n_features; ++f) {
      const double u = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
      row[f] = f % 4 == 3 ? static_cast<double>(static_cast<int>(u * 12)) : (u - 0.5) * (1.0 + static_cast<double>(f));
      if (f < 6) y += (f % 2 == 0 ? 1.0 : -0.5) * row[f] * row[f];
    }
    const double noise = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53 - 0.5;
    data.targets[r] = y + noise;
  }
  return data;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::size_t count_nodes(const tree::DecisionTreeRegressor& t) {
  if (const auto* s = std::get_if<tree::RegressionTreeStructure::Standard>(&t.structure)) return s->nodes.size();
  return std::get<tree::RegressionTreeStructure::Oblivious>(t.structure).leaf_values.size();
}

template <typename F>
void run_timed(const char* label, std::size_t workers, F&& body) {
  auto pool = Pool::create(workers);
  const auto start = std::chrono::steady_clock::now();
  const std::size_t nodes = run_in(pool.get(), [&] { return body(workers); });
  std::printf("%-44s workers=%zu: %.3f s (%zu nodes/leaves)\n", label, workers, seconds_since(start), nodes);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t n_features = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 28;
  const std::size_t workers = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : physical_core_count();
  const std::size_t max_depth = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 8;

  Data data = make_data(n_rows, n_features);
  const std::vector<double> targets = data.targets;
  auto build_pool = Pool::create(workers);
  const Table table = Table::with_options(std::move(data.rows), std::move(data.targets), 2, std::nullopt,
                                          build_pool.get());
  std::printf("table: %zu rows x %zu features, %zu binned columns\n", table.n_rows(), table.n_features(),
              table.binned_feature_count());

  std::vector<std::size_t> worker_counts = {1};
  if (workers >= 2) worker_counts.push_back(workers);

  const tree::TreeTrainingOptions options{std::nullopt, max_depth, 2, 1, 0};
  for (const std::size_t w : worker_counts) {
    run_timed("regression oblivious mean", w, [&](std::size_t threads) {
      return count_nodes(tree::regressor::train_regressor(table, tree::RegressionTreeKind::Oblivious,
                                                          gravelwick_core::Criterion::Mean, threads, options));
    });
  }

  // One boosting round: gradients of squared error at the mean prediction.
  double mean = -0.0;
  for (const double y : targets) mean += y;
  mean /= static_cast<double>(targets.size());
  std::vector<double> gradients(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) gradients[i] = mean - targets[i];
  const std::vector<double> hessians(targets.size(), 1.0);
  tree::SecondOrderTreeOptions so;
  so.max_features = table.binned_feature_count() / 3;
  so.max_depth = max_depth;
  so.min_samples_split = 2;
  so.min_samples_leaf = 1;
  so.seed = 0xB0057EED;
  so.l2_regularization = 1.0;
  so.min_sum_hessian_in_leaf = 0.001;
  so.min_gain_to_split = 0.0;
  for (const std::size_t w : worker_counts) {
    run_timed("second-order oblivious (one boosting round)", w, [&](std::size_t threads) {
      return count_nodes(tree::second_order::train_second_order_regressor(
                             table, gradients, hessians, tree::RegressionTreeKind::Oblivious, threads, so)
                             .tree);
    });
  }

  // The median criterion scans every threshold of every column at every node
  // with one pass over the node's rows per threshold; time it on fewer rows.
  const std::size_t median_rows = n_rows < 100000 ? n_rows : 100000;
  Data small = make_data(median_rows, n_features);
  const Table median_table = Table::with_options(std::move(small.rows), std::move(small.targets), 2, std::nullopt);
  const tree::TreeTrainingOptions median_options{std::nullopt, 6, 2, 1, 0};
  for (const std::size_t w : worker_counts) {
    run_timed("regression cart median (100k rows, depth 6)", w, [&](std::size_t threads) {
      return count_nodes(tree::regressor::train_regressor(median_table, tree::RegressionTreeKind::Cart,
                                                          gravelwick_core::Criterion::Median, threads,
                                                          median_options));
    });
  }
  return 0;
}
