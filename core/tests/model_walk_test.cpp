// Model prediction over tables against the trees' own per-row walks, for
// every way a table stores its binned columns, and the answers the model
// gives where an optimized model differs by design.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "gravelwick/core/ensemble/boosting.hpp"
#include "gravelwick/core/ensemble/boosting_sampling.hpp"
#include "gravelwick/core/ensemble/bootstrap.hpp"
#include "gravelwick/core/ensemble/forest.hpp"
#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/runtime/optimized_model.hpp"
#include "gravelwick/core/training/training.hpp"
#include "gravelwick/data/errors.hpp"
#include "gravelwick/data/rng.hpp"
#include "gravelwick/data/table.hpp"
#include "nested_rows.hpp"

namespace gc = gravelwick_core;
namespace gd = gravelwick_data;

namespace {

using Storage = gd::BinnedColumnView::Storage;

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// What the model answers for one row, from the trees' own per-row walks:
// the value (or label) and, for classifiers, the probability row.
struct Expected {
  double value = 0.0;
  std::vector<double> probabilities;
};

Expected expected_row(const gc::Model& model, const gd::TableAccess& table, std::size_t row) {
  if (const auto* tree = model.classifier()) return {tree->predict_row(table, row), tree->predict_proba_row(table, row)};
  if (const auto* tree = model.regressor()) return {tree->predict_row(table, row), {}};
  if (const auto* forest = model.random_forest()) {
    const double members = static_cast<double>(forest->trees.size());
    if (forest->task == gc::Task::Regression) {
      double sum = 0.0;
      for (std::size_t t = 0; t < forest->trees.size(); ++t) {
        const double v = forest->trees[t].regressor()->predict_row(table, row);
        sum = t == 0 ? v : sum + v;
      }
      return {sum / members, {}};
    }
    std::vector<double> mean = forest->trees[0].classifier()->predict_proba_row(table, row);
    for (std::size_t t = 1; t < forest->trees.size(); ++t) {
      const std::vector<double> p = forest->trees[t].classifier()->predict_proba_row(table, row);
      for (std::size_t k = 0; k < mean.size(); ++k) mean[k] += p[k];
    }
    for (double& v : mean) v /= members;
    const std::vector<double>& labels = forest->trees[0].classifier()->class_labels;
    return {labels[gc::argmax_class_index(mean)], mean};
  }
  const gc::GradientBoostedTrees& booster = *model.gradient_boosted_trees();
  double score = booster.base_score;
  for (std::size_t t = 0; t < std::min(booster.trees.size(), booster.tree_weights.size()); ++t) {
    score = score + booster.tree_weights[t] * booster.trees[t].regressor()->predict_row(table, row);
  }
  if (booster.task == gc::Task::Regression) return {score, {}};
  const double p = gc::boosting::sigmoid(score);
  return {p >= 0.5 ? (*booster.class_labels)[1] : (*booster.class_labels)[0], {1.0 - p, p}};
}

void expect_rows_match(const gc::Model& model, const gd::TableAccess& table) {
  const std::vector<double> values = model.predict_table(table);
  ASSERT_EQ(values.size(), table.n_rows());
  const bool classification = model.class_labels().has_value();
  const auto probabilities =
      classification ? gc::nested_rows(model.predict_proba_table(table)) : std::vector<std::vector<double>>{};
  for (std::size_t row = 0; row < table.n_rows(); ++row) {
    const Expected expected = expected_row(model, table, row);
    ASSERT_EQ(bits(values[row]), bits(expected.value)) << "row " << row;
    if (classification) ASSERT_EQ(probabilities[row], expected.probabilities) << "row " << row;
  }
}

// 2600 rows whose binned columns are stored as: u16 with every bin of the
// first block below 256 and bins above 255 later (column 0), u8 (column 1),
// bits (column 2) and u16 with large bins throughout (column 3); one canary
// copy of each follows.
gd::Table mixed_table(gc::Task task) {
  constexpr std::size_t kRows = 2600;
  auto rng = gd::ChaCha12Rng::seed_from_u64(17);
  std::vector<std::vector<double>> rows(kRows, std::vector<double>(4));
  std::vector<double> targets(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    const double u = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
    rows[r][0] = r < 1024 ? static_cast<double>(r % 7) : static_cast<double>(r);
    rows[r][1] = static_cast<double>(r % 10);
    rows[r][2] = u > 0.5 ? 1.0 : 0.0;
    rows[r][3] = u * 100.0 - 50.0;
    const double s = rows[r][0] / 2600.0 + 0.1 * rows[r][1] + rows[r][2] - rows[r][3] / 50.0;
    targets[r] = task == gc::Task::Regression ? s : (s > 0.6 ? 1.0 : 0.0);
  }
  return gd::Table::with_options(std::move(rows), std::move(targets), 1, 1000);
}

// Every value binary: a sparse table (columns as row lists).
gd::Table sparse_table(gc::Task task) {
  constexpr std::size_t kRows = 1500;
  auto rng = gd::ChaCha12Rng::seed_from_u64(5);
  std::vector<std::vector<double>> rows(kRows, std::vector<double>(5));
  std::vector<double> targets(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    double s = 0.0;
    for (std::size_t f = 0; f < 5; ++f) {
      rows[r][f] = (rng.next_u64() >> 62) == 0 ? 1.0 : 0.0;
      s += rows[r][f] * static_cast<double>(f + 1);
    }
    targets[r] = task == gc::Task::Regression ? s : (s > 2.0 ? 1.0 : 0.0);
  }
  return gd::Table::with_options(std::move(rows), std::move(targets), 0, std::nullopt);
}

gc::Model train_on(const gd::TableAccess& table, gc::TrainAlgorithm algorithm, gc::Task task, gc::TreeType type) {
  gc::TrainConfig config;
  config.algorithm = algorithm;
  config.task = task;
  config.tree_type = type;
  config.max_depth = 7;
  config.n_trees = 6;
  config.seed = 11;
  config.physical_cores = 1;
  return gc::train(table, config);
}

std::vector<Storage> storages(const gd::TableAccess& table) {
  std::vector<Storage> out;
  for (std::size_t c = 0; c < table.n_features(); ++c) out.push_back(table.binned_column_view(c).storage);
  return out;
}

// A bin-0 row and a bin-1 row of one binary feature.
gd::Table two_rows() { return gd::Table::with_options({{0.0}, {1.0}}, {0.0, 1.0}, 0, std::nullopt); }

}  // namespace

