// Reading compiled runtimes from CBOR: the accepted forms read to the runtime
// the writer's form describes, and every refused form gives its exact text.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cbor_spell.hpp"
#include "gravelwick/core/ir/cbor.hpp"
#include "gravelwick/core/ir/cbor_reader.hpp"
#include "gravelwick/core/runtime/layouts.hpp"

namespace {

using gravelwick_core::OptimizedRuntime;
using gravelwick_test::spell;
using Bytes = std::vector<std::uint8_t>;

namespace runtime_reading {

// Reads one runtime from the start of the bytes with a fresh reader. Nothing here asks whether
// bytes remain after it, so leftovers go unnoticed unless a test looks for them.
OptimizedRuntime read(const Bytes& bytes) {
  gravelwick_core::ir::CborReader reader(bytes);
  return OptimizedRuntime::deserialize(reader);
}

// Gives the writer's bytes for a runtime. The tests compare runtimes through these bytes, so two
// runtimes count as equal when they serialize alike.
Bytes write(const OptimizedRuntime& runtime) {
  Bytes out;
  gravelwick_core::CborEncoder encoder(out);
  runtime.serialize(encoder);
  return out;
}

// The diagnostic text of the reading's failure.
std::string failure(const Bytes& bytes) {
  // Only the reader's own error type is turned into text; another exception passes through and
  // fails the test. Input that reads without error yields "no failure", which matches no expected
  // diagnostic.
  try {
    read(bytes);
  } catch (const gravelwick_core::ir::CborReadError& error) {
    return error.diagnostic();
  }
  return "no failure";
}

}  // namespace runtime_reading

// The writer's forms of small runtimes of every variant.
const std::string kLeafRegressor = R"(a1 "BinaryRegressor" a1 "nodes" 81 a1 "Leaf" f9 3e00)";
// In this notation hex digits are bytes as they stand, and a quoted string becomes a CBOR text
// string with its header. The three nodes are the branch at index 0 and the leaves 1.5 and 2.5,
// and jump index 2 names the last one.
const std::string kBranchRegressor =
    R"(a1 "BinaryRegressor" a1 "nodes" 83 a1 "Branch" a4 "feature_index" 00 "threshold_bin" 03
       "jump_index" 02 "jump_if_greater" f5 a1 "Leaf" f9 3e00 a1 "Leaf" f9 4100)";
const std::string kBinaryClassifier =
    R"(a1 "BinaryClassifier" a2 "nodes" 83 a1 "Branch" a4 "feature_index" 01 "threshold_bin" 00
       "jump_index" 02 "jump_if_greater" f4 a1 "Leaf" 82 f9 3c00 f9 0000 a1 "Leaf" 82 f9 0000 f9 3c00
       "class_labels" 82 f9 0000 f9 3c00)";
// Five nodes with root 0: the binary node's children are nodes 1 and 2, and the multiway node's
// lookup holds 3 and 4. The middle lookup entry is the largest 64-bit value, so the reader must
// take the full word. The maximum bin index 2 is the last position in the three-entry lookup.
const std::string kStandardClassifier =
    R"(a1 "StandardClassifier" a3 "nodes" 85 a1 "Binary" a3 "feature_index" 01 "threshold_bin" 02
       "children" 82 01 02 a1 "Leaf" 81 f9 3c00 a1 "Multiway" a4 "feature_index" 00 "child_lookup"
       83 03 1bffffffffffffffff 04 "max_bin_index" 02 "fallback_probabilities" 81 f9 3800
       a1 "Leaf" 81 f9 0000 a1 "Leaf" 81 f9 3400 "root" 00 "class_labels" 81 f9 4000)";
const std::string kObliviousClassifier =
    R"(a1 "ObliviousClassifier" a4 "feature_indices" 81 00 "threshold_bins" 81 05 "leaf_values"
       82 82 f9 3c00 f9 0000 82 f9 0000 f9 3c00 "class_labels" 82 f9 0000 f9 3c00)";
