// Reading records from JSON text: accepted forms, number classes, strings,
// nesting, and the text and position of every kind of failure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>

#include "gravelwick/core/ir/ir_error.hpp"
#include "gravelwick/core/ir/json_text_reader.hpp"
#include "gravelwick/core/ir/model_conversion.hpp"
#include "gravelwick/core/ir/plain_record_readers.hpp"
#include "gravelwick/core/ir/write.hpp"
#include "gravelwick/core/model/model.hpp"
#include "model_documents.hpp"

namespace gc = gravelwick_core;
namespace ir = gravelwick_core::ir;
using ir::JsonReadError;
using ir::JsonTextReader;

namespace {

// Reads `text` with `read` and then requires the end of the text, as the
// document reading does; returns the failure's display text or "ok".
template <class Read>
std::string outcome(std::string_view text, Read&& read) {
  // The record readers stop after their own value, so the end check has to happen here. Without
  // the whitespace skip and at_end test, a complete value followed by stray bytes would count as
  // "ok".
  JsonTextReader reader(text);
  try {
    read(reader);
    reader.skip_whitespace();
    if (!reader.at_end()) reader.fail_at_byte("trailing characters");
  } catch (const JsonReadError& e) {
    // display() carries the message together with " at line L column C", so one string comparison
    // checks both. Exceptions of other types are not caught and fail the test that called this.
    return e.display();
  }
  return "ok";
}

// The record itself is dropped, because callers compare the outcome text alone. Use it where
// acceptance or the failure text matters, not the values read.
std::string determinism(std::string_view text) {
  return outcome(text, [](JsonTextReader& r) { ir::read_determinism_json(r); });
}
std::string producer(std::string_view text) {
  return outcome(text, [](JsonTextReader& r) { ir::read_producer_metadata_json(r); });
}
// Calls the whole-document entry point directly instead of going through outcome(), so the
// end-of-text handling under test is the one real callers get.
std::string document(std::string_view text) {
  try {
    ir::read_model_package_ir_json_text(text);
  } catch (const JsonReadError& e) {
    return e.display();
  }
  return "ok";
}

// Both members are C strings: a text holding a NUL byte would be cut there when it turns into a
// string_view. EXPECT_EQ still compares contents, since the other side is a std::string.
struct Case {
  const char* text;
  const char* expected;
};

TEST(JsonDocumentReader, SyntaxFailuresAndTheirPositions) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n \n", "EOF while parsing a value at line 3 column 0"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"null", "invalid type: null, expected struct ModelPackageIr at line 1 column 4"},
      {"[]", "invalid length 0, expected struct ModelPackageIr with 11 elements at line 1 column 2"},
      {"{}", "missing field `ir_version` at line 1 column 2"},
      {"{\"ir_version\":\"1.0.0\"}", "missing field `format_name` at line 1 column 22"},
      {"{\"ir_version\":\"a\",\"ir_version\"  :1}", "duplicate field `ir_version` at line 1 column 32"},
      {"{\"IR_VERSION\":\"a\"}", "missing field `ir_version` at line 1 column 18"},
      {"{\"ir_version\" 1}", "expected `:` at line 1 column 15"},
      {"{\"ir_version\":\"a\" \"x\"}", "expected `,` or `}` at line 1 column 19"},
      {"{\"ir_version\":\"a\",}", "trailing comma at line 1 column 19"},
      {"{\"ir_version\":\"a\",", "EOF while parsing a value at line 1 column 18"},
      {"{\"ir_version\":\"a\"", "EOF while parsing an object at line 1 column 17"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"ir_version\":tru}", "expected ident at line 1 column 18"},
      {"{\"ir_version\":[1]}", "invalid type: sequence, expected a string at line 1 column 14"},
      {"{\"ir_version\":{}}", "invalid type: map, expected a string at line 1 column 14"},
      {"{\"ir_version\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 17"},
      {"{\"ir_version\":\"a\\qb\"}", "invalid escape at line 1 column 18"},
      {"{\"ir_version\":\"\\u12G4\"}", "invalid escape at line 1 column 20"},
      {"{\"ir_version\":\"\\uD800x\"}", "unexpected end of hex escape at line 1 column 22"},
      {"{\"ir_version\":\"\\uD800\\u0041\"}", "lone leading surrogate in hex escape at line 1 column 27"},
      {"{\"ir_version\":\"\\uDC00\"}", "lone leading surrogate in hex escape at line 1 column 21"},
      {"{\"ir_version\":\"ab", "EOF while parsing a string at line 1 column 17"},
      {"{\"x\":[1,]}", "expected value at line 1 column 9"},
      {"{\"x\":{\"a\":1,}}", "key must be a string at line 1 column 13"},
      {"{\"x\":[1 2]}", "expected `,` or `]` at line 1 column 9"},
      {"{\"x\":01}", "invalid number at line 1 column 7"},
      {"{\"x\":+1}", "expected value at line 1 column 6"},
      {"{\"x\":1.}", "invalid number at line 1 column 8"},
      {"{\"x\":-", "EOF while parsing a value at line 1 column 6"},
      {"{\"x\":1e400}", "missing field `ir_version` at line 1 column 11"},
      {"{\"x\":[[[[", "EOF while parsing a list at line 1 column 9"},
      // Line feeds end lines; a carriage return is a byte of the line; columns count bytes.
      {"{\r\n\"ir_version\":\r\n \"\xc3\xa9\" ,\r\n\"ir_version\"}",
       "duplicate field `ir_version` at line 4 column 12"},
      {"{\"ir_version\":\"\xe2\x82\xac\",\n 5}", "key must be a string at line 2 column 2"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed text
  // tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(document(c.text), c.expected) << c.text;
}

TEST(JsonDocumentReader, ArrayFormOfARecord) {
  // In the array form, values are matched to members by position alone, so the declared order of a
  // record's members is part of the format.
  EXPECT_EQ(determinism("[true, \"notes\"]"), "ok");
  // A short array is noticed at its closing bracket: [true] fails at column 6. A long one is
  // reported at the surplus itself, as in [true,"a",1], where the extra 1 stands at column 11. A
  // comma directly before the bracket has its own message, whether or not elements are still due.
  const Case cases[] = {
      {"[true]", "invalid length 1, expected struct Determinism with 2 elements at line 1 column 6"},
      {"[true,\"a\",1]", "trailing characters at line 1 column 11"},
      {"[true,\"a\",]", "trailing comma at line 1 column 11"},
      {"[true,\"a\" x]", "trailing characters at line 1 column 11"},
      {"[true,\"a\"", "EOF while parsing a list at line 1 column 9"},
      {"[true,", "EOF while parsing a value at line 1 column 6"},
      {"[true,]", "trailing comma at line 1 column 7"},
      {"[true \"a\"]", "expected `,` or `]` at line 1 column 7"},
      {"[null,\"a\"]", "invalid type: null, expected a boolean at line 1 column 5"},
      {"\"x\"", "invalid type: string \"x\", expected struct Determinism at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(determinism(c.text), c.expected) << c.text;
  // Three of the four elements are given, so the count in the message is the number read and
  // column 13 is the closing bracket.
  EXPECT_EQ(producer("[\"a\",\"b\",\"c\"]"),
            "invalid length 3, expected struct ProducerMetadata with 4 elements at line 1 column 13");

  // These are the members that have to be given. The object form may leave the other twelve out,
  // but the array form may not, so closing the array here fails with length 6 even though the rest
  // could all be null.
  const std::string six = "[\"dt\",\"classification\",\"cart\",\"gini\",2,false";
  EXPECT_EQ(outcome(six + "]", [](JsonTextReader& r) { ir::read_training_metadata_json(r); }),
            "invalid length 6, expected struct TrainingMetadata with 18 elements at line 1 column 45");
  std::string eighteen = six;
  // Six values plus twelve nulls make the 18 elements that the message above asks for.
  for (int i = 0; i < 12; ++i) eighteen += ",null";
  eighteen += "]";
  JsonTextReader reader(eighteen);
  const ir::TrainingMetadata metadata = ir::read_training_metadata_json(reader);
  EXPECT_EQ(metadata.canaries, 2u);
  // The braces name six values and leave the other members at their defaults, so equality also
  // shows that a null element reads as an unset member. The extra parentheses keep the commas
  // inside the braces from splitting the macro's arguments.
  EXPECT_EQ(metadata, (ir::TrainingMetadata{"dt", "classification", "cart", "gini", 2, false}));
}

TEST(JsonDocumentReader, MembersMatchExactlyAndOptionalNullsCountAsGiven) {
  // Supplies the six required members and appends the given text directly after them, so a
  // non-empty argument has to begin with a comma.
  auto metadata = [](std::string_view members) {
    const std::string text = "{\"algorithm\":\"dt\",\"task\":\"t\",\"tree_type\":\"c\",\"criterion\":\"g\","
                             "\"canaries\":0,\"compute_oob\":true" +
                             std::string(members) + "}";
    JsonTextReader reader(text);
    return ir::read_training_metadata_json(reader);
  };
  EXPECT_EQ(metadata(",\"seed\":null,\"oob_score\":null").seed, std::nullopt);
  EXPECT_EQ(metadata(",\"\\u0073eed\":18446744073709551615").seed, 18446744073709551615ull);
  // "Seed" differs in case and is therefore an unknown member, which is why its -1 is not rejected
  // as a seed. The repeated "x" shows that the duplicate check does not apply to unknown names.
  EXPECT_EQ(metadata(",\"Seed\":-1,\"x\":1,\"x\":[{\"deep\":[[[]]]}]").seed, std::nullopt);
  try {
    // After the first null the value still equals an unset seed, so a duplicate check based on the
    // value would miss this. Whether a member was seen has to be tracked apart from what it holds.
    metadata(",\"seed\":null,\"seed\":null");
    ADD_FAILURE() << "a repeated optional member must fail";
  } catch (const JsonReadError& e) {
    // message() leaves out the position that display() adds, so the expected text has no line and
    // column.
    EXPECT_EQ(e.message(), "duplicate field `seed`");
  }
  try {
    metadata(",\"seed\":-3");
    ADD_FAILURE() << "a negative seed must fail";
  } catch (const JsonReadError& e) {
    EXPECT_EQ(e.message(), "invalid value: integer `-3`, expected u64");
  }
}

TEST(JsonDocumentReader, NumberClassesForUnsignedAndFloatMembers) {
  // outcome() reports success as a bare "ok", which would hide the number. Throwing the value as a
  // read error sends it back through the same string, so accepted and rejected numbers fit in one
  // table.
  auto count = [](std::string_view number) {
    const std::string text = "{\"name\":\"n\",\"kind\":\"k\",\"shape\":[" + std::string(number) + "],\"dtype\":\"d\"}";
    return outcome(text, [](JsonTextReader& r) {
      const ir::OutputField field = ir::read_output_field_json(r);
      throw JsonReadError("value " + std::to_string(field.shape.at(0)));
    });
  };
  // The rows sit on the edges of the integer classes. 2^64 - 1 is still an integer and 2^64 is
  // already a floating point number; -2^63 is a signed integer and one less is floating point. -0
  // counts as floating point because an integer cannot hold the sign of zero. The class decides
  // between "invalid value" and "invalid type".
  const std::pair<const char*, const char*> usize_cases[] = {
      {"0", "value 0"},
      {"18446744073709551615", "value 18446744073709551615"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected usize"},
      {"-1", "invalid value: integer `-1`, expected usize"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected usize"},
      {"-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected usize"},
      {"-0", "invalid type: floating point `-0.0`, expected usize"},
      {"1.0", "invalid type: floating point `1.0`, expected usize"},
      {"1e2", "invalid type: floating point `100.0`, expected usize"},
      {"\"5\"", "invalid type: string \"5\", expected usize"},
  };
  for (const auto& [number, expected] : usize_cases) {
    const std::string got = count(number);
    // The position is cut off because it varies with the length of the number. If " at line" does
    // not occur, find returns npos and substr keeps the whole string.
    EXPECT_EQ(got.substr(0, got.find(" at line")), expected) << number;
  }

  // Lets failures escape as exceptions, unlike the counting helper above, because the tests below
  // need the double itself.
  auto weight = [](std::string_view number) {
    const std::string text = "{\"kind\":\"k\",\"tree_weights\":[" + std::string(number) +
                             "],\"normalize_by_weight_sum\":false}";
    JsonTextReader reader(text);
    return ir::read_aggregation_json(reader).tree_weights.at(0);
  };
  EXPECT_EQ(weight("1"), 1.0);
  // -0.0 == 0.0 is true, so a plain comparison could not tell whether the sign survived. signbit
  // can, here and for the value that underflows below.
  EXPECT_TRUE(std::signbit(weight("-0")));
  EXPECT_EQ(weight("1e-400"), 0.0);
  EXPECT_TRUE(std::signbit(weight("-1e-400")));
  // With zero digits the result is zero whatever the exponent, so an exponent too large for any
  // integer type must neither overflow nor be taken for a number out of range.
  EXPECT_EQ(weight("0e99999999999999999999"), 0.0);
  // This is the largest finite double; the next check down the line, 1e400, lies beyond it and has
  // to throw instead of becoming infinity.
  EXPECT_EQ(weight("1.7976931348623157e308"), 1.7976931348623157e308);
  EXPECT_EQ(weight("-9223372036854775808"), -9223372036854775808.0);
  // Correct rounding of a long digit run: just above the halfway point
  // between 1 and the next double rounds up.
  EXPECT_EQ(weight("1.00000000000000011102230246251565404236316680908203125000000000000000001"),
            1.0000000000000002);
  EXPECT_EQ(weight("0.1"), 0.1);
  // NaN and -Infinity are not JSON numbers, while null and true are valid JSON of the wrong type.
  // The out-of-range values fail here because this member is converted.
  for (const char* bad : {"1e400", "-1e400", "NaN", "-Infinity", "null", "true"}) {
    EXPECT_THROW(weight(bad), JsonReadError) << bad;
  }
  // The loop above already requires null to throw; this second call adds the check of the message.
  try {
    weight("null");
  } catch (const JsonReadError& e) {
    EXPECT_EQ(e.message(), "invalid type: null, expected f64");
  }
}

TEST(JsonDocumentReader, StringsUnescapeIntoTheirText) {
  // The literal is passed with its quotes and lands in the second slot of the array form. The
  // result is the unescaped text.
  auto notes = [](std::string_view literal) {
    const std::string text = "[true," + std::string(literal) + "]";
    JsonTextReader reader(text);
    return ir::read_determinism_json(reader).notes;
  };
  EXPECT_EQ(notes("\"plain\""), "plain");
  EXPECT_EQ(notes("\"\\\"\\\\\\/\\b\\f\\n\\r\\t\""), "\"\\/\b\f\n\r\t");
  // Escapes come out as UTF-8: U+00E9 takes two bytes and U+20AC three. The hex digits are given
  // in both cases on purpose, since either must work.
  EXPECT_EQ(notes("\"\\u00e9\\u20AC\""), "\xc3\xa9\xe2\x82\xac");
  // A surrogate pair joins into one code point: 0x10000 + (0xD83D - 0xD800) * 0x400 + (0xDE00 -
  // 0xDC00) = 0x1F600, which is four bytes in UTF-8. Encoding the halves separately would give six
  // bytes of invalid text.
  EXPECT_EQ(notes("\"\\uD83D\\uDE00\""), "\xf0\x9f\x98\x80");
  // The expected string is built with an explicit length, because a C string literal would end at
  // the NUL and compare as empty.
  EXPECT_EQ(notes("\"\\u0000\""), std::string(1, '\0'));
  // A string read after an escaped one does not see its scratch text.
  EXPECT_EQ(notes("\"a\\nb\"") + notes("\"c\""), "a\nbc");
}

TEST(JsonDocumentReader, NestingBudgetBoundsRecordsListsAndBufferedValuesButNotSkippedValues) {
  // Inside an unknown member of a plain record, any depth is skipped.
  EXPECT_EQ(determinism("{\"x\":" + std::string(100000, '[') + std::string(100000, ']') +
                        ",\"guaranteed\":true,\"notes\":\"\"}"),
            "ok");
  // The section, its binning, the list and the binning element are four open
  // levels; an unknown member of the element is buffered, so its arrays count.
  auto preprocessing = [](int arrays) {
    const std::string text = "{\"included_in_model\":true,\"numeric_binning\":{\"kind\":\"k\",\"features\":["
                             "{\"kind\":\"binary\",\"feature_index\":0,\"x\":" +
                             std::string(arrays, '[') + std::string(arrays, ']') + "}]},\"notes\":\"\"}";
    return outcome(text, [](JsonTextReader& r) { ir::read_preprocessing_section_json(r); });
  };
  // 123 arrays on top of the four open levels make 127, which still reads; one more makes 128 and
  // fails. The text before the first bracket is 107 bytes long, so the 124th bracket stands at
  // column 231, where the failure is reported.
  EXPECT_EQ(preprocessing(123), "ok");
  EXPECT_EQ(preprocessing(124), "recursion limit exceeded at line 1 column 231");
}

// The compact text of a written document; unknown members are put into it.
const std::string& written_document() {
  // Built on the first call and shared by the tests afterwards, so callers insert members into
  // copies and leave this text as it is.
  static const std::string text =
      ir::to_json(ir::model_to_ir(model_documents::every_model_kind().front().model));
  return text;
}

// `text` with `insert` placed just after the first "{" that follows `after`.
std::string with_member_after(const std::string& text, std::string_view after, std::string_view insert) {
  // An empty `after` is found at offset 0, which selects the top object. A name that does not
  // occur gives npos, the second search then gives npos too, and the check below records a
  // failure.
  const std::size_t at = text.find('{', text.find(after));
  if (at == std::string::npos) ADD_FAILURE() << "no object after " << after;
  std::string out = text;
  // The member goes in front of the existing ones, so `insert` has to end with a comma and the
  // object must not be empty.
  out.insert(at + 1, insert);
  return out;
}

TEST(JsonDocumentReader, UnknownMembersOfPlainRecordsAreCheckedNotConverted) {
  const std::string& text = written_document();
  // Read from the untouched text, so the comparison below shows that an unknown member changes
  // nothing in the result, not merely that reading succeeds.
  const ir::ModelPackageIr expected = ir::read_model_package_ir_json_text(text);
  // Numbers no member could take (beyond a double, beyond both integer
  // ranges, below the smallest double) and strings with escapes, alone and
  // deep inside arrays and objects.
  const std::string values[] = {
      "1e400",
      "-1e400",
      "1.5E+99999999999999999999",
      std::string(400, '9'),
      "-" + std::string(400, '9') + ".5",
      "18446744073709551616",
      "-9223372036854775809",
      "1e-400",
      "-0",
      "[1e400,[-1e400,{\"a\":[1e999,{}]}],[]]",
      "{\"k\":1e400,\"k\":{\"\\u006b\":-1e400},\"\":[[[2e308]]]}",
      "\"\\ud83d\\ude00\\n\\\"\\/\"",
      "[true,false,null,\"\",{\"\\t\":0}]",
  };
  // The top record, records nested one and two levels down, and an element
  // of a list of records.
  const char* places[] = {"", "\"producer\"", "\"training_metadata\"", "\"compatibility\"", "\"features\""};
  // 13 values in 5 places give 65 documents. Catching inside the inner loop turns an exception
  // into a recorded failure and lets the other combinations run.
  for (const std::string& value : values) {
    for (const char* place : places) {
      const std::string doc = with_member_after(text, place, "\"zz\":" + value + ",");
      try {
        EXPECT_EQ(ir::read_model_package_ir_json_text(doc), expected) << value << " in " << place;
      } catch (const JsonReadError& e) {
        ADD_FAILURE() << value << " in " << place << ": " << e.display();
      }
    }
  }
  // The whole reading, to the model.
  EXPECT_NO_THROW(gc::Model::deserialize(with_member_after(text, "", "\"zz\": 1e400, ")));
  EXPECT_NO_THROW(gc::Model::deserialize(with_member_after(text, "", "\"zz\":[[{\"a\":-1e400}]],")));
}

TEST(JsonDocumentReader, SyntaxFailuresInsideUnknownMembersKeepTheirTextAndPosition) {
  // An unconverted number no longer stops the reading first: the syntax
  // failure after it is reported where it stands.
  const Case cases[] = {
      {"[1e400, 01]}", "invalid number at line 1 column 16"},
      {"[1e400,]}", "expected value at line 1 column 14"},
      {"{\"a\":1e400,}}", "key must be a string at line 1 column 18"},
      {"{\"a\" 1e400}}", "expected `:` at line 1 column 12"},
      {"1e400 2}", "expected `,` or `}` at line 1 column 13"},
      {"[1e400 2]}", "expected `,` or `]` at line 1 column 14"},
      {"[1e400", "EOF while parsing a list at line 1 column 12"},
      {"{\"a\":1e400", "EOF while parsing an object at line 1 column 16"},
      {"[1e400, -]}", "invalid number at line 1 column 16"},
      {"[1e400, 1.e5]}", "invalid number at line 1 column 17"},
      {"[1e400, 1e]}", "invalid number at line 1 column 17"},
      {"[1e400, .5]}", "expected value at line 1 column 15"},
      {"[1e400, tru]}", "expected ident at line 1 column 18"},
      // Strings are checked without being kept.
      {"[1e400, \"\\uD800x\"]}", "unexpected end of hex escape at line 1 column 22"},
      {"[1e400, \"\\uDC00\"]}", "lone leading surrogate in hex escape at line 1 column 21"},
      {"[1e400, \"\\uD800\\u0041\"]}", "lone leading surrogate in hex escape at line 1 column 27"},
      {"{\"\\q\":1}}", "invalid escape at line 1 column 10"},
      {"[1e400, \"a\tb\"]}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 17"},
      {"\"ab", "EOF while parsing a string at line 1 column 9"},
  };
  // The opening {"zz": is added here, which is why the rows carry the closing brace of the outer
  // object. Those six bytes count in the columns: in "[1e400, 01]}" the 1 after the leading zero
  // is byte 10 of the row and so column 16.
  for (const auto& c : cases) EXPECT_EQ(document("{\"zz\":" + std::string(c.text)), c.expected) << c.text;
  // Lines and columns inside a skipped value spread over lines.
  EXPECT_EQ(document("{\n\"zz\": [\n  1e400,\n  01]}"), "invalid number at line 4 column 4");
  // After a valid unknown member the reading goes on to the next check.
  EXPECT_EQ(document("{\"zz\":[1e400],\"ir_version\":5}"),
            "invalid type: integer `5`, expected a string at line 1 column 28");
}

TEST(JsonDocumentReader, UnknownMembersOfBufferedRecordsAreStillConverted) {
  const std::string& text = written_document();
  // A tree: its unknown members are buffered like the rest of it, so a number
  // beyond a double fails where it ends; one below the smallest double reads.
  const std::string huge_integer = "1" + std::string(400, '0');
  struct TreeCase {
    std::string member;
    std::string number;  // the failing number inside `member`; empty when it reads
  };
  const TreeCase tree_cases[] = {
      {"\"zz\":1e400,", "1e400"},
      {"\"zz\":[{\"a\":[-1e400]}],", "-1e400"},
      {"\"zz\":" + huge_integer + ",", huge_integer},
      {"\"zz\":[1e-400,-0,18446744073709551616,-9223372036854775809],", ""},
  };
  // Before a tree's tag, and inside one of its nodes.
  for (const auto& c : tree_cases) {
    for (const char* place : {"\"trees\"", "\"nodes\""}) {
    // "trees" leads to the opening brace of the first tree and "nodes" to that of the first node,
    // so the same member is tried at two depths of one buffered value.
    const std::string doc = with_member_after(text, place, c.member);
    std::string expected = "ok";
    if (!c.number.empty()) {
      // The search for the number starts at the inserted member, so an equal run of characters
      // earlier in the document cannot be picked up. Adding the size gives the offset just past
      // the number, where the failure is expected.
      const std::size_t end = doc.find(c.number, doc.find(c.member)) + c.number.size();
      JsonTextReader positions(doc);
      std::uint64_t line, column;
      // This reader parses nothing; it turns a byte offset into the line and column used in
      // messages and fills both variables.
      positions.position_of(end, line, column);
      expected = "number out of range at line " + std::to_string(line) + " column " + std::to_string(column);
    }
    EXPECT_EQ(document(doc), expected) << c.member << " in " << place;
    }
  }

  // A binning element of the preprocessing section, the same way.
  auto preprocessing = [](std::string_view member) {
    const std::string text = "{\"included_in_model\":true,\"numeric_binning\":{\"kind\":\"k\",\"features\":["
                             "{\"kind\":\"binary\",\"feature_index\":0," +
                             std::string(member) + "}]},\"notes\":\"\"}";
    return outcome(text, [](JsonTextReader& r) { ir::read_preprocessing_section_json(r); });
  };
  // The text up to the inserted member is 103 bytes and "x":{"y":1e400 adds 14, so column 117 is
  // the last digit of the number.
  EXPECT_EQ(preprocessing("\"x\":{\"y\":1e400}"), "number out of range at line 1 column 117");
  EXPECT_EQ(preprocessing("\"x\":{\"y\":1e-400}"), "ok");
  // The same member in the plain section around it is only checked.
  EXPECT_EQ(outcome("{\"x\":{\"y\":1e400},\"included_in_model\":true,\"numeric_binning\":{\"kind\":\"k\",\"features\":[]},"
                    "\"notes\":\"\"}",
                    [](JsonTextReader& r) { ir::read_preprocessing_section_json(r); }),
            "ok");
}

TEST(JsonDocumentReader, FailuresInsideBufferedTreesTakeTheListsPosition) {
  const gc::Model model = model_documents::every_model_kind().front().model;
  ir::ModelPackageIr doc = ir::model_to_ir(model);
  // Has to be ASSERT: front() on an empty vector is undefined, so the test must stop here instead
  // of going on.
  ASSERT_FALSE(doc.model.trees.empty());
  // The copy is appended, which gives one tree followed by another and one that closes the list,
  // the two situations compared below.
  doc.model.trees.push_back(doc.model.trees.front());
  // The first of two trees loses the stats of one node: the failure is
  // placed just before the second tree; in the last tree, past the "]".
  for (const bool pretty : {false, true}) {
    for (const std::size_t broken : {std::size_t{0}, std::size_t{1}}) {
      std::string text = pretty ? ir::to_json_pretty(doc) : ir::to_json(doc);
      // The key "representation" marks where a tree begins: the first one after "trees" belongs to
      // the first tree, and the next one to the second.
      std::size_t at = text.find("\"representation\"", text.find("\"trees\""));
      if (broken == 1) at = text.find("\"representation\"", at + 1);
      const std::size_t stats = text.find("\"stats\"", at);
      // Renaming the key makes the real member missing while the old value stays behind as an
      // unknown one. Both names are seven bytes with their quotes, so offsets elsewhere in the
      // text do not move.
      text.replace(stats, 7, "\"statz\"");
      // Steps back from the next key over the separator, which is longer in the indented text. The
      // backward search below starts here, so this offset must not lie before the bracket that
      // closes the list.
      const std::size_t trees_end = text.find("\"aggregation\"") - (pretty ? 5 : 1);
      std::size_t expected_index;
      if (broken == 1) {
        expected_index = text.rfind(']', trees_end) + 1;
      } else {
        // Starting at at + 1 skips the first tree's own key. The backward search then finds the
        // brace that opens the second tree, and the offset of that brace is the number of bytes
        // before it.
        expected_index = text.find("\"representation\"", at + 1);
        expected_index = text.rfind('{', expected_index);
      }
      JsonTextReader positions(text);
      std::uint64_t line, column;
      positions.position_of(expected_index, line, column);
      EXPECT_EQ(document(text), "missing field `stats` at line " + std::to_string(line) + " column " +
                                    std::to_string(column))
          << (pretty ? "indented, tree " : "compact, tree ") << broken;
    }
  }
}

TEST(JsonDocumentReader, ModelDeserializeWrapsReaderFailuresOnly) {
  try {
    // The empty producer fails at its own closing brace, column 14, before the missing members of
    // the outer record can be noticed. what() puts "Invalid JSON: " in front of the reader's text
    // and a full stop behind it.
    gc::Model::deserialize("{\"producer\":{}}");
    ADD_FAILURE() << "an invalid document must fail";
  } catch (const ir::IrError& e) {
    EXPECT_EQ(e.kind(), ir::IrError::Kind::InvalidJson);
    EXPECT_EQ(std::string(e.what()), "Invalid JSON: missing field `library` at line 1 column 14.");
  }
  ir::ModelPackageIr doc = ir::model_to_ir(model_documents::every_model_kind().front().model);
  // Changing just the version leaves the JSON well formed, so the reader succeeds and a later
  // check rejects the document. That failure must keep its own kind and not be turned into
  // InvalidJson.
  doc.ir_version = "0.0.1";
  try {
    gc::Model::deserialize(ir::to_json(doc));
    ADD_FAILURE() << "an unsupported version must fail";
  } catch (const ir::IrError& e) {
    EXPECT_EQ(e.kind(), ir::IrError::Kind::UnsupportedIrVersion);
  }
}

}  // namespace
