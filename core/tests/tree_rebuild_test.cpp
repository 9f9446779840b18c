/*
 * Exercises ir::rebuild_single_tree, which turns an IR tree definition into a runnable decision
 * tree classifier or regressor. Small builders make leaves, branches and whole definitions, and
 * the rebuild helper passes them on with fixed options so that a test varies just the part it is
 * about. The first three tests read the rebuilt structure back through std::get and compare
 * fields. The other two hand tables of bad definitions to a shared checker, each with the error
 * kind and exact message expected, so the wording of messages and the order of checks are part of
 * what is pinned down.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gravelwick/core/ir/tree_rebuild.hpp"
#include "error_cases.hpp"

namespace gc = gravelwick_core;
namespace ir = gravelwick_core::ir;
namespace tr = gravelwick_core::tree;
using gc::Criterion;
using gc::Task;
using gc::TreeType;
using ir::IrError;

namespace {

// Leaves impurity and gain at their defaults. A builder that needs them sets them afterwards, and
// omitted class counts stay nullopt rather than becoming an empty vector.
ir::NodeStats stats(std::uint64_t n, std::optional<std::vector<std::uint64_t>> counts = std::nullopt) {
  ir::NodeStats s;
  s.sample_count = n;
  s.class_counts = std::move(counts);
  return s;
}

ir::NodeTreeNode value_leaf(std::uint64_t id, double value) {
  return ir::NodeTreeNode::Leaf{id, 1, ir::LeafPayload::RegressionValue{value}, stats(1)};
}

// The class index and its label are separate arguments so that a case can make them disagree: k =
// 1 with label 2.5 clashes with kLabels[1], which is 1.0.
ir::NodeTreeNode class_leaf(std::uint64_t id, std::uint64_t k, double label,
                            std::optional<std::vector<std::uint64_t>> counts = std::nullopt) {
  return ir::NodeTreeNode::Leaf{id, 1, ir::LeafPayload::ClassIndex{k, label}, stats(1, std::move(counts))};
}

// Children are given by node id, not by position in the list, and nothing is checked here, so a
// case can point a branch at a missing node or at the same child twice.
ir::NodeTreeNode numeric_branch(std::uint64_t id, std::uint64_t left, std::uint64_t right,
                                std::uint64_t feature = 0, std::uint16_t bin = 3) {
  ir::NodeTreeNode::BinaryBranch b;
  b.node_id = id;
  b.split = ir::BinarySplit::NumericBinThreshold{feature, "f0", "<=", bin, std::nullopt, "uint16"};
  b.children = {left, right};
  b.stats = stats(2);
  // Non-zero values let a test tell that impurity and gain were carried over, since a branch
  // without them is rebuilt with 0.0 for both.
  b.stats.impurity = 0.5;
  b.stats.gain = 0.25;
  return b;
}

// The root is a node id, and the nodes may be listed in any order.
ir::TreeDefinition node_tree(std::uint64_t root, std::vector<ir::NodeTreeNode> nodes) {
  return ir::TreeDefinition::NodeTree{0, 1.0, root, std::move(nodes)};
}

// Builds one level per entry of level_features, so depth and level count always agree. The leaves
// are taken as given and may break the rule of 2^depth leaves: no features need one leaf, two
// features need four.
ir::TreeDefinition oblivious(std::vector<std::uint64_t> level_features, std::vector<ir::IndexedLeaf> leaves) {
  ir::TreeDefinition::ObliviousLevels tree;
  tree.weight = 1.0;
  tree.depth = level_features.size();
  for (std::size_t i = 0; i < level_features.size(); ++i) {
    ir::ObliviousLevel level;
    level.level = i;
    // Every level has the same bin, 2, and differs only in its feature and level number.
    level.split = ir::ObliviousSplit::NumericBinThreshold{level_features[i], "f", "<=", 2, 1.0, "uint16", 0, 1};
    level.stats = stats(10);
    tree.levels.push_back(level);
  }
  tree.leaves = std::move(leaves);
  return tree;
}

// The sample count repeats the leaf index, so a rebuilt count shows which leaf ended up in which
// position.
ir::IndexedLeaf value_indexed(std::uint64_t index, double value) {
  return {index, ir::LeafPayload::RegressionValue{value}, stats(index)};
}
ir::IndexedLeaf class_indexed(std::uint64_t index, std::uint64_t k, double label) {
  return {index, ir::LeafPayload::ClassIndex{k, label}, stats(index)};
}

// Position is the class index: index 0 must come with label 0.0 and index 1 with 1.0.
const std::vector<double> kLabels = {0.0, 1.0};

gc::FeaturePreprocessing numeric_pre() { return gc::FeaturePreprocessing::Numeric{{{0, 1.0}}}; }

// With the default of two features, the valid feature indices are 0 and 1. Labels are supplied for
// regression too, where the tests rebuild successfully with them present. Passing std::nullopt is
// how a case leaves them out.
ir::RebuiltTree rebuild(Task task, TreeType type, ir::TreeDefinition definition,
                        std::optional<std::vector<double>> labels = kLabels, std::size_t n_features = 2) {
  tr::TreeTrainingOptions options;
  options.max_depth = 5;
  const Criterion criterion = task == Task::Regression ? Criterion::Mean : Criterion::Gini;
  // The max_depth of 5 set above and the 2 after the options are read back from the regressor in
  // NodesArePlacedByTheirIds, so changing either means changing that test.
  return ir::rebuild_single_tree(task, type, criterion,
                                 std::vector<gc::FeaturePreprocessing>(n_features, numeric_pre()),
                                 n_features, options, 2, std::move(labels), std::move(definition));
}

// Naming IrError in the parameter type lets the tests pass nested braces directly, since a
// template argument could not be deduced from them.
void expect_ir_errors(const std::vector<error_cases::ErrorCase<IrError>>& cases) { error_cases::expect_errors(cases); }

}  // namespace

// The nodes arrive in the order 2, 0, 1 but must land in slots 0, 1, 2. Children are looked up by
// id, so keeping list order would put the leaf with 7.0 in slot 0, where the root branch belongs.
TEST(TreeRebuild, NodesArePlacedByTheirIds) {
  auto rebuilt = rebuild(Task::Regression, TreeType::Cart,
                         node_tree(0, {value_leaf(2, 7.0), numeric_branch(0, 1, 2), value_leaf(1, 5.0)}));
  const auto& regressor = std::get<tr::DecisionTreeRegressor>(rebuilt);
  const auto& standard = std::get<tr::RegressionTreeStructure::Standard>(regressor.structure);
  // An assertion rather than an expectation, because the lines below index into the vector and
  // must not run if it is shorter.
  ASSERT_EQ(standard.nodes.size(), 3u);
  EXPECT_EQ(standard.root, 0u);
  EXPECT_EQ(std::get<tr::RegressionNode::Leaf>(standard.nodes[1]).value, 5.0);
  EXPECT_EQ(std::get<tr::RegressionNode::Leaf>(standard.nodes[2]).value, 7.0);
  const auto& branch = std::get<tr::RegressionNode::Binary>(standard.nodes[0]);
  EXPECT_EQ(branch.threshold_bin, 3);
  EXPECT_EQ(branch.impurity, 0.5);
  EXPECT_EQ(branch.gain, 0.25);
  EXPECT_EQ(regressor.tree_type, tr::RegressionTreeKind::Cart);
  EXPECT_EQ(regressor.options.max_depth, 5u);
  EXPECT_EQ(regressor.canaries, 2u);
}

TEST(TreeRebuild, ClassifierDefaultsAndBooleanSplits) {
  ir::NodeTreeNode::BinaryBranch b;
  // The root has the highest id here, so this also covers a root that is not in slot 0.
  b.node_id = 2;
  b.split = ir::BinarySplit::BooleanTest{1, "f1", "left", "right"};
  b.children = {0, 1};
  b.stats = stats(4);  // no impurity, gain or class counts
  auto rebuilt = rebuild(Task::Classification, TreeType::Cart,
                         node_tree(2, {class_leaf(0, 0, 0.0, std::vector<std::uint64_t>{3, 1}),
                                       class_leaf(1, 1, 1.0), b}));
  const auto& classifier = std::get<tr::DecisionTreeClassifier>(rebuilt);
  const auto& nodes = std::get<tr::TreeStructure::Standard>(classifier.structure).nodes;
  const auto& branch = std::get<tr::TreeNode::Binary>(nodes[2]);
  EXPECT_EQ(branch.feature, 1u);
  // A boolean test carries no bin, and the rebuilt binary node holds 0 in its place.
  EXPECT_EQ(branch.threshold_bin, 0);
  EXPECT_EQ(branch.impurity, 0.0);
  EXPECT_EQ(branch.gain, 0.0);
  // Missing class counts become one zero per label, here two, so the vector has the same length as
  // one that was supplied, such as {3, 1} on leaf 0.
  EXPECT_EQ(branch.class_counts, (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(std::get<tr::TreeNode::Leaf>(nodes[0]).class_counts, (std::vector<std::size_t>{3, 1}));
  EXPECT_EQ(std::get<tr::TreeNode::Leaf>(nodes[1]).class_index, 1u);
  EXPECT_EQ(classifier.class_labels, kLabels);
  EXPECT_EQ(classifier.tree_type, TreeType::Cart);
}

// Leaf 1 is listed before leaf 0, yet classes and sample counts must come back in index order,
// because an oblivious tree finds a leaf by its computed index.
TEST(TreeRebuild, ObliviousTreesInLeafIndexOrder) {
  auto rebuilt = rebuild(Task::Classification, TreeType::Oblivious,
                         oblivious({1}, {class_indexed(1, 1, 1.0), class_indexed(0, 0, 0.0)}));
  const auto& structure = std::get<tr::TreeStructure::Oblivious>(std::get<tr::DecisionTreeClassifier>(rebuilt).structure);
  EXPECT_EQ(structure.leaf_class_indices, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(structure.leaf_sample_counts, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(structure.leaf_class_counts, (std::vector<std::vector<std::size_t>>{{0, 0}, {0, 0}}));
  ASSERT_EQ(structure.levels.size(), 1u);
  EXPECT_EQ(structure.levels[0].feature, 1u);
  EXPECT_EQ(structure.levels[0].threshold_bin, 2);
  EXPECT_EQ(structure.levels[0].sample_count, 10u);

  // With no levels the tree has 2^0 = 1 leaf, so a single constant value is a valid oblivious
  // tree.
  auto regression = rebuild(Task::Regression, TreeType::Oblivious,
                            oblivious({}, {value_indexed(0, 4.5)}));
  const auto& reg = std::get<tr::DecisionTreeRegressor>(regression);
  EXPECT_EQ(reg.tree_type, tr::RegressionTreeKind::Oblivious);
  EXPECT_EQ(std::get<tr::RegressionTreeStructure::Oblivious>(reg.structure).leaf_values,
            (std::vector<double>{4.5}));
}

TEST(TreeRebuild, SlotPayloadAndRepresentationChecks) {
  // Ids must lie below the node count and be unique. Three nodes with ids 0, 1 and 3 fail on 3,
  // and together the two rules leave no slot empty. Where a definition has two faults, the
  // expected message fixes which check runs first: a second leaf with id 0 and class index 5 is
  // reported for its payload, not for its id. The -0.0 case needs a comparison that sees the sign,
  // since == treats -0.0 and 0.0 as equal.
  expect_ir_errors({
      {"id beyond the count",
       [] { rebuild(Task::Regression, TreeType::Cart, node_tree(2, {value_leaf(0, 1), value_leaf(1, 1), numeric_branch(3, 0, 1)})); },
       IrError::Kind::InvalidTreeNode, "Invalid tree node: node index 3 is out of bounds."},
      {"duplicate id",
       [] { rebuild(Task::Regression, TreeType::Cart, node_tree(2, {value_leaf(0, 1), value_leaf(0, 1), numeric_branch(2, 0, 1)})); },
       IrError::Kind::InvalidTreeNode, "Invalid tree node: duplicate node index 0."},
      {"class leaf in a regression tree",
       [] { rebuild(Task::Regression, TreeType::Cart, node_tree(0, {class_leaf(0, 0, 0.0)})); },
       IrError::Kind::InvalidLeafPayload, "Invalid leaf payload: regression trees require regression_value leaves."},
      {"value leaf in a classification tree",
       [] { rebuild(Task::Classification, TreeType::Cart, node_tree(0, {value_leaf(0, 1.0)})); },
       IrError::Kind::InvalidLeafPayload, "Invalid leaf payload: expected class_index leaf."},
      {"class index beyond the labels",
       [] { rebuild(Task::Classification, TreeType::Cart, node_tree(0, {class_leaf(0, 2, 1.0)})); },
       IrError::Kind::InvalidLeafPayload, "Invalid leaf payload: class index 2 out of bounds."},
      {"-0.0 against label 0.0",
       [] { rebuild(Task::Classification, TreeType::Cart, node_tree(0, {class_leaf(0, 0, -0.0)})); },
       IrError::Kind::InvalidLeafPayload, "Invalid leaf payload: class value -0 does not match class order entry 0."},
      {"class value 2.5 against 1",
       [] { rebuild(Task::Classification, TreeType::Cart, node_tree(0, {class_leaf(0, 1, 2.5)})); },
       IrError::Kind::InvalidLeafPayload, "Invalid leaf payload: class value 2.5 does not match class order entry 1."},
      {"payload checked before the slot",
       [] { rebuild(Task::Classification, TreeType::Cart, node_tree(0, {class_leaf(0, 0, 0.0), class_leaf(0, 5, 0.0)})); },
       IrError::Kind::InvalidLeafPayload, "Invalid leaf payload: class index 5 out of bounds."},
      {"multiway in a regression tree",
       [] {
         ir::NodeTreeNode::MultiwayBranch m;
         // A regression value fits the task, so the refusal must come from the branch type and not
         // from this payload.
         m.unmatched_leaf = ir::LeafPayload::RegressionValue{1.0};
         rebuild(Task::Regression, TreeType::Cart, node_tree(0, {m}));
       },
       IrError::Kind::InvalidTreeNode, "Invalid tree node: regression trees do not support multiway branches."},
      {"oblivious levels in a cart classifier",
       [] { rebuild(Task::Classification, TreeType::Cart, oblivious({}, {class_indexed(0, 0, 0.0)})); },
       IrError::Kind::UnsupportedTreeRepresentation, "Unsupported tree representation: oblivious_levels."},
      {"node tree in an id3 regressor",
       [] { rebuild(Task::Regression, TreeType::Id3, node_tree(0, {value_leaf(0, 1.0)})); },
       IrError::Kind::UnsupportedTreeRepresentation, "Unsupported tree representation: node_tree."},
      {"node tree in an oblivious classifier",
       [] { rebuild(Task::Classification, TreeType::Oblivious, node_tree(0, {class_leaf(0, 0, 0.0)})); },
       IrError::Kind::UnsupportedTreeRepresentation, "Unsupported tree representation: node_tree."},
      {"labels absent, after the representation",
       [] { rebuild(Task::Classification, TreeType::Cart, node_tree(0, {class_leaf(0, 0, 0.0)}), std::nullopt); },
       IrError::Kind::MissingClassLabels, "Classification IR requires explicit class labels."},
      {"oblivious regression payload",
       [] { rebuild(Task::Regression, TreeType::Oblivious, oblivious({}, {class_indexed(0, 0, 0.0)})); },
       IrError::Kind::InvalidLeafPayload, "Invalid leaf payload: regression oblivious leaves require regression_value."},
      // Sample counts are placed first, so a duplicate index wins over a bad payload.
      {"oblivious duplicate before payload",
       [] { rebuild(Task::Classification, TreeType::Oblivious, oblivious({0}, {class_indexed(0, 0, 0.0), class_indexed(0, 9, 0.0)})); },
       IrError::Kind::InvalidTreeNode, "Invalid tree node: duplicate node index 0."},
      {"oblivious leaf index beyond",
       [] { rebuild(Task::Regression, TreeType::Oblivious, oblivious({0}, {value_indexed(0, 1), value_indexed(2, 1)})); },
       IrError::Kind::InvalidTreeNode, "Invalid tree node: node index 2 is out of bounds."},
  });
}

// These definitions pass slot placement but would send a walk out of range, round a loop, or to a
// leaf or feature that does not exist. In the cycle case nodes 0 and 2 are both reached twice, and
// naming node 0 depends on the order in which children are visited.
TEST(TreeRebuild, StructuresThatCannotBeWalkedAreRefused) {
  // Uses the default feature 0 and bin 3, which are valid, so that only the links between nodes
  // can be at fault. Cases capture it by reference, so they must run before this test returns.
  auto chain_branch = [](std::uint64_t id, std::uint64_t left, std::uint64_t right) {
    return numeric_branch(id, left, right);
  };
  // The 64-level case supplies one leaf yet expects the depth message: shifting a 64-bit 1 by 64
  // is undefined, so depth has to be checked before the expected leaf count is computed. The
  // feature 9 case supplies the correct two leaves for one level, leaving the feature as its sole
  // fault.
  expect_ir_errors({
      {"root beyond the nodes",
       [] { rebuild(Task::Regression, TreeType::Cart, node_tree(4, {value_leaf(0, 1)})); },
       IrError::Kind::InvalidTreeNode, "Invalid tree node: root node index 4 is out of bounds for 1 nodes."},
      {"empty node list",
       [] { rebuild(Task::Regression, TreeType::Cart, node_tree(0, {})); },
       IrError::Kind::InvalidTreeNode, "Invalid tree node: root node index 0 is out of bounds for 0 nodes."},
      {"child beyond the nodes",
       [&] { rebuild(Task::Regression, TreeType::Cart, node_tree(1, {value_leaf(0, 1), chain_branch(1, 0, 7)})); },
       IrError::Kind::InvalidTreeNode, "Invalid tree node: child index 7 of node 1 is out of bounds for 2 nodes."},
      {"cycle",
       [&] { rebuild(Task::Regression, TreeType::Cart, node_tree(0, {chain_branch(0, 1, 2), chain_branch(1, 0, 2), value_leaf(2, 1)})); },
       IrError::Kind::InvalidTreeNode, "Invalid tree node: node 0 is reached more than once from the root."},
      {"shared child",
       [&] { rebuild(Task::Regression, TreeType::Cart, node_tree(2, {value_leaf(0, 1), value_leaf(1, 1), chain_branch(2, 0, 0)})); },
       IrError::Kind::InvalidTreeNode, "Invalid tree node: node 0 is reached more than once from the root."},
      {"multiway child beyond",
       [] {
         ir::NodeTreeNode::MultiwayBranch m;
         m.node_id = 1;
         // Each pair is a bin and a child id. Child 0 exists, while child 5 is beyond the two
         // nodes.
         m.branches = {{1, 0}, {2, 5}};
         // Index 0 with label 0.0 agrees with kLabels, so the payload check passes and the child
         // check is reached.
         m.unmatched_leaf = ir::LeafPayload::ClassIndex{0, 0.0};
         rebuild(Task::Classification, TreeType::Id3, node_tree(1, {class_leaf(0, 0, 0.0), m}));
       },
       IrError::Kind::InvalidTreeNode, "Invalid tree node: child index 5 of node 1 is out of bounds for 2 nodes."},
      {"multiway bin with two branches",
       [] {
         ir::NodeTreeNode::MultiwayBranch m;
         m.node_id = 2;
         // Bin 3 appears twice with bin 1 between, so comparing neighbours in the given order
         // would miss it. Node 1 is also reached twice, and the expected message shows that the
         // repeated bin is reported first.
         m.branches = {{3, 0}, {1, 1}, {3, 1}};
         m.unmatched_leaf = ir::LeafPayload::ClassIndex{0, 0.0};
         rebuild(Task::Classification, TreeType::Id3, node_tree(2, {class_leaf(0, 0, 0.0), class_leaf(1, 1, 1.0), m}));
       },
       IrError::Kind::InvalidTreeNode, "Invalid tree node: node 2 has more than one branch for bin 3."},
      {"split on a feature the model lacks",
       [] { rebuild(Task::Regression, TreeType::Cart, node_tree(2, {value_leaf(0, 1), value_leaf(1, 1), numeric_branch(2, 0, 1, 2)})); },
       IrError::Kind::InvalidTreeNode, "Invalid tree node: node 2 splits on feature 2, but the model has 2 features."},
      {"class counts of the wrong length",
       [] { rebuild(Task::Classification, TreeType::Cart, node_tree(0, {class_leaf(0, 0, 0.0, std::vector<std::uint64_t>{1, 2, 3})})); },
       IrError::Kind::InvalidTreeNode, "Invalid tree node: node 0 has 3 class counts, but the model has 2 class labels."},
      {"oblivious leaf count",
       [] { rebuild(Task::Regression, TreeType::Oblivious, oblivious({0, 1}, {value_indexed(0, 1), value_indexed(1, 1)})); },
       IrError::Kind::InvalidTreeNode, "Invalid tree node: oblivious tree with 2 levels has 2 leaves, expected 4."},
      {"oblivious depth beyond a shift",
       [] { rebuild(Task::Regression, TreeType::Oblivious, oblivious(std::vector<std::uint64_t>(64, 0), {value_indexed(0, 1)})); },
       IrError::Kind::InvalidTreeNode, "Invalid tree node: oblivious tree with 64 levels is too deep."},
      {"oblivious level feature",
       [] { rebuild(Task::Regression, TreeType::Oblivious, oblivious({9}, {value_indexed(0, 1), value_indexed(1, 1)})); },
       IrError::Kind::InvalidTreeNode, "Invalid tree node: level 0 splits on feature 9, but the model has 2 features."},
      {"oblivious leaf class counts",
       [] {
         auto leaf = class_indexed(0, 0, 0.0);
         // Counts may be absent, but when present they need one entry per label: one entry against
         // two labels is refused.
         leaf.stats.class_counts = std::vector<std::uint64_t>{1};
         rebuild(Task::Classification, TreeType::Oblivious, oblivious({}, {leaf}));
       },
       IrError::Kind::InvalidTreeNode, "Invalid tree node: leaf 0 has 1 class counts, but the model has 2 class labels."},
  });
  // An unreachable node harms no walk and is kept.
  auto kept = rebuild(Task::Regression, TreeType::Cart,
                      node_tree(2, {value_leaf(0, 1), value_leaf(1, 1), numeric_branch(2, 0, 3), value_leaf(3, 2)}));  // node 1 unreachable
  // All four nodes stay because ids serve as indices. Dropping node 1 would move node 3 down a
  // slot and leave the root's right child pointing past the end.
  EXPECT_EQ(std::get<tr::RegressionTreeStructure::Standard>(std::get<tr::DecisionTreeRegressor>(kept).structure).nodes.size(), 4u);
}