// The threshold 256 needs the two-byte integer form, and 0.1 needs a double because no shorter
// float holds the same value.
const std::string kObliviousRegressor =
    R"(a1 "ObliviousRegressor" a3 "feature_indices" 81 01 "threshold_bins" 81 190100 "leaf_values"
       82 f9 3c00 fb 3fb999999999999a)";
// A tree is itself a complete runtime with its own variant name, so the forest's text embeds an
// earlier constant. That constant must stay above this one, since these strings are built in order
// of definition.
const std::string kForestClassifier =
    R"(a1 "ForestClassifier" a2 "trees" 81 )" + kBinaryClassifier + R"( "class_labels" 82 f9 0000 f9 3c00)";
const std::string kForestRegressor =
    R"(a1 "ForestRegressor" a1 "trees" 82 )" + kLeafRegressor + " " + kObliviousRegressor;
const std::string kBoostedClassifier =
    R"(a1 "BoostedBinaryClassifier" a4 "trees" 81 )" + kBranchRegressor +
    R"( "tree_weights" 81 f9 3800 "base_score" f9 bc00 "class_labels" 82 f9 0000 f9 3c00)";
const std::string kBoostedRegressor = R"(a1 "BoostedRegressor" a3 "trees" 82 )" + kLeafRegressor +
                                      " " + kObliviousRegressor +
                                      R"( "tree_weights" 82 f9 3c00 f9 3800 "base_score" f9 4200)";

// An accepted input and the form the writer gives back for it; the two may differ in spelling but
// describe the same runtime.
struct Equivalent {
  const char* name;
  std::string input;
  std::string written;
};

void expect_equivalent(const std::vector<Equivalent>& cases) {
  for (const auto& c : cases) {
    const Bytes written = spell(c.written);
    // A read error is reported under the case's name instead of ending the test, so the remaining
    // cases still run.
    try {
      EXPECT_EQ(runtime_reading::write(runtime_reading::read(spell(c.input))), written) << c.name;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

TEST(RuntimeCborReader, WriterFormsReadBackToTheSameBytes) {
  // Checks the spelling helper by count: three map headers and one list header take 4 bytes, the
  // three names 16, 6 and 5 with their headers, and the half-precision float 3, which makes 34.
  EXPECT_EQ(spell(kLeafRegressor).size(), 34u);
  for (const std::string& form :
       {kLeafRegressor, kBranchRegressor, kBinaryClassifier, kStandardClassifier,
        kObliviousClassifier, kObliviousRegressor, kForestClassifier, kForestRegressor,
        kBoostedClassifier, kBoostedRegressor}) {
    EXPECT_EQ(runtime_reading::write(runtime_reading::read(spell(form))), spell(form)) << form;
  }
}

TEST(RuntimeCborReader, ArrayFormsOfEveryStructVariant) {
  // Without keys, position decides the field, so values come in the order of the writer's form:
  // the branch 84 00 03 02 f5 is feature 0, threshold 3, jump index 2, true. In the first case the
  // outer 81 is the array of one field and the inner 81 the node list. Embedded trees keep their
  // map form, and the output returns to maps throughout.
  expect_equivalent({
      {"binary regressor", R"(a1 "BinaryRegressor" 81 81 a1 "Leaf" f9 3e00)", kLeafRegressor},
      {"branch", R"(a1 "BinaryRegressor" a1 "nodes" 83 a1 "Branch" 84 00 03 02 f5 a1 "Leaf" f9 3e00
                    a1 "Leaf" f9 4100)",
       kBranchRegressor},
      {"binary classifier and its branch",
       R"(a1 "BinaryClassifier" 82 83 a1 "Branch" 84 01 00 02 f4 a1 "Leaf" 82 f9 3c00 f9 0000
          a1 "Leaf" 82 f9 0000 f9 3c00 82 f9 0000 f9 3c00)",
       kBinaryClassifier},
      {"standard classifier, binary and multiway nodes",
       R"(a1 "StandardClassifier" 83 85 a1 "Binary" 83 01 02 82 01 02 a1 "Leaf" 81 f9 3c00
          a1 "Multiway" 84 00 83 03 1bffffffffffffffff 04 02 81 f9 3800 a1 "Leaf" 81 f9 0000
          a1 "Leaf" 81 f9 3400 00 81 f9 4000)",
       kStandardClassifier},
      {"oblivious classifier",
       R"(a1 "ObliviousClassifier" 84 81 00 81 05 82 82 f9 3c00 f9 0000 82 f9 0000 f9 3c00
          82 f9 0000 f9 3c00)",
       kObliviousClassifier},
      {"oblivious regressor",
       R"(a1 "ObliviousRegressor" 83 81 01 81 190100 82 f9 3c00 fb 3fb999999999999a)",
       kObliviousRegressor},
      {"forest classifier", R"(a1 "ForestClassifier" 82 81 )" + kBinaryClassifier + " 82 f9 0000 f9 3c00",
       kForestClassifier},
      {"forest regressor", R"(a1 "ForestRegressor" 81 82 )" + kLeafRegressor + " " + kObliviousRegressor,
       kForestRegressor},
      {"boosted classifier",
       R"(a1 "BoostedBinaryClassifier" 84 81 )" + kBranchRegressor + " 81 f9 3800 f9 bc00 82 f9 0000 f9 3c00",
       kBoostedClassifier},
      {"boosted regressor",
       R"(a1 "BoostedRegressor" 83 82 )" + kLeafRegressor + " " + kObliviousRegressor +
           " 82 f9 3c00 f9 3800 f9 4200",
       kBoostedRegressor},
      {"indefinite array form", R"(a1 "BinaryRegressor" 9f 81 a1 "Leaf" f9 3e00 ff)", kLeafRegressor},
  });
}

