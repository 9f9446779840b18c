// The stop labels of single classification trees, and the check that a
// stored layout is a tree's compiled form.
#include "stop_labels.hpp"

#include <algorithm>
#include <variant>

#include "flat_order.hpp"
#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/runtime/compile.hpp"
#include "gravelwick/data/errors.hpp"

namespace gravelwick_core::runtime {

namespace {

using R = OptimizedRuntime;

// Labels are looked up by the class index a tree node or oblivious leaf stores, so every index
// read from the tree passes this range check before it touches the label vector.
double label_at(const std::vector<double>& labels, std::size_t class_index) {
  GW_CHECK(class_index < labels.size(), "class index names a class label");
  return labels[class_index];
}

// Whether `row` is the probability row compiled from `counts` (`scratch`
// holds the compiled row).
bool is_row_of(const std::vector<double>& row, const std::vector<std::size_t>& counts, std::vector<double>& scratch) {
  // Differing lengths are refused first, because the comparison below reads as many scratch
  // entries as `row` has.
  if (row.size() != counts.size()) return false;
  scratch.resize(counts.size());
  normalized_probabilities_from_counts(counts, scratch.data());
  // The comparison is exact, with no tolerance: the row is rebuilt by the same arithmetic from the
  // same counts, so a row that differs in the last bit, or holds a NaN, is not the compiled one.
  return std::equal(row.begin(), row.end(), scratch.begin());
}

// Replays the flat compile order over the tree and compares each position with the stored node
// there, collecting one label per position. Labels are appended, not written at `at`, so they
// match the layout's indexes only because the walk hands out positions in ascending order from 0.
// Any callback that returns false ends in an empty answer.
std::vector<double> flat_stop_labels(const tree::DecisionTreeClassifier& tree,
                                     const tree::TreeStructure::Standard& standard, const R::BinaryClassifier& layout) {
  const std::vector<tree::TreeNode>& nodes = standard.nodes;
  const std::vector<OptimizedBinaryClassifierNode>& stored = layout.nodes;
  std::vector<double> labels;
  labels.reserve(std::min(nodes.size(), stored.size()));
  std::vector<double> scratch;
  const bool same = walk_flat_order(
      nodes, standard.root, 0,
      [&](std::size_t node, std::size_t at) {
        // A multiway node (the walk hands it here) is in no flat layout.
        const auto* tree_leaf = std::get_if<tree::TreeNode::Leaf>(&nodes[node]);
        if (tree_leaf == nullptr || at >= stored.size()) return false;
        const auto* leaf = std::get_if<OptimizedBinaryClassifierNode::Leaf>(&stored[at]);
        if (leaf == nullptr || !is_row_of(leaf->probabilities, tree_leaf->class_counts, scratch)) return false;
        labels.push_back(stop_label_of(nodes[node], tree.class_labels));
        return true;
      },
      [&](std::size_t node, std::size_t at, const OptimizedBranch& compiled) {
        // The jump index is not compared here but in the last callback, which receives the
        // position together with its jump target.
        if (at >= stored.size()) return false;
        const auto* branch = std::get_if<OptimizedBranch>(&stored[at]);
        if (branch == nullptr || branch->feature_index != compiled.feature_index ||
            branch->threshold_bin != compiled.threshold_bin || branch->jump_if_greater != compiled.jump_if_greater) {
          return false;
        }
        // A split adds a 0 that no walk reads; without this filler every later label would sit at
        // too low an index.
        labels.push_back(stop_label_of(nodes[node], tree.class_labels));
        return true;
      },
      [&](std::size_t at, std::size_t jump) {
        const auto* branch = at < stored.size() ? std::get_if<OptimizedBranch>(&stored[at]) : nullptr;
        return branch != nullptr && branch->jump_index == jump;
      });
  // The size test catches stored nodes the walk never came to: if the walk covers 5 positions and
  // the layout holds 7, the first 5 agree but the layout is still not the compiled form.
  if (!same || labels.size() != stored.size()) return {};
  // A walk through every node has seen that none is multiway; nodes it did
  // not reach are looked at here.
  if (labels.size() < nodes.size() && has_multiway_node(standard)) return {};
  return labels;
}

// This layout keeps the tree's own node numbering, so node i is compared with node i and no walk
// is needed. The root index has to agree as well, since equal nodes entered at another root make a
// different tree.
std::vector<double> standard_stop_labels(const tree::DecisionTreeClassifier& tree,
                                         const tree::TreeStructure::Standard& standard,
                                         const R::StandardClassifier& layout) {
  const std::vector<tree::TreeNode>& nodes = standard.nodes;
  if (layout.root != standard.root || layout.nodes.size() != nodes.size()) return {};
  std::vector<double> labels;
  labels.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!(standard_classifier_node(nodes[i]) == layout.nodes[i])) return {};
    labels.push_back(stop_label_of(nodes[i], tree.class_labels));
  }
  return labels;
}

