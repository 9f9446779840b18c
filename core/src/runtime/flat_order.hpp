#pragma once
// The order in which a binary tree's nodes sit in its flat layout (see
// append_binary_regressor_node): one walk, shared by compiling a tree
// (compile.cpp) and by checking that a stored layout is a tree's compiled
// form (stop_labels.cpp).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "gravelwick/core/runtime/layouts.hpp"
#include "gravelwick/core/tree/classifier.hpp"
#include "gravelwick/core/tree/regressor.hpp"
#include "gravelwick/data/errors.hpp"

namespace gravelwick_core::runtime {

inline std::size_t sample_count_of(const tree::RegressionNode& node) {
  if (const auto* leaf = std::get_if<tree::RegressionNode::Leaf>(&node)) return leaf->sample_count;
  return std::get<tree::RegressionNode::Binary>(node).sample_count;
}

inline std::size_t sample_count_of(const tree::TreeNode& node) {
  return std::visit([](const auto& n) { return n.sample_count; }, static_cast<const tree::TreeNode::variant&>(node));
}

// Whether a standard tree compiles to the standard layout (it has a
// multiway node) rather than the flat one.
inline bool has_multiway_node(const tree::TreeStructure::Standard& standard) {
  return std::any_of(standard.nodes.begin(), standard.nodes.end(), [](const tree::TreeNode& node) {
    return std::holds_alternative<tree::TreeNode::Multiway>(node);
  });
}

// A split node as the flat walk reads it; rows with bin > threshold go right.
struct FlatSplit {
  std::size_t feature = 0;
  std::uint16_t threshold = 0;
  std::size_t left = 0;
  std::size_t right = 0;
};

// The split of a binary node; nothing for any other node, which the walk
// hands to `leaf` (a multiway node is in no flat layout: trees with one
// compile to the standard layout).
inline std::optional<FlatSplit> flat_split(const tree::TreeNode& node) {
  const auto* b = std::get_if<tree::TreeNode::Binary>(&node);
  if (b == nullptr) return std::nullopt;
  return FlatSplit{b->feature, b->threshold_bin, b->left, b->right};
}

inline std::optional<FlatSplit> flat_split(const tree::RegressionNode& node) {
  const auto* b = std::get_if<tree::RegressionNode::Binary>(&node);
  if (b == nullptr) return std::nullopt;
  return FlatSplit{b->feature, b->threshold_bin, b->left, b->right};
}

// Walks the subtree at `root` of `nodes` in the order of its flat layout,
// numbering the layout positions from `first`. For each layout position in
// turn the walk calls
//
//   leaf(tree_index, position), or
//   branch(tree_index, position, branch) with the branch's feature, threshold
//       and jump_if_greater (its jump_index is not known yet),
//
// and for every branch, once the position of its jump is known (at the
// latest just before that position is visited),
//
//   jump(branch_position, jump_index).
//
// Each call returns whether to go on: the walk returns false as soon as one
// says no, true once every node of the subtree is visited. A tree reaches
// each node once, so the walk visits at most nodes.size() positions; a child
// index outside the node list, or more positions than nodes (shared or
// cyclic children), is an internal error.
template <typename TreeNodeT, typename Leaf, typename Branch, typename Jump>
bool walk_flat_order(const std::vector<TreeNodeT>& nodes, std::size_t root, std::size_t first, Leaf&& leaf,
                     Branch&& branch, Jump&& jump) {
  struct Pending {
    std::size_t node;
    std::size_t patch;  // the branch whose jump lands on this subtree, or kNone
  };
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<Pending> stack{{root, kNone}};
  std::size_t visited = 0;
  while (!stack.empty()) {
    const Pending pending = stack.back();
    stack.pop_back();
    GW_CHECK(pending.node < nodes.size(), "index out of range: tree child index inside the node list");
    GW_CHECK(visited < nodes.size(), "index out of range: tree nodes form a tree");
    const std::size_t position = first + visited;
    ++visited;
    if (pending.patch != kNone && !jump(pending.patch, position)) return false;
    const TreeNodeT& node = nodes[pending.node];
    const std::optional<FlatSplit> split = flat_split(node);
    if (!split) {
      if (!leaf(pending.node, position)) return false;
      continue;
    }
    OptimizedBranch test{split->feature, split->threshold, position + 1, true};
    if (split->left == split->right) {
      if (!branch(pending.node, position, test) || !jump(position, position + 1)) return false;
      stack.push_back({split->left, kNone});
      continue;
    }
    GW_CHECK(split->left < nodes.size() && split->right < nodes.size(),
             "index out of range: tree child index inside the node list");
    std::size_t next = split->left, jumped = split->right;
    if (sample_count_of(nodes[split->left]) < sample_count_of(nodes[split->right])) {
      next = split->right;
      jumped = split->left;
      test.jump_if_greater = false;
    }
    if (!branch(pending.node, position, test)) return false;
    stack.push_back({jumped, position});
    stack.push_back({next, kNone});
  }
  return true;
}

}  // namespace gravelwick_core::runtime