// The writer has one spelling, so the output shows that the input's spelling left no trace.
// Infinity fits a half-precision float and shrinks to f9 7c00, while the NaNs have low payload
// bits that a shorter form would lose, so they keep their width. The key "note" carries nested
// maps, a list and a tag, and the reader must pass over that whole value to find the next key.
TEST(RuntimeCborReader, AcceptedSpellingsOfNamesListsAndNumbers) {
  // Byte strings stand in for lists of numbers, one element per byte: 42 0100 becomes the row 1.0,
  // 0.0, and a chunk 05 joined with an empty chunk is the single bin 5. Leading zeros in a bignum
  // do not count, so c2 43 000002 is 2. An empty byte string works even for lists of nodes or
  // trees, because it has no byte to be refused as an element.
  expect_equivalent({
      {"byte-string names and keys", R"(a1 b"BinaryRegressor" a1 b"nodes" 81 a1 b"Leaf" f9 3e00)",
       kLeafRegressor},
      {"indefinite node list", R"(a1 "BinaryRegressor" a1 "nodes" 9f a1 "Leaf" f9 3e00 ff)", kLeafRegressor},
      {"indefinite content map", R"(a1 "BinaryRegressor" bf "nodes" 81 a1 "Leaf" f9 3e00 ff)", kLeafRegressor},
      {"self-describing tags before the runtime, the name, the list and the float",
       R"(d9d9f7 a1 d9d9f7 "BinaryRegressor" a1 "nodes" d9d9f7 81 a1 "Leaf" d9d9f7 f9 3e00)", kLeafRegressor},
      {"single and double precision", R"(a1 "BinaryRegressor" a1 "nodes" 81 a1 "Leaf" fa 3fc00000)",
       kLeafRegressor},
      {"NaN payloads and infinities keep their bits",
       R"(a1 "BoostedRegressor" a3 "trees" 80 "tree_weights" 83 fa 7f800001 fa ffc00002 fa 7f800000
          "base_score" fb 7ff0000000000001)",
       R"(a1 "BoostedRegressor" a3 "trees" 80 "tree_weights" 83 fa 7f800001 fa ffc00002 f9 7c00
          "base_score" fb 7ff0000000000001)"},
      {"fields in reverse order with a key naming no field",
       R"(a1 "BinaryRegressor" a1 "nodes" 83 a1 "Branch" a5 "jump_if_greater" f5 "jump_index" 02
          "note" a2 01 a1 02 9f 03 ff f6 c1 00 "threshold_bin" 03 "feature_index" 00
          a1 "Leaf" f9 3e00 a1 "Leaf" f9 4100)",
       kBranchRegressor},
      {"integers in long forms and as bignums",
       R"(a1 "BinaryRegressor" a1 "nodes" 83 a1 "Branch" a4 "feature_index" 1b0000000000000000
          "threshold_bin" c2 41 03 "jump_index" c2 43 000002 "jump_if_greater" d9d9f7 f5
          a1 "Leaf" f9 3e00 a1 "Leaf" f9 4100)",
       kBranchRegressor},
      {"lists of floats and integers as byte strings",
       R"(a1 "ObliviousClassifier" a4 "feature_indices" 41 00 "threshold_bins" 5f 41 05 40 ff
          "leaf_values" 82 42 0100 82 f9 0000 f9 3c00 "class_labels" 42 0001)",
       kObliviousClassifier},
      {"children as a byte string, trailing bytes ignored",
       R"(a1 "StandardClassifier" a3 "nodes" 85 a1 "Binary" a3 "feature_index" 01 "threshold_bin" 02
          "children" 43 010209 a1 "Leaf" 81 f9 3c00 a1 "Multiway" a4 "feature_index" 00 "child_lookup"
          83 03 1bffffffffffffffff 04 "max_bin_index" 02 "fallback_probabilities" 81 f9 3800
          a1 "Leaf" 81 f9 0000 a1 "Leaf" 81 f9 3400 "root" 00 "class_labels" 81 f9 4000)",
       kStandardClassifier},
      {"empty byte strings are empty lists",
       R"(a1 "ForestRegressor" a1 "trees" 40)", R"(a1 "ForestRegressor" a1 "trees" 80)"},
      {"empty node list", R"(a1 "BinaryRegressor" a1 "nodes" 40)", R"(a1 "BinaryRegressor" a1 "nodes" 80)"},
      {"empty rows of an oblivious classifier",
       R"(a1 "ObliviousClassifier" a4 "feature_indices" 40 "threshold_bins" 40 "leaf_values" 40
          "class_labels" 40)",
       R"(a1 "ObliviousClassifier" a4 "feature_indices" 80 "threshold_bins" 80 "leaf_values" 80
          "class_labels" 80)"},
      {"threshold bin 65535 and the largest word",
       R"(a1 "BinaryRegressor" a1 "nodes" 81 a1 "Branch" a4 "feature_index" 1bffffffffffffffff
          "threshold_bin" 19ffff "jump_index" c2 48 ffffffffffffffff "jump_if_greater" f4)",
       R"(a1 "BinaryRegressor" a1 "nodes" 81 a1 "Branch" a4 "feature_index" 1bffffffffffffffff
          "threshold_bin" 19ffff "jump_index" 1bffffffffffffffff "jump_if_greater" f4)"},
  });
}

