// Row-by-row walks of a classification tree: the reference for the block
// prediction of the ensembles, and what the per-row predictions use.
#include <vector>

#include "gravelwick/core/runtime/layouts.hpp"
#include "gravelwick/core/tree/classifier.hpp"
#include "gravelwick/core/runtime/layouts.hpp"
#include "gravelwick/data/errors.hpp"
#include "gravelwick/data/table.hpp"

namespace gravelwick_core::tree {

namespace {

// The class index and class counts where the walk for `row` stops.
struct Reached {
  std::size_t class_index;
  const std::vector<std::size_t>* counts;
};

Reached walk(const DecisionTreeClassifier& tree, const gravelwick_data::TableAccess& table, std::size_t row) {
  if (const auto* oblivious = std::get_if<TreeStructure::Oblivious>(&tree.structure)) {
    std::size_t leaf = 0;
    for (const auto& level : oblivious->levels) {
      leaf = 2 * leaf + (table.binned_value(level.feature, row) > level.threshold_bin ? 1 : 0);
    }
    GW_CHECK(leaf < oblivious->leaf_class_indices.size() && leaf < oblivious->leaf_class_counts.size(),
             "oblivious leaf index within the leaf lists");
    return {oblivious->leaf_class_indices[leaf], &oblivious->leaf_class_counts[leaf]};
  }
  const auto& standard = std::get<TreeStructure::Standard>(tree.structure);
  const auto& nodes = standard.nodes;
  std::size_t index = standard.root;
  // A grown tree reaches a leaf in fewer steps than it has nodes; the bound
  // keeps a malformed rebuilt tree (a cycle) from walking forever.
  for (std::size_t steps = 0; steps <= nodes.size(); ++steps) {
    GW_CHECK(index < nodes.size(), "tree node index within the node list");
    const TreeNode& node = nodes[index];
    if (const auto* leaf = std::get_if<TreeNode::Leaf>(&node)) return {leaf->class_index, &leaf->class_counts};
    if (const auto* binary = std::get_if<TreeNode::Binary>(&node)) {
      index = table.binned_value(binary->feature, row) > binary->threshold_bin ? binary->right : binary->left;
      continue;
    }
    const auto& multiway = std::get<TreeNode::Multiway>(node);
    const std::uint16_t bin = table.binned_value(multiway.feature, row);
    const auto it = std::find_if(multiway.branches.begin(), multiway.branches.end(),
                                 [bin](const auto& branch) { return branch.first == bin; });
    if (it == multiway.branches.end()) return {multiway.class_index, &multiway.class_counts};
    index = it->second;
  }
  GW_CHECK(false, "tree walk ends at a leaf");
  return {0, nullptr};
}

}  // namespace

double DecisionTreeClassifier::predict_row(const gravelwick_data::TableAccess& table, std::size_t row) const {
  const Reached reached = walk(*this, table, row);
  GW_CHECK(reached.class_index < class_labels.size(), "class index within the class labels");
  return class_labels[reached.class_index];
}

std::vector<double> DecisionTreeClassifier::predict_proba_row(const gravelwick_data::TableAccess& table,
                                                              std::size_t row) const {
  const Reached reached = walk(*this, table, row);
  return normalized_probabilities_from_counts(*reached.counts);
}

}  // namespace gravelwick_core::tree
