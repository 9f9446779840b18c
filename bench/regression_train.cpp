// Training speed of regression trees and forests (mean and median criteria),
// on dense tables of 1,000,000 rows x 29 numeric features (28 features and a
// 0/1 population marker) with 2 canary copies, for three target variants:
//   ordinary         a continuous target near zero that ignores the marker;
//   offset           the ordinary targets + 2^32 (doubles near 4.3e9, spread
//                    about 3, ulp about 1e-6);
//   two-populations  the ordinary targets, + 2^32 on the rows whose marker is 1
//                    (about half), so the first split separates two
//                    populations 2^32 apart.
// Every variant has the same features, marker included, so the column count
// and the split search work match; only the targets differ.
// Cases, named "<variant>/<case>": CART, randomized and oblivious trees of
// depth 8 and a forest of 8 CART trees of depth 12 through the training entry,
// for each variant; for the ordinary targets also a deep CART tree (depth 20,
// at least 20 rows a leaf) and median CART trees on the first 30,000 rows.
// Each case runs on 1 worker and on all physical cores. A variant's table is
// built once, outside the timings, and only when one of its cases is selected.
//
// Usage: regression_train [rows] [repeats] [filter]   (defaults 1000000, 3, every case)
// Prints the fastest of `repeats` runs of each case whose name contains
// `filter` (e.g. "offset", "two-populations/", "/oblivious", "ordinary/cart mean depth 8").
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/training/training.hpp"
#include "gravelwick/core/tree/regressor.hpp"
#include "gravelwick/data/lib.hpp"

namespace gc = gravelwick_core;
namespace gd = gravelwick_data;

namespace {

constexpr std::size_t kFeatures = 28;          // features the ordinary target is drawn from
constexpr std::size_t kColumns = kFeatures + 1;  // and the population marker, last
constexpr double kOffset = 0x1.0p32;

enum class Variant { Ordinary, Offset, TwoPopulations };
constexpr std::array<const char*, 3> kVariantNames = {"ordinary", "offset", "two-populations"};

const char* variant_name(Variant v) { return kVariantNames[static_cast<std::size_t>(v)]; }

double uniform(gd::ChaCha12Rng& rng) { return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53; }

gd::Table make_table(std::size_t n_rows, Variant variant, gd::Pool* pool) {
  // The features and ordinary targets come from one generator and the marker
  // from another, so every variant sees the same features and base targets.
  auto rng = gd::ChaCha12Rng::seed_from_u64(2059);
  auto marker_rng = gd::ChaCha12Rng::seed_from_u64(4099);
  std::vector<std::vector<double>> rows(n_rows, std::vector<double>(kColumns));
  std::vector<double> targets(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    auto& row = rows[r];
    for (std::size_t f = 0; f < kFeatures; ++f) {
      const double u = uniform(rng);
      // Every fourth column holds a few integer levels; the rest are continuous.
      row[f] = f % 4 == 3 ? static_cast<double>(static_cast<int>(u * 12)) : u * 2.0 - 1.0;
    }
    const bool marked = (marker_rng.next_u64() >> 63) != 0;
    row[kFeatures] = marked ? 1.0 : 0.0;
    const double target = 1.5 * row[0] - row[1] + row[2] * row[4] + 0.8 * std::sin(3.0 * row[5]) +
                          0.1 * row[3] + 0.6 * (uniform(rng) - 0.5);
    switch (variant) {
      case Variant::Ordinary: targets[r] = target; break;
      case Variant::Offset: targets[r] = target + kOffset; break;
      case Variant::TwoPopulations: targets[r] = marked ? target + kOffset : target; break;
    }
  }
  return gd::Table::with_options(std::move(rows), std::move(targets), 2, std::nullopt, pool);
}

// The tables of each variant (and the 30,000-row ordinary table), built on
// first use.
class Tables {
 public:
  explicit Tables(std::size_t n_rows, std::size_t cores) : n_rows_(n_rows), cores_(cores) {}