TEST(ModelPrediction, EveryColumnStorageGivesThePerRowWalks) {
  using gc::TrainAlgorithm;
  using gc::TreeType;
  struct Setup {
    TrainAlgorithm algorithm;
    TreeType type;
  };
  const Setup setups[] = {{TrainAlgorithm::Dt, TreeType::Cart},      {TrainAlgorithm::Dt, TreeType::Oblivious},
                          {TrainAlgorithm::Rf, TreeType::Cart},      {TrainAlgorithm::Gbm, TreeType::Cart},
                          {TrainAlgorithm::Gbm, TreeType::Oblivious}};
  for (const gc::Task task : {gc::Task::Regression, gc::Task::Classification}) {
    const gd::Table mixed = mixed_table(task);
    ASSERT_EQ(storages(mixed), (std::vector<Storage>{Storage::U16, Storage::U8, Storage::Bits, Storage::U16}));
    const gd::Table sparse = sparse_table(task);
    ASSERT_EQ(storages(sparse), std::vector<Storage>(5, Storage::SparseRows));
    // A row map over the mixed table: rows out of order, some twice.
    std::vector<std::size_t> picked;
    for (std::size_t i = 0; i < 1800; ++i) picked.push_back((i * 7919) % mixed.n_rows());
    const gc::SampledTable sampled(picked, mixed);
    for (const Setup& s : setups) {
      for (const gd::Table* table : {&mixed, &sparse}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(s.algorithm)) + "/" + std::to_string(static_cast<int>(s.type)) +
                     "/" + std::to_string(static_cast<int>(task)) + (table == &mixed ? " mixed" : " sparse"));
        const gc::Model model = train_on(*table, s.algorithm, task, s.type);
        expect_rows_match(model, *table);
        if (table == &mixed) expect_rows_match(model, sampled);
      }
    }
    // Multiway trees (walked by the checked walk), alone and in a forest.
    if (task == gc::Task::Classification) {
      for (const TrainAlgorithm algorithm : {TrainAlgorithm::Dt, TrainAlgorithm::Rf}) {
        const gc::Model model = train_on(mixed, algorithm, task, TreeType::Id3);
        expect_rows_match(model, mixed);
        expect_rows_match(model, sampled);
      }
    }
  }
}