// Array forms longer than their fields, and children arrays longer than two,
// are read to their end so that the enclosing list stays in step.
TEST(RuntimeCborReader, TrailingArrayElementsAreConsumed) {
  // The fifth element of the counted branch is a map that itself holds lists. Were only its header
  // passed over, its key "x" would be taken for the next node. The children case runs the same
  // risk, with 03 and the break left after the two wanted values.
  expect_equivalent({
      {"counted branch with a fifth element",
       R"(a1 "BinaryRegressor" a1 "nodes" 83 a1 "Branch" 85 00 03 02 f5 a2 "x" 81 00 "y" 9f ff
          a1 "Leaf" f9 3e00 a1 "Leaf" f9 4100)",
       kBranchRegressor},
      {"indefinite branch with extra elements",
       R"(a1 "BinaryRegressor" a1 "nodes" 83 a1 "Branch" 9f 00 03 02 f5 00 "z" ff
          a1 "Leaf" f9 3e00 a1 "Leaf" f9 4100)",
       kBranchRegressor},
      {"indefinite content array",
       R"(a1 "ForestRegressor" 9f 81 )" + kLeafRegressor + R"( 81 00 ff)",
       R"(a1 "ForestRegressor" a1 "trees" 81 )" + kLeafRegressor},
      {"children of three",
       R"(a1 "StandardClassifier" a3 "nodes" 85 a1 "Binary" a3 "feature_index" 01 "threshold_bin" 02
          "children" 9f 01 02 03 ff a1 "Leaf" 81 f9 3c00 a1 "Multiway" a4 "feature_index" 00 "child_lookup"
          83 03 1bffffffffffffffff 04 "max_bin_index" 02 "fallback_probabilities" 81 f9 3800
          a1 "Leaf" 81 f9 0000 a1 "Leaf" 81 f9 3400 "root" 00 "class_labels" 81 f9 4000)",
       kStandardClassifier},
  });
}

