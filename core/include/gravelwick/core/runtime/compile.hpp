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

// The layout of one regression tree: ObliviousRegressor for an oblivious
// tree, else BinaryRegressor (see append_binary_regressor_node).
OptimizedRuntime compile_regressor(const tree::DecisionTreeRegressor& tree);

// Append the flat pre-order layout of the subtree at `node` to `out` and
// return where its root was placed. Of two distinct children the one with
// more training rows (the left one on a tie) directly follows its parent; a
// split whose children are one node appends it once. The walk goes to the
// jump when (bin > threshold) equals jump_if_greater, so rows with
// bin > threshold always reach the tree's right child. Built with an explicit
// stack: trees thousands of levels deep compile without deep recursion.
std::size_t append_binary_regressor_node(const std::vector<tree::RegressionNode>& nodes, std::size_t node,
                                         std::vector<OptimizedBinaryRegressorNode>& out);
// The same for classification trees, leaves as probability rows. A multiway
// node is an internal error (such trees compile to StandardClassifier).
// `sources`, when given, gets the tree node index of each appended node.
std::size_t append_binary_classifier_node(const std::vector<tree::TreeNode>& nodes, std::size_t node,
                                          std::vector<OptimizedBinaryClassifierNode>& out,
                                          std::vector<std::size_t>* sources = nullptr);

// One node per tree node, in the tree's own order and indexes.
std::vector<OptimizedClassifierNode> build_standard_classifier_nodes(const std::vector<tree::TreeNode>& nodes);

}  // namespace gravelwick_core
