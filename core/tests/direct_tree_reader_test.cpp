// Trees read straight from CBOR and JSON text: the writer's shape of every tree, node,
// split and leaf kind is taken directly; every other shape, and every broken
// input, is left to the buffered reading with the reader where the tree began.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cbor_bytes.hpp"
#include "cbor_from_json.hpp"
#include "gravelwick/core/ir/cbor.hpp"
#include "gravelwick/core/ir/tagged_record_readers.hpp"
#include "gravelwick/core/ir/write.hpp"

namespace ir = gravelwick_core::ir;
using gravelwick_test::Bytes;
using gravelwick_test::CborForm;
using gravelwick_test::cbor_from_json;

namespace {

// The encoder appends to `bytes`, which is why the buffer is declared first and returned only
// after serialize() has finished with it.
Bytes to_cbor(const ir::TreeDefinition& tree) {
  Bytes bytes;
  gravelwick_core::CborEncoder encoder(bytes);
  ir::serialize(tree, encoder);
  return bytes;
}

// Gives only the sample count and leaves the other statistics at their defaults, so a node built
// with this tests the short form of the statistics.
ir::NodeStats stats(std::uint64_t n) { return ir::NodeStats{.sample_count = n}; }

// The counterpart of stats(): impurity, gain, class counts and variance are set as well, so the
// optional statistics must come through the round trip too.
ir::NodeStats full_stats() {
  return ir::NodeStats{
      .sample_count = 9, .impurity = 0.5, .gain = 0.25, .class_counts = std::vector<std::uint64_t>{4, 5}, .variance = 2.0};
}

// These trees only have to survive writing and reading; they need not make sense for prediction.
// Nodes 2 and 3, for instance, both name nodes 0 and 1 as their children. A new node, split or
// leaf kind belongs here, because the round-trip test covers just what this list holds.
std::vector<ir::TreeDefinition> trees_of_every_kind() {
  ir::TreeDefinition::NodeTree node_tree{.tree_id = 3, .weight = 0.1, .root_node_id = 4, .nodes = {}};
  node_tree.nodes.push_back(ir::NodeTreeNode::Leaf{
      .node_id = 0, .depth = 2, .leaf = ir::LeafPayload::RegressionValue{.value = -1.5}, .stats = stats(1)});
  node_tree.nodes.push_back(ir::NodeTreeNode::Leaf{
      .node_id = 1,
      .depth = 2,
      .leaf = ir::LeafPayload::ClassIndex{.class_index = 2, .class_value = 7.0},
      .stats = full_stats()});
  // 65535 is the largest 16-bit bin, one below the value that the "u16 overflow" case expects to
  // be refused. The name has letters outside ASCII, so its length in UTF-8 bytes (7) differs from
  // its length in characters (5). The bound is left empty here and set in the oblivious tree
  // below, which covers both states.
  node_tree.nodes.push_back(ir::NodeTreeNode::BinaryBranch{
      .node_id = 2,
      .depth = 1,
      .split = ir::BinarySplit::NumericBinThreshold{.feature_index = 5,
                                                    .feature_name = "größe",
                                                    .op = "<=",
                                                    .threshold_bin = 65535,
                                                    .threshold_upper_bound = std::nullopt,
                                                    .comparison_dtype = "uint16"},
      .children = {.left = 0, .right = 1},
      .stats = stats(3)});
  node_tree.nodes.push_back(ir::NodeTreeNode::BinaryBranch{
      .node_id = 3,
      .depth = 1,
      .split = ir::BinarySplit::BooleanTest{.feature_index = 1,
                                            .feature_name = "b",
                                            .false_child_semantics = "left",
                                            .true_child_semantics = "right"},
      .children = {.left = 0, .right = 1},
      .stats = full_stats()});
  // Each branch maps a bin to a node id, here bin 1 to node 2 and bin 65535 to node 3, while the
  // leaf for unmatched bins is held inside the node itself and has no id.
  node_tree.nodes.push_back(ir::NodeTreeNode::MultiwayBranch{
      .node_id = 4,
      .depth = 0,
      .split = {.split_type = "categorical", .feature_index = 0, .feature_name = "c", .comparison_dtype = "uint16"},
      .branches = {{.bin = 1, .child = 2}, {.bin = 65535, .child = 3}},
      .unmatched_leaf = ir::LeafPayload::RegressionValue{.value = 0.0},
      .stats = stats(12)});

  // The tree id is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold exactly,
  // so a reader that passed ids through either type would fail the comparison.
  ir::TreeDefinition::ObliviousLevels oblivious{.tree_id = 18446744073709551615ull, .weight = 2.0, .depth = 2};
  oblivious.levels.push_back(ir::ObliviousLevel{
      .level = 0,
      .split = ir::ObliviousSplit::NumericBinThreshold{.feature_index = 0,
                                                       .feature_name = "x",
                                                       .op = "<=",
                                                       .threshold_bin = 3,
                                                       .threshold_upper_bound = 1.25,
                                                       .comparison_dtype = "uint8",
                                                       .bit_when_true = 1,
                                                       .bit_when_false = 0},
      .stats = full_stats()});
  // Designated initializers must follow the order of declaration. BooleanTest takes bit_when_false
  // before bit_when_true, the reverse of the numeric split above, so the two cannot be reordered
  // to match.
  oblivious.levels.push_back(ir::ObliviousLevel{
      .level = 1,
      .split = ir::ObliviousSplit::BooleanTest{.feature_index = 1, .feature_name = "y", .bit_when_false = 0,
                                               .bit_when_true = 255},
      .stats = stats(4)});
  oblivious.leaf_indexing = {.bit_order = "level_0_is_lsb", .index_formula = "sum"};
  // Two levels with one bit each give 2^2 = 4 leaves, numbered 0 to 3. Their values 0, 0.5, 1 and
  // 1.5 are exact in binary, and leaf 0 also has a sample count of zero.
  for (std::uint64_t i = 0; i < 4; ++i) {
    oblivious.leaves.push_back(ir::IndexedLeaf{
        .leaf_index = i, .leaf = ir::LeafPayload::RegressionValue{.value = 0.5 * static_cast<double>(i)}, .stats = stats(i)});
  }
  // A tree with no nodes at all.
  ir::TreeDefinition::NodeTree empty{.tree_id = 0, .weight = 1.0, .root_node_id = 0, .nodes = {}};
  // The empty tree names node 0 as its root though it has no nodes, so the direct reading must
  // accept a root id without looking the node up.
  return {node_tree, oblivious, empty};
}

// Writes each tree as CBOR, compact JSON and indented JSON and reads each result with the direct
// reader alone. No buffer is passed, so an empty result means the direct reading declined a shape
// that the writer itself produces.
TEST(DirectTreeReader, ReadsTheWritersShapeOfEveryKind) {
  for (const ir::TreeDefinition& tree : trees_of_every_kind()) {
    const Bytes bytes = to_cbor(tree);
    ir::CborReader reader(bytes);
    const std::optional<ir::TreeDefinition> read = ir::read_tree_definition_cbor_direct(reader);
    // Has to be an ASSERT, since the next check dereferences the optional; the bytes are printed
    // in hex to show which input was declined.
    ASSERT_TRUE(read.has_value()) << gravelwick_test::hex(bytes);
    EXPECT_EQ(*read, tree);
    EXPECT_TRUE(reader.at_end());
    // Nested containers draw on a counter kept in the reader. If the tree did not give back all it
    // took, whatever is read next from the same reader would start with too small a budget.
    EXPECT_EQ(reader.nesting_budget(), ir::CborReader::kDefaultNestingBudget);
    // The indented style puts whitespace between the tokens, so it also checks that the direct
    // reading skips it.
    for (const gravelwick_core::JsonStyle style : {gravelwick_core::JsonStyle::Compact, gravelwick_core::JsonStyle::Indented}) {
      gravelwick_core::JsonWriter writer(style);
      ir::serialize(tree, writer);
      const std::string text = writer.take();
      ir::JsonTextReader json(text);
      const std::optional<ir::TreeDefinition> from_json = ir::read_tree_definition_json_direct(json);
      ASSERT_TRUE(from_json.has_value()) << text;
      EXPECT_EQ(*from_json, tree);
      EXPECT_TRUE(json.at_end());
    }
  }
}

// A small tree in the writer's member order, as JSON text turned into CBOR.
constexpr std::string_view kTree =
    R"({"representation":"node_tree","tree_id":0,"weight":2.0,"root_node_id":2,"nodes":[)"
    R"({"kind":"leaf","node_id":0,"depth":1,"leaf":{"prediction_kind":"regression_value","value":0.5},)"
    R"("stats":{"sample_count":3}},)"
    R"({"kind":"leaf","node_id":1,"depth":1,"leaf":{"prediction_kind":"class_index","class_index":1,)"
    R"("class_value":1.0},"stats":{"sample_count":2,"variance":0.5}},)"
    R"({"kind":"binary_branch","node_id":2,"depth":0,"split":{"split_type":"numeric_bin_threshold",)"
    R"("feature_index":1,"feature_name":"f1","operator":"<=","threshold_bin":7,"threshold_upper_bound":null,)"
    R"("comparison_dtype":"uint16"},"children":{"left":0,"right":1},)"
    R"("stats":{"sample_count":5,"impurity":0.25,"gain":0.125,"class_counts":[2,3]}}]})";

// Replaces the first occurrence only. Searching for `"node_id":0` with its opening quote therefore
// hits the first leaf and not `root_node_id`. If the text is not found, the check fails and the
// tree comes back unchanged; it is an EXPECT because a fatal ASSERT cannot be used in a function
// that returns a value.
std::string replaced(std::string_view from, std::string_view to) {
  std::string text(kTree);
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Reads through the entry point that also takes a buffer, which has to handle every accepted
// shape. A read error passes to the caller, so the at_end() check applies only to a tree that was
// read in full.
ir::TreeDefinition read_whole(const Bytes& bytes) {
  ir::CborReader reader(bytes);
  ir::BufferedValues buffer(ir::BufferedValues::Path::Cbor);
  ir::TreeDefinition tree = ir::read_tree_definition_cbor(reader, buffer);
  EXPECT_TRUE(reader.at_end());
  return tree;
}

// The same for JSON text. The path given to the buffer has to match the reader's format, Json here
// and Cbor above.
ir::TreeDefinition read_whole(std::string_view text) {
  ir::JsonTextReader reader(text);
  ir::BufferedValues buffer(ir::BufferedValues::Path::Json);
  ir::TreeDefinition tree = ir::read_tree_definition_json(reader, buffer);
  EXPECT_TRUE(reader.at_end());
  return tree;
}

// What the direct reading does with a case: reads it straight, or leaves it.
enum class Direct { Both, CborOnly, JsonOnly, Neither };

// Checks two things for each case and format: whether the direct reader takes the input and where
// it leaves the reader, and then whether the whole reading gives the reference tree or throws.
TEST(DirectTreeReader, LeavesEveryOtherShapeToTheBufferedReading) {
  const ir::TreeDefinition reference = read_whole(cbor_from_json(kTree));
  // One reference serves both formats, so the JSON and CBOR readings of the plain tree must agree
  // before any case is compared with it.
  ASSERT_EQ(read_whole(std::string_view(kTree)), reference);
  struct Case {
    std::string name;
    std::string json;
    Direct direct;
    bool same_tree;  // else the whole reading fails
    // Changes only how the JSON is encoded as CBOR. Cases that set it keep the plain text in
    // `json`, which is why they expect JsonOnly.
    CborForm form{};
  };
  const Case cases[] = {
      {"writer's shape", std::string(kTree), Direct::Both, true},
      // Shapes that read to the same tree.
      {"tag after a member",
       replaced(R"("representation":"node_tree","tree_id":0,)", R"("tree_id":0,"representation":"node_tree",)"),
       Direct::Neither, true},
      {"node tag last", replaced(R"("kind":"leaf","node_id":0,"depth":1,)", R"("node_id":0,"depth":1,"kind":"leaf",)"),
       Direct::Neither, true},
      {"unknown member", replaced(R"("tree_id":0,)", R"("tree_id":0,"note":[1,{"a":null}],)"), Direct::Neither, true},
      {"node in array form",
       replaced(R"({"kind":"leaf","node_id":0,"depth":1,"leaf":{"prediction_kind":"regression_value",)"
                R"("value":0.5},"stats":{"sample_count":3}})",
                R"(["leaf",0,1,{"prediction_kind":"regression_value","value":0.5},{"sample_count":3}])"),
       Direct::Neither, true},
      {"byte-string keys", std::string(kTree), Direct::JsonOnly, true, CborForm{.byte_keys = true}},
      {"indefinite lengths", std::string(kTree), Direct::JsonOnly, true, CborForm{.indefinite = true}},
      {"integer weight", replaced(R"("weight":2.0)", R"("weight":2)"), Direct::Both, true},
      {"absent optional bound", replaced(R"("threshold_upper_bound":null,)", ""), Direct::Both, true},
      {"escaped key and whitespace", replaced(R"({"kind":"leaf","node_id":0,)", " {\"k\\u0069nd\" : \"leaf\" ,\n\"node_id\":0 ,"),
       Direct::Both, true},
      // Broken inputs: the buffered reading reports them.
      {"duplicate member", replaced(R"("tree_id":0,)", R"("tree_id":0,"tree_id":0,)"), Direct::Neither, false},
      {"duplicate tag", replaced(R"("tree_id":0,)", R"("tree_id":0,"representation":"node_tree",)"),
       Direct::Neither, false},
      {"missing member", replaced(R"("root_node_id":2,)", ""), Direct::Neither, false},
      {"missing stats", replaced(R"(,"stats":{"sample_count":3})", ""), Direct::Neither, false},
      {"u16 overflow", replaced(R"("threshold_bin":7)", R"("threshold_bin":65536)"), Direct::Neither, false},
      {"negative id", replaced(R"("node_id":0)", R"("node_id":-1)"), Direct::Neither, false},
      {"float id", replaced(R"("node_id":0)", R"("node_id":0.5)"), Direct::Neither, false},
      {"unknown variant", replaced(R"("kind":"leaf")", R"("kind":"leaves")"), Direct::Neither, false},
      {"text as number", replaced(R"("value":0.5)", R"("value":"0.5")"), Direct::Neither, false},
      {"number as text", replaced(R"("operator":"<=")", R"("operator":1)"), Direct::Neither, false},
      {"list as null", replaced(R"("nodes":[)", R"("nodes":null,"x":[)"), Direct::Neither, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = cbor_from_json(c.json, c.form);
    {
      ir::CborReader reader(bytes);
      const std::optional<ir::TreeDefinition> direct = ir::read_tree_definition_cbor_direct(reader);
      const bool expected = c.direct == Direct::Both || c.direct == Direct::CborOnly;
      EXPECT_EQ(direct.has_value(), expected);
      // A declined tree must leave the reader at offset 0, where the tree began, because the
      // buffered reading starts again from there. A tree that is taken uses up all the bytes.
      EXPECT_EQ(reader.offset(), expected ? bytes.size() : 0u);
      EXPECT_EQ(reader.nesting_budget(), ir::CborReader::kDefaultNestingBudget);
      // The check of has_value() above does not end the test on failure, so the optional is tested
      // before it is dereferenced.
      if (direct) {
        EXPECT_EQ(*direct, reference);
      }
    }
    {
      ir::JsonTextReader reader(c.json);
      const std::optional<ir::TreeDefinition> direct = ir::read_tree_definition_json_direct(reader);
      const bool expected = c.direct == Direct::Both || c.direct == Direct::JsonOnly;
      EXPECT_EQ(direct.has_value(), expected);
      // The same rule for text: the index is either at the end or back at 0, even when the
      // unexpected part lies deep inside the tree.
      EXPECT_EQ(reader.index(), expected ? c.json.size() : 0u);
      EXPECT_EQ(reader.nesting_budget(), ir::JsonTextReader::kNestingBudget);
      if (direct) {
        EXPECT_EQ(*direct, reference);
      }
    }
    // Whatever the direct reader decided, the caller must see the same outcome: the reference tree
    // for an unusual shape, or the format's own error type for a broken one.
    if (c.same_tree) {
      EXPECT_EQ(read_whole(bytes), reference);
      EXPECT_EQ(read_whole(std::string_view(c.json)), reference);
    } else {
      EXPECT_THROW(read_whole(bytes), ir::CborReadError);
      EXPECT_THROW(read_whole(std::string_view(c.json)), ir::JsonReadError);
    }
  }
}

// Goes through the entry point with the buffer and checks the error itself, so trying the direct
// reading first must not change what is reported.
TEST(DirectTreeReader, BrokenBytesAndTagsGiveTheBufferedFailure) {
  const Bytes whole = cbor_from_json(kTree);
  struct Case {
    std::string name;
    Bytes bytes;
    std::string diagnostic;
  };
  // With definite lengths no closing byte follows the last value, so the byte removed is the 3
  // that ends `class_counts`, and the input runs out inside the innermost list.
  Bytes truncated(whole.begin(), whole.end() - 1);
  // 0xc1 is CBOR major type 6 with the number 1, a complete one-byte tag head; the unchanged tree
  // follows it as the tagged item.
  Bytes tagged{0xc1};  // a tag in front of the tree
  tagged.insert(tagged.end(), whole.begin(), whole.end());
  // The escape stands in a raw string, so it is the JSON parser that turns it into é, which is
  // 0xc3 0xa9 in UTF-8.
  Bytes bad_utf8 = cbor_from_json(replaced(R"("feature_name":"f1")", R"("feature_name":"f\u00e9")"));
  // Break the two-byte sequence of the é: its second byte becomes ASCII.
  for (std::size_t i = 0; i + 1 < bad_utf8.size(); ++i) {
    // After 0xc3 UTF-8 requires a byte from 0x80 to 0xbf, and 0x41 is the letter A. The byte count
    // stays the same, so the text length in the CBOR header still fits and only the encoding of
    // the text is wrong.
    if (bad_utf8[i] == 0xc3 && bad_utf8[i + 1] == 0xa9) bad_utf8[i + 1] = 0x41;
  }
  const Case cases[] = {
      {"truncated", truncated, "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
      {"tag in front", tagged,
       "Semantic(None, \"invalid type: enum, expected internally tagged enum TreeDefinition\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ir::CborReader reader(c.bytes);
    ir::BufferedValues buffer(ir::BufferedValues::Path::Cbor);
    // A try block instead of EXPECT_THROW, because the diagnostic has to be read from the
    // exception; ADD_FAILURE covers the case where nothing is thrown.
    try {
      ir::read_tree_definition_cbor(reader, buffer);
      ADD_FAILURE() << "read";
    } catch (const ir::CborReadError& e) {
      EXPECT_EQ(e.diagnostic(), c.diagnostic);
    }
  }
  // Kept out of the table above because only the kind of this error is checked, not its text.
  ir::CborReader reader(bad_utf8);
  ir::BufferedValues buffer(ir::BufferedValues::Path::Cbor);
  try {
    ir::read_tree_definition_cbor(reader, buffer);
    ADD_FAILURE() << "read";
  } catch (const ir::CborReadError& e) {
    EXPECT_EQ(e.kind(), ir::CborReadError::Kind::Syntax);
  }
}

TEST(DirectTreeReader, BrokenJsonTextIsLeftToTheBufferedReading) {
  // All the breaks come after the opening tag, so the direct reader has already moved forward when
  // it meets them. The last text loses its final two characters and leaves both the node list and
  // the tree open.
  const std::string cases[] = {
      replaced(R"("kind":"leaf","node_id":0)", R"("kind":"leaf" "node_id":0)"),
      replaced(R"("kind":"leaf","node_id":0)", R"("kind":"leaf";"node_id":0)"),
      replaced(R"("sample_count":3})", R"("sample_count":3,})"),
      replaced(R"("class_counts":[2,3])", R"("class_counts":[2,3,])"),
      replaced(R"("node_id":0,)", R"("node_id" 0,)"),
      replaced(R"("threshold_upper_bound":null)", R"("threshold_upper_bound":nul)"),
      replaced(R"("feature_name":"f1")", R"("feature_name":"f\x")"),
      replaced(R"({"sample_count":5,)", R"({sample_count:5,)"),
      std::string(kTree.substr(0, kTree.size() - 2)),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    ir::JsonTextReader reader(text);
    EXPECT_FALSE(ir::read_tree_definition_json_direct(reader).has_value());
    // Going back to the start matters here too: the buffered reading must meet the error on its
    // own pass from the beginning of the text.
    EXPECT_EQ(reader.index(), 0u);
    EXPECT_THROW(read_whole(std::string_view(text)), ir::JsonReadError);
  }
}

// The buffered reading needs five nesting units for this tree (tree, node
// list, node, statistics, class counts); the direct reading is not tried
// with fewer, so the limit is reported exactly as before.
TEST(DirectTreeReader, NestingBudgetAtTheBoundary) {
  const Bytes bytes = cbor_from_json(kTree);
  // 4 is one unit short of the deepest path and 5 is just enough, so an error of one in either
  // direction shows up.
  for (std::uint32_t budget : {4u, 5u}) {
    SCOPED_TRACE(budget);
    ir::CborReader direct(bytes, budget);
    EXPECT_EQ(ir::read_tree_definition_cbor_direct(direct).has_value(), budget == 5);
    // A fresh reader is needed, since with a budget of 5 the direct reading above has already used
    // up the bytes of the first one.
    ir::CborReader reader(bytes, budget);
    ir::BufferedValues buffer(ir::BufferedValues::Path::Cbor);
    if (budget == 5) {
      EXPECT_NO_THROW(ir::read_tree_definition_cbor(reader, buffer));
      // All five units must be back after a successful read, also when the budget was used down to
      // zero on the way.
      EXPECT_EQ(reader.nesting_budget(), 5u);
    } else {
      try {
        ir::read_tree_definition_cbor(reader, buffer);
        ADD_FAILURE() << "read";
      } catch (const ir::CborReadError& e) {
        EXPECT_EQ(e.kind(), ir::CborReadError::Kind::RecursionLimitExceeded);
      }
    }
  }
}

}  // namespace