TEST(ModelPrediction, AStopWithoutTrainingRowsAnswersTheTreesClass) {
  namespace node = gc::tree::tree_node;
  const std::vector<double> labels{3.0, 7.0};
  // Bin 0 reaches a stop with no training rows whose stored class is 7
  // (its parent's); bin 1 a stop with counts {2, 1}.
  gc::tree::DecisionTreeClassifier binary;
  binary.class_labels = labels;
  gc::tree::TreeStructure::Standard nodes;
  nodes.nodes = {gc::tree::TreeNode{node::Leaf{{0, 0}, 1, 0}}, gc::tree::TreeNode{node::Leaf{{2, 1}, 0, 3}},
                 gc::tree::TreeNode{node::Binary{{2, 1}, 0, 0, 1, 3, 0.0, 0.0, 0}}};
  nodes.root = 2;
  binary.structure = nodes;

  gc::tree::DecisionTreeClassifier oblivious;
  oblivious.class_labels = labels;
  gc::tree::TreeStructure::Oblivious levels;
  levels.levels = {gc::tree::ObliviousLevelSplit{0, 3, 0.0, 0.0, 0}};
  levels.leaf_class_indices = {1, 0};
  levels.leaf_sample_counts = {0, 3};
  levels.leaf_class_counts = {{0, 0}, {2, 1}};
  oblivious.structure = levels;

  // A multiway node: bin 0 goes to an empty leaf, bin 1 has no branch and
  // stops at the node itself.
  gc::tree::DecisionTreeClassifier multiway;
  multiway.class_labels = labels;
  gc::tree::TreeStructure::Standard multi;
  node::Multiway split;
  split.branches = {{0, 0}};
  split.class_counts = {2, 1};
  split.class_index = 0;
  multi.nodes = {gc::tree::TreeNode{node::Leaf{{0, 0}, 1, 0}}, gc::tree::TreeNode{split}};
  multi.root = 1;
  multiway.structure = multi;

  const gd::Table table = two_rows();
  const gd::Table first_row = gd::Table::with_options({{0.0}}, {0.0}, 0, std::nullopt);
  for (const auto* tree : {&binary, &oblivious, &multiway}) {
    const gc::Model model{*tree};
    EXPECT_EQ(model.predict_table(table), (std::vector<double>{7.0, 3.0}));
    EXPECT_EQ(gc::nested_rows(model.predict_proba_table(table)),
              (std::vector<std::vector<double>>{{0.0, 0.0}, {2.0 / 3.0, 1.0 / 3.0}}));
    // Optimized models answer the tree's class too, on the column path (two
    // rows) and the row path (one row), with and without a pool.
    for (const std::uint64_t cores : {1u, 4u}) {
      const gc::OptimizedModel fast = model.optimize_inference(cores);
      EXPECT_EQ(fast.predict_table(table), (std::vector<double>{7.0, 3.0})) << cores;
      EXPECT_EQ(fast.predict_table(first_row), (std::vector<double>{7.0})) << cores;
      EXPECT_EQ(gc::nested_rows(fast.predict_proba_table(table)), gc::nested_rows(model.predict_proba_table(table)));
    }
    // A stored layout that is the model's compiled tree answers as the model
    // does; one that is not the compiled form of the model it came with
    // answers its own rows: the argmax of the all-zero row.
    const gc::OptimizedModel stored(model, gc::OptimizedRuntime::from_model(model), gc::InferenceExecutor::create(1));
    EXPECT_EQ(stored.predict_table(table), (std::vector<double>{7.0, 3.0}));
    EXPECT_EQ(stored.predict_table(first_row), (std::vector<double>{7.0}));
    gc::OptimizedRuntime other = gc::OptimizedRuntime::from_model(model);
    std::visit(
        [](auto& layout) {
          if constexpr (requires { layout.class_labels; }) layout.class_labels.push_back(9.0);
        },
        static_cast<gc::OptimizedRuntime::variant&>(other));
    const gc::OptimizedModel foreign(model, std::move(other), gc::InferenceExecutor::create(1));
    EXPECT_EQ(foreign.predict_table(table)[0], 3.0);
    EXPECT_EQ(foreign.predict_table(first_row)[0], 3.0);
  }
}

TEST(ModelPrediction, LayoutsThatFailTheCheckWalkCheckedAsBefore) {
  // An oblivious tree of one level with one leaf value: rows with bin 0 reach
  // it, rows with bin 1 a leaf that is missing.
  gc::tree::DecisionTreeRegressor short_tree;
  gc::tree::RegressionTreeStructure::Oblivious levels;
  levels.levels = {gc::tree::ObliviousLevelSplit{0, 3, 0.0, 0.0, 0}};
  levels.leaf_values = {2.5};
  short_tree.structure = levels;

  gc::RandomForest forest;
  forest.task = gc::Task::Regression;
  forest.trees = {gc::Model{short_tree}, gc::Model{short_tree}};
  gc::GradientBoostedTrees booster;
  booster.trees = {gc::Model{short_tree}};
  booster.tree_weights = {0.5};
  booster.base_score = 1.0;

  const gd::Table table = two_rows();
  const std::vector<std::size_t> row_zero_thrice{0, 0, 0};
  const gc::SampledTable bin_zero(row_zero_thrice, table);
  struct Case {
    gc::Model model;
    double value;
  };
  const Case cases[] = {{gc::Model{short_tree}, 2.5}, {gc::Model{forest}, 2.5}, {gc::Model{booster}, 2.25}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.model.predict_table(bin_zero), std::vector<double>(3, c.value));
    EXPECT_THROW(c.model.predict_table(table), gd::InternalError);
  }
}
