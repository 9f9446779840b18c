/*
 * Builds a model package in memory by arithmetic alone, with no training and no random generator,
 * so equal arguments give equal documents. forest_document fills in the package fields and calls
 * grow once per tree with a different salt; grow recurses, derives a salt for each child and takes
 * splits, leaves and statistics from it. Node ids are positions in the tree's vector, so nodes may
 * only be appended, never inserted or reordered.
 */
#pragma once
// A synthetic forest document for the document benchmarks: `trees`
// classification trees, each a complete binary tree of `depth` branch levels
// (2^(depth+1) - 1 nodes) with statistics, numeric splits and class leaves.
#include <cstdint>
#include <string>
#include <vector>

#include "gravelwick/core/ir/package.hpp"

namespace bench_forest {

namespace ir = gravelwick_core::ir;

// Both the declared feature count and the modulus for split features, which keeps the indices in
// 0..19.
constexpr std::uint64_t kFeatures = 20;

inline std::string feature_name(std::uint64_t feature) {
  std::string name = "f";
  name += std::to_string(feature);
  return name;
}

// The three counts add up to n: for n = 100 and salt = 5 they are 33, 38 and 29. An n of 16 or
// more keeps the last one from wrapping below zero, which bounds the depth, since grow halves the
// rows at each level.
inline ir::NodeStats stats(std::uint64_t n, bool branch, std::uint64_t salt) {
  ir::NodeStats s;
  s.sample_count = n;
  s.class_counts = std::vector<std::uint64_t>{n / 3, n / 3 + salt % 7, n - 2 * (n / 3) - salt % 7};
  // Impurity starts at 2/3, the Gini maximum for three classes, and drops by at most 0.096. Leaves
  // leave both fields unset.
  if (branch) {
    s.impurity = 0.6666666666666666 - static_cast<double>(salt % 97) / 1000.0;
    s.gain = static_cast<double>(salt % 89) / 997.0;
  }
  return s;
}

// Appends the subtree below `level` and returns its root's id (post-order:
// children first, root last).
inline std::uint64_t grow(std::vector<ir::NodeTreeNode>& nodes, int level, int depth, std::uint64_t rows,
                          std::uint64_t salt) {
  // Levels 0 to depth are branches and the leaves sit at depth + 1, so a depth of 0 gives one
  // branch and two leaves.
  if (level == depth + 1) {
    const auto id = static_cast<std::uint64_t>(nodes.size());
    nodes.push_back(ir::NodeTreeNode::Leaf{
        .node_id = id,
        .depth = static_cast<std::uint64_t>(level),
        .leaf = ir::LeafPayload::ClassIndex{.class_index = salt % 3, .class_value = static_cast<double>(salt % 3)},
        .stats = stats(rows, false, salt)});
    return id;
  }
  // The right child takes rows - rows / 2, so an odd count loses no row. Salt 1 passes 32 to the
  // left and 33 to the right; overflow in deep trees merely wraps, as the type is unsigned.
  const std::uint64_t left = grow(nodes, level + 1, depth, rows / 2, salt * 31 + 1);
  const std::uint64_t right = grow(nodes, level + 1, depth, rows - rows / 2, salt * 31 + 2);
  // Must be read after both calls, which append nodes. With a depth of 0 the leaves get ids 0 and
  // 1 and the root 2.
  const auto id = static_cast<std::uint64_t>(nodes.size());
  const std::uint64_t feature = salt % kFeatures;
  nodes.push_back(ir::NodeTreeNode::BinaryBranch{
      .node_id = id,
      .depth = static_cast<std::uint64_t>(level),
      .split = ir::BinarySplit::NumericBinThreshold{.feature_index = feature,
                                                    .feature_name = feature_name(feature),
                                                    .op = "<=",
                                                    .threshold_bin = static_cast<std::uint16_t>(salt % 128),
                                                    .threshold_upper_bound = static_cast<double>(salt % 1000) * 0.37,
                                                    .comparison_dtype = "uint16"},
      .children = ir::BinaryChildren{.left = left, .right = right},
      .stats = stats(rows, true, salt)});
  return id;
}

inline ir::ModelPackageIr forest_document(int trees, int depth) {
  ir::ModelPackageIr d;
  d.ir_version = "1.0.0";
  d.format_name = "gravelwick-ir";
  d.producer = {"gravelwick-core", "0.1.0", "cpp", "x86_64"};
  d.model.algorithm = "rf";
  d.model.task = "classification";
  d.model.tree_type = "cart";
  d.model.representation = "node_tree";
  d.model.num_features = kFeatures;
  d.model.num_outputs = 1;
  d.model.is_ensemble = true;
  for (int t = 0; t < trees; ++t) {
    ir::TreeDefinition::NodeTree tree{.tree_id = 0, .weight = 1.0, .root_node_id = 0, .nodes = {}};
    // The root is appended last, so its id is known only from the return value. Salts start at 1
    // and differ per tree, which varies their contents.
    tree.root_node_id = grow(tree.nodes, 0, depth, 100000, static_cast<std::uint64_t>(t) + 1);
    d.model.trees.push_back(std::move(tree));
  }
  // One weight per tree; the length has to follow the tree count.
  d.model.aggregation = {"average_class_probabilities", std::vector<double>(trees, 1.0), true, std::nullopt};
  d.training_metadata.algorithm = "rf";
  d.training_metadata.task = "classification";
  d.training_metadata.tree_type = "cart";
  d.training_metadata.criterion = "gini";
  // Three labels, to match the leaves' salt % 3 and the three counts in stats.
  d.training_metadata.class_labels = std::vector<double>{0.0, 1.0, 2.0};
  return d;
}

}  // namespace bench_forest
