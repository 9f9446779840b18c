#pragma once
// Building the compiled layouts from trained trees (used by
// OptimizedRuntime::from_model and by boosting's update of its predictions
// after each round; the node layouts are exposed for tests).
#include <cstddef>
#include <vector>

#include "gravelwick/core/runtime/layouts.hpp"
#include "gravelwick/core/tree/classifier.hpp"
#include "gravelwick/core/tree/regressor.hpp"

namespace gravelwick_core {

struct RandomForest;
struct GradientBoostedTrees;

// The compiled layouts of each learner (see OptimizedRuntime::from_model): a
// regression tree as ObliviousRegressor or BinaryRegressor (see
// append_binary_regressor_node); a classification tree as
// ObliviousClassifier, as StandardClassifier when it has a multiway node (see
// build_standard_classifier_nodes), else as BinaryClassifier in the flat order
// of append_binary_regressor_node with leaves as probability rows. A boosted
// classifier with `raw_scores` compiles to the boosted regressor of its raw
// score. `stop_labels`, when given, gets the label of the class a
// classification tree stores at each stop of its layout, in the same pass:
// per node of a flat or standard layout (0 at binary splits, where no walk
// stops), per leaf of an oblivious one.
OptimizedRuntime compile_tree(const tree::DecisionTreeClassifier& tree, std::vector<double>* stop_labels = nullptr);
OptimizedRuntime compile_tree(const tree::DecisionTreeRegressor& tree);
OptimizedRuntime compile_forest(const RandomForest& forest);
OptimizedRuntime compile_boosted(const GradientBoostedTrees& booster, bool raw_scores);

// Append the flat pre-order layout of the subtree at `node` to `out` and
// return where its root was placed. Of two distinct children the one with
// more training rows (the left one on a tie) directly follows its parent; a
// split whose children are one node appends it once. The walk goes to the
// jump when (bin > threshold) equals jump_if_greater, so rows with
// bin > threshold always reach the tree's right child. Built with an explicit
// stack: trees thousands of levels deep compile without deep recursion.
std::size_t append_binary_regressor_node(const std::vector<tree::RegressionNode>& nodes, std::size_t node,
                                         std::vector<OptimizedBinaryRegressorNode>& out);

// One node per tree node, in the tree's own order and indexes.
std::vector<OptimizedClassifierNode> build_standard_classifier_nodes(const std::vector<tree::TreeNode>& nodes);
// The standard layout's node of one tree node.
OptimizedClassifierNode standard_classifier_node(const tree::TreeNode& node);

}  // namespace gravelwick_core
