/*
 * Pins the exact text the JSON helpers append and the documents JsonWriter builds. Number cases
 * come first as a table of exact strings, then as random bit patterns that are parsed back and
 * compared bit by bit. String cases fix which bytes are escaped and how. One shared call sequence
 * is rendered in both styles, so the compact and the indented test differ in layout alone.
 */
#include "gravelwick/core/ir/json_writer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <random>
#include <system_error>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace {

using gravelwick_core::append_json_float;
using gravelwick_core::append_json_string;
using gravelwick_core::JsonStyle;
using gravelwick_core::JsonWriter;

std::string float_text(double value) {
  std::string out;
  append_json_float(out, value);
  return out;
}

struct FloatCase {
  double value;
  const char* expected;
};

TEST(JsonFloat, ShortestRoundTripText) {
  const double inf = std::numeric_limits<double>::infinity();
  // Plain decimals cover magnitudes from 1e-5 up to but not including 1e16, and values beyond
  // either end switch to an exponent. A whole number keeps ".0" in plain form so it still reads as
  // a float, but 1e16 gets no ".0". NaN and both infinities become null because JSON has no number
  // for them, while negative zero keeps its sign.
  const FloatCase cases[] = {
      {1.0, "1.0"},
      {300.0, "300.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::quiet_NaN(), "null"},
      {inf, "null"},
      {-inf, "null"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {-1.0, "-1.0"},
      {-0.00001, "-0.00001"},
      {0.000012345, "0.000012345"},
      {9.999999999999999e-6, "9.999999999999999e-6"},  // just below 1e-5
      {9999999999999998.0, "9999999999999998.0"},      // just below 1e16
      {123456.789, "123456.789"},
      {1.0 / 3.0, "0.3333333333333333"},
      {9007199254740992.0, "9007199254740992.0"},
      {18446744073709551615.0, "1.8446744073709552e19"},
      {1.23e20, "1.23e20"},
      {-1e100, "-1e100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_text(c.value), c.expected);
  }
}

TEST(JsonFloat, TextReadsBackToTheSameDouble) {
  // Every finite output parses back to the identical value, over random bit
  // patterns (all magnitudes, subnormals included).
  std::mt19937_64 rng(7);
  // The engine has a fixed seed and its output is set by the standard, so a failing pattern comes
  // up again on the next run.
  for (int i = 0; i < 100000; ++i) {
    const double v = std::bit_cast<double>(rng());
    // Patterns with all exponent bits set are NaN or infinity. They print as null, which
    // from_chars could not read back as a number.
    if (!std::isfinite(v)) continue;
    const std::string text = float_text(v);
    double back = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(result.ec, std::errc()) << text;
    // from_chars succeeds on a valid prefix, so the end pointer must be checked too, or trailing
    // characters would go unnoticed.
    ASSERT_EQ(result.ptr, text.data() + text.size()) << text;
    // Comparing bits tells -0.0 from 0.0, which == treats as equal.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << text;
    // The parser accepts "1e+16" as well as "1e16", so the ban on a plus sign needs its own check.
    ASSERT_EQ(text.find('+'), std::string::npos) << text;
  }
}

// The input is a string_view so that its length counts embedded zero bytes: "a\0b"sv has three
// bytes, where a plain C string would end after the first.
struct StringCase {
  std::string_view input;
  const char* expected;
};

TEST(JsonString, EscapesQuotesBackslashesAndControls) {
  using namespace std::string_view_literals;
  const StringCase cases[] = {
      {""sv, R"("")"},
      {"plain text"sv, R"("plain text")"},
      {"a\"b"sv, R"("a\"b")"},
      {"a\\b"sv, R"("a\\b")"},
      {"\b\t\n\f\r"sv, R"("\b\t\n\f\r")"},
      {"\x01\x1f"sv, R"("\u0001\u001f")"},
      {"a\0b"sv, R"("a\u0000b")"},
      {"\x0b"sv, R"("\u000b")"},
      {"/ \x7f"sv, "\"/ \x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac"sv, "\"caf\xc3\xa9 \xe2\x82\xac\""},  // UTF-8 passes unchanged
      {"<=", R"("<=")"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.input);
    EXPECT_EQ(out, c.expected);
  }
}

// A small structure written through the writer interface.
void write_sample(JsonWriter& w) {
  // The argument of each begin call equals the number of members or elements that follow, here
  // name, seed, empty and items. Keep it in step when adding a member.
  w.begin_object(4);
  w.key("name");
  w.string("x");
  w.key("seed");
  // The largest 64-bit value has no exact double, so a detour through floating point would print
  // different digits.
  w.unsigned_integer(std::numeric_limits<std::uint64_t>::max());
  w.key("empty");
  w.begin_array(0);
  w.end_array();
  w.key("items");
  w.begin_array(2);
  w.number(1.0);
  w.begin_object(2);
  w.key("ok");
  w.boolean(true);
  w.key("none");
  w.null();
  w.end_object();
  w.end_array();
  w.end_object();
}

TEST(JsonWriter, CompactHasNoWhitespace) {
  JsonWriter w(JsonStyle::Compact);
  write_sample(w);
  EXPECT_EQ(w.take(),
            R"({"name":"x","seed":18446744073709551615,"empty":[],"items":[1.0,{"ok":true,"none":null}]})");
}

TEST(JsonWriter, IndentedByTwoSpacesPerLevel) {
  JsonWriter w(JsonStyle::Indented);
  write_sample(w);
  // An empty array stays on one line as [] even in indented style, while a filled one puts each
  // element on its own line.
  EXPECT_EQ(w.take(),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"seed\": 18446744073709551615,\n"
            "  \"empty\": [],\n"
            "  \"items\": [\n"
            "    1.0,\n"
            "    {\n"
            "      \"ok\": true,\n"
            "      \"none\": null\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(JsonWriter, TopLevelScalarsAndEmptyContainers) {
  JsonWriter a(JsonStyle::Indented);
  a.begin_array(0);
  a.end_array();
  EXPECT_EQ(a.take(), "[]");

  JsonWriter b(JsonStyle::Indented);
  b.number(0.5);
  EXPECT_EQ(b.take(), "0.5");

  JsonWriter c(JsonStyle::Indented);
  // The inner empty array is the first of two elements, so this checks that closing it still leads
  // to a comma and a new line before false.
  c.begin_array(2);
  c.begin_array(0);
  c.end_array();
  c.boolean(false);
  c.end_array();
  EXPECT_EQ(c.take(), "[\n  [],\n  false\n]");
}

}  // namespace
