/*
 * Pins the exact output of the IR writers by building records by hand and comparing them with
 * literal JSON text, CBOR bytes and value trees. Small records are written on their own first, so
 * that a failure points at one type; then the document built by small_document() goes through
 * compact JSON, indented JSON and CBOR, and a change to it has to be carried into three
 * expectations. Expected CBOR is put together from raw() bytes and text() strings, and byte
 * sequences are mostly compared as hex. Text and bytes follow a fixed member order, while value
 * trees hold their keys sorted.
 */
#include "gravelwick/core/ir/write.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "cbor_bytes.hpp"

namespace {

using namespace gravelwick_core::ir;
using gravelwick_core::JsonValue;
using gravelwick_test::CborBytes;
using gravelwick_test::hex;

// Used as a seed, this value needs the full 64 unsigned bits. A double cannot hold it exactly (the
// nearest one is 2^64), so a writer that went through floating point would print different digits.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// NaN is unequal to itself, so records holding it cannot be checked with ==; the tests compare
// what is written for it instead.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// NodeStats

struct StatsCase {
  // Goes into the failure trace, because the cases share the same two expectations and could not
  // be told apart by source line.
  const char* name;
  NodeStats stats;
  const char* json;
  // Holds the complete expected encoding, including the map head that states how many members
  // follow.
  CborBytes cbor;
};

// Absent optional statistics must vanish from the output, key included, and the CBOR map head must
// count just the members that are present. The head therefore depends on the record: a1 for one
// member, a2 for two, a4 for four.
TEST(IrWrite, NodeStatsLeavesOutAbsentMembers) {
  // Absent, empty and non-finite are three different states. A missing member leaves no key, an
  // empty class_counts gives [] or 80, and NaN or infinity keeps its key but becomes null in JSON,
  // which has no such numbers. CBOR can carry them, so there NaN is f9 7e 00 and minus infinity f9
  // fc 00. Finite values take their shortest form: 7 is the single byte 07, 300 is 0x012c and so
  // 19 01 2c, and 0.5 fits a half float as f9 38 00.
  const StatsCase cases[] = {
      {"only sample_count", NodeStats{.sample_count = 7}, R"({"sample_count":7})",
       CborBytes().raw("a1").text("sample_count").raw("07")},
      {"gain without impurity", NodeStats{.sample_count = 300, .gain = 0.5},
       R"({"sample_count":300,"gain":0.5})",
       CborBytes().raw("a2").text("sample_count").raw("19 01 2c").text("gain").raw("f9 38 00")},
      {"empty class_counts is written", NodeStats{.sample_count = 0, .class_counts = std::vector<std::uint64_t>{}},
       R"({"sample_count":0,"class_counts":[]})",
       CborBytes().raw("a2").text("sample_count").raw("00").text("class_counts").raw("80")},
      {"non-finite values stay present",
       NodeStats{.sample_count = 3, .impurity = kNaN, .class_counts = std::vector<std::uint64_t>{1, 2},
                 .variance = -std::numeric_limits<double>::infinity()},
       R"({"sample_count":3,"impurity":null,"class_counts":[1,2],"variance":null})",
       CborBytes()
           .raw("a4")
           .text("sample_count").raw("03")
           .text("impurity").raw("f9 7e 00")
           .text("class_counts").raw("82 01 02")
           .text("variance").raw("f9 fc 00")},
  };
  for (const auto& c : cases) {
    // The trace is scoped to one pass of the loop, so a failure in either format names its own
    // case.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_json(c.stats), c.json);
    // Comparing hex strings instead of vectors makes a mismatch readable next to the byte literals
    // above.
    EXPECT_EQ(hex(to_cbor(c.stats)), hex(c.cbor.bytes()));
  }
}

// ---------------------------------------------------------------------------
// Splits

BinarySplit numeric_split(std::optional<double> upper_bound) {
  // The returned alternative converts to BinarySplit. The bound is the one thing callers vary, so
  // the tests can compare an absent and a present bound with the rest held equal. The bin 300 lies
  // above 255 and so needs a two-byte CBOR argument. The field op is written under the key
  // "operator", which C++ reserves and so cannot be a field name.
  return BinarySplit::NumericBinThreshold{.feature_index = 2,
                                          .feature_name = "f2",
                                          .op = "<=",
                                          .threshold_bin = 300,
                                          .threshold_upper_bound = upper_bound,
                                          .comparison_dtype = "uint16"};
}

// A split treats a missing bound differently from how NodeStats treats a missing statistic: the
// key stays and its value is null. The member count of a numeric split is thus the same with and
// without a bound.
TEST(IrWrite, BinarySplitWritesAbsentUpperBoundAsNull) {
  EXPECT_EQ(to_json(numeric_split(std::nullopt)),
            R"({"split_type":"numeric_bin_threshold","feature_index":2,"feature_name":"f2","operator":"<=",)"
            R"("threshold_bin":300,"threshold_upper_bound":null,"comparison_dtype":"uint16"})");
  // The head a7 covers the split_type tag plus the six fields of the struct. The tag comes first
  // although it is not a field: it is derived from the alternative held. The absent bound is f6,
  // the CBOR null.
  EXPECT_EQ(hex(to_cbor(numeric_split(std::nullopt))),
            hex(CborBytes()
                    .raw("a7")
                    .text("split_type").text("numeric_bin_threshold")
                    .text("feature_index").raw("02")
                    .text("feature_name").text("f2")
                    .text("operator").text("<=")
                    .text("threshold_bin").raw("19 01 2c")
                    .text("threshold_upper_bound").raw("f6")
                    .text("comparison_dtype").text("uint16")
                    .bytes()));
  // With a bound present, the number takes the place of null at the same position and nothing else
  // in the text moves.
  EXPECT_EQ(to_json(numeric_split(2.5)),
            R"({"split_type":"numeric_bin_threshold","feature_index":2,"feature_name":"f2","operator":"<=",)"
            R"("threshold_bin":300,"threshold_upper_bound":2.5,"comparison_dtype":"uint16"})");

  // The other alternative has its own tag and its own members, with no operator, threshold or
  // dtype.
  const BinarySplit boolean = BinarySplit::BooleanTest{
      .feature_index = 0, .feature_name = "f0", .false_child_semantics = "left", .true_child_semantics = "right"};
  EXPECT_EQ(to_json(boolean),
            R"({"split_type":"boolean_test","feature_index":0,"feature_name":"f0",)"
            R"("false_child_semantics":"left","true_child_semantics":"right"})");
  // The first byte alone proves the count: a5 is the tag plus four fields. Reading it with at()
  // throws on empty output instead of reading out of bounds.
  EXPECT_EQ(to_cbor(boolean).at(0), 0xa5);
}

// The two alternatives share their bit members but declare them in opposite order, and the writers
// must keep each order. A helper that wrote both bits in one fixed order would break one of the
// two expectations here.
TEST(IrWrite, ObliviousSplitVariantsOrderTheirBitsDifferently) {
  // Designated initializers have to follow declaration order, so this one shows bit_when_true
  // ahead of bit_when_false. The bit is 0 when the test holds.
  const ObliviousSplit numeric = ObliviousSplit::NumericBinThreshold{.feature_index = 1,
                                                                     .feature_name = "f1",
                                                                     .op = "<=",
                                                                     .threshold_bin = 3,
                                                                     .threshold_upper_bound = std::nullopt,
                                                                     .comparison_dtype = "uint16",
                                                                     .bit_when_true = 0,
                                                                     .bit_when_false = 1};
  // Here bit_when_false is declared first, and the output has to show it first too.
  const ObliviousSplit boolean = ObliviousSplit::BooleanTest{
      .feature_index = 4, .feature_name = "f4", .bit_when_false = 0, .bit_when_true = 1};

  EXPECT_EQ(to_json(numeric),
            R"({"split_type":"numeric_bin_threshold","feature_index":1,"feature_name":"f1","operator":"<=",)"
            R"("threshold_bin":3,"threshold_upper_bound":null,"comparison_dtype":"uint16",)"
            R"("bit_when_true":0,"bit_when_false":1})");
  // Nine members, so a9: the tag and eight fields, with the absent bound counted because it is
  // written as null.
  EXPECT_EQ(hex(to_cbor(numeric)),
            hex(CborBytes()
                    .raw("a9")
                    .text("split_type").text("numeric_bin_threshold")
                    .text("feature_index").raw("01")
                    .text("feature_name").text("f1")
                    .text("operator").text("<=")
                    .text("threshold_bin").raw("03")
                    .text("threshold_upper_bound").raw("f6")
                    .text("comparison_dtype").text("uint16")
                    .text("bit_when_true").raw("00")
                    .text("bit_when_false").raw("01")
                    .bytes()));

  EXPECT_EQ(to_json(boolean),
            R"({"split_type":"boolean_test","feature_index":4,"feature_name":"f4","bit_when_false":0,"bit_when_true":1})");
  // Five members, so a5, ending with the false bit before the true bit, the reverse of the numeric
  // case.
  EXPECT_EQ(hex(to_cbor(boolean)),
            hex(CborBytes()
                    .raw("a5")
                    .text("split_type").text("boolean_test")
                    .text("feature_index").raw("04")
                    .text("feature_name").text("f4")
                    .text("bit_when_false").raw("00")
                    .text("bit_when_true").raw("01")
                    .bytes()));
}

// ---------------------------------------------------------------------------
// Nodes, levels and leaves written on their own

TEST(IrWrite, NodesLevelsAndLeavesAsJsonRoots) {
  // Pairs an integer with a floating-point member of equal value. class_index must print as 2 and
  // class_value as 2.0, so a reader of the text can still tell which one is a float.
  const NodeTreeNode leaf = NodeTreeNode::Leaf{
      .node_id = 0,
      .depth = 1,
      .leaf = LeafPayload::ClassIndex{.class_index = 2, .class_value = 2.0},
      .stats = NodeStats{.sample_count = 4, .class_counts = std::vector<std::uint64_t>{0, 1, 3}}};
  EXPECT_EQ(to_json(leaf),
            R"({"kind":"leaf","node_id":0,"depth":1,)"
            R"("leaf":{"prediction_kind":"class_index","class_index":2,"class_value":2.0},)"
            R"("stats":{"sample_count":4,"class_counts":[0,1,3]}})");

  // Nests a split inside a node. The node contributes "kind" and the split its own "split_type",
  // so the two tags must not be mixed up or merged.
  const NodeTreeNode branch = NodeTreeNode::BinaryBranch{
      .node_id = 2,
      .depth = 0,
      .split = numeric_split(0.25),
      .children = BinaryChildren{.left = 0, .right = 1},
      .stats = NodeStats{.sample_count = 8, .impurity = 0.5, .gain = 0.125}};
  EXPECT_EQ(to_json(branch),
            R"({"kind":"binary_branch","node_id":2,"depth":0,)"
            R"("split":{"split_type":"numeric_bin_threshold","feature_index":2,"feature_name":"f2",)"
            R"("operator":"<=","threshold_bin":300,"threshold_upper_bound":0.25,"comparison_dtype":"uint16"},)"
            R"("children":{"left":0,"right":1},"stats":{"sample_count":8,"impurity":0.5,"gain":0.125}})");

  // A branch list with no entries is still written as [], and the fallback leaf goes under
  // "unmatched_leaf" with its own prediction_kind tag. Its statistics hold sample_count alone, so
  // the nested "stats" shrinks while the outer node keeps its shape.
  const NodeTreeNode multiway = NodeTreeNode::MultiwayBranch{
      .node_id = 0,
      .depth = 0,
      .split = MultiwaySplit{.split_type = "binned_value_multiway",
                             .feature_index = 1,
                             .feature_name = "f1",
                             .comparison_dtype = "uint16"},
      .branches = {},
      .unmatched_leaf = LeafPayload::RegressionValue{.value = -1.5},
      .stats = NodeStats{.sample_count = 1}};
  EXPECT_EQ(to_json(multiway),
            R"({"kind":"multiway_branch","node_id":0,"depth":0,)"
            R"("split":{"split_type":"binned_value_multiway","feature_index":1,"feature_name":"f1","comparison_dtype":"uint16"},)"
            R"("branches":[],"unmatched_leaf":{"prediction_kind":"regression_value","value":-1.5},)"
            R"("stats":{"sample_count":1}})");
  // Seven members: kind, node_id, depth, split, branches, unmatched_leaf and stats. The empty
  // branch list still counts.
  EXPECT_EQ(to_cbor(multiway).at(0), 0xa7);

  // Works on a copy so that the filled list can be checked separately from the empty one.
  NodeTreeNode with_branches = multiway;
  // std::get throws if the node holds another alternative, which ends the test rather than editing
  // the wrong record.
  std::get<NodeTreeNode::MultiwayBranch>(with_branches).branches = {{.bin = 1, .child = 0}, {.bin = 300, .child = 24}};
  const std::string text = to_json(with_branches);
  // Looks for just the branches fragment, since the surrounding text was compared in full above.
  // The whole text is streamed into the failure message because a failed find would otherwise
  // print two positions and nothing useful.
  EXPECT_NE(text.find(R"("branches":[{"bin":1,"child":0},{"bin":300,"child":24}])"), std::string::npos) << text;

  // A level is a plain struct rather than one of several alternatives, so its text starts with
  // "level" and has no kind tag. The tag inside belongs to the split it holds.
  const ObliviousLevel level{
      .level = 0,
      .split = ObliviousSplit::BooleanTest{.feature_index = 0, .feature_name = "f0", .bit_when_false = 0, .bit_when_true = 1},
      .stats = NodeStats{.sample_count = 10, .impurity = 0.5, .gain = 0.25}};
  EXPECT_EQ(to_json(level),
            R"({"level":0,"split":{"split_type":"boolean_test","feature_index":0,"feature_name":"f0",)"
            R"("bit_when_false":0,"bit_when_true":1},"stats":{"sample_count":10,"impurity":0.5,"gain":0.25}})");

  // Covers two edge cases of number printing. A large value uses the exponent form 1e16, without a
  // plus sign or a trailing .0, and a variance of 0.0 is written because it is present, even
  // though it is zero.
  const IndexedLeaf indexed{.leaf_index = 3,
                            .leaf = LeafPayload::RegressionValue{.value = 1e16},
                            .stats = NodeStats{.sample_count = 2, .variance = 0.0}};
  EXPECT_EQ(to_json(indexed),
            R"({"leaf_index":3,"leaf":{"prediction_kind":"regression_value","value":1e16},)"
            R"("stats":{"sample_count":2,"variance":0.0}})");
}

// Uses the smallest oblivious tree: depth 0 has no levels and a single leaf, since 2^0 is 1. The
// levels array must still appear, as [].
TEST(IrWrite, ObliviousTreeDefinition) {
  const TreeDefinition tree = TreeDefinition::ObliviousLevels{
      .tree_id = 0,
      .weight = 1.0,
      .depth = 0,
      .levels = {},
      .leaf_indexing = LeafIndexing{.bit_order = "msb_first", .index_formula = "sum(bit[level] << (depth - 1 - level))"},
      .leaves = {IndexedLeaf{.leaf_index = 0,
                             .leaf = LeafPayload::RegressionValue{.value = 0.5},
                             .stats = NodeStats{.sample_count = 5}}}};
  // One literal uses the delimiter x because the formula ends with a parenthesis right before a
  // quote, and that pair would close a plain raw string too early.
  EXPECT_EQ(to_json(tree),
            R"({"representation":"oblivious_levels","tree_id":0,"weight":1.0,"depth":0,"levels":[],)"
            R"x("leaf_indexing":{"bit_order":"msb_first","index_formula":"sum(bit[level] << (depth - 1 - level))"},)x"
            R"("leaves":[{"leaf_index":0,"leaf":{"prediction_kind":"regression_value","value":0.5},)"
            R"("stats":{"sample_count":5}}]})");
  const auto bytes = to_cbor(tree);
  // Stops the test on empty output, since the index on the next line is not bounds-checked.
  ASSERT_GE(bytes.size(), 1u);
  // Seven members: representation, tree_id, weight, depth, levels, leaf_indexing and leaves.
  EXPECT_EQ(bytes[0], 0xa7);
}

// ---------------------------------------------------------------------------
// Value trees

TEST(IrWrite, ValueTreesKeepSortedKeysAndNullForMissingFloats) {
  // The value tree is a third form of the same record, with its own rule for order. It agrees with
  // the text form on what is present, so the absent bound has to be a null member and not a
  // missing key.
  const JsonValue value = to_json_value(numeric_split(std::nullopt));
  const auto* object = std::get_if<JsonValue::Object>(&value.value);
  // A tree that is not an object yields a null pointer here, and the loop below dereferences it,
  // so the test has to stop.
  ASSERT_NE(object, nullptr);
  std::vector<std::string> keys;
  // Collects the keys in iteration order. They come out alphabetically, with comparison_dtype
  // first, whereas the JSON text of the same split starts with split_type. Code that needs the
  // written order cannot take it from a value tree.
  for (const auto& [name, member] : *object) keys.push_back(name);
  EXPECT_EQ(keys, (std::vector<std::string>{"comparison_dtype", "feature_index", "feature_name", "operator",
                                            "split_type", "threshold_bin", "threshold_upper_bound"}));
  // find() gives a pointer, which is dereferenced unchecked; the key comparison above has already
  // covered these names.
  EXPECT_EQ(*value.find("split_type"), JsonValue{std::string("numeric_bin_threshold")});
  // The expected number is built from std::uint64_t and not from a plain int literal, so that it
  // has the unsigned type used for indexes and bins.
  EXPECT_EQ(*value.find("threshold_bin"), JsonValue{std::uint64_t{300}});
  EXPECT_TRUE(value.find("threshold_upper_bound")->is_null());

  const JsonValue bounded = to_json_value(numeric_split(2.5));
  EXPECT_EQ(*bounded.find("threshold_upper_bound"), JsonValue{2.5});

  // NaN turns into null on the way into the tree. This is also what lets the whole object be
  // compared with ==, because a NaN left inside would make it unequal to any expectation.
  const JsonValue leaf = to_json_value(LeafPayload{LeafPayload::ClassIndex{.class_index = 1, .class_value = kNaN}});
  // Filled in an order that is not the sorted one; that does not matter, because the object sorts
  // its keys itself.
  JsonValue::Object expected_leaf;
  expected_leaf.emplace("prediction_kind", JsonValue{std::string("class_index")});
  expected_leaf.emplace("class_index", JsonValue{std::uint64_t{1}});
  expected_leaf.emplace("class_value", JsonValue{});
  EXPECT_EQ(leaf, JsonValue{expected_leaf});

  // Wrapped in ObliviousSplit explicitly, so that the conversion starts from the variant type, as
  // it does for a split inside a level, and the tag is added.
  const JsonValue oblivious = to_json_value(ObliviousSplit{
      ObliviousSplit::BooleanTest{.feature_index = 3, .feature_name = "f3", .bit_when_false = 0, .bit_when_true = 1}});
  EXPECT_EQ(*oblivious.find("bit_when_true"), JsonValue{std::uint64_t{1}});
  EXPECT_EQ(*oblivious.find("feature_name"), JsonValue{std::string("f3")});
  // The size check catches extra members that the single lookups would miss: the tag and four
  // fields make five.
  EXPECT_EQ(std::get<JsonValue::Object>(oblivious.value).size(), 5u);

  // MultiwaySplit carries split_type as an ordinary string field, so the value given here is
  // passed through as it stands. The last lookup confirms that no "kind" tag is added, and shows
  // that find() returns null for a missing key.
  const JsonValue multiway = to_json_value(
      MultiwaySplit{.split_type = "binned_value_multiway", .feature_index = 0, .feature_name = "f0", .comparison_dtype = "uint16"});
  EXPECT_EQ(*multiway.find("split_type"), JsonValue{std::string("binned_value_multiway")});
  EXPECT_EQ(multiway.find("kind"), nullptr);
}

// ---------------------------------------------------------------------------
// TrainingMetadata

TrainingMetadata required_metadata() {
  // Sets the six required members and leaves the optional ones absent. The metadata tests start
  // from it and add what they need, so giving an optional member a value here would break the
  // shortest expectation.
  return TrainingMetadata{.algorithm = "dt",
                          .task = "classification",
                          .tree_type = "cart",
                          .criterion = "gini",
                          .canaries = 2,
                          .compute_oob = false};
}

// Without optional members the map head is a6 and the text ends after compute_oob. That false is a
// required value and is written, as f4 in CBOR, rather than being taken for missing.
TEST(IrWrite, TrainingMetadataWithoutOptionalMembers) {
  const TrainingMetadata m = required_metadata();
  EXPECT_EQ(to_json(m),
            R"({"algorithm":"dt","task":"classification","tree_type":"cart","criterion":"gini",)"
            R"("canaries":2,"compute_oob":false})");
  EXPECT_EQ(hex(to_cbor(m)), hex(CborBytes()
                                     .raw("a6")
                                     .text("algorithm").text("dt")
                                     .text("task").text("classification")
                                     .text("tree_type").text("cart")
                                     .text("criterion").text("gini")
                                     .text("canaries").raw("02")
                                     .text("compute_oob").raw("f4")
                                     .bytes()));
}

// Sets the twelve optional members at once, several of them to values that a test for truth or
// emptiness would drop: false, an empty list and NaN.
TEST(IrWrite, TrainingMetadataWithEveryOptionalMember) {
  TrainingMetadata m = required_metadata();
  // Filled out of order on purpose: the written order is the declaration order.
  m.other_gradient_fraction = 0.1;
  m.top_gradient_fraction = 0.2;
  // Present but false. A writer that tested the value instead of the presence would lose it.
  m.bootstrap = false;
  m.learning_rate = 0.3;
  // An empty list that is present must come out as [] or 80, unlike an absent one, which leaves no
  // key.
  m.class_labels = std::vector<double>{};
  // A NaN score keeps its key, so the JSON shows null for a member that is present, while CBOR
  // keeps the NaN itself.
  m.oob_score = kNaN;
  m.seed = kU64Max;
  m.max_features = 3;
  m.n_trees = 100;
  m.min_samples_leaf = 1;
  m.min_samples_split = 2;
  m.max_depth = 64;

  // The assignments above ran nearly backwards, yet max_depth comes first and
  // other_gradient_fraction last. The seed must appear with all twenty digits.
  EXPECT_EQ(to_json(m),
            R"({"algorithm":"dt","task":"classification","tree_type":"cart","criterion":"gini",)"
            R"("canaries":2,"compute_oob":false,"max_depth":64,"min_samples_split":2,"min_samples_leaf":1,)"
            R"("n_trees":100,"max_features":3,"seed":18446744073709551615,"oob_score":null,"class_labels":[],)"
            R"("learning_rate":0.3,"bootstrap":false,"top_gradient_fraction":0.2,"other_gradient_fraction":0.1})");
  // The head b2 is a0 plus 18, from six required and twelve optional members. Integers up to 23
  // fit in one byte, so 3 is 03, while 64 needs an extra one and becomes 18 40. The fractions 0.3,
  // 0.2 and 0.1 have no exact shorter form and take the full eight bytes after fb, whereas NaN
  // fits a half float.
  EXPECT_EQ(hex(to_cbor(m)), hex(CborBytes()
                                     .raw("b2")  // 18 members
                                     .text("algorithm").text("dt")
                                     .text("task").text("classification")
                                     .text("tree_type").text("cart")
                                     .text("criterion").text("gini")
                                     .text("canaries").raw("02")
                                     .text("compute_oob").raw("f4")
                                     .text("max_depth").raw("18 40")
                                     .text("min_samples_split").raw("02")
                                     .text("min_samples_leaf").raw("01")
                                     .text("n_trees").raw("18 64")
                                     .text("max_features").raw("03")
                                     .text("seed").raw("1b ff ff ff ff ff ff ff ff")
                                     .text("oob_score").raw("f9 7e 00")
                                     .text("class_labels").raw("80")
                                     .text("learning_rate").raw("fb 3f d3 33 33 33 33 33 33")
                                     .text("bootstrap").raw("f4")
                                     .text("top_gradient_fraction").raw("fb 3f c9 99 99 99 99 99 9a")
                                     .text("other_gradient_fraction").raw("fb 3f b9 99 99 99 99 99 9a")
                                     .bytes()));

  // Presence, not value, decides: a zero seed is written.
  TrainingMetadata zero_seed = required_metadata();
  zero_seed.seed = 0;
  // A whole-number rate is printed as 1.0. It follows seed directly, because the optional members
  // between them are absent and leave no trace.
  zero_seed.learning_rate = 1.0;
  EXPECT_EQ(to_json(zero_seed),
            R"({"algorithm":"dt","task":"classification","tree_type":"cart","criterion":"gini",)"
            R"("canaries":2,"compute_oob":false,"seed":0,"learning_rate":1.0})");
}

// ---------------------------------------------------------------------------
// Package sections

TEST(IrWrite, SectionsWithOptionalAndEmptyMembers) {
  // Left non-const so that base_score can be added later and the same record compared before and
  // after.
  Aggregation aggregation{.kind = "average", .tree_weights = {}, .normalize_by_weight_sum = true};
  EXPECT_EQ(to_json(aggregation), R"({"kind":"average","tree_weights":[],"normalize_by_weight_sum":true})");
  // Indentation is two spaces, an empty array stays closed on one line, and no newline follows the
  // last brace.
  EXPECT_EQ(to_json_pretty(aggregation),
            "{\n  \"kind\": \"average\",\n  \"tree_weights\": [],\n  \"normalize_by_weight_sum\": true\n}");
  EXPECT_EQ(to_cbor(aggregation).at(0), 0xa3);
  // Setting the optional score appends one member at the end and raises the map head from a3 to
  // a4.
  aggregation.base_score = 0.5;
  EXPECT_EQ(to_json(aggregation),
            R"({"kind":"average","tree_weights":[],"normalize_by_weight_sum":true,"base_score":0.5})");
  const auto bytes = to_cbor(aggregation);
  EXPECT_EQ(bytes.at(0), 0xa4);
  // base_score is the last member, so its value fills the final three bytes: 0.5 as the half float
  // f9 38 00. The slice relies on the output having at least three bytes.
  EXPECT_EQ(hex(std::vector<std::uint8_t>(bytes.end() - 3, bytes.end())), "f9 38 00");

  const FeatureBinning empty_numeric = FeatureBinning::Numeric{.feature_index = 0, .boundaries = {}};
  EXPECT_EQ(to_json_pretty(empty_numeric), "{\n  \"kind\": \"numeric\",\n  \"feature_index\": 0,\n  \"boundaries\": []\n}");
  // Binary has no boundaries, so the key is left out altogether; Numeric with an empty list still
  // writes it.
  const FeatureBinning binary = FeatureBinning::Binary{.feature_index = 7};
  EXPECT_EQ(to_json(binary), R"({"kind":"binary","feature_index":7})");
  EXPECT_EQ(hex(to_cbor(binary)),
            hex(CborBytes().raw("a2").text("kind").text("binary").text("feature_index").raw("07").bytes()));

  // A step without fields still produces an object, made of its tag alone, so the map head is a1
  // and not an empty map.
  const PostprocessingStep identity = PostprocessingStep::Identity{};
  EXPECT_EQ(to_json(identity), R"({"op":"identity"})");
  EXPECT_EQ(hex(to_cbor(identity)), hex(CborBytes().raw("a1").text("op").text("identity").bytes()));
  // In indented form a filled array puts one element on a line, one level deeper than its key.
  // Whole numbers such as -1.0 keep their fraction here as well.
  const PostprocessingStep labels = PostprocessingStep::MapClassIndexToLabel{.labels = {-1.0, 0.5}};
  EXPECT_EQ(to_json_pretty(labels),
            "{\n  \"op\": \"map_class_index_to_label\",\n  \"labels\": [\n    -1.0,\n    0.5\n  ]\n}");

  // Gives one filled and one empty list next to each other. The empty final_outputs and the empty
  // shape inside the field both have to appear as [].
  const OutputSchema regression{
      .raw_outputs = {OutputField{.name = "value", .kind = "regression_value", .shape = {}, .dtype = "float64"}},
      .final_outputs = {}};
  EXPECT_EQ(to_json(regression),
            R"({"raw_outputs":[{"name":"value","kind":"regression_value","shape":[],"dtype":"float64"}],"final_outputs":[]})");
}

// These two writers add a single member to a map that the caller has already opened. They emit the
// key and then the record, with no map head in front, so the caller has to count that member in
// its own head.
TEST(IrWrite, CborMemberWritersWriteKeyThenRecord) {
  std::vector<std::uint8_t> out;
  // The encoder writes into the vector it is given, so out can be read straight after the calls
  // with no closing step.
  gravelwick_core::CborEncoder encoder(out);
  // A leaf payload takes its key as an argument, which lets it be stored under different names,
  // such as "leaf" and "unmatched_leaf". The statistics writer on the next line supplies "stats"
  // itself.
  write_ir_leaf_payload_cbor(encoder, "unmatched_leaf", LeafPayload::RegressionValue{.value = 1.0});
  write_ir_node_stats_cbor(encoder, NodeStats{.sample_count = 1});
  EXPECT_EQ(hex(out), hex(CborBytes()
                              .text("unmatched_leaf")
                              .raw("a2").text("prediction_kind").text("regression_value").text("value").raw("f9 3c 00")
                              .text("stats")
                              .raw("a1").text("sample_count").raw("01")
                              .bytes()));
}

// ---------------------------------------------------------------------------
// Whole document

ModelPackageIr small_document() {
  // Fills the top-level members one after another to give a small document with a single-leaf
  // tree. The three whole-document tests and the equality test all build on it. The data agrees
  // with itself: two features are declared, described and binned, and there is one tree with one
  // weight.
  ModelPackageIr d;
  d.ir_version = "1.0.0";
  d.format_name = "gravelwick-ir";
  d.producer = {.library = "gravelwick-core", .library_version = "0.1.0", .language = "cpp", .platform = "x86_64"};
  // The numbers mix two cases for the CBOR test: -0.25, 0.1875, 0.5 and 1.0 are exact as half
  // floats, while the weight 0.1 needs a full double. The tree weight of 1.0 is separate from the
  // entry in tree_weights, and each is written in its own place.
  d.model = ModelSection{
      .algorithm = "gbm",
      .task = "regression",
      .tree_type = "cart",
      .representation = "node_tree",
      .num_features = 2,
      .num_outputs = 1,
      .supports_missing = false,
      .supports_categorical = false,
      .is_ensemble = true,
      .trees = {TreeDefinition::NodeTree{
          .tree_id = 0,
          .weight = 1.0,
          .root_node_id = 0,
          .nodes = {NodeTreeNode::Leaf{.node_id = 0,
                                       .depth = 0,
                                       .leaf = LeafPayload::RegressionValue{.value = -0.25},
                                       .stats = NodeStats{.sample_count = 4, .variance = 0.1875}}}}},
      .aggregation = Aggregation{.kind = "sum_tree_outputs",
                                 .tree_weights = {0.1},
                                 .normalize_by_weight_sum = false,
                                 .base_score = 0.5}};
  // Feature f1 is boolean and f0 numeric, which matches the order of the binning entries further
  // down.
  d.input_schema = InputSchema{
      .feature_count = 2,
      .features = {InputFeature{.index = 0, .name = "f0", .dtype = "float64", .logical_type = "numeric", .nullable = false},
                   InputFeature{.index = 1, .name = "f1", .dtype = "bool", .logical_type = "boolean", .nullable = false}},
      .ordering = "strict_index_order",
      .input_tensor_layout = "row_major",
      .accepts_feature_names = false};
  d.output_schema = OutputSchema{
      .raw_outputs = {OutputField{.name = "value", .kind = "regression_value", .shape = {}, .dtype = "float64"}},
      .final_outputs = {OutputField{.name = "prediction", .kind = "value", .shape = {}, .dtype = "float64"}}};
  d.inference_options = InferenceOptions{
      .numeric_precision = "float64",
      .threshold_comparison = "leq_left_gt_right",
      .nan_policy = "not_supported",
      .bool_encoding = BoolEncoding{.false_values = {"0", "false"}, .true_values = {"1", "true"}},
      .tie_breaking = TieBreaking{.classification = "lowest_class_index", .argmax = "first_max_index"},
      .determinism = Determinism{.guaranteed = true, .notes = "deterministic"}};
  // Puts both binning alternatives in one list, so the expectations show objects with different
  // members side by side: three for numeric, two for binary.
  d.preprocessing = PreprocessingSection{
      .included_in_model = true,
      .numeric_binning = NumericBinning{
          .kind = "rank_bin_128",
          .features = {FeatureBinning::Numeric{.feature_index = 0, .boundaries = {{.bin = 0, .upper_bound = 2.5}}},
                       FeatureBinning::Binary{.feature_index = 1}}},
      .notes = "rank bins"};
  d.postprocessing = PostprocessingSection{.raw_output_kind = "regression_value",
                                           .steps = {PostprocessingStep::Identity{}}};
  // Sets four of the optional members and skips others between them, so the written metadata has
  // ten members and the gaps must leave nothing behind.
  d.training_metadata = TrainingMetadata{.algorithm = "gbm",
                                         .task = "regression",
                                         .tree_type = "cart",
                                         .criterion = "second_order",
                                         .canaries = 2,
                                         .compute_oob = false,
                                         .max_depth = 6,
                                         .n_trees = 1,
                                         .seed = kU64Max,
                                         .learning_rate = 0.1};
  d.integrity = IntegritySection{
      .serialization = "json",
      .canonical_json = true,
      .compatibility = Compatibility{.minimum_runtime_version = "1.0.0",
                                     .required_capabilities = {"node_tree", "regression_value_leaves"}}};
  return d;
}

TEST(IrWrite, WholeDocumentCompactJson) {
  // The compiler joins the adjacent raw strings into one, so the line breaks between them are not
  // part of the expected text. Compact output has no space after a colon or comma, and a space
  // added inside a piece would make the test fail.
  EXPECT_EQ(
      to_json(small_document()),
      R"({"ir_version":"1.0.0","format_name":"gravelwick-ir",)"
      R"("producer":{"library":"gravelwick-core","library_version":"0.1.0","language":"cpp","platform":"x86_64"},)"
      R"("model":{"algorithm":"gbm","task":"regression","tree_type":"cart","representation":"node_tree",)"
      R"("num_features":2,"num_outputs":1,"supports_missing":false,"supports_categorical":false,"is_ensemble":true,)"
      R"("trees":[{"representation":"node_tree","tree_id":0,"weight":1.0,"root_node_id":0,"nodes":[)"
      R"({"kind":"leaf","node_id":0,"depth":0,"leaf":{"prediction_kind":"regression_value","value":-0.25},)"
      R"("stats":{"sample_count":4,"variance":0.1875}}]}],)"
      R"("aggregation":{"kind":"sum_tree_outputs","tree_weights":[0.1],"normalize_by_weight_sum":false,"base_score":0.5}},)"
      R"("input_schema":{"feature_count":2,"features":[)"
      R"({"index":0,"name":"f0","dtype":"float64","logical_type":"numeric","nullable":false},)"
      R"({"index":1,"name":"f1","dtype":"bool","logical_type":"boolean","nullable":false}],)"
      R"("ordering":"strict_index_order","input_tensor_layout":"row_major","accepts_feature_names":false},)"
      R"("output_schema":{"raw_outputs":[{"name":"value","kind":"regression_value","shape":[],"dtype":"float64"}],)"
      R"("final_outputs":[{"name":"prediction","kind":"value","shape":[],"dtype":"float64"}]},)"
      R"("inference_options":{"numeric_precision":"float64","threshold_comparison":"leq_left_gt_right",)"
      R"("nan_policy":"not_supported","bool_encoding":{"false_values":["0","false"],"true_values":["1","true"]},)"
      R"("tie_breaking":{"classification":"lowest_class_index","argmax":"first_max_index"},)"
      R"("determinism":{"guaranteed":true,"notes":"deterministic"}},)"
      R"("preprocessing":{"included_in_model":true,"numeric_binning":{"kind":"rank_bin_128","features":[)"
      R"({"kind":"numeric","feature_index":0,"boundaries":[{"bin":0,"upper_bound":2.5}]},)"
      R"({"kind":"binary","feature_index":1}]},"notes":"rank bins"},)"
      R"("postprocessing":{"raw_output_kind":"regression_value","steps":[{"op":"identity"}]},)"
      R"("training_metadata":{"algorithm":"gbm","task":"regression","tree_type":"cart","criterion":"second_order",)"
      R"("canaries":2,"compute_oob":false,"max_depth":6,"n_trees":1,"seed":18446744073709551615,"learning_rate":0.1},)"
      R"("integrity":{"serialization":"json","canonical_json":true,)"
      R"("compatibility":{"minimum_runtime_version":"1.0.0","required_capabilities":["node_tree","regression_value_leaves"]}}})");
}

TEST(IrWrite, WholeDocumentIndentedJson) {
  // A single raw string, so its line breaks and leading spaces are part of what is compared, and
  // reindenting it with the surrounding code would break the test. It uses two spaces per level,
  // keeps the empty shape as [] on one line, and ends at the last brace without a newline.
  EXPECT_EQ(to_json_pretty(small_document()), R"({
  "ir_version": "1.0.0",
  "format_name": "gravelwick-ir",
  "producer": {
    "library": "gravelwick-core",
    "library_version": "0.1.0",
    "language": "cpp",
    "platform": "x86_64"
  },
  "model": {
    "algorithm": "gbm",
    "task": "regression",
    "tree_type": "cart",
    "representation": "node_tree",
    "num_features": 2,
    "num_outputs": 1,
    "supports_missing": false,
    "supports_categorical": false,
    "is_ensemble": true,
    "trees": [
      {
        "representation": "node_tree",
        "tree_id": 0,
        "weight": 1.0,
        "root_node_id": 0,
        "nodes": [
          {
            "kind": "leaf",
            "node_id": 0,
            "depth": 0,
            "leaf": {
              "prediction_kind": "regression_value",
              "value": -0.25
            },
            "stats": {
              "sample_count": 4,
              "variance": 0.1875
            }
          }
        ]
      }
    ],
    "aggregation": {
      "kind": "sum_tree_outputs",
      "tree_weights": [
        0.1
      ],
      "normalize_by_weight_sum": false,
      "base_score": 0.5
    }
  },
  "input_schema": {
    "feature_count": 2,
    "features": [
      {
        "index": 0,
        "name": "f0",
        "dtype": "float64",
        "logical_type": "numeric",
        "nullable": false
      },
      {
        "index": 1,
        "name": "f1",
        "dtype": "bool",
        "logical_type": "boolean",
        "nullable": false
      }
    ],
    "ordering": "strict_index_order",
    "input_tensor_layout": "row_major",
    "accepts_feature_names": false
  },
  "output_schema": {
    "raw_outputs": [
      {
        "name": "value",
        "kind": "regression_value",
        "shape": [],
        "dtype": "float64"
      }
    ],
    "final_outputs": [
      {
        "name": "prediction",
        "kind": "value",
        "shape": [],
        "dtype": "float64"
      }
    ]
  },
  "inference_options": {
    "numeric_precision": "float64",
    "threshold_comparison": "leq_left_gt_right",
    "nan_policy": "not_supported",
    "bool_encoding": {
      "false_values": [
        "0",
        "false"
      ],
      "true_values": [
        "1",
        "true"
      ]
    },
    "tie_breaking": {
      "classification": "lowest_class_index",
      "argmax": "first_max_index"
    },
    "determinism": {
      "guaranteed": true,
      "notes": "deterministic"
    }
  },
  "preprocessing": {
    "included_in_model": true,
    "numeric_binning": {
      "kind": "rank_bin_128",
      "features": [
        {
          "kind": "numeric",
          "feature_index": 0,
          "boundaries": [
            {
              "bin": 0,
              "upper_bound": 2.5
            }
          ]
        },
        {
          "kind": "binary",
          "feature_index": 1
        }
      ]
    },
    "notes": "rank bins"
  },
  "postprocessing": {
    "raw_output_kind": "regression_value",
    "steps": [
      {
        "op": "identity"
      }
    ]
  },
  "training_metadata": {
    "algorithm": "gbm",
    "task": "regression",
    "tree_type": "cart",
    "criterion": "second_order",
    "canaries": 2,
    "compute_oob": false,
    "max_depth": 6,
    "n_trees": 1,
    "seed": 18446744073709551615,
    "learning_rate": 0.1
  },
  "integrity": {
    "serialization": "json",
    "canonical_json": true,
    "compatibility": {
      "minimum_runtime_version": "1.0.0",
      "required_capabilities": [
        "node_tree",
        "regression_value_leaves"
      ]
    }
  }
})");
}

