// Reading the model document's records from CBOR: accepted item forms, tags,
// keys, bignums, byte strings standing for lists, nesting, and failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cbor_bytes.hpp"
#include "cbor_from_json.hpp"
#include "gravelwick/core/ir/model_conversion.hpp"
#include "gravelwick/core/ir/plain_record_readers.hpp"
#include "gravelwick/core/ir/write.hpp"
#include "model_documents.hpp"

namespace ir = gravelwick_core::ir;
using gravelwick_test::Bytes;
using gravelwick_test::CborBytes;
using gravelwick_test::semantic_diagnostic;
using gravelwick_test::cbor_from_json;
using gravelwick_test::CborForm;
using ir::CborReader;
using ir::CborReadError;

namespace {

// Expected diagnostic when the input ends before an item is complete; tests compare it character
// for character.
const char* const kIo = "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })";

// Runs one read over the bytes and reduces it to a string that tables of cases can compare: the
// diagnostic on a CborReadError, "ok" when the input was used up, "not consumed" when bytes are
// left over. Other exception types pass through and fail the test.
template <class Read>
std::string outcome(const Bytes& bytes, Read&& read, std::uint32_t budget = CborReader::kDefaultNestingBudget) {
  CborReader reader(bytes, budget);
  try {
    read(reader);
  } catch (const CborReadError& e) {
    return e.diagnostic();
  }
  return reader.at_end() ? "ok" : "not consumed";
}

const ir::ModelPackageIr& sample_document() {
  // Built once on first use and shared by the tests, which only read it.
  static const ir::ModelPackageIr document = ir::model_to_ir(model_documents::every_model_kind().back().model);
  return document;
}

TEST(CborDocumentReader, KeyFormsLengthsAndTagsReadToTheSameDocument) {
  const std::string json = ir::to_json(sample_document());
  for (const CborForm form : {CborForm{false, false}, CborForm{true, false}, CborForm{false, true}, CborForm{true, true}}) {
    Bytes bytes = cbor_from_json(json, form);
    for (const bool tagged : {false, true}) {
      // Prepends two tag heads: d9 d9f7 is tag 55799, the self-described CBOR marker, and c1 is
      // tag 1. The reader must step over both before the top-level map. The untagged pass comes
      // first because the insertion changes the bytes for good.
      if (tagged) bytes.insert(bytes.begin(), {0xd9, 0xd9, 0xf7, 0xc1});
      CborReader reader(bytes);
      EXPECT_EQ(ir::read_model_package_ir_cbor(reader), sample_document())
          << "byte keys " << form.byte_keys << ", indefinite " << form.indefinite << ", tagged " << tagged;
      EXPECT_TRUE(reader.at_end());
    }
  }
}

TEST(CborDocumentReader, EveryTruncationFailsWithIo) {
  const Bytes bytes = ir::to_cbor(sample_document());
  // Starts with the empty input and stops one byte short of the full document, so each proper
  // prefix is tried. The fatal check ends the test at the first bad length instead of repeating
  // the failure.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    ASSERT_EQ(outcome(prefix, [](CborReader& r) { ir::read_model_package_ir_cbor(r); }), kIo) << n;
  }
}

TEST(CborDocumentReader, JsonTruncationsFailAtTheEnd) {
  const std::string text = ir::to_json_pretty(sample_document());
  // This relies on the pretty text ending with its closing brace; with a trailing newline, the
  // longest prefix would already be a complete document and would read.
  for (std::size_t n = 0; n < text.size(); ++n) {
    try {
      ir::read_model_package_ir_json_text(text.substr(0, n));
      // Reached only when the read returned normally, which would mean a cut document was
      // accepted.
      ADD_FAILURE() << "prefix " << n << " read";
    } catch (const ir::JsonReadError& e) {
      ASSERT_TRUE(e.message().starts_with("EOF while parsing")) << n << ": " << e.display();
    }
  }
}

