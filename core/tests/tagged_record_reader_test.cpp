// Tagged records and the records nested in them, read from JSON text and
// from CBOR: tag search, variant choice, map and array forms, field
// conversions and their messages.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "cbor_bytes.hpp"
#include "cbor_from_json.hpp"
#include "gravelwick/core/ir/buffered_value.hpp"
#include "gravelwick/core/ir/plain_record_readers.hpp"
#include "gravelwick/core/ir/tagged_record_readers.hpp"

namespace ir = gravelwick_core::ir;
using gravelwick_test::Bytes;
using gravelwick_test::CborBytes;
using gravelwick_test::semantic_diagnostic;
using gravelwick_test::cbor_from_json;
using ir::BufferedValues;

namespace {

// Selects the record type in the two helpers below, so that one table can drive the JSON and the
// CBOR reader of each.
enum class Record { Tree, Binning, Step };

// Reads one element with the JSON reader; "ok" or the failure's message.
std::string read_json(Record record, std::string_view text, bool with_position = false) {
  ir::JsonTextReader reader(text);
  BufferedValues buffer(BufferedValues::Path::Json);
  try {
    // The record read is dropped, as only the outcome matters here. Just the reader's own error
    // type is caught; any other exception leaves the helper and fails the test.
    switch (record) {
      case Record::Tree: ir::read_tree_definition_json(reader, buffer); break;
      case Record::Binning: ir::read_feature_binning_json(reader, buffer); break;
      case Record::Step: ir::read_postprocessing_step_json(reader, buffer); break;
    }
  } catch (const ir::JsonReadError& e) {
    // The message alone can be compared with the CBOR outcome; the display form adds the line and
    // column, which only JSON text has.
    return with_position ? e.display() : e.message();
  }
  // A read that succeeds but leaves input behind gets its own result, so stopping early cannot
  // pass as "ok".
  return reader.at_end() ? "ok" : "not consumed";
}

// The same with the CBOR reader; "ok" or the failure's diagnostic text.
std::string read_cbor(Record record, const Bytes& bytes) {
  ir::CborReader reader(bytes);
  BufferedValues buffer(BufferedValues::Path::Cbor);
  try {
    switch (record) {
      case Record::Tree: ir::read_tree_definition_cbor(reader, buffer); break;
      case Record::Binning: ir::read_feature_binning_cbor(reader, buffer); break;
      case Record::Step: ir::read_postprocessing_step_cbor(reader, buffer); break;
    }
  } catch (const ir::CborReadError& e) {
    return e.diagnostic();
  }
  return reader.at_end() ? "ok" : "not consumed";
}

// A complete leaf node in map form at each level, used where a test needs a node that reads
// without failure.
const char* const kLeaf =
    "{\"kind\":\"leaf\",\"node_id\":0,\"depth\":0,"
    "\"leaf\":{\"prediction_kind\":\"regression_value\",\"value\":1.5},\"stats\":{\"sample_count\":3}}";

// The nodes are pasted in as raw JSON, so a test can put a malformed node inside an otherwise
// complete tree and know that the failure comes from the node.
std::string node_tree(const std::string& nodes) {
  return "{\"representation\":\"node_tree\",\"tree_id\":0,\"weight\":1.0,\"root_node_id\":0,\"nodes\":[" + nodes + "]}";
}

// Only the leaf indexing varies and it is pasted in raw, so a caller can pass a map, a list, a
// string or null. The rest mixes forms on purpose: levels are maps, while the single leaf is a
// list.
std::string oblivious(const std::string& leaf_indexing) {
  return "{\"representation\":\"oblivious_levels\",\"tree_id\":1,\"weight\":0.5,\"depth\":1,\"levels\":[{\"level\":0,"
         "\"split\":{\"split_type\":\"boolean_test\",\"feature_index\":1,\"feature_name\":\"f1\",\"bit_when_false\":0,"
         "\"bit_when_true\":1},\"stats\":{\"sample_count\":4}}],\"leaf_indexing\":" +
         leaf_indexing +
         ",\"leaves\":[[0,{\"prediction_kind\":\"class_index\",\"class_index\":1,\"class_value\":7},{\"sample_count\":2}]]}";
}

struct Case {
  Record record;
  std::string text;
  std::string json;  // expected JSON outcome
  std::string cbor;  // expected CBOR outcome; empty: the JSON message as a Semantic failure
};

TEST(TaggedRecordReader, BothReadersAcceptTheSameFormsWithTheSameMessages) {
  // The node is a map, but its split, children and statistics are lists. In the split the tag
  // takes the first place, ahead of the fields. Children 1 and 2 are not in the tree, yet it reads
  // "ok": these readers check the form of a record, not its node references.
  const std::string binary_branch =
      "{\"kind\":\"binary_branch\",\"node_id\":0,\"depth\":0,\"split\":[\"numeric_bin_threshold\",0,\"f0\",\"<=\",3,null,"
      "\"bin\"],\"children\":[1,2],\"stats\":[5,0.5,0.1,[2,3],null]}";
  // The kind is given as the variant's index, 2 for multiway_branch after leaf and binary_branch.
  // Node kinds accept this, while an integer as the tree's own representation is refused in the
  // table below. The two branches use the list and the map form side by side.
  const std::string multiway =
      "{\"kind\":2,\"node_id\":0,\"depth\":0,\"split\":[\"multiway\",0,\"f0\",\"bin\"],\"branches\":[[1,1],{\"bin\":2,"
      "\"child\":2}],\"unmatched_leaf\":[\"class_index\",0,3],\"stats\":{\"sample_count\":5}}";
  // Lengths in messages leave out the tag: ["node_tree",0,1.0,0] has length 3 of 4. Elements are
  // converted before the surplus is counted, so a 5 in the place of nodes fails by type even with
  // a sixth element behind it. A duplicate key fails before its second value is converted, but a
  // bad first value fails earlier still. Unknown keys are skipped, so "Weight" ends in a missing
  // `weight`.
  const Case cases[] = {
      {Record::Tree, node_tree(kLeaf), "ok", "ok"},
      {Record::Tree, node_tree(binary_branch), "ok", "ok"},
      {Record::Tree, node_tree(multiway), "ok", "ok"},
      {Record::Tree, "[\"node_tree\",0,1.0,0,[]]", "ok", "ok"},
      {Record::Tree, "{\"nodes\":[],\"root_node_id\":0,\"weight\":1,\"tree_id\":0,\"representation\":\"node_tree\"}",
       "ok", "ok"},
      {Record::Tree, oblivious("{\"bit_order\":\"msb_first\",\"index_formula\":\"f\"}"), "ok", "ok"},
      {Record::Tree, oblivious("[\"a\",\"b\"]"), "ok", "ok"},
      {Record::Tree, "{}", "missing field `representation`", ""},
      {Record::Tree, "[]", "missing field `representation`", ""},
      {Record::Tree, "{\"representation\":\"node_tree\",\"representation\":\"node_tree\"}",
       "duplicate field `representation`", ""},
      {Record::Tree, "{\"Representation\":\"node_tree\"}", "missing field `representation`", ""},
      {Record::Tree, "{\"representation\":\"Node_Tree\"}",
       "unknown variant `Node_Tree`, expected `node_tree` or `oblivious_levels`", ""},
      {Record::Tree, "{\"representation\":0}", "invalid type: integer `0`, expected variant identifier",
       semantic_diagnostic("invalid type: integer `0`, expected str or bytes")},
      {Record::Tree, "\"node_tree\"",
       "invalid type: string \"node_tree\", expected internally tagged enum TreeDefinition", ""},
      {Record::Tree, "null", "invalid type: null, expected internally tagged enum TreeDefinition",
       semantic_diagnostic("invalid type: Option value, expected internally tagged enum TreeDefinition")},
      {Record::Tree, "{\"representation\":\"node_tree\"}", "missing field `tree_id`", ""},
      {Record::Tree, "[\"node_tree\",0,1.0,0]",
       "invalid length 3, expected struct variant TreeDefinition::NodeTree with 4 elements", ""},
      {Record::Tree, "[\"node_tree\"]",
       "invalid length 0, expected struct variant TreeDefinition::NodeTree with 4 elements", ""},
      {Record::Tree, "[\"node_tree\",0,1.0,0,[],{\"unread\":null}]",
       "invalid length 5, expected 4 elements in sequence", ""},
      {Record::Tree, "[\"node_tree\",0,1.0,0,5,6]", "invalid type: integer `5`, expected a sequence", ""},
      {Record::Tree, "[\"oblivious_levels\",0,1.0,5,[],[\"a\",\"b\"]]",
       "invalid length 5, expected struct variant TreeDefinition::ObliviousLevels with 6 elements", ""},
      {Record::Tree, "{\"representation\":\"oblivious_levels\",\"tree_id\":0,\"weight\":1,\"depth\":5,\"levels\":[],"
                     "\"note\":{\"x\":[1,\"y\",null]},\"leaf_indexing\":[\"a\",\"b\"],\"leaves\":[]}",
       "ok", "ok"},
      {Record::Tree, "{\"representation\":\"node_tree\",\"weight\":1,\"weight\":\"x\"}", "duplicate field `weight`", ""},
      {Record::Tree, "{\"representation\":\"node_tree\",\"weight\":\"1.0\",\"weight\":1}",
       "invalid type: string \"1.0\", expected f64", ""},
      {Record::Tree, "[\"node_tree\",18446744073709551615,-3,0,[]]", "ok", "ok"},
      {Record::Tree, "[\"node_tree\",-1,1,0,[]]", "invalid value: integer `-1`, expected usize", ""},
      {Record::Tree, "[\"node_tree\",2.0,1,0,[]]", "invalid type: floating point `2.0`, expected usize", ""},
      {Record::Tree, "{\"representation\":\"node_tree\",\"Weight\":1,\"tree_id\":0,\"root_node_id\":0,\"nodes\":[]}",
       "missing field `weight`", ""},
      {Record::Tree, oblivious("\"x\""), "invalid type: string \"x\", expected struct LeafIndexing", ""},
      {Record::Tree, oblivious("null"), "invalid type: null, expected struct LeafIndexing",
       semantic_diagnostic("invalid type: Option value, expected struct LeafIndexing")},
      {Record::Tree, oblivious("[\"a\"]"), "invalid length 1, expected struct LeafIndexing with 2 elements", ""},
      {Record::Tree, oblivious("[\"a\",\"b\",\"c\"]"), "invalid length 3, expected 2 elements in sequence", ""},
      {Record::Tree, oblivious("{}"), "missing field `bit_order`", ""},
      {Record::Tree, oblivious("{\"bit_order\":1,\"index_formula\":\"f\"}"),
       "invalid type: integer `1`, expected a string", ""},
      // Nodes, splits, leaves and statistics inside the buffer.
      {Record::Tree, node_tree("{\"kind\":\"leaf\",\"node_id\":0,\"depth\":0,\"leaf\":[\"regression_value\",1]}"),
       "missing field `stats`", ""},
      {Record::Tree, node_tree("{\"kind\":3}"), "invalid value: integer `3`, expected variant index 0 <= i < 3", ""},
      {Record::Tree, node_tree("{\"kind\":\"Leaf\"}"),
       "unknown variant `Leaf`, expected one of `leaf`, `binary_branch`, `multiway_branch`", ""},
      {Record::Tree, node_tree("[0,0,0,[\"regression_value\",1],{\"sample_count\":1,\"class_counts\":null}]"), "ok", "ok"},
      {Record::Tree, node_tree("[0,0,0,[\"regression_value\",1],{\"sample_count\":1,\"impurity\":true}]"),
       "invalid type: boolean `true`, expected f64", ""},
      {Record::Tree, node_tree("[0,0,0,[\"regression_value\",null],{\"sample_count\":1}]"), "invalid type: null, expected f64",
       semantic_diagnostic("invalid type: Option value, expected f64")},
      {Record::Tree, node_tree("[0,0,0,[\"regression_value\",1.5e300],{\"sample_count\":1},7]"),
       "invalid length 5, expected 4 elements in sequence", ""},
      {Record::Tree, node_tree("[0,0,0,[\"class_index\",1.0,2],{\"sample_count\":1}]"),
       "invalid type: floating point `1.0`, expected usize", ""},
      {Record::Tree, node_tree("[\"binary_branch\",0,0,[\"numeric_bin_threshold\",0,\"f\",\"<=\",65536,null,\"b\"],"
                               "[1,2],{\"sample_count\":1}]"),
       "invalid value: integer `65536`, expected u16", ""},
      {Record::Tree, node_tree("[\"binary_branch\",0,0,[\"boolean_test\",0,\"f\",\"a\"],[1,2],{\"sample_count\":1}]"),
       "invalid length 3, expected struct variant BinarySplit::BooleanTest with 4 elements", ""},
      {Record::Tree, node_tree("[\"binary_branch\",0,0,5,[1,2],{\"sample_count\":1}]"),
       "invalid type: integer `5`, expected internally tagged enum BinarySplit", ""},
      {Record::Tree,
       "[\"oblivious_levels\",0,1,1,[[0,[\"numeric_bin_threshold\",0,\"f\",\"<=\",1,null,\"b\",1,256],{\"sample_count\":1}]],[\"a\",\"b\"],[]]",
       "invalid value: integer `256`, expected u8", ""},
      {Record::Tree, "[\"oblivious_levels\",0,1,1,[[0,[\"boolean_test\",0,\"f\",0,1],{\"sample_count\":1}]],[\"a\",\"b\"],[[0,5,{\"sample_count\":1}]]]",
       "invalid type: integer `5`, expected internally tagged enum LeafPayload", ""},
      {Record::Tree, node_tree("[\"multiway_branch\",0,0,[\"m\",0,\"f\",\"b\"],[[1]],[\"class_index\",0,1],{\"sample_count\":1}]"),
       "invalid length 1, expected struct MultiwayBranch with 2 elements", ""},
      // Feature binnings and postprocessing steps.
      {Record::Binning, "{\"kind\":\"numeric\",\"feature_index\":0,\"boundaries\":[{\"bin\":1,\"upper_bound\":2.5},[2,3]]}",
       "ok", "ok"},
      {Record::Binning, "[\"numeric\",0,[[1]]]",
       "invalid length 1, expected struct NumericBinBoundary with 2 elements", ""},
      {Record::Binning, "[\"numeric\",0,[5]]", "invalid type: integer `5`, expected struct NumericBinBoundary", ""},
      {Record::Binning, "[\"numeric\",0,[{\"bin\":1}]]", "missing field `upper_bound`", ""},
      {Record::Binning, "{\"kind\":\"binary\"}", "missing field `feature_index`", ""},
      {Record::Binning, "{\"kind\":\"binary\",\"feature_index\":3,\"boundaries\":\"skipped\"}", "ok", "ok"},
      {Record::Binning, "[\"binary\",0,1]", "invalid length 2, expected 1 element in sequence", ""},
      {Record::Binning, "[\"numeric\"]", "invalid length 0, expected struct variant FeatureBinning::Numeric with 2 elements",
       ""},
      {Record::Step, "{\"op\":\"identity\",\"labels\":[1,2]}", "ok", "ok"},
      {Record::Step, "[\"identity\"]", "ok", "ok"},
      {Record::Step, "[\"identity\",1]", "invalid length 1, expected 0 elements in sequence", ""},
      {Record::Step, "{\"op\":\"map_class_index_to_label\",\"labels\":[1,null]}", "invalid type: null, expected f64",
       semantic_diagnostic("invalid type: Option value, expected f64")},
      {Record::Step, "[\"map_class_index_to_label\",[3,-1,0.5]]", "ok", "ok"},
      {Record::Step, "{\"op\":\"map_class_index_to_label\"}", "missing field `labels`", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_json(c.record, c.text), c.json) << c.text;
    // Most failures read alike in both formats, so an empty entry stands for the JSON message
    // wrapped as a semantic diagnostic. Only differing texts are written out, such as null, which
    // CBOR reports as "Option value".
    const std::string cbor = c.cbor.empty() ? semantic_diagnostic(c.json) : c.cbor;
    // The bytes are made from the same JSON text, so both readers see the same structure and a
    // difference in outcome comes from the readers.
    EXPECT_EQ(read_cbor(c.record, cbor_from_json(c.text)), cbor) << c.text;
  }
}

TEST(TaggedRecordReader, JsonFailuresOfTheTagAndTheRecordItselfArePlacedAtOnce) {
  // Columns count from 1. In {"representation":0} the key fills columns 2 to 17 and the colon is
  // 18, so the value fails at 19; a bracket in its place is reported at 18, before it is consumed.
  // The second key of the duplicate ends at 46 and fails at 47, ahead of its colon. The last case
  // shows that broken syntax inside a member wins over the missing tag.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "missing field `representation` at line 1 column 2"},
      {"[ ]", "missing field `representation` at line 1 column 3"},
      {"{\"representation\":\"node_tree\",\"representation\" :1}", "duplicate field `representation` at line 1 column 47"},
      {"{\"representation\":\"Node_Tree\",\"x\":1}",
       "unknown variant `Node_Tree`, expected `node_tree` or `oblivious_levels` at line 1 column 29"},
      {"{\"representation\":0}", "invalid type: integer `0`, expected variant identifier at line 1 column 19"},
      {"{\"representation\":[]}", "invalid type: sequence, expected variant identifier at line 1 column 18"},
      {"\"node_tree\"", "invalid type: string \"node_tree\", expected internally tagged enum TreeDefinition at line 1 column 11"},
      {"{\"x\":[1 2]}", "expected `,` or `]` at line 1 column 9"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_json(Record::Tree, text, true), expected) << text;
}

// The children are written right before left and must still come out as {2, 3}, since keys and not
// their order decide. The threshold bin 65535 is the largest that fits 16 bits, and the integer 0
// must read as the floating-point variance 0.0.
TEST(TaggedRecordReader, ValuesReadIntoTheRecord) {
  const std::string text = node_tree(
      "[\"binary_branch\",1,0,{\"split_type\":\"numeric_bin_threshold\",\"feature_index\":2,\"feature_name\":\"f2\","
      "\"operator\":\"<=\",\"threshold_bin\":65535,\"threshold_upper_bound\":-0.25,\"comparison_dtype\":\"bin\"},"
      "{\"right\":3,\"left\":2},{\"sample_count\":9,\"class_counts\":[4,5],\"variance\":0}]");
  for (bool cbor : {false, true}) {
    // Declared outside both branches because it is examined after the reader and the buffer are
    // gone, so the values checked below must not depend on either.
    ir::TreeDefinition tree;
    if (cbor) {
      const Bytes bytes = cbor_from_json(text);
      ir::CborReader reader(bytes);
      BufferedValues buffer(BufferedValues::Path::Cbor);
      tree = ir::read_tree_definition_cbor(reader, buffer);
    } else {
      ir::JsonTextReader reader(text);
      BufferedValues buffer(BufferedValues::Path::Json);
      tree = ir::read_tree_definition_json(reader, buffer);
    }
    const auto& nodes = std::get<ir::TreeDefinition::NodeTree>(tree).nodes;
    // An assertion rather than an expectation, since the next line takes element 0.
    ASSERT_EQ(nodes.size(), 1u);
    const auto& branch = std::get<ir::NodeTreeNode::BinaryBranch>(nodes[0]);
    const auto& split = std::get<ir::BinarySplit::NumericBinThreshold>(branch.split);
    EXPECT_EQ(branch.node_id, 1u);
    EXPECT_EQ(split.threshold_bin, 65535);
    EXPECT_EQ(split.threshold_upper_bound, -0.25);
    EXPECT_EQ(split.op, "<=");
    EXPECT_EQ(branch.children, (ir::BinaryChildren{2, 3}));
    EXPECT_EQ(branch.stats.class_counts, (std::vector<std::uint64_t>{4, 5}));
    EXPECT_EQ(branch.stats.variance, 0.0);
    // The statistics have no impurity key, and an absent optional field stays empty instead of
    // failing or becoming 0.
    EXPECT_EQ(branch.stats.impurity, std::nullopt);
  }
}

// JSON text writes every non-finite bound as null; a null bound reads back as
// the value its place in the list implies. CBOR carries floats exactly and
// keeps refusing a null bound.
TEST(TaggedRecordReader, NullBinBoundsReadByTheirPlaceInJsonOnly) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Same NaN with the sign bit set. It is a value of its own here because the bounds are compared
  // bit by bit.
  const double neg_nan = std::copysign(nan, -1.0);
  struct BoundsCase {
    const char* bounds;  // upper bounds of bins 0, 1, ...
    std::vector<double> read;
  };
  // Nulls ahead of the finite bounds read as -inf next to them and as negative NaN further out.
  // Behind them a single null is NaN; with more, the first is +inf and the others NaN. With no
  // finite bound, a lone null is NaN, and a longer list starts with -inf and goes on like the
  // nulls behind: four nulls give -inf, +inf, NaN, NaN.
  const BoundsCase cases[] = {
      {"1.5,null", {1.5, nan}},
      {"null", {nan}},
      {"null,1.5", {-inf, 1.5}},
      {"null,null,1.5,2.5", {neg_nan, -inf, 1.5, 2.5}},
      {"1.5,null,null", {1.5, inf, nan}},
      {"1.5,null,null,null", {1.5, inf, nan, nan}},
      {"null,1.5,2.5,null,null", {-inf, 1.5, 2.5, inf, nan}},
      {"null,null", {-inf, nan}},
      {"null,null,null,null", {-inf, inf, nan, nan}},
      {"1.5,2.5", {1.5, 2.5}},
  };
  for (const auto& c : cases) {
    std::string text = "{\"kind\":\"numeric\",\"feature_index\":0,\"boundaries\":[";
    std::size_t bin = 0;
    // Turns the short list into boundaries, with even bins as maps and odd bins as lists so that
    // both forms meet nulls. "1.5,null" becomes {"bin":0,"upper_bound":1.5},[1,null].
    for (std::string_view rest = c.bounds; !rest.empty(); ++bin) {
      const std::size_t comma = rest.find(',');
      // Without a further comma the position is npos, and substr(0, npos) takes all that remains.
      const std::string_view bound = rest.substr(0, comma);
      text += (bin == 0 ? "" : ",") + std::string(bin % 2 == 0 ? "{\"bin\":" : "[") + std::to_string(bin) +
              (bin % 2 == 0 ? ",\"upper_bound\":" : ",") + std::string(bound) + (bin % 2 == 0 ? "}" : "]");
      // The check for npos ends the loop. npos + 1 wraps to 0, so without it the last bound would
      // be taken again and again.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    text += "]}";
    ir::JsonTextReader reader(text);
    BufferedValues buffer(BufferedValues::Path::Json);
    const ir::FeatureBinning binning = ir::read_feature_binning_json(reader, buffer);
    const auto& boundaries = std::get<ir::FeatureBinning::Numeric>(binning).boundaries;
    // Stops the test on a length mismatch, because the loop below indexes the expected list with
    // the positions of the one read.
    ASSERT_EQ(boundaries.size(), c.read.size()) << text;
    for (std::size_t i = 0; i < boundaries.size(); ++i) {
      // Compared as bits because NaN is unequal even to itself, and because == could not tell the
      // two signs of NaN apart.
      const std::uint64_t got = std::bit_cast<std::uint64_t>(boundaries[i].upper_bound);
      EXPECT_EQ(got, std::bit_cast<std::uint64_t>(c.read[i])) << text << " bound " << i;
      EXPECT_EQ(boundaries[i].bin, i) << text;
    }
    // The same text as CBOR must fail at its null; lists without one are not read again here.
    if (std::string_view(c.bounds).find("null") != std::string_view::npos) {
      EXPECT_EQ(read_cbor(Record::Binning, cbor_from_json(text)),
                semantic_diagnostic("invalid type: Option value, expected f64"))
          << text;
    }
  }
  // A null between finite bounds has no place, and a list that fails for
  // another reason after a null fails with the null, both as before.
  const std::pair<const char*, const char*> refused[] = {
      {"[\"numeric\",0,[[0,1.5],[1,null],[2,2.5]]]", "invalid type: null, expected f64"},
      {"[\"numeric\",0,[[0,null],[1,1.5],[2,null],[3,2.5],[4,null]]]", "invalid type: null, expected f64"},
      {"[\"numeric\",0,[[0,null],[1,1.5],[70000,2.5]]]", "invalid type: null, expected f64"},
      {"[\"numeric\",0,[{\"upper_bound\":null}]]", "invalid type: null, expected f64"},
      {"[\"numeric\",0,[{\"upper_bound\":null,\"bin\":-1}]]", "invalid type: null, expected f64"},
      {"[\"numeric\",0,[{\"bin\":-1,\"upper_bound\":null}]]", "invalid value: integer `-1`, expected u16"},
      {"[\"numeric\",0,[[0,\"x\"],[1,null]]]", "invalid type: string \"x\", expected f64"},
      {"[\"numeric\",0,[[0,null],[1,1.5],[2,null]],1]", "invalid length 3, expected 2 elements in sequence"},
  };
  // The first failure in reading order decides. With "upper_bound":null ahead of "bin":-1 the null
  // is reported; with the bin first, the integer is. 70000 does not fit 16 bits, but the null
  // before it still gives the message. In the last case the nulls have valid places, so only the
  // extra element after the list is left to fail.
  for (const auto& [text, expected] : refused) EXPECT_EQ(read_json(Record::Binning, text), expected) << text;
}

TEST(TaggedRecordReader, CborKeysTagsAndByteStrings) {
  // Both helpers take hand-written hex, as these encodings, with integer keys, tags and byte
  // strings, have no JSON text to be converted from.
  auto tree = [](std::string_view hex) { return read_cbor(Record::Tree, CborBytes().raw(hex).bytes()); };
  auto binning = [](std::string_view hex) { return read_cbor(Record::Binning, CborBytes().raw(hex).bytes()); };
  // ["node_tree", 0, 1.0, 0, []] with its members under integer keys.
  const std::string rep = "6e 726570726573656e746174696f6e 69 6e6f64655f74726565";  // "representation": "node_tree"
  // a5 opens a map of five pairs. Integer keys number the fields without the tag, so 0 is tree_id,
  // 1 weight, 2 root_node_id and 3 nodes; the tag itself goes by name. f93c00 is 1.0 as a
  // half-precision float and 80 an empty array.
  EXPECT_EQ(tree("a5 " + rep + " 00 00 01 f93c00 02 00 03 80"), "ok");
  // The value under key 9 is itself a map, a1 20 20, so ignoring a key has to skip everything
  // nested in its value.
  EXPECT_EQ(tree("a6 " + rep + " 00 00 01 f93c00 02 00 03 80 09 a1 20 20"), "ok");  // 9 is ignored
  // Key 0 and the text "tree_id" name the same field, so using both counts as a duplicate.
  EXPECT_EQ(tree("a3 " + rep + " 00 00 67 747265655f6964 00"), semantic_diagnostic("duplicate field `tree_id`"));
  EXPECT_EQ(tree("a2 " + rep + " 20 00"), semantic_diagnostic("invalid type: integer `-1`, expected field identifier"));
  EXPECT_EQ(tree("a2 " + rep + " f93c00 00"), semantic_diagnostic("invalid type: floating point `1.0`, expected field identifier"));
  // A tag in front of the record, or anywhere inside it.
  EXPECT_EQ(tree("d9d9f7 80"), semantic_diagnostic("invalid type: enum, expected internally tagged enum TreeDefinition"));
  // c2 marks a big number, and its one byte 05 is the integer 5. The message therefore names a
  // u128, not the tag as in the line above.
  EXPECT_EQ(tree("c2 41 05"),
            semantic_diagnostic("invalid type: integer `5` as u128, expected internally tagged enum TreeDefinition"));
  // c1 is a tag on the tree_id value. It is refused while the record's elements are being
  // buffered, before any field is converted.
  EXPECT_EQ(tree("85 69 6e6f64655f74726565 c1 00 f93c00 00 80"),
            semantic_diagnostic("untagged and internally tagged enums do not support enum input"));
  EXPECT_EQ(tree("85 69 6e6f64655f74726565 c2 41 07 f93c00 00 80"),
            semantic_diagnostic("invalid type: integer `7` as u128, expected any value"));
  // 3b encodes -1 - n with an eight-byte n. Here n is 2^63, which gives -9223372036854775809, one
  // below the smallest signed 64-bit integer. At the other end, the table above accepts
  // 18446744073709551615.
  EXPECT_EQ(tree("85 69 6e6f64655f74726565 3b 8000000000000000 f93c00 00 80"),
            semantic_diagnostic("invalid type: integer `-9223372036854775809` as i128, expected any value"));
  // f0 is simple value 16, which stands for neither a boolean nor null.
  EXPECT_EQ(tree("85 69 6e6f64655f74726565 f0 f93c00 00 80"),
            semantic_diagnostic("invalid type: simple, expected known simple value"));
  // A break byte is only valid as the end of an indefinite-length item, so one on its own is not a
  // record.
  EXPECT_EQ(tree("ff"), semantic_diagnostic("invalid type: break, expected non-break"));
  // Tag values: bytes, a skipped tag in front, long or indefinite texts.
  EXPECT_EQ(binning("82 c1 47 6e756d65726963 00"),
            semantic_diagnostic("invalid length 1, expected struct variant FeatureBinning::Numeric with 2 elements"));
  // The variant name may also come as a byte string: 46 announces six bytes, which spell "binary".
  EXPECT_EQ(binning("82 46 62696e617279 00"), "ok");
  // The same word as an indefinite-length text is refused, even though it has just one chunk.
  EXPECT_EQ(binning("82 7f 66 62696e617279 ff 00"), semantic_diagnostic("invalid type: string, expected str or bytes"));
  // The byte ff is not valid UTF-8 and shows in the message as the replacement character. The
  // literal is split in two because the hex escape would otherwise take the b of "bin" as a
  // further digit.
  EXPECT_EQ(binning("82 44 ff62696e 00"), semantic_diagnostic("unknown variant `\xef\xbf\xbd" "bin`, expected `numeric` or `binary`"));
  // Byte strings inside a buffer: text when valid UTF-8, never a list.
  const std::string ok_binning = "83 67 6e756d65726963 00 81 82 01 f93c00";
  // The baseline for the next check: one boundary as a list, bin 1 with bound 1.0.
  EXPECT_EQ(binning(ok_binning), "ok");
  // The boundaries are replaced by the byte string 41 01. It is not taken for a list holding 1, so
  // it fails by type.
  EXPECT_EQ(binning("83 67 6e756d65726963 00 41 01"), semantic_diagnostic("invalid type: byte array, expected a sequence"));
  // 41 61 and 42 6262 are the byte strings "a" and "bb" in the places of the two leaf indexing
  // texts.
  EXPECT_EQ(tree("87 70 6f626c6976696f75735f6c6576656c73 00 f93c00 00 80 82 41 61 42 6262 80"), "ok");
  // Unlike the variant name above, a text field with invalid UTF-8 is refused, not shown with a
  // replacement character.
  EXPECT_EQ(tree("87 70 6f626c6976696f75735f6c6576656c73 00 f93c00 00 80 82 41 ff 42 6262 80"),
            semantic_diagnostic("invalid value: byte array, expected a string"));
  // A nested NumericBinBoundary keyed by integers.
  EXPECT_EQ(binning("83 67 6e756d65726963 00 81 a2 01 f93c00 00 02"), "ok");
  // f4 is false. Field keys may be integers or text, and a boolean is neither.
  EXPECT_EQ(binning("83 67 6e756d65726963 00 81 a1 f4 00"),
            semantic_diagnostic("invalid type: boolean `false`, expected field identifier"));
}

TEST(TaggedRecordReader, CborListsOfTaggedRecordsTakeEmptyByteStringsOnly) {
  // Wraps the given bytes as the steps of a postprocessing section and returns the number of steps
  // read, or the diagnostic, as a string so that both outcomes compare alike.
  auto section = [](std::string_view trees_hex) {
    // {"raw_output_kind": "k", "steps": <trees_hex>}
    const Bytes bytes = CborBytes().raw("a2").text("raw_output_kind").text("k").text("steps").raw(trees_hex).bytes();
    ir::CborReader reader(bytes);
    try {
      return std::to_string(ir::read_postprocessing_section_cbor(reader).steps.size());
    } catch (const ir::CborReadError& e) {
      return e.diagnostic();
    }
  };
  EXPECT_EQ(section("40"), "0");
  // 5f ff is an indefinite-length byte string with no chunks, which counts as empty like 40.
  EXPECT_EQ(section("5f ff"), "0");
  // A byte string here is read as a list of its bytes, so 07 becomes an element, the integer 7,
  // which is no tagged record. Only an empty one has no element to fail on.
  EXPECT_EQ(section("41 07"), semantic_diagnostic("invalid type: integer `7`, expected internally tagged enum PostprocessingStep"));
  // The tag c1 in front of the list is skipped, and the indefinite-length list from 9f to ff holds
  // one step, ["identity"].
  EXPECT_EQ(section("c1 9f 81 68 6964656e74697479 ff"), "1");
  // The same tag moved inside, in front of the step, is refused: a list may carry one, a tagged
  // record may not.
  EXPECT_EQ(section("9f c1 81 68 6964656e74697479 ff"),
            semantic_diagnostic("invalid type: enum, expected internally tagged enum PostprocessingStep"));
  EXPECT_EQ(section("a0"), semantic_diagnostic("invalid type: map, expected array"));
}

}  // namespace
