// Block prediction over flattened trees against the trees' own per-row
// walks: every value must be bit-identical, for single trees, forests and
// boosters, shallow and deep trees, u8 and u16 bins, and a row count that
// fills no whole block.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gravelwick/core/ensemble/boosting.hpp"
#include "gravelwick/core/ensemble/forest.hpp"
#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/training/training.hpp"
#include "gravelwick/data/rng.hpp"
#include "gravelwick/data/table.hpp"
#include "nested_rows.hpp"

namespace gc = gravelwick_core;
namespace gd = gravelwick_data;

namespace {

// Being odd, it leaves a remainder for any even block size, so the shorter last block is tested
// too.
constexpr std::size_t kRows = 1003;

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// `skewed`: a regression target that grows steeply with the first column, so
// each split peels off the top rows and the tree grows far deeper than the
// lockstep walk goes.
gd::Table walk_table(gc::Task task, std::optional<std::size_t> bins, bool skewed) {
  // The fixed seed and one draw per cell, row by row, make the table the same on every run. Column
  // 2 uses up its draw as well, although only the sign of the value is kept.
  auto rng = gd::ChaCha12Rng::seed_from_u64(31);
  std::vector<std::vector<double>> rows(kRows, std::vector<double>(6));
  std::vector<double> targets(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    double s = 0.0;
    for (std::size_t f = 0; f < 6; ++f) {
      // Dropping 11 bits leaves 53, as many as a double holds exactly. Scaling by 2^-52 gives [0,
      // 2), and the subtraction moves that to [-1, 1).
      double v = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-52 - 1.0;
      if (f == 2) v = v > 0.0 ? 1.0 : 0.0;  // a binary column
      rows[r][f] = v;
      s += (f % 2 == 0 ? 1.0 : -0.7) * v;
    }
    if (skewed) {
      // A step of 0.1 in the first column multiplies the target by e^3, about 20, so the few
      // largest rows outweigh the rest wherever a split is sought. This branch ignores the task,
      // so it suits regression cases only.
      targets[r] = std::exp(30.0 * rows[r][0]);
    } else {
      // The class comes from two cuts of the weighted sum: above 0.3 is 2, above -0.3 is 1, the
      // rest 0. Regression squares the sum, so the target does not simply rise with any one
      // column.
      targets[r] = task == gc::Task::Regression ? s * s + rows[r][1] : (s > 0.3 ? 2.0 : (s > -0.3 ? 1.0 : 0.0));
    }
  }
  return gd::Table::with_options(std::move(rows), std::move(targets), 0, bins);
}

// One model to train and the table it needs. Aggregate initialisation goes by position, so a new
// field belongs at the end with a default, as skewed has.
struct WalkCase {
  std::string name;
  gc::TrainAlgorithm algorithm;
  gc::Task task;
  gc::TreeType tree_type;
  std::optional<std::uint64_t> max_depth;
  std::optional<std::size_t> bins;         // 1000: u16 bins
  bool skewed = false;
};

// Reference probabilities of a classification tree at `row`.
std::vector<double> member_probabilities(const gc::Model& member, const gd::Table& table, std::size_t row) {
  return member.classifier()->predict_proba_row(table, row);
}

}  // namespace