// One table entry: the item under test as hex text, and the string outcome() must return for it.
struct Case {
  std::string bytes;  // hex
  std::string expected;
};

TEST(CborDocumentReader, AggregationMembers) {
  // {"kind": "k", "tree_weights": W, "normalize_by_weight_sum": false} + extra
  auto aggregation = [](const std::string& weights, const std::string& extra_pairs = "", int extra = 0) {
    CborBytes b;
    // Builds the map head as hex text: digit a is the map type and the second digit the pair
    // count, so extra = 1 gives "a4". The extra argument must equal the number of pairs in
    // extra_pairs, or the reader would stop early or run past the end.
    b.raw(std::string(1, "0123456789abcdef"[0xa]) + "0123456789abcdef"[3 + extra]);
    b.text("kind").text("k").text("tree_weights").raw(weights).text("normalize_by_weight_sum").raw("f4").raw(extra_pairs);
    return b.bytes();
  };
  auto read = [](CborReader& r) { ir::read_aggregation_cbor(r); };
  const std::string base_score = "6a 626173655f73636f7265";  // "base_score"
  // Weights must be floats inside an array: half floats f93c00 and f94000 (1.0 and 2.0) pass,
  // integers 1 and 2 do not. A byte string is the exception, since 43 010203 is taken as a list of
  // three numbers. A map or null is not a list.
  const Case cases[] = {
      {"80", "ok"},
      {"82 f93c00 f94000", "ok"},
      {"43 010203", "ok"},
      {"82 01 02", semantic_diagnostic("invalid type: integer `1`, expected float")},
      {"a0", semantic_diagnostic("invalid type: map, expected array")},
      {"f6", semantic_diagnostic("invalid type: null, expected array")},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(aggregation(c.bytes), read), c.expected) << c.bytes;

  // Null (f6) and undefined (f7) leave base_score absent, but a tagged null is rejected. An
  // integer key is refused in the record itself, yet allowed inside the skipped value of unknown
  // member "x". Skipped values must still be well formed: a stray break or an unassigned simple
  // value fails, and 9f 9f ff closes only the inner array, so the input runs out.
  const Case extras[] = {
      {base_score + " 00", semantic_diagnostic("invalid type: integer `0`, expected float")},
      {base_score + " f90000", "ok"},
      {base_score + " f6", "ok"},
      {base_score + " f7", "ok"},
      {base_score + " c1 f6", semantic_diagnostic("invalid type: null, expected float")},
      {"00 00", semantic_diagnostic("invalid type: integer `0`, expected str or bytes")},
      {"64 6b696e64 61 6b", semantic_diagnostic("duplicate field `kind`")},
      {"44 6b696e64 61 6b", semantic_diagnostic("duplicate field `kind`")},
      {"61 78 ff", semantic_diagnostic("invalid type: break, expected non-break")},
      {"61 78 f0", semantic_diagnostic("invalid type: simple, expected known simple value")},
      {"61 78 a2 00 f7 3a00000000 fb 7ff8000000000000", "ok"},
      {"61 78 c1 c2 81 00", "ok"},
      {"61 78 9f 9f ff", kIo},
  };
  for (const auto& c : extras) {
    EXPECT_EQ(outcome(aggregation("80", c.bytes, 1), read), c.expected) << c.bytes;
  }
  // The first base_score is null and the second is 1.5. A null still counts as having seen the
  // member, so the repeat is a duplicate even though no value was stored.
  EXPECT_EQ(outcome(aggregation("80", base_score + " f6 " + base_score + " f93e00", 2), read),
            semantic_diagnostic("duplicate field `base_score`"));
  const Bytes bytes = aggregation("43 010203", base_score + " f6", 1);
  CborReader reader(bytes);
  const ir::Aggregation record = ir::read_aggregation_cbor(reader);
  // The byte string's elements become the doubles 1.0, 2.0 and 3.0, so "ok" above does not hide a
  // wrong conversion.
  EXPECT_EQ(record.tree_weights, (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(record.base_score, std::nullopt);
}

TEST(CborDocumentReader, KeysUpTo4096BytesNameMembersOrAreSkipped) {
  // Builds a three-pair determinism record whose first pair involves a key of the given length,
  // made of the letter k, as text (major 3) or bytes (major 2).
  auto with_key = [](std::uint8_t major, std::size_t length, bool nested) {
    Bytes b{0xa3};
    CborBytes head;
    // Additional information 25 announces a two-byte big-endian length, so text gives 79 and bytes
    // 59; a length of 4096 follows as 10 00.
    b.push_back(static_cast<std::uint8_t>((major << 5) | 25));
    b.push_back(static_cast<std::uint8_t>(length >> 8));
    b.push_back(static_cast<std::uint8_t>(length));
    b.insert(b.end(), length, 'k');
    if (nested) {
      // The long key stands inside a skipped value instead: {"x": {key: 0}}.
      b.erase(b.begin() + 1, b.end());
      b.insert(b.end(), {0x61, 'x', 0xa1, static_cast<std::uint8_t>((major << 5) | 25),
                         static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
      b.insert(b.end(), length, 'k');
    }
    // The integer 0 is the long key's value in both layouts, completing the first pair.
    b.push_back(0x00);
    const Bytes rest = CborBytes().text("guaranteed").raw("f5").text("notes").text("n").bytes();
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
  };
  auto read = [](CborReader& r) { ir::read_determinism_cbor(r); };
  // The limit is inclusive: 4096 bytes is read and skipped as an unknown member, 4097 is refused
  // as a key type. The last case passes with 5000 bytes because the limit does not apply to keys
  // inside a skipped value.
  EXPECT_EQ(outcome(with_key(3, 4096, false), read), "ok");
  EXPECT_EQ(outcome(with_key(2, 4096, false), read), "ok");
  EXPECT_EQ(outcome(with_key(3, 4097, false), read), semantic_diagnostic("invalid type: string, expected str or bytes"));
  EXPECT_EQ(outcome(with_key(2, 4097, false), read), semantic_diagnostic("invalid type: bytes, expected str or bytes"));
  EXPECT_EQ(outcome(with_key(3, 5000, true), read), "ok");
}

TEST(CborDocumentReader, UnsignedMembersAndTextMembers) {
  // A model section up to num_features; the value under test, then nothing:
  // the failures come before the missing members are looked for.
  auto num_features = [](const std::string& hex) {
    return CborBytes().raw("a1").text("num_features").raw(hex).bytes();
  };
  auto read = [](CborReader& r) { ir::read_model_section_cbor(r); };
  // An accepted number shows up as the next failure, the missing algorithm: bignum c2 42 0100 is
  // 256 and gets that far. A float is refused even when whole, as 3.0 is. Bignums of 9 and 16
  // bytes exceed 64 bits and are "integer too large", while 17 bytes exceed 128 bits and get the
  // separate "bigint too large".
  const Case cases[] = {
      {"f94200", semantic_diagnostic("invalid type: floating point `3.0`, expected integer")},
      {"20", semantic_diagnostic("unexpected negative integer")},
      {"c2 42 0100", semantic_diagnostic("missing field `algorithm`")},
      {"c2 51 0102030405060708090a0b0c0d0e0f1011", semantic_diagnostic("bigint too large")},
      {"c2 49 010203040506070809", semantic_diagnostic("integer too large")},
      {"c2 50 0102030405060708090a0b0c0d0e0f10", semantic_diagnostic("integer too large")},
      {"c2 f6", semantic_diagnostic("invalid type: null, expected bytes")},
      {"f6", semantic_diagnostic("invalid type: null, expected integer")},
      {"61 33", semantic_diagnostic("invalid type: string, expected integer")},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(num_features(c.bytes), read), c.expected) << c.bytes;

  auto algorithm = [](const std::string& hex) { return CborBytes().raw("a1").text("algorithm").raw(hex).bytes(); };
  EXPECT_EQ(outcome(algorithm("f6"), read), semantic_diagnostic("invalid type: null, expected string"));
  EXPECT_EQ(outcome(algorithm("42 6474"), read), semantic_diagnostic("invalid type: bytes, expected string"));
  // The chunks "d" and "t" join into one string, so algorithm is accepted and the read goes on to
  // miss task.
  EXPECT_EQ(outcome(algorithm("7f 61 64 61 74 ff"), read), semantic_diagnostic("missing field `task`"));
  // The number is the offset of the text item's head: one byte of map head plus ten for the key
  // puts the value at 11. The byte 28 cannot follow c3 in UTF-8.
  EXPECT_EQ(outcome(algorithm("62 c328"), read), "Syntax(11)");
  // For chunked text the offset is that of the bad chunk's head: 7f at 11, the good chunk at 12
  // and 13, the bad one at 14. Here ff is the chunk's second byte, not a break.
  EXPECT_EQ(outcome(algorithm("7f 61 64 62 c3 ff"), read), "Syntax(14)");

  // A map announcing more pairs than the input holds.
  EXPECT_EQ(outcome(CborBytes().raw("a5").text("algorithm").text("dt").bytes(), read), kIo);
  // Records are maps only.
  EXPECT_EQ(outcome(CborBytes().raw("80").bytes(), read), semantic_diagnostic("invalid type: sequence, expected map"));
  EXPECT_EQ(outcome(CborBytes().raw("f6").bytes(), read), semantic_diagnostic("invalid type: null, expected map"));
  EXPECT_EQ(outcome(CborBytes().raw("61 78").bytes(), read), semantic_diagnostic("invalid type: string, expected map"));
}

TEST(CborDocumentReader, ListsGivenAsByteStrings) {
  auto field = [](const std::string& shape) {
    return CborBytes().raw("a4").text("name").text("n").text("kind").text("k").text("shape").raw(shape)
        .text("dtype").text("d").bytes();
  };
  const Bytes bytes = field("41 02");
  CborReader reader(bytes);
  // The single byte 02 becomes the one-element shape {2}.
  EXPECT_EQ(ir::read_output_field_cbor(reader).shape, (std::vector<std::uint64_t>{2}));

  auto capabilities = [](const std::string& list) {
    return CborBytes().raw("a2").text("minimum_runtime_version").text("1").text("required_capabilities").raw(list)
        .bytes();
  };
  auto read_compatibility = [](CborReader& r) { ir::read_compatibility_cbor(r); };
  // Each byte counts as an integer element, so 41 is read as 65 and does not fit a list of
  // strings. The empty byte string has no element to object to and passes, and splitting the bytes
  // into chunks changes nothing.
  EXPECT_EQ(outcome(capabilities("41 41"), read_compatibility),
            semantic_diagnostic("invalid type: integer `65`, expected a string"));
  EXPECT_EQ(outcome(capabilities("40"), read_compatibility), "ok");
  EXPECT_EQ(outcome(capabilities("5f 41 41 ff"), read_compatibility),
            semantic_diagnostic("invalid type: integer `65`, expected a string"));
  // A text chunk inside an indefinite byte string is malformed. Offset 50 is that chunk's head: 1
  // map head, 24 and 2 for the first pair, 22 for the second key, then 5f at 49.
  EXPECT_EQ(outcome(capabilities("5f 61 41 ff"), read_compatibility), "Syntax(50)");

  auto schema = [](const std::string& features) {
    return CborBytes().raw("a1").text("features").raw(features).bytes();
  };
  auto read_schema = [](CborReader& r) { ir::read_input_schema_cbor(r); };
  // The head 59 012c announces 300 bytes, which are appended afterwards; this takes the two-byte
  // length form through the same element check as the short string.
  Bytes long_bytes = CborBytes().raw("a1").text("features").raw("59 012c").bytes();
  long_bytes.insert(long_bytes.end(), 300, 9);
  // Empty lists in definite, indefinite, tagged and byte-string form are all accepted, so the
  // failure moves on to the missing feature_count. A feature must be a map, so a byte or a
  // five-element array is refused. The last entry announces 2^32 elements with none following, and
  // must fail at the end of input.
  const Case cases[] = {
      {"40", semantic_diagnostic("missing field `feature_count`")},
      {"80", semantic_diagnostic("missing field `feature_count`")},
      {"9f ff", semantic_diagnostic("missing field `feature_count`")},
      {"c1 80", semantic_diagnostic("missing field `feature_count`")},
      {"41 07", semantic_diagnostic("invalid type: integer `7`, expected struct InputFeature")},
      {"61 78", semantic_diagnostic("invalid type: string, expected array")},
      {"81 85 00 61 6e 61 64 61 6c f4", semantic_diagnostic("invalid type: sequence, expected map")},
      {"9b 0000000100000000", kIo},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(schema(c.bytes), read_schema), c.expected) << c.bytes;
  EXPECT_EQ(outcome(long_bytes, read_schema), semantic_diagnostic("invalid type: integer `9`, expected struct InputFeature"));

  auto outputs = [](const std::string& raw) { return CborBytes().raw("a1").text("raw_outputs").raw(raw).bytes(); };
  auto read_outputs = [](CborReader& r) { ir::read_output_schema_cbor(r); };
  EXPECT_EQ(outcome(outputs("f6"), read_outputs), semantic_diagnostic("invalid type: null, expected array"));
  EXPECT_EQ(outcome(outputs("a0"), read_outputs), semantic_diagnostic("invalid type: map, expected array"));
  EXPECT_EQ(outcome(outputs("41 03"), read_outputs), semantic_diagnostic("invalid type: integer `3`, expected struct OutputField"));
}

TEST(CborDocumentReader, BooleansReportTheirOffset) {
  auto determinism = [](const std::string& hex) {
    return CborBytes().raw("a1").text("guaranteed").raw(hex).bytes();
  };
  auto read = [](CborReader& r) { ir::read_determinism_cbor(r); };
  // Unlike the other type errors here, a wrong boolean carries an offset. The map head takes 1
  // byte and the key 11, so the value stands at 12.
  EXPECT_EQ(outcome(determinism("00"), read), "Semantic(Some(12), \"expected bool\")");
  // The offset is that of the null itself, after the two tags at 12 and 13.
  EXPECT_EQ(outcome(determinism("c1 c1 f6"), read), "Semantic(Some(14), \"expected bool\")");
  EXPECT_EQ(outcome(determinism("c1 f5"), read), semantic_diagnostic("missing field `notes`"));
}

TEST(CborDocumentReader, NestingBudgetSharedWithThePayload) {
  // The payload map has taken one unit; the document takes another, so an
  // unknown member may hold 254 nested arrays but not 255.
  auto document = [](std::size_t arrays) {
    Bytes b = CborBytes().raw("a1").text("x").bytes();
    // Each 81 opens a one-element array, so these bytes nest one inside the next around a final
    // integer 0, which takes no nesting unit.
    b.insert(b.end(), arrays, 0x81);
    b.push_back(0x00);
    return b;
  };
  auto read = [](CborReader& r) { ir::read_model_package_ir_cbor(r); };
  // One unit for the document plus 254 arrays uses up the 255 exactly. The unknown member is
  // skipped and the read fails only on the missing ir_version; one more array would need unit 256.
  EXPECT_EQ(outcome(document(254), read, 255), semantic_diagnostic("missing field `ir_version`"));
  EXPECT_EQ(outcome(document(255), read, 255), "RecursionLimitExceeded");
}

}  // namespace
