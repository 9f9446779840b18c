#pragma once
// The model's label at each stop of a single classification tree's layout
// (PreparedLayout::stop_labels): the class the tree stores at the node, or
// oblivious leaf, a walk ends on. In a trained tree that is the argmax of the
// stop's probability row except where the row is all zeros: a leaf without
// training rows keeps the class of the node it came from.
//
// A layout compiled from the tree gets them from the compile itself
// (compile_tree with stop labels). A stored layout gets them only when it is
// exactly the tree's compiled form, which stored_stop_labels checks by
// walking the stored layout and the tree in step.
#include <vector>

#include "gravelwick/core/runtime/layouts.hpp"
#include "gravelwick/core/tree/classifier.hpp"

namespace gravelwick_core {

class Model;

namespace runtime {

// The label of the class a tree node stores: a leaf's or a multiway node's
// class, 0 at a binary split (no walk stops there).
double stop_label_of(const tree::TreeNode& node, const std::vector<double>& class_labels);
// The label of each oblivious leaf's class, in leaf order.
std::vector<double> oblivious_stop_labels(const tree::TreeStructure::Oblivious& oblivious,
                                          const std::vector<double>& class_labels);

// The stop labels of `runtime` when `model` is a single classification tree
// and `runtime` is exactly its compiled layout (compile_tree(tree) ==
// runtime); empty otherwise. Compares the two node by node in the layout's
// own order without building the layout again: the walk visits each tree node
// at most once and reads the stored layout only at indexes it has checked,
// so any stored layout, however malformed, only makes it answer empty.
std::vector<double> stored_stop_labels(const Model& model, const OptimizedRuntime& runtime);

}  // namespace runtime

}  // namespace gravelwick_core
