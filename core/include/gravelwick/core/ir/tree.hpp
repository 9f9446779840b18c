#pragma once
// Tree records of the model document: one `TreeDefinition` per trained tree.
//
// Records are plain values: producers fill every member, readers read members
// directly; nothing here validates or derives. Members are declared in the
// order they are written, under the names they are written with.
//
// Tagged records (`TreeDefinition`, `NodeTreeNode`, `BinarySplit`,
// `ObliviousSplit`, `LeafPayload`) are std::variant subclasses: construct them
// from one of their nested variant types, read them with std::visit,
// std::get_if or index(). Each tagged record names its written tag key in
// `tag_key`; each variant type names its tag value in `tag`. The variant order
// is fixed (a variant's index is part of the document format).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gravelwick_core::ir {

// Training statistics of a node, an oblivious level or an indexed leaf.
// Absent optional members are not written at all.
struct NodeStats {
  std::uint64_t sample_count = 0;
  std::optional<double> impurity{};
  std::optional<double> gain{};
  std::optional<std::vector<std::uint64_t>> class_counts{};
  std::optional<double> variance{};

  bool operator==(const NodeStats&) const = default;
};

// ---------------------------------------------------------------------------
// LeafPayload, tagged by "prediction_kind".

namespace leaf_payload {
struct RegressionValue {
  static constexpr std::string_view tag = "regression_value";
  double value = 0.0;

  bool operator==(const RegressionValue&) const = default;
};

struct ClassIndex {
  static constexpr std::string_view tag = "class_index";
  std::uint64_t class_index = 0;
  double class_value = 0.0;

  bool operator==(const ClassIndex&) const = default;
};
}  // namespace leaf_payload

struct LeafPayload : std::variant<leaf_payload::RegressionValue, leaf_payload::ClassIndex> {
  static constexpr std::string_view tag_key = "prediction_kind";
  using RegressionValue = leaf_payload::RegressionValue;
  using ClassIndex = leaf_payload::ClassIndex;
  using variant::variant;

  bool operator==(const LeafPayload&) const = default;
};

// ---------------------------------------------------------------------------
// BinarySplit, tagged by "split_type": the test of a binary branch node.

namespace binary_split {
struct NumericBinThreshold {
  static constexpr std::string_view tag = "numeric_bin_threshold";
  std::uint64_t feature_index = 0;
  std::string feature_name{};
  std::string op{};  // written as "operator"
  std::uint16_t threshold_bin = 0;
  std::optional<double> threshold_upper_bound{};  // written as null when absent
  std::string comparison_dtype{};

  bool operator==(const NumericBinThreshold&) const = default;
};

struct BooleanTest {
  static constexpr std::string_view tag = "boolean_test";
  std::uint64_t feature_index = 0;
  std::string feature_name{};
  std::string false_child_semantics{};
  std::string true_child_semantics{};

  bool operator==(const BooleanTest&) const = default;
};
}  // namespace binary_split

struct BinarySplit : std::variant<binary_split::NumericBinThreshold, binary_split::BooleanTest> {
  static constexpr std::string_view tag_key = "split_type";
  using NumericBinThreshold = binary_split::NumericBinThreshold;
  using BooleanTest = binary_split::BooleanTest;
  using variant::variant;

  bool operator==(const BinarySplit&) const = default;
};

// The test of a multiway branch node. A plain record: `split_type` is an
// ordinary member, not a tag.
struct MultiwaySplit {
  std::string split_type{};
  std::uint64_t feature_index = 0;
  std::string feature_name{};
  std::string comparison_dtype{};

  bool operator==(const MultiwaySplit&) const = default;
};

// One entry of a multiway branch node: rows with bin `bin` go to node `child`.
// (Not to be confused with the node variant `NodeTreeNode::MultiwayBranch`.)
struct MultiwayBranch {
  std::uint16_t bin = 0;
  std::uint64_t child = 0;

  bool operator==(const MultiwayBranch&) const = default;
};

// The node ids of the two successors of a binary branch node.
struct BinaryChildren {
  std::uint64_t left = 0;
  std::uint64_t right = 0;

  bool operator==(const BinaryChildren&) const = default;
};

// ---------------------------------------------------------------------------
// NodeTreeNode, tagged by "kind".

namespace node_tree_node {
struct Leaf {
  static constexpr std::string_view tag = "leaf";
  std::uint64_t node_id = 0;
  std::uint64_t depth = 0;
  LeafPayload leaf{};
  NodeStats stats{};

