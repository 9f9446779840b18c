// Compiling trained trees into flat layouts, and what prediction does with
// layouts whose indexes are broken (as only stored bytes can hold them).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/model/model_errors.hpp"
#include "gravelwick/core/runtime/compile.hpp"
#include "gravelwick/core/runtime/optimized_model.hpp"
#include "gravelwick/data/errors.hpp"
#include "gravelwick/data/parallel.hpp"
#include "training_fixtures.hpp"
#include "nested_rows.hpp"

namespace {

namespace gc = gravelwick_core;
using gc::ChildLookup;
using gc::kEmptyChildLookupEntry;
using gc::Model;
using gc::OptimizedBranch;
using gc::OptimizedModel;
using gc::OptimizedRuntime;
using Leaf = gc::OptimizedBinaryRegressorNode::Leaf;
using RegNode = gc::OptimizedBinaryRegressorNode;
using gravelwick_data::InternalError;
namespace tree = gc::tree;

// Makes a hand-built leaf for the tree compiler, which the tests below feed with small node lists
// before comparing the flat layout or predicting from it. The sample count matters as much as the
// value: it decides which child is placed right behind its parent. Other tests skip the compiler
// and pair a hand-written runtime with a small trained model, so that broken indexes reach
// prediction. The remaining ones compare an optimized model with the model it came from.
tree::RegressionNode reg_leaf(double value, std::size_t samples) {
  return tree::RegressionNode::Leaf{value, samples, std::nullopt};
}
// Children are indexes into the same node list, and nothing checks them here, so a test can build
// a cycle or point outside the list. The split's own sample_count keeps its default; the deep
// chain assigns it afterwards because the order of its nodes depends on it.
tree::RegressionNode reg_split(std::size_t feature, std::uint16_t threshold, std::size_t left, std::size_t right) {
  tree::RegressionNode::Binary b;
  b.feature = feature;
  b.threshold_bin = threshold;
  b.left = left;
  b.right = right;
  return b;
}

// A model of two numeric features; the runtimes below are paired with it as
// a stored artifact would pair them.
const Model& two_feature_model() {
  // Trained on the first call and kept for the rest of the run, so the many broken-layout cases
  // share one training. Being const, it cannot carry changes from one test into another.
  static const Model model = [] {
    gc::TrainConfig config;
    config.task = gc::Task::Regression;
    config.physical_cores = 1;
    return gc::train(training_fixtures::make_table(60, 2, false), config);
  }();
  return model;
}

// Rows whose bins are the lowest (0) and the highest of each feature.
std::vector<std::vector<double>> rows(std::size_t n, double value) {
  // Both features get the same value, so it makes no difference which of the two a layout reads.
  // The row count picks the prediction path and the value picks the bin.
  return std::vector<std::vector<double>>(n, std::vector<double>{value, value});
}

// Builds the optimized model directly from a runtime, without compiling one from the model. The
// runtime need not agree with the model's own tree, which lets a test run layouts that compilation
// would refuse.
OptimizedModel with_runtime(OptimizedRuntime runtime, std::size_t threads = 1) {
  return OptimizedModel(two_feature_model(), std::move(runtime), gc::InferenceExecutor::create(threads));
}

// A branch that always takes its jump (no bin is above 0xFFFF).
OptimizedBranch always_jump(std::uint64_t jump) { return OptimizedBranch{0, 0xFFFF, jump, false}; }

// Describes the one feature of the hand-built classifier further down. That tree is a single leaf,
// so no prediction depends on how the feature is binned.
gc::FeaturePreprocessing FeaturePreprocessingNumeric() {
  return gc::FeaturePreprocessing::Numeric{{{0, 1.0}}};
}

// Appends to an empty list, so the subtree's root has to land at index 0, and that is what the
// returned index is checked for. With nodes already in the list the index would be higher.
std::vector<RegNode> flat(const std::vector<tree::RegressionNode>& nodes, std::size_t root) {
  std::vector<RegNode> out;
  EXPECT_EQ(gc::append_binary_regressor_node(nodes, root, out), 0u);
  return out;
}

// A branch reads as feature, threshold, jump index and jump_if_greater; the jump is taken when
// "bin > threshold" equals the flag, otherwise the walk goes to the next node. Rows at or below
// the threshold belong left. In the second case the right leaf has 7 rows against 5 and comes
// next, so the left leaf sits behind the jump and the flag is false; in the tie the places and the
// flag swap.
TEST(CompiledLayouts, FlatRegressionLayouts) {
  // A single leaf.
  EXPECT_EQ(flat({reg_leaf(1.5, 3)}, 0), (std::vector<RegNode>{Leaf{1.5}}));
  // The child with more rows follows its parent; the other is the jump.
  // Nodes in post-order: 0 left leaf, 1 right leaf, 2 root.
  EXPECT_EQ(flat({reg_leaf(-1.0, 5), reg_leaf(2.0, 7), reg_split(3, 9, 0, 1)}, 2),
            (std::vector<RegNode>{OptimizedBranch{3, 9, 2, false}, Leaf{2.0}, Leaf{-1.0}}));
  // A tie keeps the left child next.
  EXPECT_EQ(flat({reg_leaf(-1.0, 7), reg_leaf(2.0, 7), reg_split(3, 9, 0, 1)}, 2),
            (std::vector<RegNode>{OptimizedBranch{3, 9, 2, true}, Leaf{-1.0}, Leaf{2.0}}));
  // Both children one node: appended once, both outcomes go on.
  EXPECT_EQ(flat({reg_leaf(4.0, 7), reg_split(0, 1, 0, 0)}, 1),
            (std::vector<RegNode>{OptimizedBranch{0, 1, 1, true}, Leaf{4.0}}));
  // Two levels: the jump lands after the whole fall-through subtree.
  // 0,1 leaves under split 2 (rows 3 and 1); 3 leaf; root 4 over 2 (4 rows) and 3 (6 rows).
  EXPECT_EQ(flat({reg_leaf(1.0, 3), reg_leaf(2.0, 1), reg_split(1, 4, 0, 1), reg_leaf(3.0, 6), reg_split(0, 2, 2, 3)},
                 4),
            (std::vector<RegNode>{OptimizedBranch{0, 2, 2, false}, Leaf{3.0}, OptimizedBranch{1, 4, 4, true},
                                  Leaf{1.0}, Leaf{2.0}}));
}

// Compilation has to stop with an error where following the children would read outside the list
// or never end.
TEST(CompiledLayouts, CompilationRefusesBrokenTrees) {
  std::vector<RegNode> out;
  // Child 5 does not exist in a list of two nodes.
  EXPECT_THROW(gc::append_binary_regressor_node({reg_split(0, 0, 0, 5), reg_leaf(1.0, 1)}, 0, out), InternalError);
  // Empties the list so the second case starts from nothing, whatever the refused call had already
  // appended.
  out.clear();
  // A cycle would otherwise never end.
  EXPECT_THROW(gc::append_binary_regressor_node({reg_split(0, 0, 1, 1), reg_split(0, 0, 0, 0)}, 0, out),
               InternalError);
}

// Compiling this tree by one recursive call per level would need 20000 nested frames, so the test
// guards against a stack that grows with depth.
TEST(CompiledLayouts, ThousandsOfLevelsCompileAndPredict) {
  // A chain: node 2k splits on bin k, its left child a leaf, its right the
  // next split; the last node is a leaf.
  const std::size_t depth = 20000;
  std::vector<tree::RegressionNode> nodes;
  for (std::size_t k = 0; k < depth; ++k) {
    // The list holds 2k nodes at this point, so the split lands at 2k, its leaf at 2k + 1 and the
    // next split at 2k + 2. The indexes are computed before the push; taking them afterwards would
    // shift both by one.
    nodes.push_back(reg_split(0, static_cast<std::uint16_t>(k % 60000), nodes.size() + 1, nodes.size() + 2));
    nodes.push_back(reg_leaf(static_cast<double>(k), 1));
  }
  // The right child of the last split, at index 2 * depth, which brings the list to 40001 nodes.
  nodes.push_back(reg_leaf(-1.0, 1));
  // Sample counts: the right (deeper) child has more rows, so it follows.
  for (std::size_t k = 0; k < depth; ++k) std::get<tree::RegressionNode::Binary>(nodes[2 * k]).sample_count = 2;
  std::vector<RegNode> out;
  gc::append_binary_regressor_node(nodes, 0, out);
  ASSERT_EQ(out.size(), nodes.size());
  // Each split is followed by its deeper right side, so the root's left leaf is placed last. The
  // root takes index 0, the right subtree's 39999 nodes take 1 to 39999, and the leaf lands at
  // 40000, which is 2 * depth.
  EXPECT_EQ(std::get<OptimizedBranch>(out[0]).jump_index, 2 * depth);
  EXPECT_TRUE(gc::runtime_layout_is_valid(OptimizedRuntime::BinaryRegressor{out}));
  // Row k of the input holds bin 0 or the top bin; the walk leaves the chain
  // at the first split whose threshold is not below the bin.
  const OptimizedModel model = with_runtime(OptimizedRuntime::BinaryRegressor{out});
  EXPECT_TRUE(model.layout_valid());
  // Bin 0 is not above the root's threshold of 0, so the row jumps to the leaf with value 0.0 at
  // the far end of the layout.
  EXPECT_EQ(model.predict_rows(rows(2, -1e9)), std::vector<double>(2, 0.0));
  // The leaf reached depends on the highest bin of the trained model, so the test asks only for a
  // value above 0 here and then requires a single row to give the same answer as three rows.
  const double top = model.predict_rows(rows(3, 1e9)).front();
  EXPECT_GT(top, 0.0);
  EXPECT_EQ(model.predict_rows(rows(1, 1e9)), std::vector<double>(1, top));
}

TEST(CompiledLayouts, ProbabilityRows) {
  using V = std::vector<double>;
  // A total of zero gives a row of zeros; dividing by it would give NaN.
  EXPECT_EQ(gc::normalized_probabilities_from_counts(std::vector<std::size_t>{0, 0, 0}), (V{0.0, 0.0, 0.0}));
  EXPECT_EQ(gc::normalized_probabilities_from_counts(std::vector<std::size_t>{1, 3}), (V{0.25, 0.75}));
  EXPECT_EQ(gc::normalized_probabilities_from_counts(std::vector<std::size_t>{}), V{});
  // Counts whose sum passes 2^64 keep their true shares.
  const std::size_t big = std::size_t{1} << 63;
  // Three times 2^63 wraps to 2^63 in 64-bit arithmetic, which would turn each share into 1.0. The
  // total therefore has to be formed without wrapping for the result to be a third.
  EXPECT_EQ(gc::normalized_probabilities_from_counts(std::vector<std::size_t>{big, big, big}),
            (V{1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0}));
}

// The model and its compiled layout each turn counts into probabilities, and the two must agree to
// the last bit even where an integer sum would wrap.
TEST(CompiledLayouts, HugeCountsGiveTheSameRowsInModelAndLayout) {
  tree::DecisionTreeClassifier classifier;
  classifier.class_labels = {0.0, 1.0, 2.0};
  classifier.feature_preprocessing = {FeaturePreprocessingNumeric()};
  classifier.n_features = 1;
  const std::size_t big = std::size_t{1} << 63;
  tree::TreeNode::Leaf leaf;
  leaf.class_counts = {big, big, big};
  leaf.sample_count = 3;
  // A one-node tree with root 0, so any row ends at the leaf holding the huge counts.
  classifier.structure = tree::TreeStructure::Standard{{tree::TreeNode{leaf}}, 0};
  const Model model(classifier);
  const OptimizedModel optimized = model.optimize_inference(1);
  // Hides the rows helper on purpose of width: this classifier has one feature, while the helper
  // makes rows of two values.
  const std::vector<std::vector<double>> rows{{0.5}, {2.0}};
  const std::vector<double> third(3, 1.0 / 3.0);
  // The expected thirds are checked for the model first. Comparing only the model with the layout
  // would let the same wrong row on both sides pass.
  EXPECT_EQ(gc::nested_rows(model.predict_proba_rows(rows)), (std::vector<std::vector<double>>{third, third}));
  EXPECT_EQ(optimized.predict_proba_rows(rows), model.predict_proba_rows(rows));
  // A single row is asked for as well, since one row and several rows are predicted along
  // different paths.
  EXPECT_EQ(optimized.predict_proba_rows({rows[0]}), model.predict_proba_rows({rows[0]}));
}

TEST(CompiledLayouts, MultiwayLookups) {
  // Each branch pairs a bin with a child index. The class counts 1 and 3 become the fallback row
  // 0.25 and 0.75.
  auto multiway = [](std::vector<std::pair<std::uint16_t, std::size_t>> branches) {
    tree::TreeNode::Multiway m;
    m.branches = std::move(branches);
    m.class_counts = {1, 3};
    m.feature = 2;
    return tree::TreeNode{m};
  };
  // Returns a copy, and std::get throws if the node was compiled to another kind, so a wrong kind
  // ends the test.
  auto lookup_of = [](const gc::OptimizedClassifierNode& node) {
    return std::get<gc::OptimizedClassifierNode::Multiway>(node);
  };
  // The sparse branches become a dense lookup with one slot per bin from 0 to the highest bin
  // named: bins 0, 2 and 5 give six slots, with 1, 3 and 4 empty. The children 7, 8 and 9 are
  // carried over unchanged, although this list has only two nodes.
  const auto nodes = gc::build_standard_classifier_nodes({multiway({{0, 7}, {2, 8}, {5, 9}}), multiway({})});
  const auto first = lookup_of(nodes[0]);
  EXPECT_EQ(first.max_bin_index, 5u);
  EXPECT_EQ(first.feature_index, 2u);
  EXPECT_EQ(first.fallback_probabilities, (std::vector<double>{0.25, 0.75}));
  const std::uint64_t m = kEmptyChildLookupEntry;
  EXPECT_EQ(first.child_lookup, ChildLookup::from_entries(std::vector<std::uint64_t>{7, m, 8, m, m, 9}));
  std::vector<std::uint64_t> entries;
  // Reads the slots back one by one, so the gaps must answer with the empty marker even though the
  // lookup stores only its filled entries.
  for (std::uint64_t b = 0; b < first.child_lookup.size(); ++b) entries.push_back(first.child_lookup.entry(b));
  EXPECT_EQ(entries, (std::vector<std::uint64_t>{7, m, 8, m, m, 9}));
  const auto second = lookup_of(nodes[1]);
  // A node without branches still gets a highest bin of 0 and one empty slot, not a lookup of size
  // zero.
  EXPECT_EQ(second.max_bin_index, 0u);
  EXPECT_EQ(second.child_lookup, ChildLookup::from_entries(std::vector<std::uint64_t>{m}));
  // A wide lookup is held by its filled entries only.
  const ChildLookup wide = ChildLookup::from_entries(std::vector<std::uint64_t>(65536, m));
  // The size is the number of slots, here one for each 16-bit bin, and does not shrink because
  // nothing is filled.
  EXPECT_EQ(wide.size(), 65536u);
  EXPECT_TRUE(wide.filled().empty());
}

TEST(CompiledLayouts, ModelKindsPickTheirLayouts) {
  using K = OptimizedRuntime::Kind;
  // The member kind applies to ensembles only. Rows for single trees repeat their own kind there,
  // and it is not read because those layouts have no trees field.
  struct Case {
    gc::TrainAlgorithm algorithm;
    gc::Task task;
    gc::TreeType tree_type;
    K kind;
    K member;
  };
  // Boosted classification expects regressor members: its trees add up to a score, and only the
  // ensemble turns that into a class. Id3 can split several ways and so needs the standard layout,
  // where Cart fits the flat one.
  const Case cases[] = {
      {gc::TrainAlgorithm::Dt, gc::Task::Classification, gc::TreeType::Cart, K::BinaryClassifier, K::BinaryClassifier},
      {gc::TrainAlgorithm::Dt, gc::Task::Classification, gc::TreeType::Id3, K::StandardClassifier, K::StandardClassifier},
      {gc::TrainAlgorithm::Dt, gc::Task::Classification, gc::TreeType::Oblivious, K::ObliviousClassifier,
       K::ObliviousClassifier},
      {gc::TrainAlgorithm::Dt, gc::Task::Regression, gc::TreeType::Cart, K::BinaryRegressor, K::BinaryRegressor},
      {gc::TrainAlgorithm::Dt, gc::Task::Regression, gc::TreeType::Oblivious, K::ObliviousRegressor,
       K::ObliviousRegressor},
      {gc::TrainAlgorithm::Rf, gc::Task::Classification, gc::TreeType::Cart, K::ForestClassifier, K::BinaryClassifier},
      {gc::TrainAlgorithm::Rf, gc::Task::Regression, gc::TreeType::Oblivious, K::ForestRegressor,
       K::ObliviousRegressor},
      {gc::TrainAlgorithm::Gbm, gc::Task::Classification, gc::TreeType::Cart, K::BoostedBinaryClassifier,
       K::BinaryRegressor},
      {gc::TrainAlgorithm::Gbm, gc::Task::Regression, gc::TreeType::Oblivious, K::BoostedRegressor,
       K::ObliviousRegressor},
  };
  for (const Case& c : cases) {
    const auto table = training_fixtures::make_table(200, 4, c.task == gc::Task::Classification, 2, 0);
    gc::TrainConfig config;
    config.algorithm = c.algorithm;
    config.task = c.task;
    config.tree_type = c.tree_type;
    config.n_trees = 3;
    config.physical_cores = 1;
    const Model model = gc::train(table, config);
    const OptimizedRuntime runtime = OptimizedRuntime::from_model(model);
    EXPECT_EQ(runtime.kind(), c.kind) << OptimizedRuntime::variant_name(c.kind);
    EXPECT_TRUE(gc::runtime_layout_is_valid(runtime));
    // The visitor picks its checks by the fields a layout has and not by its kind, so a layout
    // with both trees and class labels passes through both blocks. The cast hands std::visit the
    // variant that the runtime derives from.
    std::visit(
        [&](const auto& layout) {
          if constexpr (requires { layout.trees; }) {
            // A failed ASSERT leaves only this lambda, so the loop goes on with the next case.
            ASSERT_EQ(layout.trees.size(), 3u);
            for (const auto& member : layout.trees) EXPECT_EQ(member.kind(), c.member);
          }
          if constexpr (requires { layout.class_labels; }) {
            EXPECT_EQ(layout.class_labels, *model.class_labels());
          }
          if constexpr (requires { layout.tree_weights; }) {
            EXPECT_EQ(layout.tree_weights, model.gradient_boosted_trees()->tree_weights);
            EXPECT_EQ(layout.base_score, model.gradient_boosted_trees()->base_score);
          }
          // The standard layout takes over the tree's root index and has as many nodes as the
          // tree, unlike the flat layouts, which reorder nodes and start at 0.
          if constexpr (requires { layout.root; }) {
            const auto& standard = std::get<tree::TreeStructure::Standard>(model.classifier()->structure);
            EXPECT_EQ(layout.root, standard.root);
            EXPECT_EQ(layout.nodes.size(), standard.nodes.size());
          }
          if constexpr (requires { layout.feature_indices; }) {
            EXPECT_EQ(layout.feature_indices.size(), layout.threshold_bins.size());
            // Every level doubles the leaves, so two levels need four values and zero levels need
            // one.
            EXPECT_EQ(layout.leaf_values.size(), std::size_t{1} << layout.feature_indices.size());
          }
        },
        static_cast<const OptimizedRuntime::variant&>(runtime));
  }
}

// ---------------------------------------------------------------------------
// Layouts that fail the check

TEST(BrokenLayouts, StopWithAnInternalErrorOnEveryPath) {
  using R = OptimizedRuntime;
  using CNode = gc::OptimizedClassifierNode;
  // Two labels match the two-column probability rows used below, so a classifier case fails for
  // the reason in its name and not for a missing label.
  const std::vector<double> labels{0.0, 1.0};
  auto classifier_leaf = [](std::vector<double> row) { return CNode{CNode::Leaf{std::move(row)}}; };
  auto binary = [](std::uint64_t left, std::uint64_t right) {
    CNode::Binary b;
    b.threshold_bin = 0xFFFF;  // every row goes left
    b.children[0] = left;
    b.children[1] = right;
    return CNode{b};
  };
  // The lookup and the highest bin are given separately so that they can disagree, as in the case
  // where bins up to 300 are declared over an empty lookup.
  auto multiway = [](ChildLookup lookup, std::uint64_t max_bin) {
    CNode::Multiway m;
    m.child_lookup = std::move(lookup);
    m.max_bin_index = max_bin;
    m.fallback_probabilities = {0.5, 0.5};
    return CNode{m};
  };
  // Seventy levels would call for 2^70 leaves, a count that does not fit in 64 bits. The check has
  // to notice the depth before it shifts by it.
  std::vector<std::uint64_t> deep_features(70, 0);
  std::vector<std::uint16_t> deep_thresholds(70, 0);

  struct Case {
    const char* name;
    OptimizedRuntime runtime;
    // Whether the layout check alone sees the fault (a feature index is only
    // known to be wrong against the input).
    bool fails_check = true;
    // The raw value of every input feature (its lowest or highest bin).
    double value = 1e9;
    // Whether probabilities stop too (a label fault shows only in labels).
    bool proba_fails = true;
  };
  // Left-out trailing fields take the defaults above: the check fails, the rows hold the highest
  // bin and probabilities stop too. The two faulty lookup entries sit in slot 0, so their rows use
  // -1e9 to get bin 0. In the short label list the row picks class 1, for which there is no label,
  // while the probabilities themselves can still be returned.
  const Case cases[] = {
      {"backward jump (a cycle)", R::BinaryRegressor{{RegNode{always_jump(1)}, RegNode{always_jump(0)}}}},
      {"jump to itself", R::BinaryRegressor{{RegNode{always_jump(0)}, RegNode{Leaf{1.0}}}}},
      {"jump beyond the nodes", R::BinaryRegressor{{RegNode{always_jump(9)}, RegNode{Leaf{1.0}}}}},
      {"branch as the last node", R::BinaryRegressor{{RegNode{OptimizedBranch{0, 0xFFFF, 1, true}}}}},
      {"empty node list", R::BinaryRegressor{}},
      {"feature the input lacks", R::BinaryRegressor{{RegNode{OptimizedBranch{7, 0, 2, true}}, RegNode{Leaf{1.0}},
                                                      RegNode{Leaf{2.0}}}},
       false},
      {"classifier cycle", R::BinaryClassifier{{gc::OptimizedBinaryClassifierNode{always_jump(1)},
                                                gc::OptimizedBinaryClassifierNode{always_jump(0)}},
                                               labels}},
      {"empty probability row", R::BinaryClassifier{{gc::OptimizedBinaryClassifierNode{
                                                        gc::OptimizedBinaryClassifierNode::Leaf{{}}}},
                                                    labels}},
      {"label list shorter than the row",
       R::BinaryClassifier{{gc::OptimizedBinaryClassifierNode{gc::OptimizedBinaryClassifierNode::Leaf{{0.0, 1.0}}}},
                           {5.0}},
       true, 1e9, false},
      {"standard cycle through children", R::StandardClassifier{{binary(1, 1), binary(0, 0)}, 0, labels}},
      {"standard child out of range", R::StandardClassifier{{binary(4, 4), classifier_leaf({1.0, 0.0})}, 0, labels}},
      {"standard root out of range", R::StandardClassifier{{classifier_leaf({1.0, 0.0})}, 3, labels}},
      {"lookup entry out of range",
       R::StandardClassifier{{multiway(ChildLookup::from_entries(std::vector<std::uint64_t>{8}), 0)}, 0, labels},
       true, -1e9},
      {"lookup cycle",
       R::StandardClassifier{{multiway(ChildLookup::from_entries(std::vector<std::uint64_t>{0}), 0)}, 0, labels},
       true, -1e9},
      {"bin beyond a short lookup", R::StandardClassifier{{multiway(ChildLookup{}, 300)}, 0, labels}},
      {"deep oblivious regressor", R::ObliviousRegressor{deep_features, deep_thresholds, {1.0}}},
      {"deep oblivious classifier", R::ObliviousClassifier{deep_features, deep_thresholds, {{1.0, 0.0}}, labels}},
      {"oblivious leaves fewer than 2^levels", R::ObliviousRegressor{{0, 1}, {0, 0}, {1.0, 2.0, 3.0}}},
      {"oblivious without leaves", R::ObliviousRegressor{{}, {}, {}}},
      {"empty regression forest", R::ForestRegressor{}},
      {"empty classification forest", R::ForestClassifier{{}, labels}},
      {"regression forest over a broken member",
       R::ForestRegressor{{R{R::BinaryRegressor{{RegNode{always_jump(0)}}}}}}},
      {"boosted member broken",
       R::BoostedRegressor{{R{R::BinaryRegressor{{RegNode{Leaf{1.0}}}}}, R{R::ForestRegressor{}}}, {1.0, 1.0}, 0.0}},
  };
  for (const Case& c : cases) {
    // Feature 7 passes this check because a layout does not say how many features the input has;
    // that fault comes out only during prediction.
    EXPECT_EQ(gc::runtime_layout_is_valid(c.runtime), !c.fails_check) << c.name;
    // One thread and three threads must end alike, so an error raised on a worker has to reach the
    // caller as the same InternalError.
    for (const std::size_t threads : {1u, 3u}) {
      const OptimizedModel model = with_runtime(c.runtime, threads);
      // One row (row path), a few rows (column path), enough rows for the pool.
      for (const std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{300}}) {
        EXPECT_THROW(model.predict_rows(rows(n, c.value)), InternalError) << c.name << " " << n;
        // Regressors have no probabilities to ask for, and the label case is left out because its
        // rows are intact.
        if (c.runtime.is_classifier() && c.proba_fails) {
          EXPECT_THROW(model.predict_proba_rows(rows(n, c.value)), InternalError) << c.name << " " << n;
        }
      }
    }
  }
}

