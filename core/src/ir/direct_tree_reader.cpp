// Trees read straight from CBOR, without buffering, for the shape the writer
// produces: definite maps with text keys naming known members, the tag pair
// first, definite arrays, definite texts. Anything else (a tag, an array
// form, an unknown or repeated key, a byte string, an integer key, a missing
// member, a type that needs converting, a failure of any kind) is a miss: the
// reader is put back where the tree began and the buffered reading takes
// over, so every result and every failure stays the buffered reading's own.
//
// The walk has a fixed depth and takes no nesting units; it is only tried
// when the budget left covers that depth, so the buffered reading would not
// run out of it either.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gravelwick/core/ir/reader_text.hpp"
#include "gravelwick/core/ir/tagged_record_readers.hpp"

namespace gravelwick_core::ir {
namespace {

// Containers a tree holds at its deepest: tree, list, node, split or stats,
// class counts.
constexpr std::uint32_t kDepthUsed = 5;

struct Miss {};
[[noreturn]] void miss() { throw Miss{}; }

using R = CborReader;
using Type = CborHeader::Type;

// A definite map's pair count.
std::uint64_t map_pairs(R& r) {
  const CborHeader h = r.read_header();
  if (h.type != Type::Map || h.indefinite) miss();
  return h.argument;
}

// A definite array's element count.
std::uint64_t array_elements(R& r) {
  const CborHeader h = r.read_header();
  if (h.type != Type::Array || h.indefinite) miss();
  return h.argument;
}

// A definite text's bytes, unchecked: only compared with known ASCII names.
std::string_view raw_text(R& r) {
  const CborHeader h = r.read_header();
  if (h.type != Type::Text || h.indefinite || h.argument > R::kKeyLimit) miss();
  return r.take_bytes(h.argument);
}

std::uint64_t usize(R& r) {
  const CborHeader h = r.read_header();
  if (h.type != Type::Unsigned) miss();
  return h.argument;
}

std::uint64_t bounded(R& r, std::uint64_t max) {
  const std::uint64_t v = usize(r);
  if (v > max) miss();
  return v;
}

double f64(R& r) {
  const CborHeader h = r.read_header();
  if (h.type == Type::Float) return h.float_value;
  if (h.type == Type::Unsigned) return static_cast<double>(h.argument);
  miss();
}

std::optional<double> optional_f64(R& r) {
  if (r.read_null_or_undefined()) return std::nullopt;
  return f64(r);
}

std::string text(R& r) {
  const CborHeader h = r.read_header();
  if (h.type != Type::Text || h.indefinite) miss();
  const std::string_view bytes = r.take_bytes(h.argument);
  if (!is_valid_utf8(bytes)) miss();
  return std::string(bytes);
}

// A record's members: a name and a reader each; `required` has the bits of
// the members that must be present.
template <class Record, std::size_t K>
struct Members {
  std::array<std::string_view, K> names;
  std::uint32_t required;
  std::array<void (*)(R&, Record&), K> read;
};

// Reads `pairs` key/value pairs into `record`.
template <class Record, std::size_t K>
void read_pairs(R& r, std::uint64_t pairs, Record& record, const Members<Record, K>& members) {
  std::uint32_t filled = 0;
  std::size_t expected = 0;
  for (std::uint64_t i = 0; i < pairs; ++i) {
    const std::string_view key = raw_text(r);
    std::size_t field = expected;
    if (field >= K || members.names[field] != key) {
      field = 0;
      while (field < K && members.names[field] != key) ++field;
      if (field == K) miss();
    }
    if (filled & (1u << field)) miss();
    members.read[field](r, record);
    filled |= 1u << field;
    expected = field + 1;
  }
  if ((filled & members.required) != members.required) miss();
}

template <class Record, std::size_t K>
Record read_map(R& r, const Members<Record, K>& members) {
  Record record{};
  read_pairs(r, map_pairs(r), record, members);
  return record;
}

// A tagged record: a map whose first pair is the tag; the variant chosen by
// the tag's text reads the remaining pairs.
template <std::size_t V>
std::size_t read_tag(R& r, std::uint64_t pairs, std::string_view tag_key,
                     const std::array<std::string_view, V>& variants) {
  if (pairs == 0 || raw_text(r) != tag_key) miss();
  const std::string_view name = raw_text(r);
  for (std::size_t v = 0; v < V; ++v) {
    if (variants[v] == name) return v;
  }
  miss();
}

template <class T, class Read>
std::vector<T> read_array(R& r, Read read) {
  const std::uint64_t n = array_elements(r);
  std::vector<T> out;
  out.reserve(R::reserve_count<T>(R::Items{false, n}));
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(read(r));
  return out;
}

#define GW_READ(Record, statement) [](R& r, Record& x) { statement; }

// ---- Plain records ----

const Members<NodeStats, 5> kStats{
    {"sample_count", "impurity", "gain", "class_counts", "variance"},
    0b1,
    {GW_READ(NodeStats, x.sample_count = usize(r)), GW_READ(NodeStats, x.impurity = optional_f64(r)),
     GW_READ(NodeStats, x.gain = optional_f64(r)),
     GW_READ(NodeStats,
             if (r.read_null_or_undefined()) x.class_counts.reset();
             else x.class_counts = read_array<std::uint64_t>(r, usize)),
     GW_READ(NodeStats, x.variance = optional_f64(r))}};

const Members<BinaryChildren, 2> kChildren{
    {"left", "right"}, 0b11, {GW_READ(BinaryChildren, x.left = usize(r)), GW_READ(BinaryChildren, x.right = usize(r))}};

const Members<MultiwaySplit, 4> kMultiwaySplit{
    {"split_type", "feature_index", "feature_name", "comparison_dtype"},
    0b1111,
    {GW_READ(MultiwaySplit, x.split_type = text(r)), GW_READ(MultiwaySplit, x.feature_index = usize(r)),
     GW_READ(MultiwaySplit, x.feature_name = text(r)), GW_READ(MultiwaySplit, x.comparison_dtype = text(r))}};

const Members<MultiwayBranch, 2> kMultiwayEntry{
    {"bin", "child"},
    0b11,
    {GW_READ(MultiwayBranch, x.bin = static_cast<std::uint16_t>(bounded(r, 0xffff))),
     GW_READ(MultiwayBranch, x.child = usize(r))}};

const Members<LeafIndexing, 2> kLeafIndexing{
    {"bit_order", "index_formula"},
    0b11,
    {GW_READ(LeafIndexing, x.bit_order = text(r)), GW_READ(LeafIndexing, x.index_formula = text(r))}};

NodeStats stats(R& r) { return read_map(r, kStats); }

// ---- Leaf payloads ----

const Members<LeafPayload::RegressionValue, 1> kRegressionValue{
    {"value"}, 0b1, {GW_READ(LeafPayload::RegressionValue, x.value = f64(r))}};

const Members<LeafPayload::ClassIndex, 2> kClassIndex{
    {"class_index", "class_value"},
    0b11,
    {GW_READ(LeafPayload::ClassIndex, x.class_index = usize(r)),
     GW_READ(LeafPayload::ClassIndex, x.class_value = f64(r))}};

LeafPayload leaf_payload(R& r) {
  const std::uint64_t pairs = map_pairs(r);
  const std::array<std::string_view, 2> variants{LeafPayload::RegressionValue::tag, LeafPayload::ClassIndex::tag};
  if (read_tag(r, pairs, LeafPayload::tag_key, variants) == 0) {
    LeafPayload::RegressionValue v;
    read_pairs(r, pairs - 1, v, kRegressionValue);
    return v;
  }
  LeafPayload::ClassIndex v;
  read_pairs(r, pairs - 1, v, kClassIndex);
  return v;
}

// ---- Splits ----

const Members<BinarySplit::NumericBinThreshold, 6> kBinaryNumeric{
    {"feature_index", "feature_name", "operator", "threshold_bin", "threshold_upper_bound", "comparison_dtype"},
    0b101111,
    {GW_READ(BinarySplit::NumericBinThreshold, x.feature_index = usize(r)),
     GW_READ(BinarySplit::NumericBinThreshold, x.feature_name = text(r)),
     GW_READ(BinarySplit::NumericBinThreshold, x.op = text(r)),
     GW_READ(BinarySplit::NumericBinThreshold, x.threshold_bin = static_cast<std::uint16_t>(bounded(r, 0xffff))),
     GW_READ(BinarySplit::NumericBinThreshold, x.threshold_upper_bound = optional_f64(r)),
     GW_READ(BinarySplit::NumericBinThreshold, x.comparison_dtype = text(r))}};

const Members<BinarySplit::BooleanTest, 4> kBinaryBoolean{
    {"feature_index", "feature_name", "false_child_semantics", "true_child_semantics"},
    0b1111,
    {GW_READ(BinarySplit::BooleanTest, x.feature_index = usize(r)),
     GW_READ(BinarySplit::BooleanTest, x.feature_name = text(r)),
     GW_READ(BinarySplit::BooleanTest, x.false_child_semantics = text(r)),
     GW_READ(BinarySplit::BooleanTest, x.true_child_semantics = text(r))}};

BinarySplit binary_split(R& r) {
  const std::uint64_t pairs = map_pairs(r);
  const std::array<std::string_view, 2> variants{BinarySplit::NumericBinThreshold::tag,
                                                 BinarySplit::BooleanTest::tag};
  if (read_tag(r, pairs, BinarySplit::tag_key, variants) == 0) {
    BinarySplit::NumericBinThreshold v;
    read_pairs(r, pairs - 1, v, kBinaryNumeric);
    return v;
  }
  BinarySplit::BooleanTest v;
  read_pairs(r, pairs - 1, v, kBinaryBoolean);
  return v;
}

const Members<ObliviousSplit::NumericBinThreshold, 8> kObliviousNumeric{
    {"feature_index", "feature_name", "operator", "threshold_bin", "threshold_upper_bound", "comparison_dtype",
     "bit_when_true", "bit_when_false"},
    0b11101111,
    {GW_READ(ObliviousSplit::NumericBinThreshold, x.feature_index = usize(r)),
     GW_READ(ObliviousSplit::NumericBinThreshold, x.feature_name = text(r)),
     GW_READ(ObliviousSplit::NumericBinThreshold, x.op = text(r)),
     GW_READ(ObliviousSplit::NumericBinThreshold, x.threshold_bin = static_cast<std::uint16_t>(bounded(r, 0xffff))),
     GW_READ(ObliviousSplit::NumericBinThreshold, x.threshold_upper_bound = optional_f64(r)),
     GW_READ(ObliviousSplit::NumericBinThreshold, x.comparison_dtype = text(r)),
     GW_READ(ObliviousSplit::NumericBinThreshold, x.bit_when_true = static_cast<std::uint8_t>(bounded(r, 0xff))),
     GW_READ(ObliviousSplit::NumericBinThreshold, x.bit_when_false = static_cast<std::uint8_t>(bounded(r, 0xff)))}};

const Members<ObliviousSplit::BooleanTest, 4> kObliviousBoolean{
    {"feature_index", "feature_name", "bit_when_false", "bit_when_true"},
    0b1111,
    {GW_READ(ObliviousSplit::BooleanTest, x.feature_index = usize(r)),
     GW_READ(ObliviousSplit::BooleanTest, x.feature_name = text(r)),
     GW_READ(ObliviousSplit::BooleanTest, x.bit_when_false = static_cast<std::uint8_t>(bounded(r, 0xff))),
     GW_READ(ObliviousSplit::BooleanTest, x.bit_when_true = static_cast<std::uint8_t>(bounded(r, 0xff)))}};

ObliviousSplit oblivious_split(R& r) {
  const std::uint64_t pairs = map_pairs(r);
  const std::array<std::string_view, 2> variants{ObliviousSplit::NumericBinThreshold::tag,
                                                 ObliviousSplit::BooleanTest::tag};
  if (read_tag(r, pairs, ObliviousSplit::tag_key, variants) == 0) {
    ObliviousSplit::NumericBinThreshold v;
    read_pairs(r, pairs - 1, v, kObliviousNumeric);
    return v;
  }
  ObliviousSplit::BooleanTest v;
  read_pairs(r, pairs - 1, v, kObliviousBoolean);
  return v;
}

// ---- Nodes ----

const Members<NodeTreeNode::Leaf, 4> kLeafNode{
    {"node_id", "depth", "leaf", "stats"},
    0b1111,
    {GW_READ(NodeTreeNode::Leaf, x.node_id = usize(r)), GW_READ(NodeTreeNode::Leaf, x.depth = usize(r)),
     GW_READ(NodeTreeNode::Leaf, x.leaf = leaf_payload(r)), GW_READ(NodeTreeNode::Leaf, x.stats = stats(r))}};

const Members<NodeTreeNode::BinaryBranch, 5> kBinaryBranchNode{
    {"node_id", "depth", "split", "children", "stats"},
    0b11111,
    {GW_READ(NodeTreeNode::BinaryBranch, x.node_id = usize(r)), GW_READ(NodeTreeNode::BinaryBranch, x.depth = usize(r)),
     GW_READ(NodeTreeNode::BinaryBranch, x.split = binary_split(r)),
     GW_READ(NodeTreeNode::BinaryBranch, x.children = read_map(r, kChildren)),
     GW_READ(NodeTreeNode::BinaryBranch, x.stats = stats(r))}};

const Members<NodeTreeNode::MultiwayBranch, 6> kMultiwayBranchNode{
    {"node_id", "depth", "split", "branches", "unmatched_leaf", "stats"},
    0b111111,
    {GW_READ(NodeTreeNode::MultiwayBranch, x.node_id = usize(r)),
     GW_READ(NodeTreeNode::MultiwayBranch, x.depth = usize(r)),
     GW_READ(NodeTreeNode::MultiwayBranch, x.split = read_map(r, kMultiwaySplit)),
     GW_READ(NodeTreeNode::MultiwayBranch,
             x.branches = read_array<MultiwayBranch>(r, [](R& rr) { return read_map(rr, kMultiwayEntry); })),
     GW_READ(NodeTreeNode::MultiwayBranch, x.unmatched_leaf = leaf_payload(r)),
     GW_READ(NodeTreeNode::MultiwayBranch, x.stats = stats(r))}};

NodeTreeNode node(R& r) {
  const std::uint64_t pairs = map_pairs(r);
  const std::array<std::string_view, 3> variants{NodeTreeNode::Leaf::tag, NodeTreeNode::BinaryBranch::tag,
                                                 NodeTreeNode::MultiwayBranch::tag};
  switch (read_tag(r, pairs, NodeTreeNode::tag_key, variants)) {
    case 0: {
      NodeTreeNode::Leaf v;
      read_pairs(r, pairs - 1, v, kLeafNode);
      return v;
    }
    case 1: {
      NodeTreeNode::BinaryBranch v;
      read_pairs(r, pairs - 1, v, kBinaryBranchNode);
      return v;
    }
    default: {
      NodeTreeNode::MultiwayBranch v;
      read_pairs(r, pairs - 1, v, kMultiwayBranchNode);
      return v;
    }
  }
}

// ---- Oblivious levels and leaves ----

const Members<ObliviousLevel, 3> kLevel{
    {"level", "split", "stats"},
    0b111,
    {GW_READ(ObliviousLevel, x.level = usize(r)), GW_READ(ObliviousLevel, x.split = oblivious_split(r)),
     GW_READ(ObliviousLevel, x.stats = stats(r))}};

const Members<IndexedLeaf, 3> kIndexedLeaf{
    {"leaf_index", "leaf", "stats"},
    0b111,
    {GW_READ(IndexedLeaf, x.leaf_index = usize(r)), GW_READ(IndexedLeaf, x.leaf = leaf_payload(r)),
     GW_READ(IndexedLeaf, x.stats = stats(r))}};

// ---- Trees ----

const Members<TreeDefinition::NodeTree, 4> kNodeTree{
    {"tree_id", "weight", "root_node_id", "nodes"},
    0b1111,
    {GW_READ(TreeDefinition::NodeTree, x.tree_id = usize(r)), GW_READ(TreeDefinition::NodeTree, x.weight = f64(r)),
     GW_READ(TreeDefinition::NodeTree, x.root_node_id = usize(r)),
     GW_READ(TreeDefinition::NodeTree, x.nodes = read_array<NodeTreeNode>(r, node))}};

const Members<TreeDefinition::ObliviousLevels, 6> kObliviousTree{
    {"tree_id", "weight", "depth", "levels", "leaf_indexing", "leaves"},
    0b111111,
    {GW_READ(TreeDefinition::ObliviousLevels, x.tree_id = usize(r)),
     GW_READ(TreeDefinition::ObliviousLevels, x.weight = f64(r)),
     GW_READ(TreeDefinition::ObliviousLevels, x.depth = usize(r)),
     GW_READ(TreeDefinition::ObliviousLevels,
             x.levels = read_array<ObliviousLevel>(r, [](R& rr) { return read_map(rr, kLevel); })),
     GW_READ(TreeDefinition::ObliviousLevels, x.leaf_indexing = read_map(r, kLeafIndexing)),
     GW_READ(TreeDefinition::ObliviousLevels,
             x.leaves = read_array<IndexedLeaf>(r, [](R& rr) { return read_map(rr, kIndexedLeaf); }))}};

#undef GW_READ

TreeDefinition tree(R& r) {
  const std::uint64_t pairs = map_pairs(r);
  const std::array<std::string_view, 2> variants{TreeDefinition::NodeTree::tag, TreeDefinition::ObliviousLevels::tag};
  if (read_tag(r, pairs, TreeDefinition::tag_key, variants) == 0) {
    TreeDefinition::NodeTree v;
    read_pairs(r, pairs - 1, v, kNodeTree);
    return v;
  }
  TreeDefinition::ObliviousLevels v;
  read_pairs(r, pairs - 1, v, kObliviousTree);
  return v;
}

}  // namespace

std::optional<TreeDefinition> read_tree_definition_cbor_direct(CborReader& reader) {
  if (reader.nesting_budget() < kDepthUsed) return std::nullopt;
  const CborHeader start = reader.peek_header();
  try {
    return tree(reader);
  } catch (const Miss&) {
  } catch (const CborReadError&) {
  }
  reader.put_back(start);
  return std::nullopt;
}

}  // namespace gravelwick_core::ir
