#pragma once
// Introspection of one tree of a model: shape summaries, nodes, levels,
// leaves and statistics over the values the leaves predict. Everything here
// reads the model document's tree records; the `Model` operations build the
// document and hand one tree definition to these functions.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "gravelwick/core/ir/tree.hpp"
#include "gravelwick/core/model/model_errors.hpp"

namespace gravelwick_core {

class JsonWriter;

// Shape of one tree. Written as a JSON object with the members in this order.
struct TreeStructureSummary {
  std::string representation;  // "node_tree" or "oblivious_levels"
  std::uint64_t node_count = 0;
  std::uint64_t internal_node_count = 0;
  std::uint64_t leaf_count = 0;
  std::uint64_t actual_depth = 0;
  std::uint64_t shortest_path = 0;
  std::uint64_t longest_path = 0;
  double average_path = 0.0;

  void serialize(JsonWriter& writer) const;
  // Compact JSON text of the record.
  std::string to_json() const;
};

struct PredictionHistogramEntry {
  double prediction = 0.0;
  std::uint64_t count = 0;

  void serialize(JsonWriter& writer) const;
  std::string to_json() const;
};

// Statistics over the values predicted by a tree's leaves.
struct PredictionValueStats {
  std::uint64_t count = 0;
  std::uint64_t unique_count = 0;
  double min = 0.0;
  double max = 0.0;
  double mean = 0.0;
  double std_dev = 0.0;
  std::vector<PredictionHistogramEntry> histogram;

  void serialize(JsonWriter& writer) const;
  std::string to_json() const;
};

// Node lookup of a node tree, by node id.
using NodeLookup = std::unordered_map<std::uint64_t, const ir::NodeTreeNode*>;

// Appends the stored depth of every leaf reachable from `node_id` (a multiway
// branch contributes its unmatched leaf at its depth + 1 before its branches),
// left before right and branches in order. An id missing from `nodes` gives
// IntrospectionError::NodeIndexOutOfBounds {id, number of entries}. The walk is
// iterative; a node reached twice (a cycle or shared child, which no model
// holds) is an internal error rather than an endless walk.
void collect_leaf_depths(const NodeLookup& nodes, std::uint64_t node_id,
                         std::vector<std::uint64_t>& depths);

// The operations below work on one tree definition of a model document.
TreeStructureSummary tree_structure_of(const ir::TreeDefinition& tree);
PredictionValueStats prediction_stats_of(const ir::TreeDefinition& tree);
ir::NodeTreeNode tree_node_of(ir::TreeDefinition&& tree, std::uint64_t node_index);
ir::ObliviousLevel tree_level_of(ir::TreeDefinition&& tree, std::uint64_t level_index);
ir::IndexedLeaf tree_leaf_of(ir::TreeDefinition&& tree, std::uint64_t leaf_index);

// Leaf records of a node tree: its `leaf` nodes in list order, each as an
// IndexedLeaf whose leaf_index is the node id. Multiway unmatched leaves are
// not included.
std::vector<ir::IndexedLeaf> collect_leaf_nodes(const std::vector<ir::NodeTreeNode>& nodes);

}  // namespace gravelwick_core