// Trains one model per case and recomputes its output row by row from the model's own trees. The
// accessors tell which kind of model came back, and each kind has its own rule for combining
// trees. The additions must follow tree order, since another order could round differently.
TEST(EnsembleWalk, BlockPredictionEqualsPerRowWalks) {
  using gc::TrainAlgorithm;
  using gc::Task;
  using gc::TreeType;
  const std::vector<WalkCase> cases = {
      {"dt cart classification", TrainAlgorithm::Dt, Task::Classification, TreeType::Cart, 6, std::nullopt},
      {"dt cart grown out u16", TrainAlgorithm::Dt, Task::Classification, TreeType::Cart, 40, 1000},
      {"dt id3 multiway", TrainAlgorithm::Dt, Task::Classification, TreeType::Id3, 6, std::nullopt},
      {"dt oblivious classification", TrainAlgorithm::Dt, Task::Classification, TreeType::Oblivious, 5, std::nullopt},
      {"dt regression grown out", TrainAlgorithm::Dt, Task::Regression, TreeType::Cart, 40, std::nullopt},
      {"dt oblivious regression", TrainAlgorithm::Dt, Task::Regression, TreeType::Oblivious, 5, 1000},
      {"rf classification", TrainAlgorithm::Rf, Task::Classification, TreeType::Cart, 8, std::nullopt},
      {"rf classification grown out", TrainAlgorithm::Rf, Task::Classification, TreeType::Cart, 40, 1000},
      {"rf regression", TrainAlgorithm::Rf, Task::Regression, TreeType::Cart, 40, std::nullopt},
      {"gbm regression", TrainAlgorithm::Gbm, Task::Regression, TreeType::Cart, 6, 1000},
      {"gbm regression oblivious", TrainAlgorithm::Gbm, Task::Regression, TreeType::Oblivious, 4, std::nullopt},
      {"dt regression skewed deep", TrainAlgorithm::Dt, Task::Regression, TreeType::Cart, 64, 1000, true},
      {"rf regression skewed deep", TrainAlgorithm::Rf, Task::Regression, TreeType::Cart, 64, 1000, true},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const gd::Table table = walk_table(c.task, c.bins, c.skewed);
    gc::TrainConfig config;
    config.algorithm = c.algorithm;
    config.task = c.task;
    config.tree_type = c.tree_type;
    config.max_depth = c.max_depth;
    config.n_trees = 9;
    config.seed = 3;
    const gc::Model model = gc::train(table, config);
    const std::vector<double> predicted = model.predict_table(table);
    ASSERT_EQ(predicted.size(), kRows);

    if (model.classifier() != nullptr || model.regressor() != nullptr) {
      // Stays empty for regression, and the row loop uses that to skip the probability check.
      const auto proba = c.task == Task::Classification ? gc::nested_rows(model.predict_proba_table(table))
                                                        : std::vector<std::vector<double>>{};
      for (std::size_t r = 0; r < kRows; ++r) {
        const double expected = model.classifier() != nullptr ? model.classifier()->predict_row(table, r)
                                                              : model.regressor()->predict_row(table, r);
        ASSERT_EQ(bits(predicted[r]), bits(expected)) << "row " << r;
        if (!proba.empty()) {
          ASSERT_EQ(proba[r], model.classifier()->predict_proba_row(table, r)) << "row " << r;
        }
      }
    } else if (const gc::RandomForest* forest = model.random_forest()) {
      const double members = static_cast<double>(forest->trees.size());
      if (c.task == Task::Regression) {
        for (std::size_t r = 0; r < kRows; ++r) {
          double sum = 0.0;
          for (std::size_t t = 0; t < forest->trees.size(); ++t) {
            const double v = forest->trees[t].regressor()->predict_row(table, r);
            // The first tree's value is taken as it is. Adding it to 0.0 would turn a -0.0 into
            // +0.0 and fail the bit comparison.
            sum = t == 0 ? v : sum + v;
          }
          // One division at the end; dividing each tree's value first would round more often and
          // could give other bits.
          ASSERT_EQ(bits(predicted[r]), bits(sum / members)) << "row " << r;
        }
      } else {
        const auto proba = gc::nested_rows(model.predict_proba_table(table));
        for (std::size_t r = 0; r < kRows; ++r) {
          // Starts from the first tree's row, which also sets the number of classes for the sum.
          std::vector<double> sum = member_probabilities(forest->trees[0], table, r);
          for (std::size_t t = 1; t < forest->trees.size(); ++t) {
            const std::vector<double> p = member_probabilities(forest->trees[t], table, r);
            for (std::size_t k = 0; k < sum.size(); ++k) sum[k] += p[k];
          }
          for (double& v : sum) v /= members;
          ASSERT_EQ(proba[r], sum) << "row " << r;
        }
      }
    } else {
      const gc::GradientBoostedTrees& booster = *model.gradient_boosted_trees();
      // Without trees the loop below would compare nothing but the base score and prove little.
      ASSERT_FALSE(booster.trees.empty());
      const std::vector<double> scores = booster.raw_scores(table);
      for (std::size_t r = 0; r < kRows; ++r) {
        double score = booster.base_score;
        for (std::size_t t = 0; t < booster.trees.size(); ++t) {
          // Each tree's value is multiplied by its weight and then added, starting from the base
          // score. Summing the trees first and adding the base score last could change the final
          // bits.
          score = score + booster.tree_weights[t] * booster.trees[t].regressor()->predict_row(table, r);
        }
        ASSERT_EQ(bits(scores[r]), bits(score)) << "row " << r;
        // The prediction is expected to be the raw score itself, which fits because both booster
        // cases are regressions.
        ASSERT_EQ(bits(predicted[r]), bits(score)) << "row " << r;
      }
    }
  }
}