// A refused input with the whole text of its diagnostic, which is compared exactly.
struct Refused {
  const char* name;
  std::string input;
  std::string diagnostic;
};

void expect_refused(const std::vector<Refused>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(runtime_reading::failure(spell(c.input)), c.diagnostic) << c.name;
  }
}

// A one-node regressor around `branch`, the content of a Branch node.
std::string branch_runtime(const std::string& branch) {
  return R"(a1 "BinaryRegressor" a1 "nodes" 81 a1 "Branch" )" + branch;
}

// Errors come in reading order, so a case may leave out later fields: the wrong value is refused
// before the missing ones are noticed. When the map ends, the first absent field is named,
// jump_index, although jump_if_greater is absent too. One duplicate has a break as its value and
// still gives the duplicate's text, so the key alone is enough to refuse it.
TEST(RuntimeCborReader, FieldErrors) {
  // Bignums meet two limits: the 9 bytes of 2^64 fit 128 bits but not a 64-bit field, and 17 bytes
  // exceed 128 bits already. Tag c3 means -1 minus the value, so even c3 41 00 is negative. A
  // non-empty byte string offers its bytes as integers, so for lists of nodes, trees or rows the
  // first byte is refused. Arrays that are too short report the elements found against the number
  // needed.
  expect_refused({
      {"missing fields",
       branch_runtime(R"(a2 "feature_index" 00 "threshold_bin" 03)"),
       R"(Semantic(None, "missing field `jump_index`"))"},
      {"duplicate field as text and bytes",
       branch_runtime(R"(a2 "feature_index" 00 b"feature_index" 00)"),
       R"(Semantic(None, "duplicate field `feature_index`"))"},
      {"duplicate refused before its value",
       branch_runtime(R"(a2 "feature_index" 00 "feature_index" ff)"),
       R"(Semantic(None, "duplicate field `feature_index`"))"},
      {"u16 overflow", branch_runtime(R"(a1 "threshold_bin" 1a00010000)"),
       R"(Semantic(None, "invalid value: integer `65536`, expected u16"))"},
      {"negative word", branch_runtime(R"(a1 "threshold_bin" 20)"),
       R"(Semantic(None, "unexpected negative integer"))"},
      {"negative bignum", branch_runtime(R"(a1 "jump_index" c3 41 00)"),
       R"(Semantic(None, "unexpected negative integer"))"},
      {"float for an integer", branch_runtime(R"(a1 "threshold_bin" f9 4200)"),
       R"(Semantic(None, "invalid type: floating point `3.0`, expected integer"))"},
      {"bignum of 2^64", branch_runtime(R"(a1 "jump_index" c2 49 010000000000000000)"),
       R"(Semantic(None, "integer too large"))"},
      {"bignum of 17 bytes", branch_runtime(R"(a1 "jump_index" c2 51 0102030405060708090a0b0c0d0e0f1011)"),
       R"(Semantic(None, "bigint too large"))"},
      {"integer for a float leaf", R"(a1 "BinaryRegressor" a1 "nodes" 81 a1 "Leaf" 01)",
       R"(Semantic(None, "invalid type: integer `1`, expected float"))"},
      {"map for a list", R"(a1 "ForestRegressor" a1 "trees" a0)",
       R"(Semantic(None, "invalid type: map, expected array"))"},
      {"byte string of nodes",
       R"(a1 "BinaryRegressor" a1 "nodes" 41 05)",
       R"(Semantic(None, "invalid type: integer `5`, expected enum OptimizedBinaryRegressorNode"))"},
      {"byte string of classifier nodes",
       R"(a1 "StandardClassifier" a1 "nodes" 41 09)",
       R"(Semantic(None, "invalid type: integer `9`, expected enum OptimizedClassifierNode"))"},
      {"byte string of binary classifier nodes",
       R"(a1 "BinaryClassifier" a1 "nodes" 41 00)",
       R"(Semantic(None, "invalid type: integer `0`, expected enum OptimizedBinaryClassifierNode"))"},
      {"byte string of trees", R"(a1 "ForestRegressor" a1 "trees" 41 01)",
       R"(Semantic(None, "invalid type: integer `1`, expected enum OptimizedRuntime"))"},
      {"byte string of leaf rows",
       R"(a1 "ObliviousClassifier" a1 "leaf_values" 42 0708)",
       R"(Semantic(None, "invalid type: integer `7`, expected a sequence"))"},
      {"child lookup entry of 2^64",
       R"(a1 "StandardClassifier" a1 "nodes" 81 a1 "Multiway" a1 "child_lookup" 81 c2 49 010000000000000000)",
       R"(Semantic(None, "integer too large"))"},
      {"children of one",
       R"(a1 "StandardClassifier" a1 "nodes" 81 a1 "Binary" a1 "children" 81 01)",
       R"(Semantic(None, "invalid length 1, expected an array of length 2"))"},
      {"children of one byte",
       R"(a1 "StandardClassifier" a1 "nodes" 81 a1 "Binary" a1 "children" 41 01)",
       R"(Semantic(None, "invalid length 1, expected an array of length 2"))"},
      {"children as a map",
       R"(a1 "StandardClassifier" a1 "nodes" 81 a1 "Binary" a1 "children" a0)",
       R"(Semantic(None, "invalid type: map, expected array"))"},
      {"short branch array", branch_runtime("83 00 03 02"),
       R"(Semantic(None, "invalid length 3, expected struct variant OptimizedBinaryRegressorNode::Branch with 4 elements"))"},
      {"empty forest array", R"(a1 "ForestRegressor" 80)",
       R"(Semantic(None, "invalid length 0, expected struct variant OptimizedRuntime::ForestRegressor with 1 element"))"},
      {"short indefinite multiway array",
       R"(a1 "StandardClassifier" a1 "nodes" 81 a1 "Multiway" 9f 00 80 ff)",
       R"(Semantic(None, "invalid length 2, expected struct variant OptimizedClassifierNode::Multiway with 4 elements"))"},
      {"integer key", branch_runtime("a1 00 00"),
       R"(Semantic(None, "invalid type: integer `0`, expected str or bytes"))"},
      {"break in place of a value", branch_runtime(R"(bf "feature_index" ff)"),
       R"(Semantic(None, "invalid type: break, expected integer"))"},
  });
}

