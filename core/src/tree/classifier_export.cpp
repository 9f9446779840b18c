// Tree export of classification trees and their training metadata.
#include <string>

#include "gravelwick/core/tree/classifier.hpp"
#include "gravelwick/core/tree/export.hpp"

namespace gravelwick_core::tree {

namespace classifier {

// Depths are written by node index, so `depths` needs an entry for every node that can be reached.
// `depth` is the depth of the starting node itself, and a leaf visits no children, which ends the
// descent.
void populate_depths(std::span<const TreeNode> nodes, std::size_t node, std::size_t depth,
                     std::span<std::size_t> depths) {
  fill_subtree_depths(nodes, node, depth, depths, [](const TreeNode& current, auto&& visit) {
    if (const auto* binary = std::get_if<TreeNode::Binary>(&current)) {
      visit(binary->left);
      visit(binary->right);
    } else if (const auto* multiway = std::get_if<TreeNode::Multiway>(&current)) {
      for (const auto& branch : multiway->branches) visit(branch.second);
    }
  });
}

}  // namespace classifier

namespace {

// An index beyond the labels still yields a payload, with the index kept and the value set to 0.0.
ir::LeafPayload class_payload(const DecisionTreeClassifier& tree, std::size_t class_index) {
  const double value = class_index < tree.class_labels.size() ? tree.class_labels[class_index] : 0.0;
  return ir::LeafPayload::ClassIndex{class_index, value};
}

std::vector<std::uint64_t> to_u64(const std::vector<std::size_t>& counts) {
  return std::vector<std::uint64_t>(counts.begin(), counts.end());
}

}  // namespace

// Writes one of two forms, depending on the structure held: a list of levels with indexed leaves,
// or a list of nodes linked by id.
ir::TreeDefinition DecisionTreeClassifier::to_ir_tree() const {
  if (const auto* oblivious = std::get_if<TreeStructure::Oblivious>(&structure)) {
    ir::TreeDefinition::ObliviousLevels out;
    out.tree_id = 0;
    out.weight = 1.0;
    out.depth = oblivious->levels.size();
    for (std::size_t i = 0; i < oblivious->levels.size(); ++i) {
      const auto& level = oblivious->levels[i];
      ir::NodeStats stats;
      stats.sample_count = level.sample_count;
      stats.impurity = level.impurity;
      stats.gain = level.gain;
      out.levels.push_back(ir::ObliviousLevel{
          i, classifier::oblivious_split_ir(level.feature, level.threshold_bin, feature_preprocessing), stats});
    }
    out.leaf_indexing = leaf_indexing_ir();
    const std::size_t n_leaves = oblivious->leaf_class_indices.size();
    // The position i is the leaf's index and encodes its path, with the first level as the highest
    // bit and 1 for a bin above the threshold. Over three levels, above, not above, above gives 4
    // + 0 + 1 = 5.
    for (std::size_t i = 0; i < n_leaves; ++i) {
      ir::NodeStats stats;
      // The class index list sets the number of leaves; where the sample count list is shorter the
      // count is written as 0, and missing class counts are left out.
      stats.sample_count = i < oblivious->leaf_sample_counts.size() ? oblivious->leaf_sample_counts[i] : 0;
      if (i < oblivious->leaf_class_counts.size()) stats.class_counts = to_u64(oblivious->leaf_class_counts[i]);
      out.leaves.push_back(ir::IndexedLeaf{i, class_payload(*this, oblivious->leaf_class_indices[i]), stats});
    }
    return out;
  }

  const auto& standard = std::get<TreeStructure::Standard>(structure);
  const auto& nodes = standard.nodes;
  // Nodes do not store their depth, so all depths are worked out from the root before the first
  // node is written.
  std::vector<std::size_t> depths(nodes.size(), 0);
  classifier::populate_depths(nodes, standard.root, 0, depths);
  ir::TreeDefinition::NodeTree out;
  out.tree_id = 0;
  out.weight = 1.0;
  out.root_node_id = standard.root;
  out.nodes.reserve(nodes.size());
  // A node's id is its position in the list. The nodes must be written in this order without
  // skipping any, because the root and child links are copied unchanged as ids.
  for (std::size_t id = 0; id < nodes.size(); ++id) {
    const TreeNode& node = nodes[id];
    if (const auto* leaf = std::get_if<TreeNode::Leaf>(&node)) {
      // A leaf has no split, so its impurity and gain keep their defaults.
      ir::NodeStats stats;
      stats.sample_count = leaf->sample_count;
      stats.class_counts = to_u64(leaf->class_counts);
      out.nodes.push_back(ir::NodeTreeNode::Leaf{id, depths[id], class_payload(*this, leaf->class_index), stats});
    } else if (const auto* binary = std::get_if<TreeNode::Binary>(&node)) {
      ir::NodeStats stats;
      stats.sample_count = binary->sample_count;
      stats.impurity = binary->impurity;
      stats.gain = binary->gain;
      stats.class_counts = to_u64(binary->class_counts);
      out.nodes.push_back(ir::NodeTreeNode::BinaryBranch{
          id, depths[id], classifier::binary_split_ir(binary->feature, binary->threshold_bin, feature_preprocessing),
          ir::BinaryChildren{binary->left, binary->right}, stats});
    } else {
      // Only a multiway node can remain here; a new node kind without a branch of its own would
      // make this std::get throw.
      const auto& multiway = std::get<TreeNode::Multiway>(node);
      ir::NodeStats stats;
      stats.sample_count = multiway.sample_count;
      stats.impurity = multiway.impurity;
      stats.gain = multiway.gain;
      stats.class_counts = to_u64(multiway.class_counts);
      ir::NodeTreeNode::MultiwayBranch branch;
      branch.node_id = id;
      branch.depth = depths[id];
      branch.split = ir::MultiwaySplit{"binned_value_multiway", multiway.feature, feature_name(multiway.feature),
                                       "uint16"};
      // Each branch is taken on an exact bin match, unlike the threshold test of a binary node.
      for (const auto& [bin, child] : multiway.branches) branch.branches.push_back(ir::MultiwayBranch{bin, child});
      // A bin with no branch stops at this node and predicts its own class, as the row walk does
      // in predict_row.
      branch.unmatched_leaf = class_payload(*this, multiway.class_index);
      branch.stats = stats;
      out.nodes.push_back(std::move(branch));
    }
  }
  return out;
}

ir::TrainingMetadata DecisionTreeClassifier::training_metadata() const {
  ir::TrainingMetadata out =
      single_tree_metadata(Task::Classification, lower_name(tree_type), criterion, canaries, options);
  // The shared metadata knows nothing of classes, so the labels are added here for readers to map
  // class indices to target values.
  out.class_labels = class_labels;
  return out;
}

}  // namespace gravelwick_core::tree
