/*
 * Checks the summaries, statistics and single records that can be read from one tree definition,
 * in both its node-tree and its oblivious-level form. Small builders assemble the trees by hand,
 * and the tests pass them to the structure, prediction-statistics and part-lookup functions.
 * Expected results include broken references, a very deep chain, signed zeros and non-finite
 * values. Failures are compared by kind and exact message through one helper, and the last test
 * pins the JSON text of the two summary records.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "gravelwick/core/model/introspection.hpp"

namespace gc = gravelwick_core;
namespace ir = gravelwick_core::ir;
using gc::IntrospectionError;

namespace {

// The depth is stored in the node as given, not worked out from its parent, so a test has to pass
// one that fits the tree's shape.
ir::NodeTreeNode leaf(std::uint64_t id, std::uint64_t depth, double value) {
  return ir::NodeTreeNode::Leaf{id, depth, ir::LeafPayload::RegressionValue{value}, {1}};
}

// The class index k and the label are separate values. They differ in these tests so that a result
// built from the wrong one shows up.
ir::NodeTreeNode class_leaf(std::uint64_t id, std::uint64_t depth, std::uint64_t k, double label) {
  return ir::NodeTreeNode::Leaf{id, depth, ir::LeafPayload::ClassIndex{k, label}, {1}};
}

// The split is the same for every branch because these tests depend only on ids, depths and
// children.
ir::NodeTreeNode branch(std::uint64_t id, std::uint64_t depth, std::uint64_t left,
                        std::uint64_t right) {
  ir::NodeTreeNode::BinaryBranch b;
  b.node_id = id;
  b.depth = depth;
  b.split = ir::BinarySplit::NumericBinThreshold{0, "f0", "<=", 1, 2.0, "uint16"};
  b.children = {left, right};
  return b;
}

// The root is named by node id. The trees in these tests list their nodes so that each id equals
// its position, so they do not tell a lookup by id from one by position.
ir::TreeDefinition node_tree(std::uint64_t root, std::vector<ir::NodeTreeNode> nodes) {
  return ir::TreeDefinition::NodeTree{0, 1.0, root, std::move(nodes)};
}

// A multiway root at depth 0 over two leaves on bins 1 and 4, unmatched class 0.
ir::TreeDefinition multiway_tree() {
  // Each branch entry pairs a bin with a child id: bin 1 leads to node 0 with label 7, bin 4 to
  // node 1 with label 3. The unmatched leaf is held inside the branch and has no node of its own,
  // and it shares label 3 with node 1.
  ir::NodeTreeNode::MultiwayBranch m;
  m.node_id = 2;
  m.depth = 0;
  m.split = {"binned_value_multiway", 0, "f0", "uint16"};
  m.branches = {{1, 0}, {4, 1}};
  m.unmatched_leaf = ir::LeafPayload::ClassIndex{0, 3.0};
  return node_tree(2, {class_leaf(0, 1, 1, 7.0), class_leaf(1, 1, 0, 3.0), m});
}

// The caller must pass 2^depth leaf values, such as 8 for depth 3 and 1 for depth 0; the builder
// does not check this.
ir::TreeDefinition oblivious_tree(std::uint64_t depth, std::vector<double> leaf_values) {
  ir::TreeDefinition::ObliviousLevels tree;
  tree.weight = 1.0;
  tree.depth = depth;
  for (std::uint64_t level = 0; level < depth; ++level) {
    tree.levels.push_back(
        {level, ir::ObliviousSplit::BooleanTest{level, "f" + std::to_string(level), 0, 1}, {10}});
  }
  // The first level gives the highest bit. For depth 2, bits 1 then 0 give (1 << 1) + (0 << 0) =
  // leaf 2.
  tree.leaf_indexing = {"msb_first", "sum(bit[level] << (depth - 1 - level))"};
  for (std::size_t i = 0; i < leaf_values.size(); ++i) {
    tree.leaves.push_back({i, ir::LeafPayload::RegressionValue{leaf_values[i]}, {i}});
  }
  return tree;
}

// Runs f and returns the kind of the IntrospectionError it throws. Exceptions of other types pass
// through, which is why InternalError is tested with EXPECT_THROW instead. The message is written
// only when an error is caught, so a reused string otherwise keeps its earlier text.
template <class F>
IntrospectionError::Kind introspection_error_kind(F&& f, std::string* message = nullptr) {
  try {
    f();
  } catch (const IntrospectionError& e) {
    if (message) *message = e.what();
    return e.kind();
  }
  // ADD_FAILURE records the failure without leaving the function, so a value must still be
  // returned. No test here expects the kind returned below.
  ADD_FAILURE() << "no IntrospectionError";
  return IntrospectionError::Kind::TreeIndexOutOfBounds;
}

}  // namespace

TEST(TreeStructure, NodeTreeShapes) {
  struct Case {
    const char* name;
    ir::TreeDefinition tree;
    gc::TreeStructureSummary expected;
  };
  // The expected numbers follow the order of the comparisons below: nodes, internal nodes, leaves,
  // depth, shortest, longest and average path. In the uneven tree the leaves lie at depths 2, 2
  // and 1, so the average is 5 / 3. The oblivious tree of depth 3 stores 3 levels and 8 leaves but
  // is counted as the full binary tree it stands for: 7 internal nodes plus 8 leaves make 15.
  std::vector<Case> cases = {
      {"single leaf", node_tree(0, {leaf(0, 0, 1.0)}), {"node_tree", 1, 0, 1, 0, 0, 0, 0.0}},
      {"binary root over two leaves",
       node_tree(2, {leaf(0, 1, 1.0), leaf(1, 1, 2.0), branch(2, 0, 0, 1)}),
       {"node_tree", 3, 1, 2, 1, 1, 1, 1.0}},
      // Unmatched leaf counted as a leaf and a node: 4 nodes from a list of 3.
      {"multiway root", multiway_tree(), {"node_tree", 4, 1, 3, 1, 1, 1, 1.0}},
      // Depths are the stored ones; leaves at 1 and 2 give average 1.5.
      {"uneven",
       node_tree(4, {leaf(0, 2, 1.0), leaf(1, 2, 2.0), branch(2, 1, 0, 1), leaf(3, 1, 3.0),
                     branch(4, 0, 2, 3)}),
       {"node_tree", 5, 2, 3, 2, 1, 2, 5.0 / 3.0}},
      {"oblivious depth 3", oblivious_tree(3, std::vector<double>(8, 1.0)),
       {"oblivious_levels", 15, 7, 8, 3, 3, 3, 3.0}},
      {"oblivious without levels", oblivious_tree(0, {4.0}),
       {"oblivious_levels", 1, 0, 1, 0, 0, 0, 0.0}},
  };
  for (const auto& c : cases) {
    auto s = gc::tree_structure_of(c.tree);
    EXPECT_EQ(s.representation, c.expected.representation) << c.name;
    EXPECT_EQ(s.node_count, c.expected.node_count) << c.name;
    EXPECT_EQ(s.internal_node_count, c.expected.internal_node_count) << c.name;
    EXPECT_EQ(s.leaf_count, c.expected.leaf_count) << c.name;
    EXPECT_EQ(s.actual_depth, c.expected.actual_depth) << c.name;
    EXPECT_EQ(s.shortest_path, c.expected.shortest_path) << c.name;
    EXPECT_EQ(s.longest_path, c.expected.longest_path) << c.name;
    // 5 / 3 has no exact double, so the average is compared with a small tolerance while the
    // counts are compared exactly.
    EXPECT_DOUBLE_EQ(s.average_path, c.expected.average_path) << c.name;
  }
}

// A bad id is reported with the id and the node count, whether it comes from a child or from the
// root. In the cyclic tree both ids exist, node 1 leading to node 0 and back, so the bounds check
// cannot catch it and a different exception type is expected.
TEST(TreeStructure, BrokenChildReferences) {
  // A child id that names no node.
  std::string message;
  auto kind = introspection_error_kind(
      [] { gc::tree_structure_of(node_tree(2, {leaf(0, 1, 1.0), leaf(1, 1, 1.0), branch(2, 0, 0, 9)})); },
      &message);
  EXPECT_EQ(kind, IntrospectionError::Kind::NodeIndexOutOfBounds);
  EXPECT_EQ(message, "Node index 9 is out of bounds for tree with 3 nodes.");
  // A root id that names no node.
  kind = introspection_error_kind([] { gc::tree_structure_of(node_tree(5, {leaf(0, 0, 1.0)})); },
                                  &message);
  EXPECT_EQ(message, "Node index 5 is out of bounds for tree with 1 nodes.");
  // A cycle ends the walk instead of looping.
  EXPECT_THROW(gc::tree_structure_of(node_tree(1, {branch(0, 1, 1, 1), branch(1, 0, 0, 0)})),
               gravelwick_data::InternalError);
}

TEST(TreeStructure, DeepChainDoesNotExhaustTheStack) {
  // A chain of 200000 binary branches, each with a leaf on its left.
  const std::uint64_t n = 200000;
  // Branch i has id 2i, its left leaf 2i + 1, and its right child 2i + 2 is the next branch. The
  // last right child, 2n, is the leaf added after the loop, which gives 2n + 1 nodes in all.
  std::vector<ir::NodeTreeNode> nodes;
  for (std::uint64_t i = 0; i < n; ++i) {
    nodes.push_back(branch(2 * i, i, 2 * i + 1, 2 * i + 2));
    nodes.push_back(leaf(2 * i + 1, i + 1, 0.0));
  }
  nodes.push_back(leaf(2 * n, n, 0.0));
  auto s = gc::tree_structure_of(node_tree(0, std::move(nodes)));
  // There is one left leaf per branch plus the closing leaf. The shortest path is the root's own
  // left leaf at depth 1, the longest ends at depth n.
  EXPECT_EQ(s.leaf_count, n + 1);
  EXPECT_EQ(s.longest_path, n);
  EXPECT_EQ(s.shortest_path, 1u);
}

TEST(PredictionStats, ValuesCountsAndHistogramOrder) {
  auto stats = gc::prediction_stats_of(oblivious_tree(2, {1.0, 2.0, 2.0, 10.0}));
  EXPECT_EQ(stats.count, 4u);
  EXPECT_EQ(stats.unique_count, 3u);
  EXPECT_EQ(stats.min, 1.0);
  EXPECT_EQ(stats.max, 10.0);
  // The sum 15 divided by 4 is exact in binary, so plain equality works here.
  EXPECT_EQ(stats.mean, 3.75);
  // The squared deviations are divided by the count, 4, not by 3: 52.75 / 4 = 13.1875, whose root
  // is about 3.63.
  EXPECT_DOUBLE_EQ(stats.std_dev, std::sqrt((2.75 * 2.75 + 1.75 * 1.75 * 2 + 6.25 * 6.25) / 4));
  // Ordered by text: "1" < "10" < "2".
  ASSERT_EQ(stats.histogram.size(), 3u);
  EXPECT_EQ(stats.histogram[0].prediction, 1.0);
  EXPECT_EQ(stats.histogram[0].count, 1u);
  EXPECT_EQ(stats.histogram[1].prediction, 10.0);
  EXPECT_EQ(stats.histogram[1].count, 1u);
  EXPECT_EQ(stats.histogram[2].prediction, 2.0);
  EXPECT_EQ(stats.histogram[2].count, 2u);
}

TEST(PredictionStats, SignedZerosNonFiniteAndEmpty) {
  // The two zeros compare equal with ==, so only the sign bit can show that they are kept as
  // separate entries and that -0 ranks below +0.
  auto zeros = gc::prediction_stats_of(oblivious_tree(1, {0.0, -0.0}));
  ASSERT_EQ(zeros.histogram.size(), 2u);
  EXPECT_TRUE(std::signbit(zeros.histogram[0].prediction));  // "-0" first
  EXPECT_FALSE(std::signbit(zeros.histogram[1].prediction));
  EXPECT_TRUE(std::signbit(zeros.min));
  EXPECT_FALSE(std::signbit(zeros.max));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto odd = gc::prediction_stats_of(oblivious_tree(2, {nan, -inf, 0.5, -inf}));
  EXPECT_TRUE(std::isnan(odd.max));  // a positive NaN is above everything
  EXPECT_EQ(odd.min, -inf);
  // "-inf" < "0.5" < "NaN"
  ASSERT_EQ(odd.histogram.size(), 3u);
  EXPECT_EQ(odd.histogram[0].prediction, -inf);
  EXPECT_EQ(odd.histogram[0].count, 2u);
  EXPECT_EQ(odd.histogram[1].prediction, 0.5);
  // NaN is not equal to itself, so EXPECT_EQ could never pass here.
  EXPECT_TRUE(std::isnan(odd.histogram[2].prediction));

  // A multiway tree's unmatched leaf is one of the values; labels, not indexes.
  auto multi = gc::prediction_stats_of(multiway_tree());
  // The values are the labels 7, 3 and 3: three leaves, two distinct predictions.
  EXPECT_EQ(multi.count, 3u);
  EXPECT_EQ(multi.unique_count, 2u);
  EXPECT_EQ(multi.min, 3.0);
  EXPECT_EQ(multi.max, 7.0);

  // The root id 0 names no node in this empty list, yet the statistics come back as zeros and
  // nothing is thrown.
  auto none = gc::prediction_stats_of(node_tree(0, {}));
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(none.mean, 0.0);
  EXPECT_TRUE(none.histogram.empty());
}

TEST(TreeParts, NodesLevelsAndLeaves) {
  auto binary = [] { return node_tree(2, {leaf(0, 1, 5.0), leaf(1, 1, 6.0), branch(2, 0, 0, 1)}); };
  // Leaves of a node tree are numbered by position among leaf nodes; the
  // record carries the node id.
  EXPECT_EQ(gc::tree_leaf_of(binary(), 0).leaf_index, 0u);
  EXPECT_EQ(gc::tree_leaf_of(binary(), 1).leaf_index, 1u);
  // The branch comes first here, so the second leaf, position 1, is node 2. With the leaves listed
  // first, as above, position and id would be equal and a mix-up would go unseen.
  auto shifted = node_tree(0, {branch(0, 0, 1, 2), leaf(1, 1, 5.0), leaf(2, 1, 6.0)});
  auto second = gc::tree_leaf_of(std::move(shifted), 1);
  EXPECT_EQ(second.leaf_index, 2u);
  EXPECT_EQ(std::get<ir::LeafPayload::RegressionValue>(second.leaf).value, 6.0);

  EXPECT_EQ(gc::tree_node_of(binary(), 2), branch(2, 0, 0, 1));
  auto level = gc::tree_level_of(oblivious_tree(2, {1, 2, 3, 4}), 1);
  EXPECT_EQ(level.level, 1u);
  EXPECT_EQ(gc::tree_leaf_of(oblivious_tree(2, {1, 2, 3, 4}), 3).leaf_index, 3u);

  struct ErrorCase {
    std::function<void()> call;
    IntrospectionError::Kind kind;
    const char* message;
  };
  // Index 99 would also be out of range, but the wrong representation is what gets reported, so
  // that check comes before any bounds check.
  std::vector<ErrorCase> cases = {
      {[&] { gc::tree_node_of(oblivious_tree(1, {1, 2}), 99); },
       IntrospectionError::Kind::ObliviousTreeHasNoNodes,
       "This tree uses oblivious-level representation; inspect levels or leaves instead."},
      {[&] { gc::tree_level_of(binary(), 0); }, IntrospectionError::Kind::NodeTreeHasNoLevels,
       "This tree uses node-tree representation; inspect nodes instead."},
      {[&] { gc::tree_node_of(binary(), 3); }, IntrospectionError::Kind::NodeIndexOutOfBounds,
       "Node index 3 is out of bounds for tree with 3 nodes."},
      {[&] { gc::tree_level_of(oblivious_tree(2, {1, 2, 3, 4}), 2); },
       IntrospectionError::Kind::LevelIndexOutOfBounds,
       "Level index 2 is out of bounds for tree with 2 levels."},
      {[&] { gc::tree_leaf_of(oblivious_tree(1, {1, 2}), 2); },
       IntrospectionError::Kind::LeafIndexOutOfBounds,
       "Leaf index 2 is out of bounds for tree with 2 leaves."},
      // The multiway tree has 3 leaves by structure but 2 leaf nodes.
      {[&] { gc::tree_leaf_of(multiway_tree(), 2); }, IntrospectionError::Kind::LeafIndexOutOfBounds,
       "Leaf index 2 is out of bounds for tree with 2 leaves."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A fresh string for each case keeps a message from an earlier one from satisfying the
    // comparison.
    std::string message;
    EXPECT_EQ(introspection_error_kind(cases[i].call, &message), cases[i].kind) << i;
    EXPECT_EQ(message, cases[i].message) << i;
  }
}

TEST(IntrospectionJson, RecordsWriteTheirMembersInOrder) {
  auto summary = gc::tree_structure_of(node_tree(2, {leaf(0, 1, 1.0), leaf(1, 1, 2.0), branch(2, 0, 0, 1)}));
  // The whole text is compared, so member order counts, and so does the form of the numbers: a
  // whole double keeps its ".0" while counts have none.
  EXPECT_EQ(summary.to_json(),
            "{\"representation\":\"node_tree\",\"node_count\":3,\"internal_node_count\":1,"
            "\"leaf_count\":2,\"actual_depth\":1,\"shortest_path\":1,\"longest_path\":1,"
            "\"average_path\":1.0}");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN ranks highest, so it becomes the maximum, and it carries into the mean and the deviation;
  // the minimum stays 0.5.
  auto stats = gc::prediction_stats_of(oblivious_tree(1, {0.5, nan}));
  // Non-finite numbers are written as null.
  EXPECT_EQ(stats.to_json(),
            "{\"count\":2,\"unique_count\":2,\"min\":0.5,\"max\":null,\"mean\":null,"
            "\"std_dev\":null,\"histogram\":[{\"prediction\":0.5,\"count\":1},"
            "{\"prediction\":null,\"count\":1}]}");
  // With no leaves the figures are real zeros, written as 0.0 and not as null.
  auto empty = gc::prediction_stats_of(node_tree(0, {}));
  EXPECT_EQ(empty.to_json(),
            "{\"count\":0,\"unique_count\":0,\"min\":0.0,\"max\":0.0,\"mean\":0.0,\"std_dev\":0.0,"
            "\"histogram\":[]}");
}