TEST(RuntimeCborReader, BooleanFailuresCarryTheItemsOffset) {
  // Unlike the other semantic errors tested here, this one carries a position, Some(offset)
  // instead of None.
  for (const std::string value : {"01", "d9d9f7 f6", "a0"}) {
    const Bytes input =
        spell(branch_runtime(R"(a4 "feature_index" 00 "threshold_bin" 03 "jump_index" 02 "jump_if_greater" )" + value));
    // The value comes last in the input and each one ends in a header of one byte, so that header
    // is the final byte. For d9d9f7 f6 the offset is that of f6, not of the three tag bytes before
    // it.
    const std::size_t offset = input.size() - 1;  // the value's own header, after its tags
    EXPECT_EQ(runtime_reading::failure(input),
              "Semantic(Some(" + std::to_string(offset) + R"(), "expected bool"))")
        << value;
  }
}

// An enumeration value must be a map of definite length with exactly one pair, name to content.
// Two pairs are refused, and so are an indefinite map with one pair and a bare name. A set of two
// known names is listed with `or`, a larger one with `one of`.
TEST(RuntimeCborReader, EnumerationErrors) {
  // Invalid UTF-8 is treated by string type: in a byte string the bad byte turns into the
  // replacement character and the name is merely unknown, while a text string fails with
  // Syntax(1), the offset of its header after the a1. The expected literal is split before B
  // because \xBD would otherwise take B as one more hex digit.
  expect_refused({
      {"two pairs", R"(a1 "BinaryRegressor" a1 "nodes" 81 a2 "Leaf" f9 3e00 "Branch" a0)",
       R"(Semantic(None, "invalid type: map, expected enum"))"},
      {"indefinite one pair", R"(a1 "BinaryRegressor" a1 "nodes" 81 bf "Leaf" f9 3e00 ff)",
       R"(Semantic(None, "invalid type: map, expected enum"))"},
      {"array", "82 01 02", R"(Semantic(None, "invalid type: sequence, expected enum"))"},
      {"null", "f6", R"(Semantic(None, "invalid type: null, expected enum"))"},
      {"byte string", "41 00", R"(Semantic(None, "invalid type: bytes, expected enum"))"},
      {"text", R"("BinaryRegressor" a1 "nodes" 80)", R"(Semantic(None, "invalid type: string, expected enum"))"},
      {"name as an integer", "a1 00 80", R"(Semantic(None, "invalid type: integer `0`, expected str or bytes"))"},
      {"lower-case node name", R"(a1 "BinaryRegressor" a1 "nodes" 81 a1 "branch" a0)",
       R"(Semantic(None, "unknown variant `branch`, expected `Leaf` or `Branch`"))"},
      {"classifier node name", R"(a1 "StandardClassifier" a1 "nodes" 81 a1 "Branch" a0)",
       R"(Semantic(None, "unknown variant `Branch`, expected one of `Leaf`, `Binary`, `Multiway`"))"},
      {"runtime name", R"(a1 "Forest" a0)",
       R"(Semantic(None, "unknown variant `Forest`, expected one of `BinaryClassifier`, `StandardClassifier`, )"
       R"(`ObliviousClassifier`, `BinaryRegressor`, `ObliviousRegressor`, `ForestClassifier`, `ForestRegressor`, )"
       R"(`BoostedBinaryClassifier`, `BoostedRegressor`"))"},
      {"name bytes that are not UTF-8", "a1 43 41ff42 a0",
       "Semantic(None, \"unknown variant `A\xEF\xBF\xBD" "B`, expected one of `BinaryClassifier`, "
       "`StandardClassifier`, `ObliviousClassifier`, `BinaryRegressor`, `ObliviousRegressor`, "
       "`ForestClassifier`, `ForestRegressor`, `BoostedBinaryClassifier`, `BoostedRegressor`\")"},
      {"name text that is not UTF-8", "a1 63 41ff42 a0", "Syntax(1)"},
      {"runtime variant index", "a1 00 a0",
       R"(Semantic(None, "invalid type: integer `0`, expected str or bytes"))"},
  });
}

