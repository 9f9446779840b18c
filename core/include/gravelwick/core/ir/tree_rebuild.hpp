#pragma once
// Rebuilding one trained tree from a tree definition of the model document.
//
// The rebuild checks that the representation fits the tree type, that every
// leaf payload fits the task, and that node and leaf indices form a complete,
// duplicate-free numbering. Beyond that it refuses every structure a trained
// tree could not hold and that prediction, export or introspection could not
// walk safely: a root or child index outside the node list, a node reached
// twice from the root (a cycle or a shared subtree), a split on a feature the
// model does not have, class counts whose length differs from the class
// labels', and an oblivious tree whose leaf count is not 2^levels.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "gravelwick/core/ir/ir_error.hpp"
#include "gravelwick/core/ir/tree.hpp"
#include "gravelwick/core/tree/preprocessing.hpp"
#include "gravelwick/core/tree/classifier.hpp"
#include "gravelwick/core/tree/common.hpp"
#include "gravelwick/core/tree/regressor.hpp"
#include "gravelwick/core/types.hpp"

namespace gravelwick_core::ir {

// The class index of a class_index leaf whose value matches the class order
// bit for bit; IrError::InvalidLeafPayload otherwise.
std::uint64_t classifier_class_index(const LeafPayload& payload, std::span<const double> labels);

// Sample counts of an oblivious tree's leaves, in leaf-index order.
std::vector<std::size_t> rebuild_leaf_sample_counts(const std::vector<IndexedLeaf>& leaves);

// Class index of each leaf, in leaf-index order.
std::vector<std::size_t> rebuild_classifier_leaf_indices(std::vector<IndexedLeaf> leaves,
                                                         std::span<const double> labels);

// One level split per level, in list order.
std::vector<tree::ObliviousLevelSplit> rebuild_classifier_oblivious_splits(
    std::vector<ObliviousLevel> levels);

using RebuiltTree = std::variant<tree::DecisionTreeClassifier, tree::DecisionTreeRegressor>;

// Rebuilds one tree: a classifier for Task::Classification (which needs the
// labels), a regressor otherwise (labels dropped). Throws IrError.
RebuiltTree rebuild_single_tree(Task task, TreeType tree_type, Criterion criterion,
                                std::vector<FeaturePreprocessing> preprocessing,
                                std::size_t n_features, tree::TreeTrainingOptions options,
                                std::size_t canaries, std::optional<std::vector<double>> labels,
                                TreeDefinition definition);

}  // namespace gravelwick_core::ir
