// Introspection of the model facade: every call builds the model document
// and reads one tree definition of it.
#include <utility>

#include "gravelwick/core/model/introspection.hpp"
#include "gravelwick/core/ir/model_conversion.hpp"
#include "gravelwick/core/model/model.hpp"

namespace gravelwick_core {

// Answers questions about single trees by converting the whole model to its document form on each
// call. Most methods take their tree from tree_definition, which checks the index and moves that
// tree out of the temporary document; the free functions then summarise it or pick a node, level
// or leaf. Nothing is kept between calls, so a loop over many trees repeats the conversion each
// time and is cheaper with the definition held by the caller.
std::size_t Model::tree_count() const { return ir::model_to_ir(*this).model.trees.size(); }

ir::TreeDefinition Model::tree_definition(std::size_t tree_index) const {
  ir::ModelPackageIr document = ir::model_to_ir(*this);
  auto& trees = document.model.trees;
  if (tree_index >= trees.size()) {
    // The size passed along is the exclusive limit: a model with 3 trees accepts 0 to 2.
    throw IntrospectionError::tree_index_out_of_bounds(tree_index, trees.size());
  }
  return std::move(trees[tree_index]);
}

TreeStructureSummary Model::tree_structure(std::size_t tree_index) const {
  return tree_structure_of(tree_definition(tree_index));
}

ir::NodeTreeNode Model::tree_node(std::size_t tree_index, std::size_t node_index) const {
  return tree_node_of(tree_definition(tree_index), node_index);
}

ir::ObliviousLevel Model::tree_level(std::size_t tree_index, std::size_t level_index) const {
  return tree_level_of(tree_definition(tree_index), level_index);
}

ir::IndexedLeaf Model::tree_leaf(std::size_t tree_index, std::size_t leaf_index) const {
  return tree_leaf_of(tree_definition(tree_index), leaf_index);
}

PredictionValueStats Model::tree_prediction_stats(std::size_t tree_index) const {
  return prediction_stats_of(tree_definition(tree_index));
}

}  // namespace gravelwick_core