TEST(BrokenLayouts, RowsThatAvoidTheBrokenPartStillPredict) {
  using R = OptimizedRuntime;
  // Node 2 jumps backward, but only rows with a bin above 0 reach it.
  const R runtime = R::BinaryRegressor{{RegNode{OptimizedBranch{0, 0, 2, true}}, RegNode{Leaf{-3.0}},
                                        RegNode{always_jump(0)}}};
  // A layout that fails the check can still be built and asked for predictions; the flag reports
  // the fault, and the error waits until a row runs into it.
  const OptimizedModel model = with_runtime(runtime);
  EXPECT_FALSE(model.layout_valid());
  for (const std::size_t n : {std::size_t{1}, std::size_t{5}}) {
    // Bin 0 is not above the threshold of 0, so the walk falls through to the leaf at node 1. Bin
    // values above 0 jump to node 2, whose jump back to 0 must stop the walk instead of looping.
    EXPECT_EQ(model.predict_rows(rows(n, -1e9)), std::vector<double>(n, -3.0));
    EXPECT_THROW(model.predict_rows(rows(n, 1e9)), InternalError);
  }
  // Weights and members of different counts: only the common ones count.
  const R boosted = R::BoostedRegressor{{R{R::BinaryRegressor{{RegNode{Leaf{1.0}}}}},
                                         R{R::BinaryRegressor{{RegNode{Leaf{10.0}}}}}},
                                        {0.5},
                                        2.0};
  // The base score 2.0 plus 0.5 times 1.0 is 2.5. The second member, 10.0, has no weight and adds
  // nothing. Four rows and one row must give the same sum.
  EXPECT_EQ(with_runtime(boosted).predict_rows(rows(4, 0.0)), std::vector<double>(4, 2.5));
  EXPECT_EQ(with_runtime(boosted).predict_rows(rows(1, 0.0)), std::vector<double>(1, 2.5));
}

