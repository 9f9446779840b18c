#pragma once
// Pieces of the tree records of the model document shared by the learners.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gravelwick/core/ir/training_metadata.hpp"
#include "gravelwick/core/ir/tree.hpp"
#include "gravelwick/core/tree/preprocessing.hpp"
#include "gravelwick/core/tree/options.hpp"
#include "gravelwick/core/types.hpp"

namespace gravelwick_core::tree {

// "f{index}".
std::string feature_name(std::size_t feature);

// Upper bound of the first boundary of the feature's numeric preprocessing
// whose bin is `threshold_bin`; absent when there is none or the feature has
// no numeric entry.
std::optional<double> threshold_upper_bound(std::size_t feature, std::uint16_t threshold_bin,
                                            std::span<const FeaturePreprocessing> preprocessing);

// The test of a binary node: a boolean test ("left" for false, "right" for
// true) when the feature's preprocessing is Binary, else "<=" on the bin
// ("uint16") with the threshold's upper bound.
ir::BinarySplit binary_split_ir(std::size_t feature, std::uint16_t threshold_bin,
                                std::span<const FeaturePreprocessing> preprocessing);

// The test of an oblivious level: a boolean test (bit 0 for false, 1 for true)
// or "<=" on the bin, where passing the test contributes bit 0.
ir::ObliviousSplit oblivious_split_ir(std::size_t feature, std::uint16_t threshold_bin,
                                      std::span<const FeaturePreprocessing> preprocessing);

// {"msb_first", "sum(bit[level] << (depth - 1 - level))"}.
ir::LeafIndexing leaf_indexing_ir();

// Writes `depth` for `node` and the depth below it for every node under it,
// depth-first: `children(node, visit)` calls visit(child) for each child in
// the order their subtrees are filled (none for a leaf). An index outside the
// node list or the depth list, or a node met again (possible only in a tree
// rebuilt from a document), ends that branch.
template <typename Node, typename Children>
void fill_subtree_depths(std::span<const Node> nodes, std::size_t node, std::size_t depth,
                         std::span<std::size_t> depths, Children&& children) {
  std::vector<std::uint8_t> visited(nodes.size(), 0);
  std::vector<std::pair<std::size_t, std::size_t>> stack{{node, depth}};  // (node, depth)
  std::vector<std::size_t> below;
  while (!stack.empty()) {
    const auto [index, d] = stack.back();
    stack.pop_back();
    if (index >= nodes.size() || index >= depths.size() || visited[index] != 0) continue;
    visited[index] = 1;
    depths[index] = d;
    below.clear();
    children(nodes[index], [&](std::size_t child) { below.push_back(child); });
    // The first child's subtree is filled first: it goes on the stack last.
    for (auto it = below.rbegin(); it != below.rend(); ++it) stack.emplace_back(*it, d + 1);
  }
}

// The training metadata of a single tree: algorithm "dt", the task, tree type
// and criterion names, canaries, no out-of-bag estimate, the three growth
// limits, and max_features when the tree drew column subsets. Class labels
// are the classifier's to add.
ir::TrainingMetadata single_tree_metadata(Task task, std::string_view tree_type, Criterion criterion,
                                          std::size_t canaries, const TreeTrainingOptions& options);

}  // namespace gravelwick_core::tree
