// The one-time check of a layout's indexes (see runtime_layout_is_valid).
#include <cstdint>
#include <vector>

#include "gravelwick/core/runtime/layouts.hpp"

namespace gravelwick_core {

namespace {

// Probability rows of one single-tree classifier: exactly one entry per label,
// at least one label.
bool row_fits(const std::vector<double>& row, const std::vector<double>& labels) {
  return !labels.empty() && row.size() == labels.size();
}

// Flat layouts: every branch jumps strictly forward inside the list and has a
// node after it, so every walk from node 0 ends on a leaf.
template <typename Node, typename LeafOk>
bool flat_nodes_valid(const std::vector<Node>& nodes, LeafOk&& leaf_ok) {
  // Walks start at node 0, so an empty list has no valid start.
  if (nodes.empty()) return false;
  const std::uint64_t n = nodes.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (const auto* branch = std::get_if<OptimizedBranch>(&nodes[i])) {
      // In a list of three nodes, a branch at 0 may jump to 1 or 2, while a branch at 2 fails
      // because nothing follows it.
      if (i + 1 >= n || branch->jump_index <= i || branch->jump_index >= n) return false;
    } else if (!leaf_ok(std::get<0>(nodes[i]))) {
      return false;
    }
  }
  return true;
}

// Node-index graph of a standard classifier: every child and lookup entry in
// range, lookups of max_bin_index + 1 entries, no cycle reachable from the
// root (an iterative depth-first search, so deep trees need no deep stack).
bool standard_nodes_valid(const OptimizedRuntime::StandardClassifier& layout) {
  const auto& nodes = layout.nodes;
  const std::uint64_t n = nodes.size();
  if (n == 0 || layout.root >= n) return false;
  std::vector<std::uint64_t> children_of;  // scratch per node
  // Lists the outgoing edges of a node. A leaf gives none, and a child may be listed more than
  // once.
  auto children = [&](std::uint64_t i, std::vector<std::uint64_t>& out) {
    out.clear();
    if (const auto* b = std::get_if<OptimizedClassifierNode::Binary>(&nodes[i])) {
      out.push_back(b->children[0]);
      out.push_back(b->children[1]);
    } else if (const auto* m = std::get_if<OptimizedClassifierNode::Multiway>(&nodes[i])) {
      for (const auto& [bin, child] : m->child_lookup.filled()) out.push_back(child);
    }
  };
  for (std::uint64_t i = 0; i < n; ++i) {
    if (const auto* leaf = std::get_if<OptimizedClassifierNode::Leaf>(&nodes[i])) {
      if (!row_fits(leaf->probabilities, layout.class_labels)) return false;
    } else if (const auto* m = std::get_if<OptimizedClassifierNode::Multiway>(&nodes[i])) {
      // A max_bin_index of 3 needs four lookup entries, for bins 0 to 3. The empty-entry marker is
      // refused as an index before the sum is taken.
      if (m->max_bin_index == kEmptyChildLookupEntry || m->child_lookup.size() != m->max_bin_index + 1) return false;
      if (!row_fits(m->fallback_probabilities, layout.class_labels)) return false;
    }
    children(i, children_of);
    for (const std::uint64_t c : children_of) {
      // Covers every node, reachable or not, and must finish before the search below, which
      // indexes state and nodes by child without checking.
      if (c >= n) return false;
    }
  }
  // 0 unseen, 1 on the current path, 2 done.
  std::vector<std::uint8_t> state(n, 0);
  // A node on the current path; next is the child to try when the search comes back to it.
  struct Frame {
    std::uint64_t node;
    std::vector<std::uint64_t> children;
    std::size_t next;
  };
  std::vector<Frame> stack;
  stack.push_back({layout.root, {}, 0});
  children(layout.root, stack.back().children);
  state[layout.root] = 1;
  while (!stack.empty()) {
    // This reference is dead after the push_back below, which may move the frames, so child is
    // copied out first.
    Frame& top = stack.back();
    if (top.next == top.children.size()) {
      // All children have been followed without meeting a cycle, so later edges to this node need
      // no second visit.
      state[top.node] = 2;
      stack.pop_back();
      continue;
    }
    const std::uint64_t child = top.children[top.next++];
    // The edge leads back into the current path: with 0 to 1 and 1 to 0, the second edge finds
    // node 0 still marked 1.
    if (state[child] == 1) return false;
    // Shared children are allowed: nodes 1 and 2 may both point to 3, which is expanded once.
    if (state[child] == 2) continue;
    state[child] = 1;
    stack.push_back({child, {}, 0});
    children(child, stack.back().children);
  }
  return true;
}

template <typename Layout>
bool oblivious_levels_valid(const Layout& layout) {
  // A level needs both a feature and a threshold, so the shorter list sets the depth: 3 features
  // and 2 thresholds give depth 2 and require 4 leaf values.
  const std::size_t depth = std::min(layout.feature_indices.size(), layout.threshold_bins.size());
  // The depth bound is tested first to keep the shift in range. Depth 0 needs exactly one leaf
  // value.
  return depth < 63 && layout.leaf_values.size() == (std::uint64_t{1} << depth);
}

// Recurses through runtime_layout_is_valid, so nested ensembles are checked as well. An empty list
// passes; callers that need at least one tree test for that themselves.
bool members_valid(const std::vector<OptimizedRuntime>& trees, bool classifiers) {
  for (const OptimizedRuntime& tree : trees) {
    if (tree.is_classifier() != classifiers || !runtime_layout_is_valid(tree)) return false;
  }
  return true;
}

// The width of a classifier layout's probability rows (valid layouts only).
std::size_t row_width(const OptimizedRuntime& runtime) {
  return std::visit(
      [](const auto& layout) -> std::size_t {
        using T = std::decay_t<decltype(layout)>;
        // Must precede the class_labels test, which this layout would also satisfy: its rows have
        // two entries whatever the label count.
        if constexpr (std::is_same_v<T, OptimizedRuntime::BoostedBinaryClassifier>) {
          return 2;
        } else if constexpr (requires { layout.class_labels; }) {
          return layout.class_labels.size();
        } else {
          return 0;
        }
      },
      static_cast<const OptimizedRuntime::variant&>(runtime));
}

}  // namespace