// The content must be a map or an array, and the refusal names what came instead. CBOR stores a
// negative as -1 minus its argument: 38 63 is -1 - 99 = -100, and 3b with all bits set is -2^64,
// too wide for 64 bits and so shown `as i128`. With a bignum magnitude of 2^127 the result falls
// one below the smallest i128, so that case ends in another text.
TEST(RuntimeCborReader, StructContentDescriptions) {
  const std::string forest = R"(a1 "ForestRegressor" )";
  // Closes the quotation and bracket that a case's own part opens. The break, the unassigned
  // simple value and the oversized bignum have complete texts of their own.
  const std::string expected = "expected struct variant OptimizedRuntime::ForestRegressor\")";
  expect_refused({
      {"null", forest + "f6", R"(Semantic(None, "invalid type: Option value, )" + expected},
      {"undefined", forest + "f7", R"(Semantic(None, "invalid type: Option value, )" + expected},
      {"tag before the map", forest + R"(d9d9f7 a1 "trees" 80)", R"(Semantic(None, "invalid type: enum, )" + expected},
      {"unsigned", forest + "18 2a", R"(Semantic(None, "invalid type: integer `42`, )" + expected},
      {"negative", forest + "38 63", R"(Semantic(None, "invalid type: integer `-100`, )" + expected},
      {"negative beyond 64 bits", forest + "3b ffffffffffffffff",
       R"(Semantic(None, "invalid type: integer `-18446744073709551616` as i128, )" + expected},
      {"float", forest + "fb 3ff8000000000000", R"(Semantic(None, "invalid type: floating point `1.5`, )" + expected},
      {"boolean", forest + "f5", R"(Semantic(None, "invalid type: boolean `true`, )" + expected},
      {"text", forest + R"("abc")", R"(Semantic(None, "invalid type: string \"abc\", )" + expected},
      {"bytes", forest + "42 0102", R"(Semantic(None, "invalid type: byte array, )" + expected},
      {"bignum", forest + "c2 42 0100", R"(Semantic(None, "invalid type: integer `256` as u128, )" + expected},
      {"negative bignum", forest + "c3 42 0100", R"(Semantic(None, "invalid type: integer `-257` as i128, )" + expected},
      {"negative bignum of 2^127", forest + "c3 50 80000000000000000000000000000000",
       R"(Semantic(None, "integer too large"))"},
      {"break", forest + "ff", R"(Semantic(None, "invalid type: break, expected non-break"))"},
      {"unassigned simple value", forest + "f0", R"(Semantic(None, "invalid type: simple, expected known simple value"))"},
  });
}

