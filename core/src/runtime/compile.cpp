// Compiling a trained model into its prediction layouts.
#include "gravelwick/core/runtime/compile.hpp"

#include <algorithm>
#include <utility>

#include "flat_order.hpp"
#include "gravelwick/core/model/model.hpp"
#include "gravelwick/data/cancellation.hpp"
#include "gravelwick/data/errors.hpp"
#include "model_plan.hpp"
#include "stop_labels.hpp"

namespace gravelwick_core {

namespace {

// Appends the flat layout of the subtree at `root` to `out` and returns where
// its root was placed. `leaf_of(node)` is the layout leaf of a tree leaf, and
// `placed(tree_index)` hears of each appended node in turn.
template <typename TreeNodeT, typename OutNode, typename LeafOf, typename Placed>
std::size_t append_flat(const std::vector<TreeNodeT>& nodes, std::size_t root, std::vector<OutNode>& out,
                        LeafOf&& leaf_of, Placed&& placed) {
  // Nodes are appended, so `out` may already hold other nodes. The walk gets `start` so that the
  // positions it reports are indexes into the whole of `out`, not offsets within this subtree.
  const std::size_t start = out.size();
  runtime::walk_flat_order(
      nodes, root, start,
      [&](std::size_t node, std::size_t) {
        out.push_back(leaf_of(nodes[node]));
        placed(node);
        return true;
      },
      [&](std::size_t node, std::size_t, const OptimizedBranch& branch) {
        out.push_back(branch);
        placed(node);
        return true;
      },
      [&](std::size_t branch, std::size_t jump) {
        // A branch is pushed before its jump target is known, and the target is filled in here. It
        // is looked up by index because a later push_back may reallocate `out`, which would leave
        // a saved reference dangling. The std::get also requires that position to hold a branch,
        // not a leaf.
        std::get<OptimizedBranch>(out[branch]).jump_index = jump;
        return true;
      });
  return start;
}

// Accepts only leaf nodes; anything else trips the check. compile_classifier keeps to that by
// sending trees with a multiway node to the standard layout before append_flat is reached.
OptimizedBinaryClassifierNode classifier_leaf(const tree::TreeNode& node) {
  const auto* leaf = std::get_if<tree::TreeNode::Leaf>(&node);
  GW_CHECK(leaf != nullptr,
           "internal error: entered unreachable code: multiway nodes are filtered out before binary layout "
           "construction");
  return OptimizedBinaryClassifierNode::Leaf{normalized_probabilities_from_counts(leaf->class_counts)};
}

// `stop_labels`, when given, gets the class label the tree stores at each
// stop of the layout (stop_labels.hpp).
OptimizedRuntime compile_classifier(const tree::DecisionTreeClassifier& tree, std::vector<double>* stop_labels) {
  // An oblivious tree has one feature and threshold per level, so the layout is parallel arrays
  // instead of nodes. Levels and leaves both keep the tree's order, which leaf numbering depends
  // on.
  if (const auto* oblivious = std::get_if<tree::TreeStructure::Oblivious>(&tree.structure)) {
    OptimizedRuntime::ObliviousClassifier layout;
    for (const auto& level : oblivious->levels) {
      layout.feature_indices.push_back(level.feature);
      layout.threshold_bins.push_back(level.threshold_bin);
    }
    layout.leaf_values.reserve(oblivious->leaf_class_counts.size());
    for (const auto& counts : oblivious->leaf_class_counts) {
      layout.leaf_values.push_back(normalized_probabilities_from_counts(counts));
    }
    layout.class_labels = tree.class_labels;
    if (stop_labels != nullptr) *stop_labels = runtime::oblivious_stop_labels(*oblivious, tree.class_labels);
    return layout;
  }
  const auto& standard = std::get<tree::TreeStructure::Standard>(tree.structure);
  // Labels are appended one at a time below, so anything left over from an earlier call would
  // shift every position. The oblivious case replaces the whole vector instead.
  if (stop_labels != nullptr) {
    stop_labels->clear();
    stop_labels->reserve(standard.nodes.size());
  }
  // Must be called in layout order, since a label's position in `stop_labels` is its only link to
  // a node. If tree node 4 lands at layout position 1, its label has to be the second one pushed.
  auto label = [&](std::size_t node) {
    if (stop_labels != nullptr) stop_labels->push_back(runtime::stop_label_of(standard.nodes[node], tree.class_labels));
  };
  // This test has to come before the flat layout, whose nodes can only be two-way branches or
  // leaves.
  if (runtime::has_multiway_node(standard)) {
    // Standard layouts keep the tree's node indexes.
    for (std::size_t node = 0; stop_labels != nullptr && node < standard.nodes.size(); ++node) label(node);
    // The nodes are converted one for one, so the root and the child indexes stored in the tree
    // stay valid without remapping.
    return OptimizedRuntime::StandardClassifier{build_standard_classifier_nodes(standard.nodes), standard.root,
                                                tree.class_labels};
  }
  OptimizedRuntime::BinaryClassifier layout;
  // The returned position is not needed: `layout.nodes` starts empty, so the root is at 0.
  // append_flat calls `label` right after each push, which keeps labels and nodes in step.
  append_flat(standard.nodes, standard.root, layout.nodes, classifier_leaf, label);
  layout.class_labels = tree.class_labels;
  return layout;
}

// Results keep the order of `members`, which boosting relies on to pair each tree with its entry
// in `tree_weights`. Members go through from_model, so the compile functions are mutually
// recursive.
std::vector<OptimizedRuntime> compile_members(const std::vector<Model>& members) {
  std::vector<OptimizedRuntime> out;
  out.reserve(members.size());
  for (const Model& member : members) {
    // Checked before each member, so cancelling a large ensemble takes effect between trees. The
    // exception discards the members compiled so far.
    gravelwick_data::throw_if_cancelled();
    out.push_back(OptimizedRuntime::from_model(member));
  }
  return out;
}

OptimizedRuntime compile_regressor(const tree::DecisionTreeRegressor& tree) {
  if (const auto* oblivious = std::get_if<tree::RegressionTreeStructure::Oblivious>(&tree.structure)) {
    OptimizedRuntime::ObliviousRegressor layout;
    for (const auto& level : oblivious->levels) {
      layout.feature_indices.push_back(level.feature);
      layout.threshold_bins.push_back(level.threshold_bin);
    }
    layout.leaf_values = oblivious->leaf_values;
    return layout;
  }
  const auto& standard = std::get<tree::RegressionTreeStructure::Standard>(tree.structure);
  OptimizedRuntime::BinaryRegressor layout;
  append_binary_regressor_node(standard.nodes, standard.root, layout.nodes);
  return layout;
}

}  // namespace

// Writes counts.size() values, so `out` must have room for that many. Counts {3, 1} give 0.75 and
// 0.25.
void normalized_probabilities_from_counts(std::span<const std::size_t> counts, double* out) {
  // The sum is 128 bits wide because adding several 64-bit counts could wrap around and give a
  // wrong total.
  unsigned __int128 sum = 0;
  for (const std::size_t c : counts) sum += c;
  // A node with no samples, or an empty span, would otherwise divide by zero and yield NaN. Its
  // row is all zeros, so callers can't assume that a row sums to 1.
  if (sum == 0) {
    std::fill(out, out + counts.size(), 0.0);
    return;
  }
  const auto total = static_cast<double>(sum);
  for (std::size_t k = 0; k < counts.size(); ++k) out[k] = static_cast<double>(counts[k]) / total;
}

std::vector<double> normalized_probabilities_from_counts(std::span<const std::size_t> counts) {
  std::vector<double> row(counts.size());
  normalized_probabilities_from_counts(counts, row.data());
  return row;
}

// Shares append_flat with the classifier, but passes an empty `placed` callback because no labels
// are collected. A node handed over as a leaf that is not one makes std::get throw.
std::size_t append_binary_regressor_node(const std::vector<tree::RegressionNode>& nodes, std::size_t node,
                                         std::vector<OptimizedBinaryRegressorNode>& out) {
  return append_flat(
      nodes, node, out,
      [](const tree::RegressionNode& n) {
        return OptimizedBinaryRegressorNode::Leaf{std::get<tree::RegressionNode::Leaf>(n).value};
      },
      [](std::size_t) {});
}

OptimizedClassifierNode standard_classifier_node(const tree::TreeNode& node) {
  if (const auto* leaf = std::get_if<tree::TreeNode::Leaf>(&node)) {
    return OptimizedClassifierNode::Leaf{normalized_probabilities_from_counts(leaf->class_counts)};
  }
  if (const auto* binary = std::get_if<tree::TreeNode::Binary>(&node)) {
    OptimizedClassifierNode::Binary b;
    b.feature_index = binary->feature;
    b.threshold_bin = binary->threshold_bin;
    // Children stay as indexes into the tree's own node vector, which is right only while the
    // output keeps the same order and length.
    b.children[0] = binary->left;
    b.children[1] = binary->right;
    return b;
  }
  const auto& multiway = std::get<tree::TreeNode::Multiway>(node);
  std::uint64_t max_bin = 0;
  // The largest bin fixes the size of the lookup. Branches on bins 2 and 5 give a maximum of 5 and
  // a lookup built with 6, so bin 5 still has a slot; bins 0, 1, 3 and 4 are never set. With no
  // branches the maximum stays 0.
  for (const auto& branch : multiway.branches) max_bin = std::max<std::uint64_t>(max_bin, branch.first);
  OptimizedClassifierNode::Multiway m;
  m.feature_index = multiway.feature;
  m.max_bin_index = max_bin;
  m.child_lookup = ChildLookup(max_bin + 1);
  for (const auto& [bin, child] : multiway.branches) m.child_lookup.set(bin, child);
  // Built from the counts of this node itself, not from those of a child.
  m.fallback_probabilities = normalized_probabilities_from_counts(multiway.class_counts);
  return m;
}

// Produces exactly one output per input, in the same order; compile_classifier depends on this
// when it reuses the tree's root index.
std::vector<OptimizedClassifierNode> build_standard_classifier_nodes(const std::vector<tree::TreeNode>& nodes) {
  std::vector<OptimizedClassifierNode> out;
  out.reserve(nodes.size());
  for (const tree::TreeNode& node : nodes) out.push_back(standard_classifier_node(node));
  return out;
}

OptimizedRuntime compile_tree(const tree::DecisionTreeClassifier& tree, std::vector<double>* stop_labels) {
  return compile_classifier(tree, stop_labels);
}

OptimizedRuntime compile_tree(const tree::DecisionTreeRegressor& tree) { return compile_regressor(tree); }

OptimizedRuntime compile_forest(const RandomForest& forest) {
  // Regression returns before the checks below, so a regression forest with no trees compiles to
  // an empty member list, while an empty classification forest is an error.
  if (forest.task == Task::Regression) return OptimizedRuntime::ForestRegressor{compile_members(forest.trees)};
  GW_CHECK(!forest.trees.empty(), "index out of range: classification forest has a first member");
  // The forest's labels come from its first tree, hence the check above: front() on an empty
  // vector is undefined. This is a local copy, so it can be moved into the layout.
  std::optional<std::vector<double>> labels = forest.trees.front().class_labels();
  GW_CHECK(labels.has_value(), "classification forest stores class labels");
  return OptimizedRuntime::ForestClassifier{compile_members(forest.trees), std::move(*labels)};
}

OptimizedRuntime compile_boosted(const GradientBoostedTrees& booster, bool raw_scores) {
  // With `raw_scores`, a classification booster gets the regressor layout as well. That path
  // doesn't need class labels and drops them from the result.
  if (booster.task == Task::Regression || raw_scores) {
    return OptimizedRuntime::BoostedRegressor{compile_members(booster.trees), booster.tree_weights,
                                              booster.base_score};
  }
  GW_CHECK(booster.class_labels.has_value(), "classification boosting stores class labels");
  return OptimizedRuntime::BoostedBinaryClassifier{compile_members(booster.trees), booster.tree_weights,
                                                   booster.base_score, *booster.class_labels};
}

// Tries each model kind in turn, and the last line dereferences without a test, so a model that is
// none of the first three must be a booster. Stop labels are not collected on this route;
// compile_tree is the entry point that can request them.
OptimizedRuntime OptimizedRuntime::from_model(const Model& model) {
  if (const auto* classifier = model.classifier()) return compile_classifier(*classifier, nullptr);
  if (const auto* regressor = model.regressor()) return compile_regressor(*regressor);
  if (const auto* forest = model.random_forest()) return compile_forest(*forest);
  return compile_boosted(*model.gradient_boosted_trees(), false);
}

}  // namespace gravelwick_core
