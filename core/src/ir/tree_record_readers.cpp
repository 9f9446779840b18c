// Field lists of the tree records read from a buffer: tree definitions,
// nodes, splits, leaf payloads, statistics, oblivious levels and leaves.
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "gravelwick/core/ir/tagged_dispatch.hpp"
#include "gravelwick/core/ir/tagged_record_readers.hpp"

namespace gravelwick_core::ir {
namespace {

using BV = BufferedValues;

// Builds one field entry from a key, an optional flag and a lambda that stores the value. The
// lambda captures nothing, so the statement can use only b, n, r and names from namespace scope. A
// comma in the statement must sit inside parentheses, or the preprocessor would take it as the
// start of another macro argument.
#define GW_FIELD(Record, name, optional, statement) \
  BufferField<Record> { name, optional, [](const BV& b, std::size_t n, Record& r) { statement; } }

// These short wrappers keep the tables readable, and usize and f64 are also passed by name as
// element readers to the list and optional readers.
std::uint64_t usize(const BV& b, std::size_t n) { return read_usize_from_buffer(b, n); }
double f64(const BV& b, std::size_t n) { return read_f64_from_buffer(b, n); }
std::string text(const BV& b, std::size_t n) { return read_text_from_buffer(b, n); }
// A statistic in the map form: JSON text writes one that is not finite as
// null, which reads as NaN so that the text writes back the same. A CBOR null
// stays absent.
std::optional<double> stat(const BV& b, std::size_t n) {
  // The difference matters later: a NaN impurity survives value_or(0.0) in the tree rebuild, while
  // an absent one becomes 0.0 there. This test must precede the general optional reader, or the
  // rule would not be applied.
  if (b.node(n).kind == BufferedKind::Unit) return std::numeric_limits<double>::quiet_NaN();
  return read_optional_from_buffer(b, n, f64);
}

// ---- Plain records inside trees ----

const BufferRecordForm<NodeStats, 5> kNodeStats{
    "struct NodeStats",
    "struct NodeStats with 5 elements",
    {GW_FIELD(NodeStats, "sample_count", false, r.sample_count = usize(b, n)),
     GW_FIELD(NodeStats, "impurity", true, r.impurity = stat(b, n)),
     GW_FIELD(NodeStats, "gain", true, r.gain = stat(b, n)),
     GW_FIELD(NodeStats, "class_counts", true, r.class_counts = read_optional_from_buffer(b, n, [](const BV& bb, std::size_t nn) {
                // The inner lambda gets its own buffer and index, bb and nn, which are separate
                // from the b and n of the enclosing field.
                return read_list_from_buffer<std::uint64_t>(bb, nn, usize);
              })),
     GW_FIELD(NodeStats, "variance", true, r.variance = stat(b, n))}};

// The number in the type, the count in the second text and the number of entries must agree, here
// and in the other tables, so adding a field changes all three. The children are node ids and not
// nested records, which keeps the stored tree a flat list.
const BufferRecordForm<BinaryChildren, 2> kBinaryChildren{
    "struct BinaryChildren",
    "struct BinaryChildren with 2 elements",
    {GW_FIELD(BinaryChildren, "left", false, r.left = usize(b, n)),
     GW_FIELD(BinaryChildren, "right", false, r.right = usize(b, n))}};

// Here split_type is an ordinary text field, while binary and oblivious splits have a tag that is
// looked up to choose between two tables.
const BufferRecordForm<MultiwaySplit, 4> kMultiwaySplit{
    "struct MultiwaySplit",
    "struct MultiwaySplit with 4 elements",
    {GW_FIELD(MultiwaySplit, "split_type", false, r.split_type = text(b, n)),
     GW_FIELD(MultiwaySplit, "feature_index", false, r.feature_index = usize(b, n)),
     GW_FIELD(MultiwaySplit, "feature_name", false, r.feature_name = text(b, n)),
     GW_FIELD(MultiwaySplit, "comparison_dtype", false, r.comparison_dtype = text(b, n))}};

// A bin is a 16-bit number and a child is a node id, hence the two readers. Repeated bins are not
// looked for while reading; the classifier rebuild refuses them.
const BufferRecordForm<MultiwayBranch, 2> kMultiwayBranch{
    "struct MultiwayBranch",
    "struct MultiwayBranch with 2 elements",
    {GW_FIELD(MultiwayBranch, "bin", false, r.bin = read_u16_from_buffer(b, n)),
     GW_FIELD(MultiwayBranch, "child", false, r.child = usize(b, n))}};

const BufferRecordForm<LeafIndexing, 2> kLeafIndexing{
    "struct LeafIndexing",
    "struct LeafIndexing with 2 elements",
    {GW_FIELD(LeafIndexing, "bit_order", false, r.bit_order = text(b, n)),
     GW_FIELD(LeafIndexing, "index_formula", false, r.index_formula = text(b, n))}};

// The split and stats readers are functions defined further down, so this table can stand before
// the split tables they use. The lambdas run only when a record is read.
const BufferRecordForm<ObliviousLevel, 3> kObliviousLevel{
    "struct ObliviousLevel",
    "struct ObliviousLevel with 3 elements",
    {GW_FIELD(ObliviousLevel, "level", false, r.level = usize(b, n)),
     GW_FIELD(ObliviousLevel, "split", false, r.split = read_oblivious_split_from_buffer(b, n)),
     GW_FIELD(ObliviousLevel, "stats", false, r.stats = read_node_stats_from_buffer(b, n))}};

// Each leaf carries its own index, so the rebuild can place leaves that arrive in any order.
const BufferRecordForm<IndexedLeaf, 3> kIndexedLeaf{
    "struct IndexedLeaf",
    "struct IndexedLeaf with 3 elements",
    {GW_FIELD(IndexedLeaf, "leaf_index", false, r.leaf_index = usize(b, n)),
     GW_FIELD(IndexedLeaf, "leaf", false, r.leaf = read_leaf_payload_from_buffer(b, n)),
     GW_FIELD(IndexedLeaf, "stats", false, r.stats = read_node_stats_from_buffer(b, n))}};

// ---- Leaf payload variants ----

const BufferRecordForm<LeafPayload::RegressionValue, 1> kRegressionValue{
    "struct variant LeafPayload::RegressionValue",
    "struct variant LeafPayload::RegressionValue with 1 element",
    {GW_FIELD(LeafPayload::RegressionValue, "value", false, r.value = f64(b, n))}};

// Both the index and the value are read because the rebuild compares them with the model's labels:
// index 1 with value 5.0 is accepted only if the second label is 5.0.
const BufferRecordForm<LeafPayload::ClassIndex, 2> kClassIndex{
    "struct variant LeafPayload::ClassIndex",
    "struct variant LeafPayload::ClassIndex with 2 elements",
    {GW_FIELD(LeafPayload::ClassIndex, "class_index", false, r.class_index = usize(b, n)),
     GW_FIELD(LeafPayload::ClassIndex, "class_value", false, r.class_value = f64(b, n))}};

// ---- Split variants ----

const BufferRecordForm<BinarySplit::NumericBinThreshold, 6> kBinaryNumeric{
    "struct variant BinarySplit::NumericBinThreshold",
    "struct variant BinarySplit::NumericBinThreshold with 6 elements",
    {GW_FIELD(BinarySplit::NumericBinThreshold, "feature_index", false, r.feature_index = usize(b, n)),
     GW_FIELD(BinarySplit::NumericBinThreshold, "feature_name", false, r.feature_name = text(b, n)),
     GW_FIELD(BinarySplit::NumericBinThreshold, "operator", false, r.op = text(b, n)),
     GW_FIELD(BinarySplit::NumericBinThreshold, "threshold_bin", false, r.threshold_bin = read_u16_from_buffer(b, n)),
     GW_FIELD(BinarySplit::NumericBinThreshold, "threshold_upper_bound", true,
              r.threshold_upper_bound = read_optional_from_buffer(b, n, f64)),
     GW_FIELD(BinarySplit::NumericBinThreshold, "comparison_dtype", false, r.comparison_dtype = text(b, n))}};

// There is no threshold to read in this form; the rebuild gives a boolean test the threshold bin
// 0.
const BufferRecordForm<BinarySplit::BooleanTest, 4> kBinaryBoolean{
    "struct variant BinarySplit::BooleanTest",
    "struct variant BinarySplit::BooleanTest with 4 elements",
    {GW_FIELD(BinarySplit::BooleanTest, "feature_index", false, r.feature_index = usize(b, n)),
     GW_FIELD(BinarySplit::BooleanTest, "feature_name", false, r.feature_name = text(b, n)),
     GW_FIELD(BinarySplit::BooleanTest, "false_child_semantics", false, r.false_child_semantics = text(b, n)),
     GW_FIELD(BinarySplit::BooleanTest, "true_child_semantics", false, r.true_child_semantics = text(b, n))}};

// The key is "operator", but that word is reserved in C++, so the member is named op. The upper
// bound is read without stat, so the rule that turns a Unit value into NaN does not apply to it.
const BufferRecordForm<ObliviousSplit::NumericBinThreshold, 8> kObliviousNumeric{
    "struct variant ObliviousSplit::NumericBinThreshold",
    "struct variant ObliviousSplit::NumericBinThreshold with 8 elements",
    {GW_FIELD(ObliviousSplit::NumericBinThreshold, "feature_index", false, r.feature_index = usize(b, n)),
     GW_FIELD(ObliviousSplit::NumericBinThreshold, "feature_name", false, r.feature_name = text(b, n)),
     GW_FIELD(ObliviousSplit::NumericBinThreshold, "operator", false, r.op = text(b, n)),
     GW_FIELD(ObliviousSplit::NumericBinThreshold, "threshold_bin", false,
              r.threshold_bin = read_u16_from_buffer(b, n)),
     GW_FIELD(ObliviousSplit::NumericBinThreshold, "threshold_upper_bound", true,
              r.threshold_upper_bound = read_optional_from_buffer(b, n, f64)),
     GW_FIELD(ObliviousSplit::NumericBinThreshold, "comparison_dtype", false, r.comparison_dtype = text(b, n)),
     GW_FIELD(ObliviousSplit::NumericBinThreshold, "bit_when_true", false, r.bit_when_true = read_u8_from_buffer(b, n)),
     GW_FIELD(ObliviousSplit::NumericBinThreshold, "bit_when_false", false,
              r.bit_when_false = read_u8_from_buffer(b, n))}};

// The false bit is listed before the true bit, the reverse of the numeric form. Each entry ties a
// key to its member, so the two must move together when the list is edited.
const BufferRecordForm<ObliviousSplit::BooleanTest, 4> kObliviousBoolean{
    "struct variant ObliviousSplit::BooleanTest",
    "struct variant ObliviousSplit::BooleanTest with 4 elements",
    {GW_FIELD(ObliviousSplit::BooleanTest, "feature_index", false, r.feature_index = usize(b, n)),
     GW_FIELD(ObliviousSplit::BooleanTest, "feature_name", false, r.feature_name = text(b, n)),
     GW_FIELD(ObliviousSplit::BooleanTest, "bit_when_false", false, r.bit_when_false = read_u8_from_buffer(b, n)),
     GW_FIELD(ObliviousSplit::BooleanTest, "bit_when_true", false, r.bit_when_true = read_u8_from_buffer(b, n))}};

// ---- Node variants ----

const BufferRecordForm<NodeTreeNode::Leaf, 4> kLeafNode{
    "struct variant NodeTreeNode::Leaf",
    "struct variant NodeTreeNode::Leaf with 4 elements",
    {GW_FIELD(NodeTreeNode::Leaf, "node_id", false, r.node_id = usize(b, n)),
     GW_FIELD(NodeTreeNode::Leaf, "depth", false, r.depth = usize(b, n)),
     GW_FIELD(NodeTreeNode::Leaf, "leaf", false, r.leaf = read_leaf_payload_from_buffer(b, n)),
     GW_FIELD(NodeTreeNode::Leaf, "stats", false, r.stats = read_node_stats_from_buffer(b, n))}};

// Children have a single form and are read directly with their table, which must therefore be
// declared above. The split has two forms and goes through a function that finds its tag first.
const BufferRecordForm<NodeTreeNode::BinaryBranch, 5> kBinaryBranchNode{
    "struct variant NodeTreeNode::BinaryBranch",
    "struct variant NodeTreeNode::BinaryBranch with 5 elements",
    {GW_FIELD(NodeTreeNode::BinaryBranch, "node_id", false, r.node_id = usize(b, n)),
     GW_FIELD(NodeTreeNode::BinaryBranch, "depth", false, r.depth = usize(b, n)),
     GW_FIELD(NodeTreeNode::BinaryBranch, "split", false, r.split = read_binary_split_from_buffer(b, n)),
     GW_FIELD(NodeTreeNode::BinaryBranch, "children", false,
              r.children = read_record_from_buffer(b, BufferedRecord{n}, kBinaryChildren)),
     GW_FIELD(NodeTreeNode::BinaryBranch, "stats", false, r.stats = read_node_stats_from_buffer(b, n))}};

// The unmatched leaf is a full payload inside the node, read like that of an ordinary leaf. Either
// payload kind is accepted at this point; it is the classifier rebuild that demands class_index,
// and the regressor rebuild refuses multiway nodes altogether.
const BufferRecordForm<NodeTreeNode::MultiwayBranch, 6> kMultiwayBranchNode{
    "struct variant NodeTreeNode::MultiwayBranch",
    "struct variant NodeTreeNode::MultiwayBranch with 6 elements",
    {GW_FIELD(NodeTreeNode::MultiwayBranch, "node_id", false, r.node_id = usize(b, n)),
     GW_FIELD(NodeTreeNode::MultiwayBranch, "depth", false, r.depth = usize(b, n)),
     GW_FIELD(NodeTreeNode::MultiwayBranch, "split", false,
              r.split = read_record_from_buffer(b, BufferedRecord{n}, kMultiwaySplit)),
     GW_FIELD(NodeTreeNode::MultiwayBranch, "branches", false,
              r.branches = read_list_from_buffer<MultiwayBranch>(b, n,
                                                                 [](const BV& bb, std::size_t nn) {
                                                                   // The list reader passes a plain index, and
                                                                   // BufferedRecord{nn} presents that value as a
                                                                   // record. Readers of tagged values pass tagged.rest
                                                                   // instead.
                                                                   return read_record_from_buffer(
                                                                       bb, BufferedRecord{nn}, kMultiwayBranch);
                                                                 })),
     GW_FIELD(NodeTreeNode::MultiwayBranch, "unmatched_leaf", false,
              r.unmatched_leaf = read_leaf_payload_from_buffer(b, n)),
     GW_FIELD(NodeTreeNode::MultiwayBranch, "stats", false, r.stats = read_node_stats_from_buffer(b, n))}};

// ---- Tree variants ----

const BufferRecordForm<TreeDefinition::NodeTree, 4> kNodeTree{
    "struct variant TreeDefinition::NodeTree",
    "struct variant TreeDefinition::NodeTree with 4 elements",
    {GW_FIELD(TreeDefinition::NodeTree, "tree_id", false, r.tree_id = usize(b, n)),
     GW_FIELD(TreeDefinition::NodeTree, "weight", false, r.weight = f64(b, n)),
     GW_FIELD(TreeDefinition::NodeTree, "root_node_id", false, r.root_node_id = usize(b, n)),
     GW_FIELD(TreeDefinition::NodeTree, "nodes", false,
              r.nodes = read_list_from_buffer<NodeTreeNode>(b, n, read_node_tree_node_from_buffer))}};

// Levels and leaves are separate lists whose sizes must fit together: the rebuild wants four
// leaves for two levels. That relation is not tested while reading, since each field is read on
// its own.
const BufferRecordForm<TreeDefinition::ObliviousLevels, 6> kObliviousLevels{
    "struct variant TreeDefinition::ObliviousLevels",
    "struct variant TreeDefinition::ObliviousLevels with 6 elements",
    {GW_FIELD(TreeDefinition::ObliviousLevels, "tree_id", false, r.tree_id = usize(b, n)),
     GW_FIELD(TreeDefinition::ObliviousLevels, "weight", false, r.weight = f64(b, n)),
     GW_FIELD(TreeDefinition::ObliviousLevels, "depth", false, r.depth = usize(b, n)),
     GW_FIELD(TreeDefinition::ObliviousLevels, "levels", false,
              r.levels = read_list_from_buffer<ObliviousLevel>(b, n,
                                                               [](const BV& bb, std::size_t nn) {
                                                                 // A level has one form, so each element is read with
                                                                 // its table directly, whereas the elements of a node
                                                                 // list go to a reader that looks up a tag.
                                                                 return read_record_from_buffer(
                                                                     bb, BufferedRecord{nn}, kObliviousLevel);
                                                               })),
     GW_FIELD(TreeDefinition::ObliviousLevels, "leaf_indexing", false,
              r.leaf_indexing = read_leaf_indexing_from_buffer(b, n)),
     GW_FIELD(TreeDefinition::ObliviousLevels, "leaves", false,
              r.leaves = read_list_from_buffer<IndexedLeaf>(b, n, [](const BV& bb, std::size_t nn) {
                return read_record_from_buffer(bb, BufferedRecord{nn}, kIndexedLeaf);
              }))}};

#undef GW_FIELD

// Shared by the JSON and CBOR entry points, which both arrive here with a filled buffer. Variant 0
// is NodeTree and any other number is read as ObliviousLevels, so a third variant would need its
// own branch.
TreeDefinition tree_definition_from_rest(const BufferedValues& buffer, const TaggedRest& tagged) {
  if (tagged.variant == 0) return read_record_from_buffer(buffer, tagged.rest, kNodeTree);
  return read_record_from_buffer(buffer, tagged.rest, kObliviousLevels);
}

}  // namespace

// One form serves nodes, levels and leaves of both tasks. Only sample_count is not marked
// optional, so a record can carry class_counts, variance, both or neither.
NodeStats read_node_stats_from_buffer(const BufferedValues& buffer, std::size_t index) {
  return read_record_from_buffer(buffer, BufferedRecord{index}, kNodeStats);
}

// The table is local to this unit, so code elsewhere reaches it through this function.
LeafIndexing read_leaf_indexing_from_buffer(const BufferedValues& buffer, std::size_t index) {
  return read_record_from_buffer(buffer, BufferedRecord{index}, kLeafIndexing);
}

// The tag must be found first, because it decides which table reads the other fields. Variant 0 is
// RegressionValue and any other is ClassIndex, so the numbering behind kLeafPayloadTag and this
// branch must stay in step.
LeafPayload read_leaf_payload_from_buffer(const BufferedValues& buffer, std::size_t index) {
  const TaggedRest tagged = find_tag_in_buffer(buffer, index, kLeafPayloadTag);
  if (tagged.variant == 0) return read_record_from_buffer(buffer, tagged.rest, kRegressionValue);
  return read_record_from_buffer(buffer, tagged.rest, kClassIndex);
}

// Reading one binary node takes at least two tag lookups: one for the node and one here for its
// split.
BinarySplit read_binary_split_from_buffer(const BufferedValues& buffer, std::size_t index) {
  const TaggedRest tagged = find_tag_in_buffer(buffer, index, kBinarySplitTag);
  if (tagged.variant == 0) return read_record_from_buffer(buffer, tagged.rest, kBinaryNumeric);
  return read_record_from_buffer(buffer, tagged.rest, kBinaryBoolean);
}

// Separate from the binary reader because oblivious splits also carry a bit for each outcome, and
// so have their own tables and return type.
ObliviousSplit read_oblivious_split_from_buffer(const BufferedValues& buffer, std::size_t index) {
  const TaggedRest tagged = find_tag_in_buffer(buffer, index, kObliviousSplitTag);
  if (tagged.variant == 0) return read_record_from_buffer(buffer, tagged.rest, kObliviousNumeric);
  return read_record_from_buffer(buffer, tagged.rest, kObliviousBoolean);
}

// Nodes refer to each other by id, so this function never calls itself, however deep the tree is.
// Variant 0 is a leaf, 1 a binary branch, and the default takes the rest, which leaves no path
// without a return.
NodeTreeNode read_node_tree_node_from_buffer(const BufferedValues& buffer, std::size_t index) {
  const TaggedRest tagged = find_tag_in_buffer(buffer, index, kNodeTreeNodeTag);
  switch (tagged.variant) {
    case 0: return read_record_from_buffer(buffer, tagged.rest, kLeafNode);
    case 1: return read_record_from_buffer(buffer, tagged.rest, kBinaryBranchNode);
    default: return read_record_from_buffer(buffer, tagged.rest, kMultiwayBranchNode);
  }
}

// Tries the direct reader first and fills the buffer only when that returns nothing. Both attempts
// use the same reader, so the second depends on the first leaving it where the tree can still be
// read.
TreeDefinition read_tree_definition_json(JsonTextReader& reader, BufferedValues& buffer) {
  // Dereferencing the optional gives an lvalue, so without the move the whole tree with its lists
  // would be copied.
  if (std::optional<TreeDefinition> tree = read_tree_definition_json_direct(reader)) return std::move(*tree);
  const TaggedRest tagged = read_tagged_json(reader, buffer, kTreeDefinitionTag);
  return tree_definition_from_rest(buffer, tagged);
}

// Follows the same two steps as the JSON entry point. Once the tag is known, both formats use the
// same tables, so a field changed there changes for both on the buffered path.
TreeDefinition read_tree_definition_cbor(CborReader& reader, BufferedValues& buffer) {
  if (std::optional<TreeDefinition> tree = read_tree_definition_cbor_direct(reader)) return std::move(*tree);
  const TaggedRest tagged = read_tagged_cbor(reader, buffer, kTreeDefinitionTag);
  return tree_definition_from_rest(buffer, tagged);
}

// Uses the same tag description as the two readers above, so a change to kTreeDefinitionTag
// reaches all three entry points.
void reject_byte_as_tree_definition_cbor(std::uint8_t byte) {
  reject_byte_as_tagged_record(byte, kTreeDefinitionTag);
}

}  // namespace gravelwick_core::ir
