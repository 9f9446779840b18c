// One boosting training on a synthetic 1,000,000 x 28 table with 128 bins and
// no canaries (depth 6, learning rate 0.1, every column at every node), for
// profiling the rounds. Usage:
//   boosting_profile [rows] [rounds] [workers] [top_fraction] [other_fraction] [max_depth] [logistic|peers]
// `peers` trains on data of the side-by-side benchmark's shape (see
// synthetic_classification.hpp) instead of the logistic data.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/training/training.hpp"
#include "gravelwick/data/parallel.hpp"
#include "gravelwick/data/rng.hpp"
#include "gravelwick/data/table.hpp"
#include "synthetic_classification.hpp"

using namespace gravelwick_core;

int main(int argc, char** argv) {
  // Arguments are positional, so setting a later one means giving all those before it, as in:
  // boosting_profile 1000000 100 1 1.0 0.0 6 peers. The numeric ones read as 0 when the text does
  // not start with a number.
  const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::uint64_t rounds = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100;
  const std::uint64_t workers = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  const double top = argc > 4 ? std::strtod(argv[4], nullptr) : 1.0;
  const double other = argc > 5 ? std::strtod(argv[5], nullptr) : 0.0;
  const std::uint64_t max_depth = argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 6;
  const std::string shape = argc > 7 ? argv[7] : "logistic";
  constexpr std::size_t kFeatures = 28;
  // Checked before any data is made, so a mistyped shape ends at once with status 2 instead of
  // after generating a million rows.
  if (shape != "logistic" && shape != "peers") {
    std::fprintf(stderr, "unknown data shape %s (logistic or peers)\n", shape.c_str());
    return 2;
  }

  SyntheticClassification data =
      shape == "peers" ? peers_classification(rows, kFeatures) : synthetic_classification(rows, kFeatures);
  // This pool only speeds up building the table. Training is not handed it and takes its worker
  // count from config.physical_cores, so a one-worker profile still gets a parallel setup.
  const auto pool = gravelwick_data::Pool::create(gravelwick_data::physical_core_count());
  // The columns and targets are moved out of data, which must not be read for them afterwards. The
  // row and feature counts have to be those the data was generated with.
  const gravelwick_data::Table table(gravelwick_data::DenseTable::from_columns(
      std::move(data.columns), std::move(data.targets), rows, kFeatures, 0, std::size_t{128}, pool.get()));

  TrainConfig config;
  config.algorithm = TrainAlgorithm::Gbm;
  config.task = Task::Classification;
  config.n_trees = rounds;
  config.max_depth = max_depth;
  config.max_features = MaxFeatures::all();
  config.physical_cores = workers;
  config.top_gradient_fraction = top;
  config.other_gradient_fraction = other;
  // The clock starts once the table is built, so the printed time covers training alone, while a
  // profiler attached to the whole process also sees the setup.
  const auto start = std::chrono::steady_clock::now();
  const Model model = train(table, config);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The tree count comes from the trained model, not from the requested rounds, so a difference
  // between the two shows up in the output.
  std::printf("%s rows %zu rounds %llu workers %llu top %.2f other %.2f depth %llu: %.3f s, %zu trees\n",
              shape.c_str(), rows, static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(workers),
              top, other, static_cast<unsigned long long>(max_depth), wall, model.tree_count());
  return 0;
}
