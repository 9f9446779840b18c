// Optimized prediction against the model facade on one million rows x 28
// float64 features, for models of 100 trees of depth 6 and 8 (boosted, random
// forest, oblivious boosted) trained on 100,000 rows: binning the raw rows
// into the compact bin matrix alone (on one thread, at each kernel level the
// processor runs), OptimizedModel on raw rows at 1 worker
// and at all physical cores, and Model on the same rows (the path of a
// float64 array) and on a table of columns. Each timing is the
// fastest and slowest of `repeats` interleaved runs (the machine may be
// shared); single-threaded runs are also reported in process CPU time, which
// other processes on the machine disturb less than wall time. The tree walks
// run at the process's kernel level (GRAVELWICK_SIMD caps it).
//
//   optimized_predict [rows] [repeats]
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "../core/src/runtime/input_binning.hpp"
#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/runtime/optimized_model.hpp"
#include "gravelwick/core/training/training.hpp"
#include "gravelwick/data/parallel.hpp"
#include "gravelwick/data/rng.hpp"
#include "gravelwick/data/table.hpp"

using namespace gravelwick_core;

namespace {

// Trains one model per combination of three setups and two depths, derives a one-worker and an
// all-cores optimized model from it, and sends the same input through each prediction path. The
// paths take turns inside a repeat loop, and every run adds its time to that path's range. The
// last output of each path is kept, so the printed line can also say whether all four agree.
// Training and prediction rows come from different seeds, so the models predict rows they were not
// trained on.
constexpr std::size_t kFeatures = 28;

std::vector<double> random_rows(std::size_t n, std::uint64_t seed) {
  auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(seed);
  std::vector<double> values(n * kFeatures);
  for (double& v : values) v = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-52 * 6.0 - 3.0;
  return values;
}

// Mixes a product, a sine, a square and a linear term over features 0 to 4, so row must point at
// five or more values. The remaining 23 features have no influence on the target.
double target_of(const double* row) {
  return row[0] * row[1] + std::sin(row[2]) + 0.5 * row[3] * row[3] - row[4];
}

// Process CPU time adds up the work of all threads, so with several workers it can exceed the wall
// time. That is why the all-cores run is timed without it.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The starting values are reversed, min huge and max zero, so the first time added sets both ends.
// A range that never received a time still holds them.
struct Range {
  double min = 1e300;
  double max = 0.0;
  void add(double t) {
    min = std::min(min, t);
    max = std::max(max, t);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::size_t train_rows = 100000;
  const std::vector<double> train_values = random_rows(train_rows, 1);
  std::vector<std::vector<double>> rows(train_rows);
  std::vector<double> targets(train_rows);
  for (std::size_t r = 0; r < train_rows; ++r) {
    // Row r occupies values r * 28 up to but not including (r + 1) * 28 of the flat array; row 2
    // is values 56 to 83.
    rows[r].assign(train_values.begin() + static_cast<long>(r * kFeatures),
                   train_values.begin() + static_cast<long>((r + 1) * kFeatures));
    targets[r] = target_of(rows[r].data());
  }
  const gravelwick_data::Table table = gravelwick_data::Table::with_options(rows, targets, 0, std::nullopt);
  const std::vector<double> input = random_rows(n_rows, 2);
  // Describes input in place through a raw pointer, so input must stay alive and must not be
  // resized while strided is in use. The steps are in bytes: 28 * 8 = 224 from row to row and 8
  // from value to value.
  const StridedRows strided{reinterpret_cast<const char*>(input.data()), n_rows, kFeatures,
                            static_cast<std::ptrdiff_t>(kFeatures * sizeof(double)), sizeof(double)};
  const std::size_t cores = gravelwick_data::physical_core_count();
  std::printf("%zu rows x %zu features, %zu physical cores, %d interleaved runs\n", n_rows, kFeatures, cores,
              repeats);

  struct Setup {
    const char* name;
    TrainAlgorithm algorithm;
    TreeType tree_type;
  };
  const Setup setups[] = {{"boosted", TrainAlgorithm::Gbm, TreeType::Cart},
                          {"forest", TrainAlgorithm::Rf, TreeType::Cart},
                          {"oblivious", TrainAlgorithm::Gbm, TreeType::Oblivious}};
  for (const Setup& setup : setups) {
    for (const std::uint64_t depth : {6u, 8u}) {
      TrainConfig config;
      config.algorithm = setup.algorithm;
      config.task = Task::Regression;
      config.tree_type = setup.tree_type;
      config.n_trees = 100;
      config.max_depth = depth;
      config.max_features = MaxFeatures::all();
      const Model model = train(table, config);
      const OptimizedModel one = model.optimize_inference(1);
      const OptimizedModel all = model.optimize_inference(std::nullopt);
      const runtime::InputBinner binner(model.feature_preprocessing());
      std::vector<runtime::simd::Level> levels;
      for (const auto level : {runtime::simd::Level::Portable, runtime::simd::Level::Avx2,
                               runtime::simd::Level::Avx512}) {
        // Relies on the levels being declared in ascending order. On a processor whose highest
        // level is Avx2, Portable and Avx2 are kept and Avx512 is left out, so no kernel runs that
        // the processor cannot execute.
        if (level <= runtime::simd::supported_level()) levels.push_back(level);
      }
      std::vector<Range> level_binning(levels.size());
      Range binning, optimized_one, optimized_all, facade, binning_cpu, one_cpu, facade_cpu, model_rows, rows_cpu;
      std::vector<double> a, b, c, d;
      // Each pass runs the paths one after another, so a burst of load from another process is
      // spread over them instead of falling on all runs of one path.
      for (int k = 0; k < repeats; ++k) {
        auto timed = [](Range& range, Range* cpu, const std::function<void()>& f) {
          const auto start = std::chrono::steady_clock::now();
          const double cpu_start = cpu_seconds();
          f();
          range.add(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
          if (cpu != nullptr) cpu->add(cpu_seconds() - cpu_start);
        };
        timed(binning, &binning_cpu, [&] { (void)binner.bin(strided, nullptr); });
        for (std::size_t l = 0; l < levels.size(); ++l) {
          // Only the CPU time is reported per level; this wall range exists to satisfy timed and
          // is dropped after the call.
          Range wall;
          timed(wall, &level_binning[l], [&] { (void)binner.bin(strided, nullptr, levels[l]); });
        }
        timed(optimized_one, &one_cpu, [&] { a = one.predict_strided_rows(strided); });
        timed(model_rows, &rows_cpu, [&] { d = model.predict_strided_rows(strided); });
        timed(optimized_all, nullptr, [&] { b = all.predict_strided_rows(strided); });
        // This path runs in the first two passes only, so its range covers at most two times
        // however large repeats is.
        if (k < 2) {
          timed(facade, &facade_cpu, [&] {
            // Building the columns is part of the timed work. They are moved into the table, so
            // every run has to fill new ones; row 2, feature 3 comes from input[2 * 28 + 3], which
            // is input[59].
            std::vector<std::vector<double>> columns(kFeatures, std::vector<double>(n_rows));
            for (std::size_t r = 0; r < n_rows; ++r) {
              for (std::size_t f = 0; f < kFeatures; ++f) columns[f][r] = input[r * kFeatures + f];
            }
            c = model.predict_table(InferenceTable::from_columns(std::move(columns), model.feature_preprocessing()));
          });
        }
      }
      // The ns/value figure divides the fastest CPU time by rows times features: 0.28 s over
      // 1,000,000 rows is 0.28e9 / 28,000,000 = 10 ns. The final check compares the vectors
      // exactly, without a tolerance, so a difference in the last bit of one prediction prints NO.
      std::printf("%-9s depth %llu (%zu trees): binning %.3f..%.3f s (cpu %.3f s, %.2f ns/value), optimized 1 "
                  "worker %.3f..%.3f s (cpu %.3f s), %zu workers %.3f..%.3f s, model on the same rows %.3f..%.3f s "
                  "(cpu %.3f s), model on a column table %.3f..%.3f s (cpu %.3f s), same: %s\n",
                  setup.name, static_cast<unsigned long long>(depth), model.tree_count(), binning.min, binning.max,
                  binning_cpu.min, binning_cpu.min * 1e9 / static_cast<double>(n_rows * kFeatures), optimized_one.min,
                  optimized_one.max, one_cpu.min, cores, optimized_all.min, optimized_all.max, model_rows.min,
                  model_rows.max, rows_cpu.min, facade.min, facade.max, facade_cpu.min,
                  a == b && a == c && a == d ? "yes" : "NO");
      std::printf("  binning by kernel level (cpu, best of %d):", repeats);
      for (std::size_t l = 0; l < levels.size(); ++l) {
        std::printf(" %s %.2f ns/value", runtime::simd::level_name(levels[l]),
                    level_binning[l].min * 1e9 / static_cast<double>(n_rows * kFeatures));
      }
      // The binning loop names its level explicitly, while the walks use the process's level,
      // which can be capped. The level printed here may therefore be lower than the last one in
      // the list.
      std::printf("; walks at %s\n", runtime::simd::level_name(runtime::simd::level()));
    }
  }
  return 0;
}