TEST(OptimizeInference, CoreCountsAndExecutors) {
  const Model& model = two_feature_model();
  // Written with try and catch instead of EXPECT_THROW because the error's kind, its two counts
  // and its text are checked as well.
  try {
    (void)model.optimize_inference(0);
    ADD_FAILURE() << "a request of 0 cores was accepted";
  } catch (const gc::OptimizeError& error) {
    EXPECT_EQ(error.kind(), gc::OptimizeError::Kind::InvalidPhysicalCoreCount);
    EXPECT_EQ(error.requested(), 0u);
    EXPECT_GE(error.available(), 1u);
    EXPECT_EQ(std::string(error.what()), "Requested 0 physical cores, but the available physical core count is " +
                                             std::to_string(error.available()) + ".");
  }
  const std::size_t cores = gravelwick_data::physical_core_count();
  // One thread means no pool, so prediction runs on the calling thread.
  EXPECT_EQ(model.optimize_inference(1).executor().threads(), 1u);
  EXPECT_EQ(model.optimize_inference(1).executor().pool(), nullptr);
  // No request means the physical cores found on the machine, and a request above that number is
  // lowered to it. Only zero is refused.
  EXPECT_EQ(model.optimize_inference(std::nullopt).executor().threads(), cores);
  EXPECT_EQ(model.optimize_inference(1000000).executor().threads(), cores);
  // The executor itself treats 0 as 1 thread; the refusal of 0 belongs to optimize_inference.
  EXPECT_EQ(gc::InferenceExecutor::create(0).threads(), 1u);
  EXPECT_EQ(gc::InferenceExecutor::create(0).pool(), nullptr);
  // Asked for directly, the executor makes two workers without regard to the number of cores, so
  // this holds on a single-core machine too.
  const auto two = gc::InferenceExecutor::create(2);
  ASSERT_NE(two.pool(), nullptr);
  EXPECT_EQ(two.pool()->workers(), 2u);
}

