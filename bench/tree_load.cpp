// Making one deep classification tree ready for prediction: a CART tree grown
// to single-row leaves on noisy labels (about 60,000 nodes on the default
// 150,000 rows), timed through Model::optimize_inference(1) and
// OptimizedModel::deserialize_compiled of its artifact on one core. The two
// are timed in turn, `repeats` times each; the median and the fastest run of
// each are reported, in milliseconds and in process CPU time as well (other
// processes on a shared machine disturb it less than wall time).
//
//   tree_load [rows] [repeats]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <vector>

#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/runtime/optimized_model.hpp"
#include "gravelwick/core/training/training.hpp"
#include "gravelwick/data/table.hpp"

namespace gc = gravelwick_core;

namespace {

constexpr std::size_t kFeatures = 8;

// Uniform features; the label is a threshold of a few of them, flipped on a
// quarter of the rows, so the tree keeps splitting down to single rows.
gravelwick_data::Table noisy_table(std::size_t n) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<std::vector<double>> rows(n, std::vector<double>(kFeatures));
  std::vector<double> targets(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (double& v : rows[r]) v = uniform(rng);
    const bool label = rows[r][0] + rows[r][1] * rows[r][2] - 0.5 * rows[r][3] > 0.0;
    targets[r] = (uniform(rng) < -0.5) != label ? 1.0 : 0.0;
  }
  return gravelwick_data::Table::with_options(std::move(rows), std::move(targets), 0, std::nullopt);
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Times {
  std::vector<double> wall, cpu;
  void time(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    run();
    cpu.push_back(cpu_seconds() - cpu_start);
    wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void report(const char* label, const Times& t) {
  std::printf("%-22s median %8.2f ms  fastest %8.2f ms  cpu median %8.2f ms\n", label, median(t.wall) * 1e3,
              *std::min_element(t.wall.begin(), t.wall.end()) * 1e3, median(t.cpu) * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 150000;
  const int repeats = std::max(argc > 2 ? std::atoi(argv[2]) : 21, 1);
  gc::TrainConfig config;
  config.algorithm = gc::TrainAlgorithm::Dt;
  config.tree_type = gc::TreeType::Cart;
  config.max_depth = 64;
  config.min_samples_leaf = 1;
  config.physical_cores = 1;
  const gc::Model model = gc::train(noisy_table(n_rows), config);
  const std::vector<std::uint8_t> artifact = model.optimize_inference(1).serialize_compiled();
  std::printf("classification tree of %llu nodes from %zu rows, artifact %.2f MB, %d runs each\n",
              static_cast<unsigned long long>(model.tree_structure(0).node_count), n_rows,
              static_cast<double>(artifact.size()) / 1e6, repeats);

  Times optimize, load;
  for (int k = 0; k < repeats; ++k) {
    optimize.time([&] { (void)model.optimize_inference(1); });
    load.time([&] { (void)gc::OptimizedModel::deserialize_compiled(artifact, 1); });
  }
  report("optimize_inference(1)", optimize);
  report("deserialize_compiled", load);
  return 0;
}
