// Building the evaluation form of a compiled runtime.
#include "prepared.hpp"

#include <algorithm>
#include <limits>

#include "gravelwick/core/ensemble/forest.hpp"
#include "gravelwick/data/errors.hpp"

namespace gravelwick_core::runtime {

namespace {

// Turns a compiled layout into the flat arrays of the fast kernels, whose node and feature numbers
// must fit in 32 bits. One visit per layout kind notes the features first and then, if the layout
// is valid and fits, fills nodes, levels, values or rows; ensembles recurse into their members.
// The fast flag is settled after the visit, and a layout that is not fast has those arrays
// emptied. Stop labels are applied last, because they replace the row labels of a fast layout.
constexpr std::uint64_t kMaxFlat = std::numeric_limits<std::uint32_t>::max();

void need_feature(PreparedLayout& p, std::uint64_t feature) {
  // The need is a count, so feature 4 needs 5 columns. The largest 64-bit index is kept as it is,
  // since adding 1 would wrap to 0 and let a table of any width pass.
  const std::uint64_t needed = feature == std::numeric_limits<std::uint64_t>::max() ? feature : feature + 1;
  p.features_needed = std::max(p.features_needed, needed);
}

// Flat nodes of a valid flat layout (jumps strictly forward), with depths
// computed from the last node back.
template <typename Node>
void prepare_flat(const std::vector<Node>& nodes, PreparedLayout& p) {
  const std::size_t n = nodes.size();
  p.nodes.resize(n);
  std::vector<std::uint32_t> depth(n, 0);
  // Going backwards works because both successors of a branch lie after it, so their depths are
  // already known. For a branch followed by two leaves the depths are 1, 0, 0.
  for (std::size_t k = n; k-- > 0;) {
    const auto self = static_cast<std::uint32_t>(k);
    if (const auto* branch = std::get_if<OptimizedBranch>(&nodes[k])) {
      const auto next = static_cast<std::uint32_t>(k + 1);
      const auto jump = static_cast<std::uint32_t>(branch->jump_index);
      FlatNode& flat = p.nodes[k];
      flat.feature = static_cast<std::uint32_t>(branch->feature_index);
      flat.threshold = branch->threshold_bin;
      flat.is_leaf = 0;
      // Child 1 is the side taken when the bin is greater than the threshold. For node 0 with jump
      // 4, the children are {1, 4} if the jump is for greater bins and {4, 1} otherwise.
      flat.child[1] = branch->jump_if_greater ? jump : next;
      flat.child[0] = branch->jump_if_greater ? next : jump;
      depth[k] = 1 + std::max(depth[k + 1], depth[jump]);
    } else {
      p.nodes[k] = FlatNode{0, 0xFFFF, 1, {self, self}};
    }
  }
  p.depth = n == 0 ? 0 : depth[0];
  // A lone leaf or a tree deeper than kCompleteDepth keeps only its flat nodes, and the complete
  // form stays empty.
  if (p.depth == 0 || p.depth > kCompleteDepth) return;
  for (const FlatNode& node : p.nodes) {
    // A complete test packs the feature into its upper 16 bits, so a larger index would lose its
    // high part.
    if (node.feature > 0xFFFF) return;
  }
  // Complete tree: walk (layout node, complete slot) pairs level by level.
  const std::uint32_t levels = p.depth;
  // A depth of 3 gives 7 tests and 8 leaf slots.
  p.complete_tests.assign((std::size_t{1} << levels) - 1, 0xFFFF);
  p.complete_leaf.assign(std::size_t{1} << levels, 0);
  struct Slot {
    std::uint32_t node;
    std::size_t slot;
  };
  std::vector<Slot> stack{{0, 0}};
  const std::size_t first_leaf = p.complete_tests.size();
  while (!stack.empty()) {
    const Slot at = stack.back();
    stack.pop_back();
    // Slots past the tests are leaf slots: at depth 2 there are 3 tests, so slot 5 is leaf slot 2.
    if (at.slot >= first_leaf) {
      p.complete_leaf[at.slot - first_leaf] = at.node;
      continue;
    }
    const FlatNode& node = p.nodes[at.node];
    // A leaf above the last level is handed to both children until the leaf slots are reached. At
    // depth 2, a leaf in slot 1 fills leaf slots 0 and 1.
    if (node.is_leaf != 0) {
      p.complete_tests[at.slot] = 0xFFFF;
      stack.push_back({at.node, 2 * at.slot + 1});
      stack.push_back({at.node, 2 * at.slot + 2});
      continue;
    }
    p.complete_tests[at.slot] = (node.feature << 16) | node.threshold;
    stack.push_back({node.child[0], 2 * at.slot + 1});
    stack.push_back({node.child[1], 2 * at.slot + 2});
  }
  for (std::uint32_t level = 0; level < levels; ++level) {
    p.complete_level_starts.push_back(static_cast<std::uint32_t>(p.complete_active.size()));
    const std::size_t first = (std::size_t{1} << level) - 1;
    for (std::size_t n = 0; n < (std::size_t{1} << level); ++n) {
      const std::uint32_t test = p.complete_tests[first + n];
      const std::uint32_t threshold = test & 0xFFFF;
      // No u8 bin is greater than 255, so a dropped test sends each row to child 0. For a filler
      // test that is harmless, as both sides end at the same leaf.
      if (threshold >= 255) continue;
      // The slot number fits in 8 bits because the deepest level of tests has at most 128 slots.
      p.complete_active.push_back({test >> 16, static_cast<std::uint8_t>(threshold), static_cast<std::uint8_t>(n)});
    }
  }
  // One start more than there are levels, so the last level also has an end.
  p.complete_level_starts.push_back(static_cast<std::uint32_t>(p.complete_active.size()));
}

template <typename Node>
void note_branch_features(const std::vector<Node>& nodes, PreparedLayout& p, bool& fits) {
  for (const Node& node : nodes) {
    if (const auto* branch = std::get_if<OptimizedBranch>(&node)) {
      need_feature(p, branch->feature_index);
      if (branch->feature_index > kMaxFlat) fits = false;
    }
  }
}

template <typename Layout>
void note_level_features(const Layout& layout, PreparedLayout& p, bool& fits) {
  // Only levels with both a feature and a threshold count; the surplus of the longer list is
  // ignored.
  const std::size_t depth = std::min(layout.feature_indices.size(), layout.threshold_bins.size());
  for (std::size_t l = 0; l < depth; ++l) {
    need_feature(p, layout.feature_indices[l]);
    if (layout.feature_indices[l] > kMaxFlat) fits = false;
  }
  // Leaf indexes of the fast kernel are 32-bit.
  if (depth >= 32) fits = false;
}

template <typename Layout>
void prepare_levels(const Layout& layout, PreparedLayout& p) {
  const std::size_t depth = std::min(layout.feature_indices.size(), layout.threshold_bins.size());
  for (std::size_t l = 0; l < depth; ++l) {
    // The cast loses nothing, because note_level_features has already ruled out indexes above 32
    // bits.
    p.level_features.push_back(static_cast<std::uint32_t>(layout.feature_indices[l]));
    p.level_thresholds.push_back(layout.threshold_bins[l]);
  }
}

void add_row(PreparedLayout& p, const std::vector<double>& row, const std::vector<double>& labels) {
  p.rows.insert(p.rows.end(), row.begin(), row.end());
  p.row_labels.push_back(labels[argmax_class_index(row)]);
}

PreparedLayout prepare_checked(const OptimizedRuntime& runtime, bool valid);

}  // namespace

PreparedLayout prepare_layout(const OptimizedRuntime& runtime, std::vector<double> stop_labels) {
  PreparedLayout p = prepare_checked(runtime, runtime_layout_is_valid(runtime));
  if (stop_labels.empty()) return p;
  if (p.fast) {
    // Only a fast layout still has row labels to compare with; for others they were cleared.
    GW_CHECK(p.row_labels.size() == stop_labels.size(), "a label for every stop of the layout");
    // Copied, not moved, since the same list is stored as the stop labels below.
    p.row_labels = stop_labels;
  }
  p.stop_labels = std::move(stop_labels);
  return p;
}

namespace {

// `valid` is the layout check's answer for `runtime`. A valid ensemble's
// members are all valid, so they are not checked again.
PreparedLayout prepare_checked(const OptimizedRuntime& runtime, bool valid) {
  using R = OptimizedRuntime;
  PreparedLayout p;
  p.kind = runtime.kind();
  bool fits = true;
  std::visit(
      [&](const auto& layout) {
        using T = std::decay_t<decltype(layout)>;
        if constexpr (std::is_same_v<T, R::BinaryRegressor> || std::is_same_v<T, R::BinaryClassifier>) {
          note_branch_features(layout.nodes, p, fits);
          if (layout.nodes.size() > kMaxFlat) fits = false;
          // The features are noted before this return because callers check them for checked
          // layouts too. It leaves only the visitor, so the fast flag is still settled below.
          if (!valid || !fits) return;
          prepare_flat(layout.nodes, p);
          if constexpr (std::is_same_v<T, R::BinaryRegressor>) {
            // Branches keep 0.0, so the node index can be used directly as the value index.
            p.values.assign(layout.nodes.size(), 0.0);
            for (std::size_t k = 0; k < layout.nodes.size(); ++k) {
              if (const auto* leaf = std::get_if<OptimizedBinaryRegressorNode::Leaf>(&layout.nodes[k])) {
                p.values[k] = leaf->value;
              }
            }
            for (const std::uint32_t node : p.complete_leaf) p.complete_values.push_back(p.values[node]);
          } else {
            p.width = layout.class_labels.size();
            const std::vector<double> none(p.width, 0.0);
            for (const auto& node : layout.nodes) {
              const auto* leaf = std::get_if<OptimizedBinaryClassifierNode::Leaf>(&node);
              if (leaf != nullptr) {
                add_row(p, leaf->probabilities, layout.class_labels);
              } else {
                // A branch gets a row of zeros and a dummy label, so node k's row starts at k
                // times the width.
                p.rows.insert(p.rows.end(), none.begin(), none.end());
                p.row_labels.push_back(0.0);
              }
            }
          }
        } else if constexpr (std::is_same_v<T, R::StandardClassifier>) {
          // Always walked row by row (checked); only its features are noted.
          p.width = layout.class_labels.size();
          for (const auto& node : layout.nodes) {
            if (const auto* b = std::get_if<OptimizedClassifierNode::Binary>(&node)) need_feature(p, b->feature_index);
            if (const auto* m = std::get_if<OptimizedClassifierNode::Multiway>(&node)) {
              need_feature(p, m->feature_index);
            }
          }
        } else if constexpr (std::is_same_v<T, R::ObliviousRegressor> || std::is_same_v<T, R::ObliviousClassifier>) {
          note_level_features(layout, p, fits);
          if (!valid || !fits) return;
          prepare_levels(layout, p);
          if constexpr (std::is_same_v<T, R::ObliviousRegressor>) {
            p.values = layout.leaf_values;
          } else {
            p.width = layout.class_labels.size();
            for (const auto& row : layout.leaf_values) add_row(p, row, layout.class_labels);
          }
        } else {
          if constexpr (requires { layout.class_labels; }) {
            p.width = layout.class_labels.size();
            p.labels = layout.class_labels;
          }
          if constexpr (requires { layout.tree_weights; }) {
            // With 5 trees and 3 weights, 3 weights are kept, though all 5 trees still become
            // members below.
            const std::size_t m = std::min(layout.trees.size(), layout.tree_weights.size());
            p.weights.assign(layout.tree_weights.begin(), layout.tree_weights.begin() + m);
            p.base_score = layout.base_score;
          }
          if constexpr (std::is_same_v<T, R::BoostedBinaryClassifier>) p.width = 2;
          p.members.reserve(layout.trees.size());
          for (const OptimizedRuntime& tree : layout.trees) {
            // In an invalid ensemble each member is checked on its own, so a valid one can still
            // be fast.
            p.members.push_back(prepare_checked(tree, valid || runtime_layout_is_valid(tree)));
            const PreparedLayout& member = p.members.back();
            p.features_needed = std::max(p.features_needed, member.features_needed);
            if (!member.fast) fits = false;
          }
        }
      },
      static_cast<const R::variant&>(runtime));
  // The standard classifier is shut out by kind, since a valid one would pass the other two tests
  // with no kernel data filled in.
  p.fast = valid && fits && p.kind != R::Kind::StandardClassifier;
  if (!p.fast) {
    // Checked layouts keep nothing but their features and members' flags.
    p.nodes.clear();
    p.complete_tests.clear();
    p.complete_leaf.clear();
    p.complete_active.clear();
    p.complete_values.clear();
    p.complete_level_starts.clear();
    p.values.clear();
    p.rows.clear();
    p.row_labels.clear();
    p.level_features.clear();
    p.level_thresholds.clear();
  }
  return p;
}

}  // namespace

}  // namespace gravelwick_core::runtime
