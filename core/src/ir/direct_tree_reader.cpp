// Trees read straight from the input, without buffering, for the shape the
// writers produce: maps (objects) with text keys naming known members, the
// tag pair first, and in CBOR definite lengths throughout. Anything else (a
// tag, an array form, an unknown or repeated key, a byte string, an integer
// key, a missing member, a type that needs converting, a failure of any
// kind) is a miss: the reader is put back where the tree began and the
// buffered reading takes over, so every result and every failure stays the
// buffered reading's own.
//
// The walk has a fixed depth and takes no nesting units; it is only tried
// when the budget left covers that depth, so the buffered reading would not
// run out of it either.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "gravelwick/core/ir/reader_text.hpp"
#include "gravelwick/core/ir/tagged_record_readers.hpp"

namespace gravelwick_core::ir {
namespace {

// Containers a tree holds at its deepest: tree, list, node, split or stats,
// class counts.
constexpr std::uint32_t kDepthUsed = 5;

struct Miss {};
// Declared noreturn so that functions ending in a miss need no return after it. The exception is
// caught only in the two functions at the end of the namespace, which put the reader back.
[[noreturn]] void miss() { throw Miss{}; }

// Key comparison inline, eight bytes at a time: keys are short and compared
// once per member.
bool same_text(std::string_view a, std::string_view b) {
  // Equal lengths are what lets one counter guard both pointers. A 21-byte name such as
  // threshold_upper_bound takes two eight-byte steps and five single ones.
  if (a.size() != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  std::size_t n = a.size();
  for (; n >= 8; n -= 8, p += 8, q += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, p, 8);
    std::memcpy(&y, q, 8);
    if (x != y) return false;
  }
  for (; n != 0; --n) {
    if (*p++ != *q++) return false;
  }
  return true;
}

using J = JsonTextReader;
using Type = CborHeader::Type;

// ---- CBOR tokens ----

// Pairs or elements left in a definite map or array.
struct CborCount {
  std::uint64_t remaining;
};

// Opens a definite map and returns its number of pairs. read_header hands tags out as items, so a
// tagged map is a miss.
CborCount begin_map(CborReader& r) {
  const CborHeader h = r.read_header();
  if (h.type != Type::Map || h.indefinite) miss();
  return {h.argument};
}

CborCount begin_array(CborReader& r) {
  const CborHeader h = r.read_header();
  if (h.type != Type::Array || h.indefinite) miss();
  return {h.argument};
}

// The reader is not needed here, but the parameter gives both forms the same call, so the
// templates below work with either reader.
bool next_element(CborReader&, CborCount& c) {
  if (c.remaining == 0) return false;
  --c.remaining;
  return true;
}

template <class T>
std::size_t reserve_hint(const CborCount& c) {
  // The count comes from the input, so it goes through reserve_count and not straight into
  // reserve. Ask before the first element, while remaining is still the full count.
  return CborReader::reserve_count<T>(CborReader::Items{false, c.remaining});
}

// A definite text's bytes, unchecked: only compared with known ASCII names.
std::string_view raw_text(CborReader& r) {
  const CborHeader h = r.read_header();
  if (h.type != Type::Text || h.indefinite || h.argument > CborReader::kKeyLimit) miss();
  return r.take_bytes(h.argument);
}

bool next_key(CborReader& r, CborCount& c, std::string_view& key) {
  if (!next_element(r, c)) return false;
  key = raw_text(r);
  return true;
}

std::uint64_t usize(CborReader& r) {
  const CborHeader h = r.read_header();
  // A bignum starts with a tag and so misses, even when its value would fit.
  if (h.type != Type::Unsigned) miss();
  return h.argument;
}

double f64(CborReader& r) {
  const CborHeader h = r.read_header();
  if (h.type == Type::Float) return h.float_value;
  // Integers are taken as numbers too: the item 3 becomes 3.0, and beyond 2^53 the conversion may
  // round. Negative integers are a miss.
  if (h.type == Type::Unsigned) return static_cast<double>(h.argument);
  miss();
}

bool null(CborReader& r) { return r.read_null_or_undefined(); }

std::string text(CborReader& r) {
  const CborHeader h = r.read_header();
  if (h.type != Type::Text || h.indefinite) miss();
  const std::string_view bytes = r.take_bytes(h.argument);
  // This text is kept in the record, so unlike a key it has to be valid UTF-8.
  if (!is_valid_utf8(bytes)) miss();
  return std::string(bytes);
}

// ---- JSON tokens ----

struct JsonOpen {
  // Tells next_key whether a comma must come before the next key; next_element hands the same flag
  // to the reader.
  bool first = true;
};

// These overloads share the names used for CBOR, and the templates below pick the token functions
// by the reader's type. The opening brace is consumed here, the closing one by next_key.
JsonOpen begin_map(J& r) {
  if (r.peek_value_start() != '{') miss();
  r.advance();
  return {};
}

JsonOpen begin_array(J& r) {
  if (r.peek_value_start() != '[') miss();
  r.advance();
  return {};
}

bool next_element(J& r, JsonOpen& open) { return r.next_element(open.first); }

template <class T>
std::size_t reserve_hint(const JsonOpen&) {
  return 0;
}

std::string_view raw_text(J& r) {
  if (r.peek_value_start() != '"') miss();
  r.advance();
  return r.read_string_body();
}

// The next key of an object and its ':'; false past the closing brace.
bool next_key(J& r, JsonOpen& open, std::string_view& key) {
  r.skip_whitespace();
  int c = r.peek();
  // Tested before the comma, so an empty object and the end after a last member take the same
  // path.
  if (c == '}') {
    r.advance();
    return false;
  }
  if (!open.first) {
    if (c != ',') miss();
    r.advance();
    r.skip_whitespace();
    // c is read again after the comma, so in {"a":1,} it is the closing brace and the quote test
    // below misses.
    c = r.peek();
  }
  open.first = false;
  if (c != '"') miss();
  r.advance();
  key = r.read_string_body();
  r.skip_whitespace();
  if (r.peek() != ':') miss();
  r.advance();
  return true;
}

JsonNumber number(J& r) {
  const int c = r.peek_value_start();
  if (c != '-' && (c < '0' || c > '9')) miss();
  return r.read_number();
}

std::uint64_t usize(J& r) {
  const JsonNumber n = number(r);
  if (n.kind != JsonNumber::Kind::Unsigned) miss();
  return n.unsigned_value;
}

double f64(J& r) { return number(r).to_double(); }

bool null(J& r) { return r.read_null(); }

std::string text(J& r) { return r.read_string_value(); }

// ---- Values of either form ----

template <class R>
std::uint64_t bounded(R& r, std::uint64_t max) {
  // Checked here because the callers cast the result to a narrower type: with max 0xffff, 65536 is
  // a miss and does not become 0.
  const std::uint64_t v = usize(r);
  if (v > max) miss();
  return v;
}

template <class R>
std::optional<double> optional_f64(R& r) {
  if (null(r)) return std::nullopt;
  return f64(r);
}

// A statistic, read as in the buffered reading: a JSON null is NaN (the text's
// stand-in for a value that is not finite), a CBOR null is absent.
template <class R>
std::optional<double> stat(R& r) {
  if (null(r)) {
    if constexpr (std::is_same_v<R, J>) return std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
  }
  return f64(r);
}

// A record's members: a name and a reader each; `required` has the bits of
// the members that must be present.
template <class R, class Record, std::size_t K>
struct Members {
  // names and read are parallel: entry i of one belongs to entry i of the other and to bit i of
  // required. Keep all three in step when a member is added. The mask has 32 bits, which bounds K.
  std::array<std::string_view, K> names;
  std::uint32_t required;
  std::array<void (*)(R&, Record&), K> read;
};

// Reads the remaining pairs of an open map into `record`.
template <class R, class Open, class Record, std::size_t K>
void read_pairs(R& r, Open& open, Record& record, const Members<R, Record, K>& members) {
  // Bit i is set once member i has been read. expected is the index guessed for the next key, one
  // past the last match, so pairs in table order cost one comparison each.
  std::uint32_t filled = 0;
  std::size_t expected = 0;
  std::string_view key;
  while (next_key(r, open, key)) {
    std::size_t field = expected;
    // expected can equal K after the last member, hence the range test before indexing. With stats
    // holding sample_count and then variance, the guess is impurity at 1, the scan finds variance
    // at 4, and the next guess is 5, outside the table.
    if (field >= K || !same_text(members.names[field], key)) {
      field = 0;
      while (field < K && !same_text(members.names[field], key)) ++field;
      if (field == K) miss();
    }
    // A repeated key misses before its value is read, so no member is written twice.
    if (filled & (1u << field)) miss();
    members.read[field](r, record);
    filled |= 1u << field;
    expected = field + 1;
  }
  // Members outside the mask may be missing: in kStats only bit 0 is required, so a map with just
  // sample_count passes.
  if ((filled & members.required) != members.required) miss();
}

template <class R, class Record, std::size_t K>
Record read_map(R& r, const Members<R, Record, K>& members) {
  // Value-initialised, so a member left out of the input has defined contents; an optional one
  // stays empty.
  Record record{};
  auto open = begin_map(r);
  read_pairs(r, open, record, members);
  return record;
}

// A tagged record: a map whose first pair is the tag; the variant chosen by
// the tag's text reads the remaining pairs.
template <class R, class Open, std::size_t V>
std::size_t read_tag(R& r, Open& open, std::string_view tag_key, const std::array<std::string_view, V>& variants) {
  std::string_view key;
  // The key is compared before raw_text runs, so its view is not needed once the next string is
  // read. This pair is also taken off open, and read_pairs continues with what is left.
  if (!next_key(r, open, key) || !same_text(key, tag_key)) miss();
  const std::string_view name = raw_text(r);
  // The index returned is the position in variants, and the callers choose the record type by it,
  // so both orders must agree.
  for (std::size_t v = 0; v < V; ++v) {
    if (same_text(variants[v], name)) return v;
  }
  miss();
}

template <class T, class R, class Read>
std::vector<T> read_array(R& r, Read read) {
  // The token functions are picked by the reader's type. read must consume exactly one element,
  // since next_element expects to stand right behind it.
  auto open = begin_array(r);
  std::vector<T> out;
  out.reserve(reserve_hint<T>(open));
  while (next_element(r, open)) out.push_back(read(r));
  return out;
}

// Makes a table entry from a statement that uses r and x. The lambda captures nothing, which is
// what lets it convert to the function pointer in Members, with the type of r taken from there. A
// comma inside the statement must be within parentheses, or the preprocessor sees a further
// argument.
#define GW_READ(Record, statement) [](auto& r, Record& x) { statement; }
// The member table `table` for the reader `r`.
#define GW_TABLE(r, table) table<std::remove_cvref_t<decltype(r)>>

// ---- Plain records ----

template <class R>
const Members<R, NodeStats, 5> kStats{
    {"sample_count", "impurity", "gain", "class_counts", "variance"},
    0b1,
    {GW_READ(NodeStats, x.sample_count = usize(r)), GW_READ(NodeStats, x.impurity = stat(r)),
     GW_READ(NodeStats, x.gain = stat(r)),
     GW_READ(NodeStats,
             if (null(r)) x.class_counts.reset();
             else x.class_counts = read_array<std::uint64_t>(r, [](auto& rr) { return usize(rr); })),
     GW_READ(NodeStats, x.variance = stat(r))}};

// Both bits are set, so children with only one side named are a miss.
template <class R>
const Members<R, BinaryChildren, 2> kChildren{
    {"left", "right"}, 0b11, {GW_READ(BinaryChildren, x.left = usize(r)), GW_READ(BinaryChildren, x.right = usize(r))}};

template <class R>
const Members<R, MultiwaySplit, 4> kMultiwaySplit{
    {"split_type", "feature_index", "feature_name", "comparison_dtype"},
    0b1111,
    {GW_READ(MultiwaySplit, x.split_type = text(r)), GW_READ(MultiwaySplit, x.feature_index = usize(r)),
     GW_READ(MultiwaySplit, x.feature_name = text(r)), GW_READ(MultiwaySplit, x.comparison_dtype = text(r))}};

template <class R>
const Members<R, MultiwayBranch, 2> kMultiwayEntry{
    {"bin", "child"},
    0b11,
    {GW_READ(MultiwayBranch, x.bin = static_cast<std::uint16_t>(bounded(r, 0xffff))),
     GW_READ(MultiwayBranch, x.child = usize(r))}};

template <class R>
const Members<R, LeafIndexing, 2> kLeafIndexing{
    {"bit_order", "index_formula"},
    0b11,
    {GW_READ(LeafIndexing, x.bit_order = text(r)), GW_READ(LeafIndexing, x.index_formula = text(r))}};

template <class R>
NodeStats stats(R& r) { return read_map(r, kStats<R>); }

// ---- Leaf payloads ----

template <class R>
const Members<R, LeafPayload::RegressionValue, 1> kRegressionValue{
    {"value"}, 0b1, {GW_READ(LeafPayload::RegressionValue, x.value = f64(r))}};

// class_value goes through f64, so in CBOR an unsigned integer is accepted for it as well.
template <class R>
const Members<R, LeafPayload::ClassIndex, 2> kClassIndex{
    {"class_index", "class_value"},
    0b11,
    {GW_READ(LeafPayload::ClassIndex, x.class_index = usize(r)),
     GW_READ(LeafPayload::ClassIndex, x.class_value = f64(r))}};

template <class R>
LeafPayload leaf_payload(R& r) {
  auto open = begin_map(r);
  const std::array<std::string_view, 2> variants{LeafPayload::RegressionValue::tag, LeafPayload::ClassIndex::tag};
  // Index 0 is the first entry of variants. The only other result is 1, since read_tag misses on
  // an unknown name.
  if (read_tag(r, open, LeafPayload::tag_key, variants) == 0) {
    LeafPayload::RegressionValue v;
    read_pairs(r, open, v, kRegressionValue<R>);
    return v;
  }
  LeafPayload::ClassIndex v;
  read_pairs(r, open, v, kClassIndex<R>);
  return v;
}

// ---- Splits ----

template <class R>
const Members<R, BinarySplit::NumericBinThreshold, 6> kBinaryNumeric{
    {"feature_index", "feature_name", "operator", "threshold_bin", "threshold_upper_bound", "comparison_dtype"},
    0b101111,
    {GW_READ(BinarySplit::NumericBinThreshold, x.feature_index = usize(r)),
     GW_READ(BinarySplit::NumericBinThreshold, x.feature_name = text(r)),
     GW_READ(BinarySplit::NumericBinThreshold, x.op = text(r)),
     GW_READ(BinarySplit::NumericBinThreshold, x.threshold_bin = static_cast<std::uint16_t>(bounded(r, 0xffff))),
     GW_READ(BinarySplit::NumericBinThreshold, x.threshold_upper_bound = optional_f64(r)),
     GW_READ(BinarySplit::NumericBinThreshold, x.comparison_dtype = text(r))}};

template <class R>
const Members<R, BinarySplit::BooleanTest, 4> kBinaryBoolean{
    {"feature_index", "feature_name", "false_child_semantics", "true_child_semantics"},
    0b1111,
    {GW_READ(BinarySplit::BooleanTest, x.feature_index = usize(r)),
     GW_READ(BinarySplit::BooleanTest, x.feature_name = text(r)),
     GW_READ(BinarySplit::BooleanTest, x.false_child_semantics = text(r)),
     GW_READ(BinarySplit::BooleanTest, x.true_child_semantics = text(r))}};

template <class R>
BinarySplit binary_split(R& r) {
  auto open = begin_map(r);
  const std::array<std::string_view, 2> variants{BinarySplit::NumericBinThreshold::tag,
                                                 BinarySplit::BooleanTest::tag};
  if (read_tag(r, open, BinarySplit::tag_key, variants) == 0) {
    BinarySplit::NumericBinThreshold v;
    read_pairs(r, open, v, kBinaryNumeric<R>);
    return v;
  }
  BinarySplit::BooleanTest v;
  read_pairs(r, open, v, kBinaryBoolean<R>);
  return v;
}

// Counting from the right, bit 4 of the mask is clear, so threshold_upper_bound may be left out;
// it may also be null. The two bit members are limited to 0xff before the cast to eight bits.
template <class R>
const Members<R, ObliviousSplit::NumericBinThreshold, 8> kObliviousNumeric{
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

// The two bit members stand in the opposite order to the numeric table. Order affects only the
// first guess in read_pairs, not the result, as long as names and readers are listed in the same
// order.
template <class R>
const Members<R, ObliviousSplit::BooleanTest, 4> kObliviousBoolean{
    {"feature_index", "feature_name", "bit_when_false", "bit_when_true"},
    0b1111,
    {GW_READ(ObliviousSplit::BooleanTest, x.feature_index = usize(r)),
     GW_READ(ObliviousSplit::BooleanTest, x.feature_name = text(r)),
     GW_READ(ObliviousSplit::BooleanTest, x.bit_when_false = static_cast<std::uint8_t>(bounded(r, 0xff))),
     GW_READ(ObliviousSplit::BooleanTest, x.bit_when_true = static_cast<std::uint8_t>(bounded(r, 0xff)))}};

template <class R>
ObliviousSplit oblivious_split(R& r) {
  auto open = begin_map(r);
  const std::array<std::string_view, 2> variants{ObliviousSplit::NumericBinThreshold::tag,
                                                 ObliviousSplit::BooleanTest::tag};
  if (read_tag(r, open, ObliviousSplit::tag_key, variants) == 0) {
    ObliviousSplit::NumericBinThreshold v;
    read_pairs(r, open, v, kObliviousNumeric<R>);
    return v;
  }
  ObliviousSplit::BooleanTest v;
  read_pairs(r, open, v, kObliviousBoolean<R>);
  return v;
}

// ---- Nodes ----

template <class R>
const Members<R, NodeTreeNode::Leaf, 4> kLeafNode{
    {"node_id", "depth", "leaf", "stats"},
    0b1111,
    {GW_READ(NodeTreeNode::Leaf, x.node_id = usize(r)), GW_READ(NodeTreeNode::Leaf, x.depth = usize(r)),
     GW_READ(NodeTreeNode::Leaf, x.leaf = leaf_payload(r)), GW_READ(NodeTreeNode::Leaf, x.stats = stats(r))}};

// The split member is opened by binary_split itself, which looks for a tag, while children is an
// untagged record and goes through read_map.
template <class R>
const Members<R, NodeTreeNode::BinaryBranch, 5> kBinaryBranchNode{
    {"node_id", "depth", "split", "children", "stats"},
    0b11111,
    {GW_READ(NodeTreeNode::BinaryBranch, x.node_id = usize(r)), GW_READ(NodeTreeNode::BinaryBranch, x.depth = usize(r)),
     GW_READ(NodeTreeNode::BinaryBranch, x.split = binary_split(r)),
     GW_READ(NodeTreeNode::BinaryBranch, x.children = read_map(r, GW_TABLE(r, kChildren))),
     GW_READ(NodeTreeNode::BinaryBranch, x.stats = stats(r))}};

// The branches reach the same depth as class counts do: tree, nodes, node, branches and entry make
// five containers. A member nested deeper would need a larger kDepthUsed.
template <class R>
const Members<R, NodeTreeNode::MultiwayBranch, 6> kMultiwayBranchNode{
    {"node_id", "depth", "split", "branches", "unmatched_leaf", "stats"},
    0b111111,
    {GW_READ(NodeTreeNode::MultiwayBranch, x.node_id = usize(r)),
     GW_READ(NodeTreeNode::MultiwayBranch, x.depth = usize(r)),
     GW_READ(NodeTreeNode::MultiwayBranch, x.split = read_map(r, GW_TABLE(r, kMultiwaySplit))),
     GW_READ(NodeTreeNode::MultiwayBranch,
             x.branches = read_array<MultiwayBranch>(r, [](auto& rr) { return read_map(rr, GW_TABLE(rr, kMultiwayEntry)); })),
     GW_READ(NodeTreeNode::MultiwayBranch, x.unmatched_leaf = leaf_payload(r)),
     GW_READ(NodeTreeNode::MultiwayBranch, x.stats = stats(r))}};

// Reads one element of the nodes array. Links between nodes are not checked here: node_id, depth
// and the child numbers are stored as read.
template <class R>
NodeTreeNode node(R& r) {
  auto open = begin_map(r);
  const std::array<std::string_view, 3> variants{NodeTreeNode::Leaf::tag, NodeTreeNode::BinaryBranch::tag,
                                                 NodeTreeNode::MultiwayBranch::tag};
  switch (read_tag(r, open, NodeTreeNode::tag_key, variants)) {
    case 0: {
      NodeTreeNode::Leaf v;
      read_pairs(r, open, v, kLeafNode<R>);
      return v;
    }
    case 1: {
      NodeTreeNode::BinaryBranch v;
      read_pairs(r, open, v, kBinaryBranchNode<R>);
      return v;
    }
    // read_tag returns 0, 1 or 2 here, so default is the multiway branch; a fourth variant would
    // need its own case.
    default: {
      NodeTreeNode::MultiwayBranch v;
      read_pairs(r, open, v, kMultiwayBranchNode<R>);
      return v;
    }
  }
}

// ---- Oblivious levels and leaves ----

template <class R>
const Members<R, ObliviousLevel, 3> kLevel{
    {"level", "split", "stats"},
    0b111,
    {GW_READ(ObliviousLevel, x.level = usize(r)), GW_READ(ObliviousLevel, x.split = oblivious_split(r)),
     GW_READ(ObliviousLevel, x.stats = stats(r))}};

// leaf_index is stored as read and not compared with the leaf's place in the array.
template <class R>
const Members<R, IndexedLeaf, 3> kIndexedLeaf{
    {"leaf_index", "leaf", "stats"},
    0b111,
    {GW_READ(IndexedLeaf, x.leaf_index = usize(r)), GW_READ(IndexedLeaf, x.leaf = leaf_payload(r)),
     GW_READ(IndexedLeaf, x.stats = stats(r))}};

// ---- Trees ----

template <class R>
const Members<R, TreeDefinition::NodeTree, 4> kNodeTree{
    {"tree_id", "weight", "root_node_id", "nodes"},
    0b1111,
    {GW_READ(TreeDefinition::NodeTree, x.tree_id = usize(r)), GW_READ(TreeDefinition::NodeTree, x.weight = f64(r)),
     GW_READ(TreeDefinition::NodeTree, x.root_node_id = usize(r)),
     GW_READ(TreeDefinition::NodeTree, x.nodes = read_array<NodeTreeNode>(r, [](auto& rr) { return node(rr); }))}};

// depth is stored as read and not compared with the number of levels or leaves. The walk again
// opens at most five containers: tree, levels, level, stats and class counts.
template <class R>
const Members<R, TreeDefinition::ObliviousLevels, 6> kObliviousTree{
    {"tree_id", "weight", "depth", "levels", "leaf_indexing", "leaves"},
    0b111111,
    {GW_READ(TreeDefinition::ObliviousLevels, x.tree_id = usize(r)),
     GW_READ(TreeDefinition::ObliviousLevels, x.weight = f64(r)),
     GW_READ(TreeDefinition::ObliviousLevels, x.depth = usize(r)),
     GW_READ(TreeDefinition::ObliviousLevels,
             x.levels = read_array<ObliviousLevel>(r, [](auto& rr) { return read_map(rr, GW_TABLE(rr, kLevel)); })),
     GW_READ(TreeDefinition::ObliviousLevels, x.leaf_indexing = read_map(r, GW_TABLE(r, kLeafIndexing))),
     GW_READ(TreeDefinition::ObliviousLevels,
             x.leaves = read_array<IndexedLeaf>(r, [](auto& rr) { return read_map(rr, GW_TABLE(rr, kIndexedLeaf)); }))}};

#undef GW_READ
#undef GW_TABLE

// Root of the walk, shared by both forms. The result is built in locals, so a miss part way
// through discards them by unwinding and leaves only the reader's position to restore.
template <class R>
TreeDefinition tree(R& r) {
  auto open = begin_map(r);
  const std::array<std::string_view, 2> variants{TreeDefinition::NodeTree::tag, TreeDefinition::ObliviousLevels::tag};
  if (read_tag(r, open, TreeDefinition::tag_key, variants) == 0) {
    TreeDefinition::NodeTree v;
    read_pairs(r, open, v, kNodeTree<R>);
    return v;
  }
  TreeDefinition::ObliviousLevels v;
  read_pairs(r, open, v, kObliviousTree<R>);
  return v;
}

}  // namespace

std::optional<TreeDefinition> read_tree_definition_cbor_direct(CborReader& reader) {
  // With a budget of 4 the walk is not tried; with 5 it is. Nothing has been read yet, so
  // returning needs no put_back.
  if (reader.nesting_budget() < kDepthUsed) return std::nullopt;
  const CborHeader start = reader.peek_header();
  try {
    return tree(reader);
  } catch (const Miss&) {
  } catch (const CborReadError&) {
  }
  // Reached after a miss and after a read error, with the reader possibly inside the tree; the
  // second reading has to begin at its start. Other exceptions, such as a failed allocation, are
  // not caught and pass through.
  reader.put_back(start);
  return std::nullopt;
}

std::optional<TreeDefinition> read_tree_definition_json_direct(JsonTextReader& reader) {
  // Each container the buffered reading opens needs one level beyond it.
  if (reader.nesting_budget() <= kDepthUsed) return std::nullopt;
  // The JSON position is a plain index. This line needs a budget of at least 6, while the CBOR
  // walk already runs with 5.
  const std::size_t start = reader.index();
  try {
    return tree(reader);
  } catch (const Miss&) {
  } catch (const JsonReadError&) {
  }
  reader.rewind(start);
  return std::nullopt;
}

}  // namespace gravelwick_core::ir