  bool operator==(const Leaf&) const = default;
};

struct BinaryBranch {
  static constexpr std::string_view tag = "binary_branch";
  std::uint64_t node_id = 0;
  std::uint64_t depth = 0;
  BinarySplit split{};
  BinaryChildren children{};
  NodeStats stats{};

  bool operator==(const BinaryBranch&) const = default;
};

struct MultiwayBranch {
  static constexpr std::string_view tag = "multiway_branch";
  std::uint64_t node_id = 0;
  std::uint64_t depth = 0;
  MultiwaySplit split{};
  std::vector<ir::MultiwayBranch> branches{};
  LeafPayload unmatched_leaf{};
  NodeStats stats{};

  bool operator==(const MultiwayBranch&) const = default;
};
}  // namespace node_tree_node

struct NodeTreeNode
    : std::variant<node_tree_node::Leaf, node_tree_node::BinaryBranch, node_tree_node::MultiwayBranch> {
  static constexpr std::string_view tag_key = "kind";
  using Leaf = node_tree_node::Leaf;
  using BinaryBranch = node_tree_node::BinaryBranch;
  using MultiwayBranch = node_tree_node::MultiwayBranch;
  using variant::variant;

  bool operator==(const NodeTreeNode&) const = default;
};

// ---------------------------------------------------------------------------
// ObliviousSplit, tagged by "split_type": the test of one oblivious level.
// The two variants declare the bit members in opposite orders.

namespace oblivious_split {
struct NumericBinThreshold {
  static constexpr std::string_view tag = "numeric_bin_threshold";
  std::uint64_t feature_index = 0;
  std::string feature_name{};
  std::string op{};  // written as "operator"
  std::uint16_t threshold_bin = 0;
  std::optional<double> threshold_upper_bound{};  // written as null when absent
  std::string comparison_dtype{};
  std::uint8_t bit_when_true = 0;
  std::uint8_t bit_when_false = 0;

  bool operator==(const NumericBinThreshold&) const = default;
};

struct BooleanTest {
  static constexpr std::string_view tag = "boolean_test";
  std::uint64_t feature_index = 0;
  std::string feature_name{};
  std::uint8_t bit_when_false = 0;
  std::uint8_t bit_when_true = 0;

  bool operator==(const BooleanTest&) const = default;
};
}  // namespace oblivious_split

struct ObliviousSplit : std::variant<oblivious_split::NumericBinThreshold, oblivious_split::BooleanTest> {
  static constexpr std::string_view tag_key = "split_type";
  using NumericBinThreshold = oblivious_split::NumericBinThreshold;
  using BooleanTest = oblivious_split::BooleanTest;
  using variant::variant;

  bool operator==(const ObliviousSplit&) const = default;
};

struct ObliviousLevel {
  std::uint64_t level = 0;
  ObliviousSplit split{};
  NodeStats stats{};

  bool operator==(const ObliviousLevel&) const = default;
};

// How the level bits of an oblivious tree combine into a leaf index.
struct LeafIndexing {
  std::string bit_order{};
  std::string index_formula{};

  bool operator==(const LeafIndexing&) const = default;
};

struct IndexedLeaf {
  std::uint64_t leaf_index = 0;
  LeafPayload leaf{};
  NodeStats stats{};

  bool operator==(const IndexedLeaf&) const = default;
};

// ---------------------------------------------------------------------------
// TreeDefinition, tagged by "representation".

namespace tree_definition {
struct NodeTree {
  static constexpr std::string_view tag = "node_tree";
  std::uint64_t tree_id = 0;
  double weight = 0.0;
  std::uint64_t root_node_id = 0;
  std::vector<NodeTreeNode> nodes{};

  bool operator==(const NodeTree&) const = default;
};

struct ObliviousLevels {
  static constexpr std::string_view tag = "oblivious_levels";
  std::uint64_t tree_id = 0;
  double weight = 0.0;
  std::uint64_t depth = 0;
  std::vector<ObliviousLevel> levels{};
  LeafIndexing leaf_indexing{};
  std::vector<IndexedLeaf> leaves{};

  bool operator==(const ObliviousLevels&) const = default;
};
}  // namespace tree_definition

struct TreeDefinition : std::variant<tree_definition::NodeTree, tree_definition::ObliviousLevels> {
  static constexpr std::string_view tag_key = "representation";
  using NodeTree = tree_definition::NodeTree;
  using ObliviousLevels = tree_definition::ObliviousLevels;
  using variant::variant;

  bool operator==(const TreeDefinition&) const = default;
};

}  // namespace gravelwick_core::ir