TEST(IrWrite, WholeDocumentCbor) {
  CborBytes expected;
  // The C++ indentation mirrors the nesting for the reader; the structure itself is carried by the
  // heads. Thus ab opens a map of eleven members, and "81 a5" an array of one element that is a
  // map of five. Adding a member means raising the head of its map as well. In the same way 0.1875
  // is the half float f9 32 00 and 2.5 is f9 41 00, while 0.1 takes fb and eight bytes.
  expected.raw("ab")
      .text("ir_version").text("1.0.0")
      .text("format_name").text("gravelwick-ir")
      .text("producer").raw("a4")
          .text("library").text("gravelwick-core")
          .text("library_version").text("0.1.0")
          .text("language").text("cpp")
          .text("platform").text("x86_64")
      .text("model").raw("ab")
          .text("algorithm").text("gbm")
          .text("task").text("regression")
          .text("tree_type").text("cart")
          .text("representation").text("node_tree")
          .text("num_features").raw("02")
          .text("num_outputs").raw("01")
          .text("supports_missing").raw("f4")
          .text("supports_categorical").raw("f4")
          .text("is_ensemble").raw("f5")
          .text("trees").raw("81 a5")
              .text("representation").text("node_tree")
              .text("tree_id").raw("00")
              .text("weight").raw("f9 3c 00")
              .text("root_node_id").raw("00")
              .text("nodes").raw("81 a5")
                  .text("kind").text("leaf")
                  .text("node_id").raw("00")
                  .text("depth").raw("00")
                  .text("leaf").raw("a2").text("prediction_kind").text("regression_value").text("value").raw("f9 b4 00")
                  .text("stats").raw("a2").text("sample_count").raw("04").text("variance").raw("f9 32 00")
          .text("aggregation").raw("a4")
              .text("kind").text("sum_tree_outputs")
              .text("tree_weights").raw("81 fb 3f b9 99 99 99 99 99 9a")
              .text("normalize_by_weight_sum").raw("f4")
              .text("base_score").raw("f9 38 00")
      .text("input_schema").raw("a5")
          .text("feature_count").raw("02")
          .text("features").raw("82 a5")
              .text("index").raw("00").text("name").text("f0").text("dtype").text("float64")
              .text("logical_type").text("numeric").text("nullable").raw("f4")
          .raw("a5")
              .text("index").raw("01").text("name").text("f1").text("dtype").text("bool")
              .text("logical_type").text("boolean").text("nullable").raw("f4")
          .text("ordering").text("strict_index_order")
          .text("input_tensor_layout").text("row_major")
          .text("accepts_feature_names").raw("f4")
      .text("output_schema").raw("a2")
          .text("raw_outputs").raw("81 a4")
              .text("name").text("value").text("kind").text("regression_value").text("shape").raw("80")
              .text("dtype").text("float64")
          .text("final_outputs").raw("81 a4")
              .text("name").text("prediction").text("kind").text("value").text("shape").raw("80")
              .text("dtype").text("float64")
      .text("inference_options").raw("a6")
          .text("numeric_precision").text("float64")
          .text("threshold_comparison").text("leq_left_gt_right")
          .text("nan_policy").text("not_supported")
          .text("bool_encoding").raw("a2")
              .text("false_values").raw("82").text("0").text("false")
              .text("true_values").raw("82").text("1").text("true")
          .text("tie_breaking").raw("a2")
              .text("classification").text("lowest_class_index")
              .text("argmax").text("first_max_index")
          .text("determinism").raw("a2")
              .text("guaranteed").raw("f5")
              .text("notes").text("deterministic")
      .text("preprocessing").raw("a3")
          .text("included_in_model").raw("f5")
          .text("numeric_binning").raw("a2")
              .text("kind").text("rank_bin_128")
              .text("features").raw("82 a3")
                  .text("kind").text("numeric").text("feature_index").raw("00")
                  .text("boundaries").raw("81 a2").text("bin").raw("00").text("upper_bound").raw("f9 41 00")
              .raw("a2")
                  .text("kind").text("binary").text("feature_index").raw("01")
          .text("notes").text("rank bins")
      .text("postprocessing").raw("a2")
          .text("raw_output_kind").text("regression_value")
          .text("steps").raw("81 a1").text("op").text("identity")
      .text("training_metadata").raw("aa")
          .text("algorithm").text("gbm")
          .text("task").text("regression")
          .text("tree_type").text("cart")
          .text("criterion").text("second_order")
          .text("canaries").raw("02")
          .text("compute_oob").raw("f4")
          .text("max_depth").raw("06")
          .text("n_trees").raw("01")
          .text("seed").raw("1b ff ff ff ff ff ff ff ff")
          .text("learning_rate").raw("fb 3f b9 99 99 99 99 99 9a")
      .text("integrity").raw("a3")
          .text("serialization").text("json")
          .text("canonical_json").raw("f5")
          .text("compatibility").raw("a2")
              .text("minimum_runtime_version").text("1.0.0")
              .text("required_capabilities").raw("82").text("node_tree").text("regression_value_leaves");

  std::vector<std::uint8_t> out{0x00};  // the document is appended to what the buffer holds
  gravelwick_core::CborEncoder encoder(out);
  // serialize() works on an encoder set up by the caller and extends its buffer, unlike to_cbor(),
  // which returns a new vector.
  serialize(small_document(), encoder);
  // Starts with the same byte as the output buffer, so the comparison also fails if that byte is
  // overwritten or cleared.
  std::vector<std::uint8_t> want{0x00};
  // begin and end come from two separate bytes() calls, so both have to refer to the same
  // container for the range to be valid.
  want.insert(want.end(), expected.bytes().begin(), expected.bytes().end());
  EXPECT_EQ(hex(out), hex(want));
}

TEST(IrWrite, EqualDocumentsWriteIdenticalOutput) {
  // Builds the document twice, so that the records share nothing but their contents and output
  // that depended on addresses or leftover state would show up.
  const ModelPackageIr a = small_document();
  const ModelPackageIr b = small_document();
  // Stops if the inputs differ, as the comparisons below would then say nothing. It works because
  // the document holds no NaN, which would make two equal builds compare unequal.
  ASSERT_EQ(a, b);
  EXPECT_EQ(to_json(a), to_json(b));
  EXPECT_EQ(to_cbor(a), to_cbor(b));
}

}  // namespace