TEST(RuntimeCborReader, TruncatedAndMalformedInput) {
  const Bytes whole = spell(kBoostedClassifier);
  // Every proper prefix, the empty one included, must end in an input error: no cut may pass for a
  // complete runtime or be reported as a wrong type.
  for (std::size_t size = 0; size < whole.size(); ++size) {
    const std::string text = runtime_reading::failure(Bytes(whole.begin(), whole.begin() + size));
    EXPECT_TRUE(text.starts_with("Io(")) << size << ": " << text;
  }
  // The header 1c sits at offset 24, after 1 map byte, 16 for the name, 1 more map byte and 6 for
  // the key. The huge array must fail with the same text as a lone 1b, an integer header without
  // its 8 bytes, so the announced count must not lead to an exception of another type.
  expect_refused({
      {"reserved additional information", R"(a1 "BinaryRegressor" a1 "nodes" 1c)", "Syntax(24)"},
      {"array announcing 2^32 elements", R"(a1 "BinaryRegressor" a1 "nodes" 9b0000000100000000)",
       runtime_reading::failure(spell("1b"))},
  });
}

TEST(RuntimeCborReader, NestedForestsAtTheBudget) {
  // Each forest level holds three units: its enumeration map, its content map
  // and its trees array. The reader here starts with the full budget.
  auto nested = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += R"(a1 "ForestRegressor" a1 "trees" 81 )";
    // The last three characters are the innermost 81 and its space. Putting 80 there makes that
    // trees array empty, since it would otherwise announce a tree that never comes. At least one
    // level is needed, or the subtraction would wrap below zero.
    text.replace(text.size() - 3, 3, "80");
    return spell(text);
  };
  // 85 levels hold 85 * 3 = 255 units and are read; 86 would need 258 and are refused, so the two
  // calls enclose the limit.
  EXPECT_NO_THROW(runtime_reading::read(nested(85)));
  EXPECT_EQ(runtime_reading::failure(nested(86)), "RecursionLimitExceeded");
}

}  // namespace