  const gd::Table& get(Variant variant, bool small) {
    auto& slot = small ? small_ : full_[static_cast<std::size_t>(variant)];
    if (!slot) {
      const std::size_t rows = small ? std::min<std::size_t>(n_rows_, 30000) : n_rows_;
      auto pool = gd::Pool::create(cores_);
      slot.emplace(make_table(rows, variant, pool.get()));
      std::printf("table %s%s: %zu rows x %zu features (%zu and the population marker), 2 canaries\n",
                  variant_name(variant), small ? " (median cases)" : "", rows, kColumns, kFeatures);
    }
    return *slot;
  }

 private:
  std::size_t n_rows_;
  std::size_t cores_;
  std::array<std::optional<gd::Table>, 3> full_;
  std::optional<gd::Table> small_;  // ordinary targets only
};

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
  std::printf("%zu rows; %zu physical cores\n", n_rows, cores);
  Tables tables(n_rows, cores);

  using Train = std::function<std::size_t(const gd::Table&, std::size_t)>;  // table, workers -> nodes or trees
  struct Case {
    std::string name;
    Variant variant;
    bool small;  // the 30,000-row table
    Train train;
  };
  const auto tree_case = [](gc::tree::RegressionTreeKind kind, gc::Criterion criterion, std::size_t depth,
                            std::size_t min_leaf) -> Train {
    return [kind, criterion, depth, min_leaf](const gd::Table& t, std::size_t workers) {
      const gc::tree::TreeTrainingOptions options{std::nullopt, depth, 2, min_leaf, 0};
      const auto tree = gc::tree::regressor::train_regressor(t, kind, criterion, workers, options);
      if (const auto* s = std::get_if<gc::tree::RegressionTreeStructure::Standard>(&tree.structure)) {
        return s->nodes.size();
      }
      return std::get<gc::tree::RegressionTreeStructure::Oblivious>(tree.structure).leaf_values.size();
    };
  };
  const Train forest = [](const gd::Table& t, std::size_t workers) {
    gc::TrainConfig config;
    config.algorithm = gc::TrainAlgorithm::Rf;
    config.task = gc::Task::Regression;
    config.tree_type = gc::TreeType::Cart;
    config.criterion = gc::Criterion::Mean;
    config.n_trees = 8;
    config.max_depth = 12;
    config.seed = 7;
    config.physical_cores = workers;
    return static_cast<std::size_t>(gc::train(t, config).tree_count());
  };
  using K = gc::tree::RegressionTreeKind;
  using C = gc::Criterion;

  std::vector<Case> cases;
  const auto add = [&](Variant v, const char* name, bool small, Train train) {
    cases.push_back({std::string(variant_name(v)) + "/" + name, v, small, std::move(train)});
  };
  for (const Variant v : {Variant::Ordinary, Variant::Offset, Variant::TwoPopulations}) {
    add(v, "cart mean depth 8", false, tree_case(K::Cart, C::Mean, 8, 1));
    if (v == Variant::Ordinary) add(v, "cart mean depth 20, leaf 20", false, tree_case(K::Cart, C::Mean, 20, 20));
    add(v, "randomized mean depth 8", false, tree_case(K::Randomized, C::Mean, 8, 1));
    add(v, "oblivious mean depth 8", false, tree_case(K::Oblivious, C::Mean, 8, 1));
    if (v == Variant::Ordinary) add(v, "cart median depth 8, 30k rows", true, tree_case(K::Cart, C::Median, 8, 1));
    add(v, "forest 8 cart mean depth 12", false, forest);
  }

  std::vector<std::size_t> worker_counts{1};
  if (cores > 1) worker_counts.push_back(cores);
  for (const Case& c : cases) {
    if (c.name.find(filter) == std::string::npos) continue;
    const gd::Table& table = tables.get(c.variant, c.small);
    for (const std::size_t workers : worker_counts) {
      auto pool = gd::Pool::create(workers);
      double best = 1e300;
      std::size_t nodes = 0;
      for (int r = 0; r < repeats; ++r) {
        best = std::min(best, seconds_of([&] {
                          nodes = gd::run_in(pool.get(), [&] { return c.train(table, workers); });
                        }));
      }
      std::printf("%-48s %zu worker(s): %.4f s (%zu nodes or trees)\n", c.name.c_str(), workers, best, nodes);
      std::fflush(stdout);
    }
  }
  return 0;
}
