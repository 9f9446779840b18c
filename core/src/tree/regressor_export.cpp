// Tree export of regression trees, their training metadata and the row-by-row
// walk.
#include <utility>
#include <vector>

#include "gravelwick/core/tree/export.hpp"
#include "gravelwick/core/tree/regressor.hpp"
#include "gravelwick/data/errors.hpp"
#include "gravelwick/data/table.hpp"

namespace gravelwick_core::tree {

namespace regressor {

// Entries of `depths` line up with `nodes` by index. A leaf visits nothing, so the descent along
// that path ends there, while a split hands on both of its children.
void populate_depths(std::span<const RegressionNode> nodes, std::size_t node, std::size_t depth,
                     std::span<std::size_t> depths) {
  fill_subtree_depths(nodes, node, depth, depths, [](const RegressionNode& current, auto&& visit) {
    if (const auto* split = std::get_if<RegressionNode::Binary>(&current)) {
      visit(split->left);
      visit(split->right);
    }
  });
}

}  // namespace regressor

// ---------------------------------------------------------------------------
// DecisionTreeRegressor

double DecisionTreeRegressor::predict_row(const gravelwick_data::TableAccess& table, std::size_t row) const {
  if (const auto* standard = std::get_if<RegressionTreeStructure::Standard>(&structure)) {
    const std::vector<RegressionNode>& nodes = standard->nodes;
    // The root is stored explicitly and need not be node 0, so the walk has to start from it.
    std::size_t index = standard->root;
    // A grown tree reaches a leaf in at most node-count steps; a longer walk
    // means a cycle in a rebuilt tree.
    for (std::size_t steps = 0; steps <= nodes.size(); ++steps) {
      // Checked on each step before indexing, because the next index comes straight from stored
      // child links, which may point past the vector in a rebuilt tree.
      GW_CHECK(index < nodes.size(), "regression tree node index out of range");
      const RegressionNode& node = nodes[index];
      if (const auto* leaf = std::get_if<RegressionNode::Leaf>(&node)) return leaf->value;
      const auto& split = std::get<RegressionNode::Binary>(node);
      // A bin equal to the threshold goes left: with threshold_bin 3, bin 3 goes left and bin 4
      // goes right.
      index = table.binned_value(split.feature, row) <= split.threshold_bin ? split.left : split.right;
    }
    GW_CHECK(false, "regression tree walk does not reach a leaf");
  }
  const auto& oblivious = std::get<RegressionTreeStructure::Oblivious>(structure);
  std::size_t index = 0;
  for (const ObliviousLevelSplit& level : oblivious.levels) {
    // Each level appends one bit, the first level being the most significant. Outcomes right,
    // left, right give 1, then 2, then 5. A tree without levels keeps index 0 and reads the single
    // leaf.
    index = 2 * index + (table.binned_value(level.feature, row) > level.threshold_bin ? 1 : 0);
  }
  // With L levels the index can reach 2^L - 1, so a leaf vector shorter than 2^L fails here
  // instead of being read out of bounds.
  GW_CHECK(index < oblivious.leaf_values.size(), "oblivious leaf index out of range");
  return oblivious.leaf_values[index];
}

ir::TreeDefinition DecisionTreeRegressor::to_ir_tree() const {
  if (const auto* standard = std::get_if<RegressionTreeStructure::Standard>(&structure)) {
    const std::vector<RegressionNode>& nodes = standard->nodes;
    std::vector<std::size_t> depths(nodes.size(), 0);
    regressor::populate_depths(nodes, standard->root, 0, depths);
    ir::TreeDefinition::NodeTree tree;
    tree.tree_id = 0;
    tree.weight = 1.0;
    tree.root_node_id = standard->root;
    tree.nodes.reserve(nodes.size());
    // Node ids are positions in `nodes`, and each node is exported in that order. This is why the
    // root and the left and right indices can be copied unchanged; skipping or reordering nodes
    // would break those links.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (const auto* leaf = std::get_if<RegressionNode::Leaf>(&nodes[i])) {
        ir::NodeStats stats;
        stats.sample_count = leaf->sample_count;
        stats.variance = leaf->variance;
        tree.nodes.push_back(ir::NodeTreeNode::Leaf{i, depths[i], ir::LeafPayload::RegressionValue{leaf->value},
                                                    std::move(stats)});
      } else {
        const auto& split = std::get<RegressionNode::Binary>(nodes[i]);
        ir::NodeStats stats;
        stats.sample_count = split.sample_count;
        stats.impurity = split.impurity;
        stats.gain = split.gain;
        stats.variance = split.variance;
        tree.nodes.push_back(ir::NodeTreeNode::BinaryBranch{
            i, depths[i], regressor::binary_split_ir(split.feature, split.threshold_bin, feature_preprocessing),
            ir::BinaryChildren{split.left, split.right}, std::move(stats)});
      }
    }
    return tree;
  }
  const auto& oblivious = std::get<RegressionTreeStructure::Oblivious>(structure);
  ir::TreeDefinition::ObliviousLevels tree;
  tree.tree_id = 0;
  tree.weight = 1.0;
  tree.depth = oblivious.levels.size();
  for (std::size_t i = 0; i < oblivious.levels.size(); ++i) {
    const ObliviousLevelSplit& level = oblivious.levels[i];
    ir::NodeStats stats;
    stats.sample_count = level.sample_count;
    stats.impurity = level.impurity;
    stats.gain = level.gain;
    tree.levels.push_back(ir::ObliviousLevel{
        i, regressor::oblivious_split_ir(level.feature, level.threshold_bin, feature_preprocessing), std::move(stats)});
  }
  tree.leaf_indexing = leaf_indexing_ir();
  // The leaf id is the position in leaf_values, the same number predict_row assembles from the
  // level outcomes, so the order must be kept.
  for (std::size_t i = 0; i < oblivious.leaf_values.size(); ++i) {
    ir::NodeStats stats;
    // The count and variance vectors may be shorter than leaf_values. A leaf beyond their end is
    // exported with count 0 and no variance.
    stats.sample_count = i < oblivious.leaf_sample_counts.size() ? oblivious.leaf_sample_counts[i] : 0;
    stats.variance = i < oblivious.leaf_variances.size() ? oblivious.leaf_variances[i] : std::nullopt;
    tree.leaves.push_back(
        ir::IndexedLeaf{i, ir::LeafPayload::RegressionValue{oblivious.leaf_values[i]}, std::move(stats)});
  }
  return tree;
}

ir::TrainingMetadata DecisionTreeRegressor::training_metadata() const {
  return single_tree_metadata(Task::Regression, lower_name(tree_type), criterion, canaries, options);
}

}  // namespace gravelwick_core::tree