// Compares the levels in order, then the leaf rows in order. The size checks come first because
// the loops index the layout's vectors with the tree's counts and the tree's leaf counts with the
// layout's.
std::vector<double> oblivious_layout_stop_labels(const tree::DecisionTreeClassifier& tree,
                                                 const tree::TreeStructure::Oblivious& oblivious,
                                                 const R::ObliviousClassifier& layout) {
  const std::size_t depth = oblivious.levels.size();
  if (layout.feature_indices.size() != depth || layout.threshold_bins.size() != depth ||
      layout.leaf_values.size() != oblivious.leaf_class_counts.size()) {
    return {};
  }
  for (std::size_t l = 0; l < depth; ++l) {
    if (layout.feature_indices[l] != oblivious.levels[l].feature ||
        layout.threshold_bins[l] != oblivious.levels[l].threshold_bin) {
      return {};
    }
  }
  std::vector<double> scratch;
  for (std::size_t k = 0; k < layout.leaf_values.size(); ++k) {
    if (!is_row_of(layout.leaf_values[k], oblivious.leaf_class_counts[k], scratch)) return {};
  }
  // The labels come from the tree's stored class indices, not from the rows just compared, so an
  // all-zero row still gets its class.
  return oblivious_stop_labels(oblivious, tree.class_labels);
}

}  // namespace

double stop_label_of(const tree::TreeNode& node, const std::vector<double>& class_labels) {
  if (const auto* leaf = std::get_if<tree::TreeNode::Leaf>(&node)) return label_at(class_labels, leaf->class_index);
  if (const auto* multiway = std::get_if<tree::TreeNode::Multiway>(&node)) {
    return label_at(class_labels, multiway->class_index);
  }
  return 0.0;
}

std::vector<double> oblivious_stop_labels(const tree::TreeStructure::Oblivious& oblivious,
                                          const std::vector<double>& class_labels) {
  std::vector<double> out;
  out.reserve(oblivious.leaf_class_indices.size());
  for (const std::size_t k : oblivious.leaf_class_indices) out.push_back(label_at(class_labels, k));
  return out;
}

// Picks the comparison by the layout's type. A layout type that does not fit the tree's structure,
// such as an oblivious layout beside a standard tree, answers empty, and so does any type not
// handled here.
std::vector<double> stored_stop_labels(const Model& model, const OptimizedRuntime& runtime) {
  const tree::DecisionTreeClassifier* tree = model.classifier();
  if (tree == nullptr) return {};
  const auto* standard = std::get_if<tree::TreeStructure::Standard>(&tree->structure);
  const auto* oblivious = std::get_if<tree::TreeStructure::Oblivious>(&tree->structure);
  if (const auto* layout = std::get_if<R::BinaryClassifier>(&runtime)) {
    // The label vectors must be equal too: the answer is built from the tree's labels, so a layout
    // with the same nodes but other labels would report classes it does not have.
    if (standard == nullptr || layout->class_labels != tree->class_labels) return {};
    return flat_stop_labels(*tree, *standard, *layout);
  }
  if (const auto* layout = std::get_if<R::StandardClassifier>(&runtime)) {
    // The standard layout is the compiled form only of trees with a multiway node; a purely binary
    // tree compiles to the flat layout, so a standard layout stored for one is refused even if its
    // nodes agree.
    if (standard == nullptr || !has_multiway_node(*standard) || layout->class_labels != tree->class_labels) return {};
    return standard_stop_labels(*tree, *standard, *layout);
  }
  if (const auto* layout = std::get_if<R::ObliviousClassifier>(&runtime)) {
    if (oblivious == nullptr || layout->class_labels != tree->class_labels) return {};
    return oblivious_layout_stop_labels(*tree, *oblivious, *layout);
  }
  return {};
}

}  // namespace gravelwick_core::runtime
