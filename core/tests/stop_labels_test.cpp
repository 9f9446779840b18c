// The stop labels of a stored layout: given only when the layout is exactly
// the compiled form of the model's tree, for flat, standard and oblivious
// layouts; a layout that differs in any one field, or is malformed, gets none.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "../src/runtime/stop_labels.hpp"
#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/runtime/compile.hpp"
#include "gravelwick/core/runtime/layouts.hpp"

namespace gc = gravelwick_core;

namespace {

namespace node = gc::tree::tree_node;
using gc::OptimizedBranch;
using gc::OptimizedRuntime;
using gc::tree::DecisionTreeClassifier;
using gc::tree::TreeNode;
using BinaryLeaf = gc::OptimizedBinaryClassifierNode::Leaf;

// Class 0 is labelled 3, class 1 labelled 7; the leaves without training rows
// store class 1, the argmax of their all-zero rows is class 0.
const std::vector<double> kLabels{3.0, 7.0};

// Both counts are read by position, so the row needs two entries. The sample count is their sum:
// leaf({2, 1}, 0) holds 3 samples and leaf({0, 0}, 1) holds none.
TreeNode leaf(std::vector<std::size_t> counts, std::size_t class_index) {
  // Summed before the return because counts is moved away there; braced initialisers run left to
  // right, so a sum written after the move would read a moved-from vector.
  const std::size_t n = counts[0] + counts[1];
  return TreeNode{node::Leaf{std::move(counts), class_index, n}};
}

// The sample count is taken as given, not summed from the children, so each caller passes the
// right total: 3 for a split over {0, 0} and {2, 1}.
TreeNode split(std::size_t feature, std::uint16_t threshold, std::size_t left, std::size_t right,
               std::size_t sample_count) {
  node::Binary b;
  b.feature = feature;
  b.threshold_bin = threshold;
  b.left = left;
  b.right = right;
  b.sample_count = sample_count;
  return TreeNode{b};
}

// Children and root are positions in this list, so inserting or reordering entries means
// renumbering every split that points past the change, and the root too.
DecisionTreeClassifier standard_tree(std::vector<TreeNode> nodes, std::size_t root) {
  DecisionTreeClassifier tree;
  tree.class_labels = kLabels;
  tree.structure = gc::tree::TreeStructure::Standard{std::move(nodes), root};
  return tree;
}

// A flat layout of every kind of step: a split whose smaller child comes
// first (jumped over), one whose children are one node, and an empty leaf.
// Layout: 0 root (jump 3), 1 one-child split (jump 2), 2 leaf {1, 3},
// 3 split (jump 5), 4 leaf {2, 1}, 5 empty leaf.
DecisionTreeClassifier flat_tree() {
  // Root 5 has children 2 with 3 samples and 4 with 4 samples, so the larger one follows it at
  // layout position 1 and the other is reached by the jump to 3. Split 2 does the same: leaf 1
  // lands at position 4, the empty leaf 0 at 5. Tree positions and layout positions therefore
  // differ.
  return standard_tree({leaf({0, 0}, 1), leaf({2, 1}, 0), split(0, 0, 0, 1, 3), leaf({1, 3}, 1),
                        split(1, 2, 3, 3, 4), split(2, 4, 2, 4, 7)},
                       5);
}
// Indexed by layout position, with 0 at the splits. The last entry is the empty leaf: its stored
// class 1 gives 7, while an argmax of its row would give 3, so labels worked out from the rows
// alone do not pass.
const std::vector<double> kFlatLabels{0.0, 0.0, 7.0, 0.0, 3.0, 7.0};

// Node 4, the root, is multiway: bin 0 to the split 3, bin 2 to leaf 2.
DecisionTreeClassifier multiway_tree() {
  node::Multiway m;
  // Bin 1 has no branch, so a walk can end at this node. That is why it needs counts and a class
  // of its own.
  m.branches = {{0, 3}, {2, 2}};
  m.class_counts = {3, 4};
  m.feature = 1;
  m.class_index = 1;
  m.sample_count = 7;
  return standard_tree({leaf({0, 0}, 1), leaf({2, 1}, 0), leaf({1, 3}, 1), split(0, 0, 0, 1, 3), TreeNode{m}}, 4);
}
// Indexed by tree position, which the standard layout keeps. Only the binary split at 3 has 0; the
// multiway root has 7, from its own class 1, for bins that match no branch.
const std::vector<double> kMultiwayLabels{7.0, 3.0, 7.0, 0.0, 7.0};

// Two levels make 2 * 2 = 4 leaves, so the three leaf lists run in parallel with four entries
// each. Leaf 0 is empty but stores class 1, and leaf 2 is a tie, {1, 1}, that stores class 0.
DecisionTreeClassifier oblivious_tree() {
  DecisionTreeClassifier tree;
  tree.class_labels = kLabels;
  gc::tree::TreeStructure::Oblivious levels;
  levels.levels = {gc::tree::ObliviousLevelSplit{0, 7, 0.0, 0.0, 3}, gc::tree::ObliviousLevelSplit{1, 7, 0.0, 0.0, 5}};
  levels.leaf_class_indices = {1, 0, 0, 1};
  levels.leaf_sample_counts = {0, 3, 2, 4};
  levels.leaf_class_counts = {{0, 0}, {2, 1}, {1, 1}, {0, 4}};
  tree.structure = levels;
  return tree;
}
const std::vector<double> kObliviousLabels{7.0, 3.0, 3.0, 7.0};

// These accessors return references, so a change is made in the runtime itself. std::get throws on
// another kind of layout, so a case may only use the accessor that fits its tree.
OptimizedRuntime::BinaryClassifier& flat(OptimizedRuntime& r) { return std::get<OptimizedRuntime::BinaryClassifier>(r); }
OptimizedRuntime::StandardClassifier& standard(OptimizedRuntime& r) {
  return std::get<OptimizedRuntime::StandardClassifier>(r);
}
OptimizedRuntime::ObliviousClassifier& oblivious(OptimizedRuntime& r) {
  return std::get<OptimizedRuntime::ObliviousClassifier>(r);
}
// The position is one in the layout, not in the tree: for flat_tree() the branches are at 0, 1 and
// 3 and the leaves at 2, 4 and 5.
OptimizedBranch& branch(OptimizedRuntime& r, std::size_t at) { return std::get<OptimizedBranch>(flat(r).nodes[at]); }
std::vector<double>& flat_row(OptimizedRuntime& r, std::size_t at) {
  return std::get<BinaryLeaf>(flat(r).nodes[at]).probabilities;
}
gc::OptimizedClassifierNode::Multiway& multiway_root(OptimizedRuntime& r) {
  return std::get<gc::OptimizedClassifierNode::Multiway>(standard(r).nodes[4]);
}

TEST(StoredStopLabels, TheCompiledLayoutOfTheModelsTreeGetsTheTreesClasses) {
  struct Tree {
    const char* name;
    DecisionTreeClassifier tree;
    std::vector<double> labels;
  };
  for (const Tree& t : {Tree{"flat", flat_tree(), kFlatLabels}, Tree{"multiway", multiway_tree(), kMultiwayLabels},
                        Tree{"oblivious", oblivious_tree(), kObliviousLabels}}) {
    SCOPED_TRACE(t.name);
    std::vector<double> compiled_labels;
    const OptimizedRuntime runtime = gc::compile_tree(t.tree, &compiled_labels);
    // The labels handed out while compiling and those recovered from the finished layout are held
    // against the same table, so the two ways cannot drift apart unnoticed.
    EXPECT_EQ(compiled_labels, t.labels);
    EXPECT_EQ(gc::runtime::stored_stop_labels(gc::Model{t.tree}, runtime), t.labels);
  }
}

TEST(StoredStopLabels, ALayoutThatDiffersFromTheCompiledTreeGetsNone) {
  struct Case {
    const char* name;
    DecisionTreeClassifier (*tree)();
    std::function<void(OptimizedRuntime&)> change;
  };
  const Case cases[] = {
      // Flat layouts.
      {"branch feature", flat_tree, [](OptimizedRuntime& r) { branch(r, 0).feature_index = 1; }},
      {"branch threshold", flat_tree, [](OptimizedRuntime& r) { branch(r, 3).threshold_bin = 1; }},
      {"jump over the first child", flat_tree, [](OptimizedRuntime& r) { branch(r, 0).jump_index = 4; }},
      {"jump of a split with one child", flat_tree, [](OptimizedRuntime& r) { branch(r, 1).jump_index = 3; }},
      {"jump direction", flat_tree, [](OptimizedRuntime& r) { branch(r, 3).jump_if_greater = true; }},
      {"jump far past the end", flat_tree,
       [](OptimizedRuntime& r) { branch(r, 3).jump_index = std::uint64_t{1} << 62; }},
      {"jump back to the root", flat_tree, [](OptimizedRuntime& r) { branch(r, 3).jump_index = 0; }},
      {"leaf row entry", flat_tree, [](OptimizedRuntime& r) { flat_row(r, 4)[1] = 0.5; }},
      {"leaf row width", flat_tree, [](OptimizedRuntime& r) { flat_row(r, 5).push_back(0.0); }},
      {"leaf in place of a split", flat_tree, [](OptimizedRuntime& r) { flat(r).nodes[3] = BinaryLeaf{{0.5, 0.5}}; }},
      {"split in place of a leaf", flat_tree,
       [](OptimizedRuntime& r) { flat(r).nodes[5] = OptimizedBranch{0, 0, 6, true}; }},
      {"one node short", flat_tree, [](OptimizedRuntime& r) { flat(r).nodes.pop_back(); }},
      {"one node more", flat_tree, [](OptimizedRuntime& r) { flat(r).nodes.push_back(BinaryLeaf{{1.0, 0.0}}); }},
      {"no nodes", flat_tree, [](OptimizedRuntime& r) { flat(r).nodes.clear(); }},
      {"flat class labels", flat_tree, [](OptimizedRuntime& r) { flat(r).class_labels = {3.0, 8.0}; }},
      {"flat tree in a standard layout", flat_tree,
       [](OptimizedRuntime& r) {
         // This is a well-formed standard layout of the very same tree. It still gets no labels,
         // because compiling this tree yields a flat one.
         const DecisionTreeClassifier tree = flat_tree();
         const auto& nodes = std::get<gc::tree::TreeStructure::Standard>(tree.structure);
         r = OptimizedRuntime::StandardClassifier{gc::build_standard_classifier_nodes(nodes.nodes), nodes.root, kLabels};
       }},
      // Standard layouts.
      {"root", multiway_tree, [](OptimizedRuntime& r) { standard(r).root = 3; }},
      {"standard leaf row", multiway_tree,
       [](OptimizedRuntime& r) {
         // Node 1 is the leaf with counts {2, 1}, so an even 0.5 cannot be its value for class 0.
         std::get<gc::OptimizedClassifierNode::Leaf>(standard(r).nodes[1]).probabilities[0] = 0.5;
       }},
      {"standard split child", multiway_tree,
       [](OptimizedRuntime& r) { std::get<gc::OptimizedClassifierNode::Binary>(standard(r).nodes[3]).children[1] = 2; }},
      {"standard split threshold", multiway_tree,
       [](OptimizedRuntime& r) { std::get<gc::OptimizedClassifierNode::Binary>(standard(r).nodes[3]).threshold_bin = 9; }},
      {"multiway feature", multiway_tree, [](OptimizedRuntime& r) { multiway_root(r).feature_index = 0; }},
      {"multiway largest bin", multiway_tree, [](OptimizedRuntime& r) { multiway_root(r).max_bin_index = 3; }},
      {"multiway lookup entry", multiway_tree, [](OptimizedRuntime& r) { multiway_root(r).child_lookup.set(1, 0); }},
      {"multiway fallback row", multiway_tree,
       [](OptimizedRuntime& r) { multiway_root(r).fallback_probabilities[0] = 0.0; }},
      {"standard node count", multiway_tree, [](OptimizedRuntime& r) { standard(r).nodes.pop_back(); }},
      {"standard class labels", multiway_tree, [](OptimizedRuntime& r) { standard(r).class_labels.push_back(9.0); }},
      {"multiway tree in a flat layout", multiway_tree, [](OptimizedRuntime& r) { r = gc::compile_tree(flat_tree()); }},
      // Oblivious layouts.
      {"level feature", oblivious_tree, [](OptimizedRuntime& r) { oblivious(r).feature_indices[1] = 0; }},
      {"level threshold", oblivious_tree, [](OptimizedRuntime& r) { oblivious(r).threshold_bins[0] = 4; }},
      {"one level fewer", oblivious_tree,
       [](OptimizedRuntime& r) {
         // All three lists shrink together, to one level and 2 leaves. The layout stays consistent
         // in itself and is refused only because the tree has two levels.
         oblivious(r).feature_indices.pop_back();
         oblivious(r).threshold_bins.pop_back();
         oblivious(r).leaf_values.resize(2);
       }},
      {"a feature without a threshold", oblivious_tree,
       [](OptimizedRuntime& r) { oblivious(r).feature_indices.push_back(2); }},
      {"a threshold without a feature", oblivious_tree,
       [](OptimizedRuntime& r) { oblivious(r).threshold_bins.push_back(2); }},
      {"oblivious leaf row", oblivious_tree, [](OptimizedRuntime& r) { oblivious(r).leaf_values[3][1] = 0.5; }},
      {"one leaf short", oblivious_tree, [](OptimizedRuntime& r) { oblivious(r).leaf_values.pop_back(); }},
      {"oblivious class labels", oblivious_tree, [](OptimizedRuntime& r) { oblivious(r).class_labels = {3.0}; }},
      {"oblivious tree in a flat layout", oblivious_tree,
       [](OptimizedRuntime& r) { r = gc::compile_tree(flat_tree()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecisionTreeClassifier tree = c.tree();
    OptimizedRuntime runtime = gc::compile_tree(tree);
    // Only the layout is edited; the model below keeps the untouched tree. A new case must write a
    // value that differs from the compiled one, or the labels come back and the check fails.
    c.change(runtime);
    EXPECT_EQ(gc::runtime::stored_stop_labels(gc::Model{tree}, runtime), std::vector<double>{});
  }
}

TEST(StoredStopLabels, AMultiwayNodeNoWalkReachesStillMakesTheLayoutStandard) {
  // The flat tree with a multiway node outside it compiles to a standard
  // layout, so the flat layout of the nodes the walk reaches is not its own.
  const DecisionTreeClassifier plain = flat_tree();
  DecisionTreeClassifier extended = plain;
  node::Multiway m;
  m.class_counts = {1, 0};
  // Appended as entry 6, after the existing 0 to 5, so root and child positions stay valid and no
  // split points to the new node.
  std::get<gc::tree::TreeStructure::Standard>(extended.structure).nodes.push_back(TreeNode{m});
  // Checked first because the next line rests on it: one multiway node anywhere in the list,
  // reachable or not, is enough to leave the flat form.
  EXPECT_EQ(gc::compile_tree(extended).kind(), OptimizedRuntime::Kind::StandardClassifier);
  EXPECT_EQ(gc::runtime::stored_stop_labels(gc::Model{extended}, gc::compile_tree(plain)), std::vector<double>{});
}

}  // namespace
