// Prediction through the model facade on the calling thread: a random forest
// of 100 trees (depth 8) and a booster of 100 rounds (depth 6), trained on
// 200,000 rows x 28 numeric features, predict the same rows from the training
// table, from raw rows (checked and binned first), and as probabilities; the
// model document round trip is timed too.
//
//   model_predict [rows]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gravelwick/core/ir/model_conversion.hpp"
#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/training/training.hpp"
#include "gravelwick/data/rng.hpp"
#include "gravelwick/data/table.hpp"

using namespace gravelwick_core;

namespace {

// Draws a random two-class table from a fixed seed, trains a forest and then a booster on it, and
// hands each model to the same reporting step. There the table path and the raw-row path predict
// the same rows, so their outputs can be compared as well as timed, and the model is turned into
// its document and back. Each step is timed once, so the figures are single measurements.
constexpr std::size_t kFeatures = 28;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class F>
double timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return seconds_since(start);
}

void report(const char* name, const Model& model, const gravelwick_data::Table& table,
            const std::vector<std::vector<double>>& rows) {
  std::vector<double> from_table;
  std::vector<double> from_rows;
  const double t_table = timed([&] { from_table = model.predict_table(table); });
  const double t_rows = timed([&] { from_rows = model.predict_rows(rows); });
  const double t_proba = timed([&] { (void)model.predict_proba_rows(rows); });
  ir::ModelPackageIr document;
  const double t_to_ir = timed([&] { document = ir::model_to_ir(model); });
  std::string json;
  const double t_json = timed([&] { json = model.to_ir_json(); });
  // The document is moved from, so this step must follow model_to_ir and nothing may read document
  // later. The rebuilt model is discarded inside the callback, so its destruction is timed too.
  const double t_from_ir = timed([&] { (void)ir::model_from_ir(std::move(document)); });
  std::printf("%s, %zu rows: predict_table %.3f s, predict_rows %.3f s, predict_proba_rows %.3f s, "
              "model_to_ir %.3f s, to_ir_json %.3f s (%.1f MB), model_from_ir %.3f s, same: %s\n",
              name, rows.size(), t_table, t_rows, t_proba, t_to_ir, t_json,
              static_cast<double>(json.size()) / 1e6, t_from_ir, from_table == from_rows ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(99);
  std::vector<std::vector<double>> rows(n_rows, std::vector<double>(kFeatures));
  std::vector<double> targets(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    double signal = 0.0;
    for (std::size_t f = 0; f < kFeatures; ++f) {
      // The shift keeps 53 bits, which a double holds exactly; scaling by 2^-52 gives [0, 2) and
      // the subtraction [-1, 1). A shifted value of 2^52 becomes 1.0 - 1.0 = 0.
      const double v = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-52 - 1.0;
      rows[r][f] = v;
      // Only the first eight features carry signal, weighted 1.5 at even and -1.0 at odd
      // positions; the other 20 are noise.
      if (f < 8) signal += (f % 2 == 0 ? 1.5 : -1.0) * v;
    }
    targets[r] = signal > 0.0 ? 1.0 : 0.0;
  }
  // Passed without std::move because report still needs rows for the raw-row predictions.
  const gravelwick_data::Table table = gravelwick_data::Table::with_options(rows, targets, 2, std::nullopt);

  TrainConfig forest_config;
  forest_config.algorithm = TrainAlgorithm::Rf;
  forest_config.task = Task::Classification;
  forest_config.n_trees = 100;
  forest_config.max_depth = 8;
  const Model forest = train(table, forest_config);
  report("random forest, 100 trees", forest, table, rows);

  TrainConfig boost_config;
  boost_config.algorithm = TrainAlgorithm::Gbm;
  boost_config.task = Task::Classification;
  boost_config.n_trees = 100;
  boost_config.max_depth = 6;
  const Model booster = train(table, boost_config);
  std::printf("booster kept %zu trees\n", booster.gradient_boosted_trees()->trees.size());
  report("gradient boosting", booster, table, rows);
  return 0;
}
