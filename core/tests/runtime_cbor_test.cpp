// Byte-exact stored form of the compiled layouts.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "cbor_bytes.hpp"
#include "gravelwick/core/ir/cbor.hpp"
#include "gravelwick/core/runtime/layouts.hpp"

namespace {

using namespace gravelwick_core;
using gravelwick_test::Bytes;
using gravelwick_test::CborBytes;
using gravelwick_test::hex;

// Serializes a value into a fresh byte buffer, and the tests below compare that buffer, as hex,
// with CBOR written out by hand. The expected side counts its own maps and lists: a header such as
// a1 or 83 promises how many pairs or items follow, so adding a field means changing both the
// header and the body. Key names, their order and the width of each number are all pinned, because
// any of them changes the stored bytes. The encoder writes through to the buffer, which must
// therefore be declared first and returned only after serialize has run.
template <typename T>
Bytes encode(const T& value) {
  Bytes out;
  CborEncoder encoder(out);
  value.serialize(encoder);
  return out;
}

// Each layer adds its own header: a one-pair map naming the runtime kind, a one-pair map for its
// fields, a list of one node, and a one-pair map naming the node kind.
TEST(RuntimeCbor, SingleLeafRegressorIsThe34ByteExample) {
  const OptimizedRuntime runtime = OptimizedRuntime::BinaryRegressor{{OptimizedBinaryRegressorNode::Leaf{1.5}}};
  const Bytes expected = CborBytes()
                             .raw("a1")
                             .text("BinaryRegressor")
                             .raw("a1")
                             .text("nodes")
                             .raw("81 a1")
                             .text("Leaf")
                             .raw("f9 3e 00")
                             .bytes();
  // Counts the expected bytes themselves: 1 for the outer map, 16 for the kind name with its
  // length byte, 1 for the inner map, 6 for "nodes", 2 for the list and node headers, 5 for "Leaf"
  // and 3 for the half float, which makes 34.
  EXPECT_EQ(expected.size(), 34u);
  EXPECT_EQ(hex(encode(runtime)), hex(expected));
}

// A float is written in the narrowest width that gives back the same double. 0.25 is a power of
// two and fits a half float (f9, three bytes), while 0.1 is exact in neither half nor single width
// and keeps all eight bytes after fb. Negative zero must keep its sign bit, so a shortcut that
// compares with 0.0 and writes a plain zero would fail here.
TEST(RuntimeCbor, RegressionLeavesTakeTheShortestExactFloat) {
  struct Case {
    double value;
    const char* bytes;
  };
  const Case cases[] = {
      {0.1, "fb 3f b9 99 99 99 99 99 9a"},
      {0.25, "f9 34 00"},
      {-0.0, "f9 80 00"},
      {std::numeric_limits<double>::infinity(), "f9 7c 00"},
  };
  for (const Case& c : cases) {
    const Bytes expected = CborBytes().raw("a1").text("Leaf").raw(c.bytes).bytes();
    EXPECT_EQ(hex(encode(OptimizedBinaryRegressorNode{OptimizedBinaryRegressorNode::Leaf{c.value}})), hex(expected))
        << c.value;
  }
}

// The cases walk the integer widths of CBOR: values up to 23 sit in the header byte, so 5 is 05,
// but 24 already needs 18 18. 300 is 0x012c and takes two bytes after 19, 70000 takes four after
// 1a, and 2^32 takes eight after 1b. The width follows the value and not the field's type, which
// is why a 64-bit jump of 1 is still one byte.
TEST(RuntimeCbor, BranchFieldsInDeclarationOrder) {
  struct Case {
    OptimizedBranch branch;
    const char* feature;
    const char* threshold;
    const char* jump;
    const char* flag;
  };
  // The initializers are feature, threshold, jump and flag, in the same order as the keys expected
  // below. The flag becomes f5 for true and f4 for false.
  const Case cases[] = {
      {{5, 300, 24, true}, "05", "19 01 2c", "18 18", "f5"},
      {{0, 0, 1, false}, "00", "00", "01", "f4"},
      {{70000, 65535, std::uint64_t{1} << 32, true}, "1a 00 01 11 70", "19 ff ff", "1b 00 00 00 01 00 00 00 00", "f5"},
  };
  for (const Case& c : cases) {
    const Bytes expected = CborBytes()
                               .raw("a1")
                               .text("Branch")
                               .raw("a4")
                               .text("feature_index")
                               .raw(c.feature)
                               .text("threshold_bin")
                               .raw(c.threshold)
                               .text("jump_index")
                               .raw(c.jump)
                               .text("jump_if_greater")
                               .raw(c.flag)
                               .bytes();
    // The two flat node kinds write a branch identically.
    EXPECT_EQ(hex(encode(OptimizedBinaryRegressorNode{c.branch})), hex(expected));
    // A change to how a branch is written has to hold for both node types, since one expected
    // string serves the two of them.
    EXPECT_EQ(hex(encode(OptimizedBinaryClassifierNode{c.branch})), hex(expected));
  }
}

// One tree holds the three node kinds of the standard classifier, so their maps are checked next
// to each other in a single list. The tree is only encoded, never walked, so child indexes such as
// 4 and 9 may point past its three nodes.
TEST(RuntimeCbor, StandardClassifierNodes) {
  OptimizedClassifierNode::Multiway multiway;
  multiway.feature_index = 3;
  multiway.max_bin_index = 3;
  // Four slots cover bins 0 to 3. Setting only 0 and 3 leaves a gap in the middle, so the stored
  // list has to be filled in at its true positions: 1, empty, empty, 2.
  multiway.child_lookup = ChildLookup(4);
  multiway.child_lookup.set(0, 1);
  multiway.child_lookup.set(3, 2);
  multiway.fallback_probabilities = {0.25, 0.75};
  OptimizedClassifierNode::Binary binary;
  binary.feature_index = 1;
  binary.threshold_bin = 7;
  binary.children[0] = 4;
  binary.children[1] = 9;
  // The fields after the node list are the root index 2 and the class labels, which are stored as
  // floats: 10.0 becomes f9 49 00 and 20.0 becomes f9 4d 00.
  const OptimizedRuntime runtime = OptimizedRuntime::StandardClassifier{
      {OptimizedClassifierNode{multiway}, OptimizedClassifierNode{binary},
       OptimizedClassifierNode{OptimizedClassifierNode::Leaf{{1.0, 0.0}}}},
      2,
      {10.0, 20.0}};
  // The largest 64-bit unsigned integer, nine bytes with its header. An empty slot is an ordinary
  // number in the list and not a CBOR null, so a reader has to compare it with this value before
  // using it as an index.
  const char* marker = "1b ff ff ff ff ff ff ff ff";
  // The keys of the Multiway map come in a different order from the assignments above:
  // child_lookup stands before max_bin_index.
  const Bytes expected = CborBytes()
                             .raw("a1")
                             .text("StandardClassifier")
                             .raw("a3")
                             .text("nodes")
                             .raw("83")
                             // Multiway: the lookup in full, empty slots as the marker.
                             .raw("a1")
                             .text("Multiway")
                             .raw("a4")
                             .text("feature_index")
                             .raw("03")
                             .text("child_lookup")
                             .raw("84 01")
                             .raw(marker)
                             .raw(marker)
                             .raw("02")
                             .text("max_bin_index")
                             .raw("03")
                             .text("fallback_probabilities")
                             .raw("82 f9 34 00 f9 3a 00")
                             // Binary: children as a pair.
                             .raw("a1")
                             .text("Binary")
                             .raw("a3")
                             .text("feature_index")
                             .raw("01")
                             .text("threshold_bin")
                             .raw("07")
                             .text("children")
                             .raw("82 04 09")
                             // Leaf: the probability row.
                             .raw("a1")
                             .text("Leaf")
                             .raw("82 f9 3c 00 f9 00 00")
                             .text("root")
                             .raw("02")
                             .text("class_labels")
                             .raw("82 f9 49 00 f9 4d 00")
                             .bytes();
  EXPECT_EQ(hex(encode(runtime)), hex(expected));
}

TEST(RuntimeCbor, EnsemblesNestTheirMembersInTheSameForm) {
  // This member is reused in the two boosted cases. Its bytes come from the encoder itself, so
  // those cases check how a member is embedded, while the byte form of a one-leaf regressor is
  // pinned by the first test.
  const OptimizedRuntime leaf_one = OptimizedRuntime::BinaryRegressor{{OptimizedBinaryRegressorNode::Leaf{1.0}}};
  const Bytes leaf_one_bytes = encode(leaf_one);
  // Copies the prefix built so far and appends the member directly, with no wrapper or length in
  // between. The prefix must therefore end in the header of a one-item list, 81.
  auto with_member = [&](CborBytes b) {
    Bytes out = b.bytes();
    out.insert(out.end(), leaf_one_bytes.begin(), leaf_one_bytes.end());
    return out;
  };

  // A forest without trees still writes its key with an empty list (80), so the map keeps its one
  // pair.
  EXPECT_EQ(hex(encode(OptimizedRuntime{OptimizedRuntime::ForestRegressor{}})),
            hex(CborBytes().raw("a1").text("ForestRegressor").raw("a1").text("trees").raw("80").bytes()));

  // The map header a3 already promises three pairs, of which only trees is started here. The tail
  // supplies tree_weights and base_score and has to be appended after the member, or the map would
  // be cut short.
  Bytes boosted = with_member(CborBytes().raw("a1").text("BoostedRegressor").raw("a3").text("trees").raw("81"));
  const Bytes boosted_tail =
      CborBytes().text("tree_weights").raw("81 f9 38 00").text("base_score").raw("fb 3f b9 99 99 99 99 99 9a").bytes();
  boosted.insert(boosted.end(), boosted_tail.begin(), boosted_tail.end());
  EXPECT_EQ(hex(encode(OptimizedRuntime{OptimizedRuntime::BoostedRegressor{{leaf_one}, {0.5}, 0.1}})), hex(boosted));

  // Four pairs this time, since the classifier adds class_labels behind the base score. The weight
  // 1.0 and the base score 0.0 both shrink to half floats.
  Bytes boosted_classifier =
      with_member(CborBytes().raw("a1").text("BoostedBinaryClassifier").raw("a4").text("trees").raw("81"));
  const Bytes classifier_tail = CborBytes()
                                    .text("tree_weights")
                                    .raw("81 f9 3c 00")
                                    .text("base_score")
                                    .raw("f9 00 00")
                                    .text("class_labels")
                                    .raw("82 f9 00 00 f9 3c 00")
                                    .bytes();
  boosted_classifier.insert(boosted_classifier.end(), classifier_tail.begin(), classifier_tail.end());
  EXPECT_EQ(hex(encode(OptimizedRuntime{OptimizedRuntime::BoostedBinaryClassifier{{leaf_one}, {1.0}, 0.0, {0.0, 1.0}}})),
            hex(boosted_classifier));

  // Both lists are empty and both keys remain: absence is shown by 80, not by leaving a pair out.
  EXPECT_EQ(hex(encode(OptimizedRuntime{OptimizedRuntime::ForestClassifier{{}, {}}})),
            hex(CborBytes()
                    .raw("a1")
                    .text("ForestClassifier")
                    .raw("a2")
                    .text("trees")
                    .raw("80")
                    .text("class_labels")
                    .raw("80")
                    .bytes()));
}

TEST(RuntimeCbor, ObliviousLayouts) {
  // One level, feature 2 at threshold 300, gives 2^1 = 2 leaf values. The three lists are stored
  // side by side, without a map per level.
  const OptimizedRuntime regressor = OptimizedRuntime::ObliviousRegressor{{2}, {300}, {-1.0, 2.0}};
  EXPECT_EQ(hex(encode(regressor)), hex(CborBytes()
                                            .raw("a1")
                                            .text("ObliviousRegressor")
                                            .raw("a3")
                                            .text("feature_indices")
                                            .raw("81 02")
                                            .text("threshold_bins")
                                            .raw("81 19 01 2c")
                                            .text("leaf_values")
                                            .raw("82 f9 bc 00 f9 40 00")
                                            .bytes()));
  // With no levels there is 2^0 = 1 leaf, here a probability row. The header 81 opens the list of
  // leaves and 82 the row inside it, so rows stay nested.
  const OptimizedRuntime classifier =
      OptimizedRuntime::ObliviousClassifier{{}, {}, {{0.5, 0.5}}, {3.0, 4.0}};
  EXPECT_EQ(hex(encode(classifier)), hex(CborBytes()
                                             .raw("a1")
                                             .text("ObliviousClassifier")
                                             .raw("a4")
                                             .text("feature_indices")
                                             .raw("80")
                                             .text("threshold_bins")
                                             .raw("80")
                                             .text("leaf_values")
                                             .raw("81 82 f9 38 00 f9 38 00")
                                             .text("class_labels")
                                             .raw("82 f9 42 00 f9 44 00")
                                             .bytes()));
}

// A leaf's row is written straight under "Leaf", with no field name between. In the expected bytes
// the trailing a1 of "f5 a1" and of the first row belongs to the next node, not to the value
// before it.
TEST(RuntimeCbor, BinaryClassifierLeavesAreProbabilityRows) {
  const OptimizedRuntime runtime = OptimizedRuntime::BinaryClassifier{
      {OptimizedBinaryClassifierNode{OptimizedBranch{0, 1, 2, true}},
       OptimizedBinaryClassifierNode{OptimizedBinaryClassifierNode::Leaf{{1.0, 0.0}}},
       OptimizedBinaryClassifierNode{OptimizedBinaryClassifierNode::Leaf{{0.0, 1.0}}}},
      {0.0, 1.0}};
  const Bytes expected = CborBytes()
                             .raw("a1")
                             .text("BinaryClassifier")
                             .raw("a2")
                             .text("nodes")
                             .raw("83 a1")
                             .text("Branch")
                             .raw("a4")
                             .text("feature_index")
                             .raw("00")
                             .text("threshold_bin")
                             .raw("01")
                             .text("jump_index")
                             .raw("02")
                             .text("jump_if_greater")
                             .raw("f5 a1")
                             .text("Leaf")
                             .raw("82 f9 3c 00 f9 00 00 a1")
                             .text("Leaf")
                             .raw("82 f9 00 00 f9 3c 00")
                             .text("class_labels")
                             .raw("82 f9 00 00 f9 3c 00")
                             .bytes();
  EXPECT_EQ(hex(encode(runtime)), hex(expected));
}

}  // namespace