// What an optimized model reports about itself must match the source model, including its
// serialized text, so compiling may not lose or alter training settings. The compiled layout alone
// could not answer this: Cart and Randomized regression trees are told apart only through the
// model.
TEST(OptimizeInference, AnswersFromTheModelCopy) {
  struct Case {
    gc::TrainAlgorithm algorithm;
    gc::Task task;
    gc::TreeType tree_type;
    gc::TreeType reported;
  };
  const Case cases[] = {
      {gc::TrainAlgorithm::Dt, gc::Task::Regression, gc::TreeType::Oblivious, gc::TreeType::Oblivious},
      {gc::TrainAlgorithm::Dt, gc::Task::Regression, gc::TreeType::Cart, gc::TreeType::Cart},
      {gc::TrainAlgorithm::Dt, gc::Task::Regression, gc::TreeType::Randomized, gc::TreeType::Randomized},
      {gc::TrainAlgorithm::Dt, gc::Task::Classification, gc::TreeType::C45, gc::TreeType::C45},
      {gc::TrainAlgorithm::Rf, gc::Task::Classification, gc::TreeType::Cart, gc::TreeType::Cart},
      {gc::TrainAlgorithm::Gbm, gc::Task::Regression, gc::TreeType::Oblivious, gc::TreeType::Oblivious},
  };
  for (const Case& c : cases) {
    gc::TrainConfig config;
    config.algorithm = c.algorithm;
    config.task = c.task;
    config.tree_type = c.tree_type;
    config.n_trees = 2;
    config.physical_cores = 1;
    const Model model = gc::train(training_fixtures::make_table(80, 3, c.task == gc::Task::Classification), config);
    const OptimizedModel optimized = model.optimize_inference(1);
    EXPECT_EQ(optimized.tree_type(), c.reported);
    EXPECT_EQ(optimized.model(), model);
    EXPECT_EQ(optimized.serialize(), model.serialize());
    EXPECT_EQ(optimized.serialize_pretty(), model.serialize_pretty());
    EXPECT_EQ(optimized.tree_count(), model.tree_count());
    EXPECT_EQ(optimized.canaries(), model.canaries());
    EXPECT_EQ(optimized.bootstrap(), model.bootstrap());
    EXPECT_EQ(optimized.n_trees(), model.n_trees());
    EXPECT_EQ(optimized.seed(), model.seed());
    EXPECT_EQ(optimized.learning_rate(), model.learning_rate());
    // With two trees at most, index 99 is out of range and must give the introspection error, not
    // an internal one.
    EXPECT_THROW((void)optimized.tree_structure(99), gc::IntrospectionError);
  }
}

// The model is trained on three features and then given a table with one. The mismatch has to be
// reported as a prediction error the caller can act on, before any tree reads a missing column.
TEST(OptimizedPrediction, TablesLackingAFeatureAreRefused) {
  const auto table = training_fixtures::make_table(40, 3, false);
  gc::TrainConfig config;
  config.task = gc::Task::Regression;
  config.physical_cores = 1;
  const Model model = gc::train(table, config);
  const OptimizedModel optimized = model.optimize_inference(1);
  const auto narrow = training_fixtures::make_table(10, 1, false);
  try {
    (void)optimized.predict_table(narrow);
    ADD_FAILURE() << "a table of one feature was predicted";
  } catch (const gc::PredictError& error) {
    EXPECT_EQ(error.kind(), gc::PredictError::Kind::FeatureCountMismatch);
  }
  // The training table has the right width and must give exactly the model's own predictions,
  // which shows that the refusal above is due to the width.
  EXPECT_EQ(optimized.predict_table(table), model.predict_table(table));
}

}  // namespace
