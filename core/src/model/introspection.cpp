/*
 * Describes a tree definition: its shape, the spread of its predicted values, and single nodes,
 * levels or leaves, with a JSON form for the summaries. Two representations are told apart
 * throughout: oblivious levels, whose shape follows from their depth, and node trees, whose leaf
 * depths come from a walk that starts at the root and follows node ids. The single-item lookups
 * take the tree as an rvalue and move the item out, so the caller gives that tree up. A request
 * that does not fit the representation or its range throws an IntrospectionError.
 */
#include "gravelwick/core/model/introspection.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_set>
#include <utility>

#include "gravelwick/data/float_text.hpp"
#include "detail/total_order.hpp"
#include "gravelwick/core/ir/json_writer.hpp"
#include "gravelwick/data/errors.hpp"

namespace gravelwick_core {

namespace {

using NodeTree = ir::TreeDefinition::NodeTree;
using ObliviousLevels = ir::TreeDefinition::ObliviousLevels;

// Class indexes are converted to double so that regression and classification leaves can share the
// same statistics.
double payload_value(const ir::LeafPayload& payload) {
  if (const auto* regression = std::get_if<ir::LeafPayload::RegressionValue>(&payload)) {
    return regression->value;
  }
  return std::get<ir::LeafPayload::ClassIndex>(payload).class_value;
}

// Compiles only while each node alternative has a node_id member, so a new node type needs one
// too.
std::uint64_t node_id_of(const ir::NodeTreeNode& node) {
  return std::visit([](const auto& n) { return n.node_id; }, node);
}

// 2^depth - 1, saturating instead of wrapping for depths beyond 63.
std::uint64_t full_tree_internal_nodes(std::uint64_t depth) {
  // Shifting a 64-bit value by 64 or more is undefined, hence the early return. Depth 3 gives 7.
  if (depth >= 64) return std::numeric_limits<std::uint64_t>::max();
  return (std::uint64_t{1} << depth) - 1;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = a + b;
  // Unsigned addition wraps, and a wrapped sum is smaller than either operand: the maximum plus 1
  // gives 0, which is then replaced by the maximum.
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

// Appends to depths without clearing it. The depths come from the nodes' stored depth fields and
// are not counted during the walk.
void collect_leaf_depths(const NodeLookup& nodes, std::uint64_t node_id,
                         std::vector<std::uint64_t>& depths) {
  // Explicit stack in place of recursion: the right child is pushed before the
  // left one so the left subtree is walked first, as the recursive order is.
  std::vector<std::uint64_t> stack{node_id};
  std::unordered_set<std::uint64_t> visited;
  while (!stack.empty()) {
    const std::uint64_t id = stack.back();
    stack.pop_back();
    auto found = nodes.find(id);
    // Catches a root or child id that no node carries. The count in the error is the number of
    // distinct ids.
    if (found == nodes.end()) {
      throw IntrospectionError::node_index_out_of_bounds(id, nodes.size());
    }
    // Fails on a node with two parents and on a cycle, which would otherwise keep the loop running
    // forever. The insert both records and tests the id, so the check has to evaluate its
    // argument.
    GW_CHECK(visited.insert(id).second, "tree nodes are reached once from the root");
    const ir::NodeTreeNode& node = *found->second;
    if (const auto* leaf = std::get_if<ir::NodeTreeNode::Leaf>(&node)) {
      depths.push_back(leaf->depth);
    } else if (const auto* binary = std::get_if<ir::NodeTreeNode::BinaryBranch>(&node)) {
      stack.push_back(binary->children.right);
      stack.push_back(binary->children.left);
    } else {
      const auto& multiway = std::get<ir::NodeTreeNode::MultiwayBranch>(node);
      // The leaf for unmatched values is stored inside the branch and has no node of its own, so
      // its depth is added here, one below the branch. A branch at depth 2 contributes a 3 before
      // its children are visited.
      depths.push_back(multiway.depth + 1);
      // Pushed in reverse so that the branches are popped in their listed order.
      for (auto it = multiway.branches.rbegin(); it != multiway.branches.rend(); ++it) {
        stack.push_back(it->child);
      }
    }
  }
}

TreeStructureSummary tree_structure_of(const ir::TreeDefinition& tree) {
  TreeStructureSummary summary;
  if (const auto* oblivious = std::get_if<ObliviousLevels>(&tree)) {
    const std::uint64_t depth = oblivious->depth;
    summary.representation = std::string(ObliviousLevels::tag);
    // Each path in an oblivious tree has the same length, so no walk is needed. Depth 3 gives 7
    // internal nodes and, with 8 stored leaves, 15 nodes in total.
    summary.internal_node_count = full_tree_internal_nodes(depth);
    summary.leaf_count = oblivious->leaves.size();
    summary.node_count = saturating_add(summary.leaf_count, summary.internal_node_count);
    summary.actual_depth = depth;
    summary.shortest_path = depth;
    summary.longest_path = depth;
    summary.average_path = static_cast<double>(depth);
    return summary;
  }
  const auto& node_tree = std::get<NodeTree>(tree);
  // The lookup holds pointers into node_tree.nodes, so that vector must stay unchanged while it is
  // in use.
  NodeLookup lookup;
  lookup.reserve(node_tree.nodes.size());
  std::uint64_t internal = 0;
  for (const auto& node : node_tree.nodes) {
    // A later node with the same id replaces the earlier one.
    lookup[node_id_of(node)] = &node;
    if (!std::holds_alternative<ir::NodeTreeNode::Leaf>(node)) ++internal;
  }
  std::vector<std::uint64_t> depths;
  collect_leaf_depths(lookup, node_tree.root_node_id, depths);

  summary.representation = std::string(NodeTree::tag);
  summary.internal_node_count = internal;
  // Counts leaf outcomes, including the unmatched one of each multiway branch. A single multiway
  // root with two leaf children gives 3 leaves, 1 internal node and 4 nodes.
  summary.leaf_count = depths.size();
  summary.node_count = summary.leaf_count + internal;
  // Guards front() and the division below. Depths 1, 2 and 2 give a shortest path of 1, a longest
  // of 2 and an average of 5/3.
  if (!depths.empty()) {
    std::uint64_t shortest = depths.front();
    std::uint64_t longest = depths.front();
    double sum = 0.0;
    for (std::uint64_t depth : depths) {
      shortest = std::min(shortest, depth);
      longest = std::max(longest, depth);
      sum += static_cast<double>(depth);
    }
    summary.actual_depth = longest;
    summary.longest_path = longest;
    summary.shortest_path = shortest;
    summary.average_path = sum / static_cast<double>(depths.size());
  }
  return summary;
}

PredictionValueStats prediction_stats_of(const ir::TreeDefinition& tree) {
  std::vector<double> values;
  if (const auto* oblivious = std::get_if<ObliviousLevels>(&tree)) {
    values.reserve(oblivious->leaves.size());
    for (const auto& leaf : oblivious->leaves) values.push_back(payload_value(leaf.leaf));
  } else {
    // Reads the stored node list directly instead of walking from the root, so the values come in
    // storage order.
    for (const auto& node : std::get<NodeTree>(tree).nodes) {
      if (const auto* leaf = std::get_if<ir::NodeTreeNode::Leaf>(&node)) {
        values.push_back(payload_value(leaf->leaf));
      } else if (const auto* multiway = std::get_if<ir::NodeTreeNode::MultiwayBranch>(&node)) {
        // The unmatched leaf is a possible prediction as well, so it counts towards the
        // statistics.
        values.push_back(payload_value(multiway->unmatched_leaf));
      }
    }
  }

  PredictionValueStats stats;
  // Returns the default-constructed stats, which also avoids front() on an empty vector and a
  // division by zero.
  if (values.empty()) return stats;
  const double count = static_cast<double>(values.size());
  stats.count = values.size();
  stats.min = values.front();
  stats.max = values.front();
  // Negative zero is the neutral start for a floating-point sum: if all leaves are -0.0 the mean
  // stays -0.0, while a start of 0.0 would lose the sign.
  double sum = -0.0;
  for (double value : values) {
    // A plain < is false whenever NaN is involved and treats -0.0 and 0.0 as equal, so the
    // ordering is left to total_less.
    if (detail::total_less(value, stats.min)) stats.min = value;
    if (detail::total_less(stats.max, value)) stats.max = value;
    sum += value;
  }
  stats.mean = sum / count;
  double squares = 0.0;
  for (double value : values) {
    const double deviation = value - stats.mean;
    squares += deviation * deviation;
  }
  // Divides by the full count, not by count minus one: values 1 and 3 have mean 2, squares summing
  // to 2 and a deviation of 1.
  stats.std_dev = std::sqrt(squares / count);

  // Values are grouped by their message text; std::string orders bytewise.
  std::map<std::string, std::uint64_t> groups;
  // Values with the same text share one group. Bytewise order is not numeric order: a text
  // starting with 10 comes before one starting with 2.
  for (double value : values) ++groups[gravelwick_data::float_text(value)];
  stats.histogram.reserve(groups.size());
  for (const auto& [text, n] : groups) {
    double prediction = 0.0;
    const char* first = text.data();
    const char* last = first + text.size();
    auto parsed = std::from_chars(first, last, prediction);
    // The text must parse completely, so a key with leftover characters fails here instead of
    // yielding a truncated number.
    GW_CHECK(parsed.ec == std::errc() && parsed.ptr == last, "histogram keys are numeric");
    stats.histogram.push_back({prediction, n});
  }
  stats.unique_count = stats.histogram.size();
  return stats;
}

// node_index is a position in the stored list, not a node_id. The representation is checked first,
// so an oblivious tree gives its own error whatever the index.
ir::NodeTreeNode tree_node_of(ir::TreeDefinition&& tree, std::uint64_t node_index) {
  auto* node_tree = std::get_if<NodeTree>(&tree);
  if (node_tree == nullptr) throw IntrospectionError::oblivious_tree_has_no_nodes();
  if (node_index >= node_tree->nodes.size()) {
    throw IntrospectionError::node_index_out_of_bounds(node_index, node_tree->nodes.size());
  }
  return std::move(node_tree->nodes[node_index]);
}

// Counterpart of tree_node_of for oblivious trees; a node tree is refused before the index is
// looked at.
ir::ObliviousLevel tree_level_of(ir::TreeDefinition&& tree, std::uint64_t level_index) {
  auto* oblivious = std::get_if<ObliviousLevels>(&tree);
  if (oblivious == nullptr) throw IntrospectionError::node_tree_has_no_levels();
  if (level_index >= oblivious->levels.size()) {
    throw IntrospectionError::level_index_out_of_bounds(level_index, oblivious->levels.size());
  }
  return std::move(oblivious->levels[level_index]);
}

// Keeps storage order, so a position in the result is the leaf_index that tree_leaf_of accepts for
// the same nodes. Unmatched leaves of multiway branches are not included.
std::vector<ir::IndexedLeaf> collect_leaf_nodes(const std::vector<ir::NodeTreeNode>& nodes) {
  std::vector<ir::IndexedLeaf> leaves;
  for (const auto& node : nodes) {
    if (const auto* leaf = std::get_if<ir::NodeTreeNode::Leaf>(&node)) {
      leaves.push_back(ir::IndexedLeaf{leaf->node_id, leaf->leaf, leaf->stats});
    }
  }
  return leaves;
}

ir::IndexedLeaf tree_leaf_of(ir::TreeDefinition&& tree, std::uint64_t leaf_index) {
  if (auto* oblivious = std::get_if<ObliviousLevels>(&tree)) {
    if (leaf_index >= oblivious->leaves.size()) {
      throw IntrospectionError::leaf_index_out_of_bounds(leaf_index, oblivious->leaves.size());
    }
    return std::move(oblivious->leaves[leaf_index]);
  }
  // Only the asked-for leaf is copied; the others are counted.
  std::uint64_t seen = 0;
  for (auto& node : std::get<NodeTree>(tree).nodes) {
    if (auto* leaf = std::get_if<ir::NodeTreeNode::Leaf>(&node)) {
      // Counts Leaf nodes only: in a list of branch, leaf, leaf, index 1 picks the last entry.
      if (seen == leaf_index) {
        return ir::IndexedLeaf{leaf->node_id, std::move(leaf->leaf), std::move(leaf->stats)};
      }
      ++seen;
    }
  }
  // The loop has passed all leaves by now, so seen is the true total for the message.
  throw IntrospectionError::leaf_index_out_of_bounds(leaf_index, seen);
}

// ---- JSON form ----

void TreeStructureSummary::serialize(JsonWriter& writer) const {
  // The 8 is the number of keys written below, so a new field has to change both.
  writer.begin_object(8);
  writer.key("representation");
  writer.string(representation);
  writer.key("node_count");
  writer.unsigned_integer(node_count);
  writer.key("internal_node_count");
  writer.unsigned_integer(internal_node_count);
  writer.key("leaf_count");
  writer.unsigned_integer(leaf_count);
  writer.key("actual_depth");
  writer.unsigned_integer(actual_depth);
  writer.key("shortest_path");
  writer.unsigned_integer(shortest_path);
  writer.key("longest_path");
  writer.unsigned_integer(longest_path);
  writer.key("average_path");
  writer.number(average_path);
  writer.end_object();
}

std::string TreeStructureSummary::to_json() const {
  JsonWriter writer(JsonStyle::Compact);
  serialize(writer);
  return writer.take();
}

void PredictionHistogramEntry::serialize(JsonWriter& writer) const {
  writer.begin_object(2);
  writer.key("prediction");
  writer.number(prediction);
  writer.key("count");
  writer.unsigned_integer(count);
  writer.end_object();
}

std::string PredictionHistogramEntry::to_json() const {
  JsonWriter writer(JsonStyle::Compact);
  serialize(writer);
  return writer.take();
}

void PredictionValueStats::serialize(JsonWriter& writer) const {
  // Seven keys, with the histogram as the last; its entries are not part of this count.
  writer.begin_object(7);
  writer.key("count");
  writer.unsigned_integer(count);
  writer.key("unique_count");
  writer.unsigned_integer(unique_count);
  writer.key("min");
  writer.number(min);
  writer.key("max");
  writer.number(max);
  writer.key("mean");
  writer.number(mean);
  writer.key("std_dev");
  writer.number(std_dev);
  writer.key("histogram");
  writer.begin_array(histogram.size());
  // Entries write through the same writer, so they nest inside the open array instead of forming
  // documents of their own.
  for (const auto& entry : histogram) entry.serialize(writer);
  writer.end_array();
  writer.end_object();
}

std::string PredictionValueStats::to_json() const {
  JsonWriter writer(JsonStyle::Compact);
  serialize(writer);
  return writer.take();
}

}  // namespace gravelwick_core
