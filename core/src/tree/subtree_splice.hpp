#pragma once
// Splicing subtrees grown apart back into a growth's node list: the growths
// that set subtrees aside (binary and multiway) leave a placeholder where
// each subtree's nodes go, and grow the subtrees into lists of their own.
#include <concepts>
#include <cstddef>
#include <variant>
#include <vector>

#include "gravelwick/core/tree/classifier.hpp"
#include "gravelwick/core/tree/regressor.hpp"
#include "gravelwick/data/errors.hpp"

namespace gravelwick_core::tree::detail {

// A node's children (of a regression or classification node, binary or
// multiway), each replaced by relink(child).
template <typename Node, typename Relink>
  requires std::same_as<Node, RegressionNode> || std::same_as<Node, TreeNode>
void relink_children(Node& node, Relink&& relink) {
  if (auto* split = std::get_if<typename Node::Binary>(&node)) {
    split->left = relink(split->left);
    split->right = relink(split->right);
  }
  if constexpr (std::same_as<Node, TreeNode>) {
    if (auto* split = std::get_if<TreeNode::Multiway>(&node)) {
      for (auto& branch : split->branches) branch.second = relink(branch.second);
    }
  }
}

// Puts every subtree's nodes where growing it in place would have appended
// them: `nodes` holds the growth's own nodes, subtree k's placeholder at
// index subtrees[k].placeholder (ascending in k); the subtree's nodes are
// subtrees[k].nodes (linked within it, its root at subtrees[k].root).
// Children are relinked to the new indices; returns the new index of the
// node at `root`. The subtrees' nodes are moved out.
template <typename Node, typename Subtree>
std::size_t splice_subtree_nodes(std::vector<Node>& nodes, std::vector<Subtree>& subtrees, std::size_t root) {
  std::vector<Node> upper = std::move(nodes);
  std::size_t total = upper.size();
  for (const Subtree& subtree : subtrees) total += subtree.nodes.size() - 1;
  nodes.clear();
  nodes.reserve(total);
  std::vector<std::size_t> moved_to(upper.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < upper.size(); ++i) {
    if (next < subtrees.size() && subtrees[next].placeholder == i) {
      Subtree& subtree = subtrees[next++];
      const std::size_t offset = nodes.size();
      for (Node& node : subtree.nodes) {
        relink_children(node, [offset](std::size_t child) { return child + offset; });
        nodes.push_back(std::move(node));
      }
      moved_to[i] = offset + subtree.root;
      continue;
    }
    relink_children(upper[i], [&](std::size_t child) { return moved_to[child]; });
    moved_to[i] = nodes.size();
    nodes.push_back(std::move(upper[i]));
  }
  GW_CHECK(next == subtrees.size() && nodes.size() == total, "every subtree is spliced at its placeholder");
  return moved_to[root];
}

}  // namespace gravelwick_core::tree::detail