// Picks the rules by the layout type held, at compile time inside the visitor. Ensemble layouts
// call back into this function for each member.
bool runtime_layout_is_valid(const OptimizedRuntime& runtime) {
  using R = OptimizedRuntime;
  return std::visit(
      [](const auto& layout) -> bool {
        using T = std::decay_t<decltype(layout)>;
        if constexpr (std::is_same_v<T, R::BinaryClassifier>) {
          return flat_nodes_valid(layout.nodes, [&](const OptimizedBinaryClassifierNode::Leaf& leaf) {
            return row_fits(leaf.probabilities, layout.class_labels);
          });
        } else if constexpr (std::is_same_v<T, R::StandardClassifier>) {
          return standard_nodes_valid(layout);
        } else if constexpr (std::is_same_v<T, R::ObliviousClassifier>) {
          if (!oblivious_levels_valid(layout)) return false;
          for (const auto& row : layout.leaf_values) {
            if (!row_fits(row, layout.class_labels)) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<T, R::BinaryRegressor>) {
          return flat_nodes_valid(layout.nodes, [](const OptimizedBinaryRegressorNode::Leaf&) { return true; });
        } else if constexpr (std::is_same_v<T, R::ObliviousRegressor>) {
          return oblivious_levels_valid(layout);
        } else if constexpr (std::is_same_v<T, R::ForestClassifier>) {
          // Members are validated before row_width is asked, since it reports a width from the
          // labels without checking the rows themselves.
          if (layout.trees.empty() || !members_valid(layout.trees, true)) return false;
          for (const OptimizedRuntime& tree : layout.trees) {
            // A forest with three labels refuses a member whose rows have two entries, even if
            // that member is valid alone.
            if (row_width(tree) != layout.class_labels.size()) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<T, R::ForestRegressor>) {
          return !layout.trees.empty() && members_valid(layout.trees, false);
        } else if constexpr (std::is_same_v<T, R::BoostedBinaryClassifier>) {
          // The members must be regressors although the ensemble classifies. Having no trees is
          // accepted, fewer than two labels is not.
          return layout.class_labels.size() >= 2 && members_valid(layout.trees, false);
        } else {
          // The remaining layouts have only member trees to check: each must be a valid regressor,
          // and an empty list is accepted.
          return members_valid(layout.trees, false);
        }
      },
      static_cast<const R::variant&>(runtime));
}

}  // namespace gravelwick_core
