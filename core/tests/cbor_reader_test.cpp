// The CBOR reader's headers, scalars, strings, skipping, nesting and failure
// texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "cbor_bytes.hpp"
#include "gravelwick/core/ir/cbor_reader.hpp"

namespace ir = gravelwick_core::ir;
using gravelwick_test::Bytes;
using gravelwick_test::CborBytes;
using ir::CborReader;
using ir::CborReadError;

namespace {

// Turns blank-separated hex digits into bytes, the opposite direction of the `hex` that
// cbor_test.cpp applies to encoded output.
Bytes hex(std::string_view h) { return CborBytes().raw(h).bytes(); }

// Runs `read` over `bytes` and returns the failure's diagnostic text, or
// "ok" when it succeeds.
std::string outcome(const Bytes& bytes, const std::function<void(CborReader&)>& read) {
  // A temporary passed as `bytes` lives until the calling expression ends, so it outlasts the
  // reader whether or not the reader copies it.
  CborReader reader(bytes);
  try {
    // Only CborReadError becomes text; anything else thrown by `read` escapes and fails the test.
    read(reader);
  } catch (const CborReadError& e) {
    return e.diagnostic();
  }
  return "ok";
}

// Spells the diagnostic of a failure that carries no offset. Failures that know where the item
// starts print Some(n) in place of None, as read_bool's do. The message goes in unescaped.
std::string semantic(std::string_view message) { return "Semantic(None, \"" + std::string(message) + "\")"; }

// Expected when the input ends too early: inside a head's argument, inside a string's content, or
// before an announced element.
const char* const kIo = "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })";

// The limit is 2^64 - 1 however the number is spelled. A tag-2 bignum of 00 and eight ff bytes
// fits once the zero is dropped, while 01 and eight 00 bytes is 2^64, one too many. Seventeen
// significant bytes exceed even 128 bits and get a message of their own.
TEST(CborReader, UnsignedMembersAcceptEveryWidthAndBignumsAndRefuseTheRest) {
  struct Case {
    const char* bytes;
    std::string expected;  // value in decimal, or the diagnostic
  };
  // Syntax carries the offset of the offending head: 1f alone gives 0, and behind the one-byte tag
  // c1 it gives 1.
  const Case cases[] = {
      {"17", "23"},
      {"1818", "24"},
      {"19 0100", "256"},
      {"1a 00010000", "65536"},
      {"1b ffffffffffffffff", "18446744073709551615"},
      {"c1 05", "5"},                      // a tag other than 2 and 3 is skipped
      {"c2 42 0100", "256"},               // tag-2 bignum
      {"c2 49 00 ff ff ff ff ff ff ff ff", "18446744073709551615"},  // leading zero dropped
      {"c2 5f 41 01 41 00 ff", "256"},     // indefinite bignum bytes
      {"c2 49 01 00 00 00 00 00 00 00 00", semantic("integer too large")},
      {"c2 51 0102030405060708090a0b0c0d0e0f1011", semantic("bigint too large")},
      {"c3 41 01", semantic("unexpected negative integer")},
      {"20", semantic("unexpected negative integer")},
      {"c2 01", semantic("invalid type: integer `1`, expected bytes")},
      {"f9 4200", semantic("invalid type: floating point `3.0`, expected integer")},
      {"3b ffffffffffffffff", semantic("unexpected negative integer")},
      {"1b 00", kIo},
      {"1c", "Syntax(0)"},
      {"1f", "Syntax(0)"},
      {"c1 1f", "Syntax(1)"},
  };
  for (const auto& c : cases) {
    std::string got = outcome(hex(c.bytes), [&](CborReader& r) {
      const auto v = r.read_unsigned();
      throw CborReadError::semantic(std::to_string(v));
    });
    // A value read is reported through a marker failure so one table serves both.
    if (got.starts_with("Semantic(None, \"") && got.size() > 17 && std::isdigit(static_cast<unsigned char>(got[16]))) {
      // The prefix `Semantic(None, "` is 16 characters and the closing quote and parenthesis are 2
      // more, so a value of 23 gives a string of 20 and substr(16, 2) returns "23". Real messages
      // start with a letter and are left whole.
      got = got.substr(16, got.size() - 18);
    }
    EXPECT_EQ(got, c.expected) << c.bytes;
  }
}

// read_text is only the probe: none of these items is a text, so each call fails and its message
// must describe the item that was there.
TEST(CborReader, TypeFailuresDescribeTheItemFound) {
  struct Case {
    const char* bytes;
    const char* description;
  };
  // A negative head stores -1 - value, so the argument 2^64 - 1 describes -2^64, which no 64-bit
  // integer holds. Floats are printed in plain decimal, without an exponent even for 1e-7.
  const Case cases[] = {
      {"00", "integer `0`"},
      {"3b ffffffffffffffff", "integer `-18446744073709551616`"},
      {"f9 3e00", "floating point `1.5`"},
      {"fb 3e7ad7f29abcaf48", "floating point `0.0000001`"},
      {"fa 7f800000", "floating point `inf`"},
      {"f9 fc00", "floating point `-inf`"},
      {"f9 7e00", "floating point `NaN`"},
      {"f4", "boolean `false`"},
      {"f5", "boolean `true`"},
      {"f6", "null"},
      {"f7", "undefined"},
      {"f0", "simple"},
      {"40", "bytes"},
      {"80", "sequence"},
      {"a0", "map"},
      {"ff", "break"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(hex(c.bytes), [](CborReader& r) { r.read_text(); }),
              semantic(std::string("invalid type: ") + c.description + ", expected string"))
        << c.bytes;
  }
}

TEST(CborReader, FloatsWidenExactlyFromEveryPrecision) {
  struct Case {
    const char* bytes;
    double value;
  };
  const Case cases[] = {
      {"f9 0000", 0.0},
      {"f9 0001", 5.9604644775390625e-8},  // smallest half subnormal
      {"f9 7bff", 65504.0},
      {"fa 3f800000", 1.0},
      {"fa 00000001", 1.401298464324817e-45},
      {"fb 3ff199999999999a", 1.1},
      {"c1 fb 3ff199999999999a", 1.1},
  };
  for (const auto& c : cases) {
    const Bytes bytes = hex(c.bytes);
    CborReader reader(bytes);
    // Compared with == and not with a tolerance, because widening a half or single to double loses
    // nothing.
    EXPECT_EQ(reader.read_float(), c.value) << c.bytes;
    // Shows that the tag, the head and the whole payload were consumed.
    EXPECT_TRUE(reader.at_end());
  }
  // Negative zero has its own check because -0.0 == 0.0, so the table's comparison would not
  // notice a lost sign.
  const Bytes neg_zero = hex("f9 8000");
  CborReader reader(neg_zero);
  EXPECT_TRUE(std::signbit(reader.read_float()));
  // Integers are not converted: a whole number written as an integer is refused where a float is
  // expected.
  EXPECT_EQ(outcome(hex("01"), [](CborReader& r) { r.read_float(); }),
            semantic("invalid type: integer `1`, expected float"));
}

// A text failure is reported at the head of the string or chunk at fault, not at the bad byte. In
// 7f 61 61 61 c3 ff the second chunk's head is at offset 3 and the broken character at 4, so the
// result is Syntax(3).
TEST(CborReader, TextsJoinChunksAndRefuseBrokenUtf8AtTheHeader) {
  struct Case {
    const char* bytes;
    std::string expected;
  };
  // Each chunk must be valid UTF-8 by itself. In c3 28 the first byte opens a two-byte character,
  // but 28 is not a continuation byte.
  const Case cases[] = {
      {"63 616263", "abc"},
      {"7f 62 6162 61 63 ff", "abc"},
      {"7f ff", ""},
      {"62 c3a9", "\xc3\xa9"},
      {"62 c328", "Syntax(0)"},
      {"c1 62 c328", "Syntax(1)"},
      {"7f 61 61 61 c3 ff", "Syntax(3)"},            // a character split between chunks
      {"7f 61 61 41 62 ff", "Syntax(3)"},            // a byte-string chunk
      {"7f 61 61 7f 61 62 ff ff", "Syntax(3)"},      // an indefinite chunk inside
      {"65 6162", kIo},
      {"7b 00000000ffffffff 61", kIo},               // a huge length does not allocate
      {"42 6162", semantic("invalid type: bytes, expected string")},
  };
  for (const auto& c : cases) {
    std::string text;
    // `text` is assigned only when read_text returns, so it stays empty on failure and the
    // diagnostic is compared instead.
    const std::string got = outcome(hex(c.bytes), [&](CborReader& r) { text = r.read_text(); });
    EXPECT_EQ(got == "ok" ? text : got, c.expected) << c.bytes;
  }
}

// Unlike the other type failures here, this one carries an offset, and it is that of the item
// behind the tags: for c1 00 the integer sits at 1. Even tag 2, which introduces a bignum
// elsewhere, is skipped in front of a boolean.
TEST(CborReader, BooleansSkipTagsAndReportTheItemOffset) {
  EXPECT_EQ(outcome(hex("c1 c2 f5"), [](CborReader& r) { EXPECT_TRUE(r.read_bool()); }), "ok");
  EXPECT_EQ(outcome(hex("c1 00"), [](CborReader& r) { r.read_bool(); }), "Semantic(Some(1), \"expected bool\")");
  EXPECT_EQ(outcome(hex("f6"), [](CborReader& r) { r.read_bool(); }), "Semantic(Some(0), \"expected bool\")");
}

TEST(CborReader, KeysAreBoundedDefiniteStrings) {
  // Additional information 25 announces a two-byte big-endian length, so a text key of 4096 bytes
  // starts with 79 10 00 and a byte-string key of 4097 with 59 10 01.
  auto long_key = [](std::uint8_t major, std::size_t n) {
    Bytes b{static_cast<std::uint8_t>((major << 5) | 25), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n & 0xff)};
    b.insert(b.end(), n, 'k');
    return b;
  };
  // 4096 bytes is the longest key accepted. One byte more is refused with a type message, not a
  // length message, and so is an indefinite key even when it is empty.
  EXPECT_EQ(outcome(long_key(3, 4096), [](CborReader& r) { EXPECT_EQ(r.read_key().size(), 4096u); }), "ok");
  EXPECT_EQ(outcome(long_key(3, 4097), [](CborReader& r) { r.read_key(); }),
            semantic("invalid type: string, expected str or bytes"));
  EXPECT_EQ(outcome(long_key(2, 4097), [](CborReader& r) { r.read_key(); }),
            semantic("invalid type: bytes, expected str or bytes"));
  EXPECT_EQ(outcome(hex("7f ff"), [](CborReader& r) { r.read_key(); }),
            semantic("invalid type: string, expected str or bytes"));
  EXPECT_EQ(outcome(hex("00"), [](CborReader& r) { r.read_key(); }),
            semantic("invalid type: integer `0`, expected str or bytes"));
  // Tags in front of a key are skipped, and a byte string yields the same key as a text would.
  EXPECT_EQ(outcome(hex("d9d9f7 42 6b31"), [](CborReader& r) { EXPECT_EQ(r.read_key(), "k1"); }), "ok");
}

TEST(CborReader, SkippingChecksWhatItDrops) {
  struct Case {
    const char* bytes;
    std::string expected;
  };
  // Skipped bignums are still range-checked. For tag 3 the value is -1 - n, so n = 2^127 - 1 gives
  // -2^127, the lowest signed 128-bit number, and n = 2^127 is refused. Over 16 bytes, the item
  // counts as an ordinary tagged byte string.
  const Case cases[] = {
      {"a2 00 01 f5 80", "ok"},                   // integer keys inside a skipped map
      {"9f 01 f7 fb 0000000000000000 ff", "ok"},
      {"c1 c1 c1 00", "ok"},
      {"c3 50 7fffffffffffffffffffffffffffffff", "ok"},
      {"c3 50 80000000000000000000000000000000", semantic("integer too large")},
      {"c2 51 0102030405060708090a0b0c0d0e0f1011", "ok"},  // 17 bytes: a tag over bytes
      {"ff", semantic("invalid type: break, expected non-break")},
      {"f0", semantic("invalid type: simple, expected known simple value")},
      {"81 ff", semantic("invalid type: break, expected non-break")},
      {"62 c328", "Syntax(0)"},
      {"9b 00000000ffffffff", kIo},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(hex(c.bytes), [](CborReader& r) { r.skip_value(); }), c.expected) << c.bytes;
  }
}

TEST(CborReader, NestingBudgetCountsOpenContainersAndSkippedTags) {
  // Builds `depth` one-element arrays or tags around a single 0, so each opener costs one unit of
  // the budget.
  auto nested = [](std::size_t depth, std::uint8_t opener) {
    Bytes b(depth, opener);
    b.push_back(0x00);
    return b;
  };
  for (std::uint8_t opener : {std::uint8_t{0x81}, std::uint8_t{0xc1}}) {
    EXPECT_EQ(outcome(nested(10, opener), [](CborReader& r) { r.skip_value(); }), "ok");
    // Eleven levels against a budget of ten. The bytes are a named object because the reader is
    // used over several statements.
    const Bytes deep = nested(11, opener);
    CborReader reader(deep, 10);
    EXPECT_THROW(reader.skip_value(), CborReadError);
    EXPECT_EQ(reader.nesting_budget(), 10u) << "the budget is given back on failure";
  }
  // No budget is passed here, so this shows that the default lies below 300.
  EXPECT_EQ(outcome(nested(300, 0x81), [](CborReader& r) { r.skip_value(); }), "RecursionLimitExceeded");
}

TEST(CborReader, ListsTakeArraysOrByteStringsAndReserveBoundedStorage) {
  // The first callback reads one array element; the second converts one byte when the list arrives
  // as a byte string. The tagged 43 010203 therefore yields 1.0, 2.0 and 3.0.
  auto read_floats = [](CborReader& r) {
    return r.read_list<double>([&] { return r.read_float(); }, [](std::uint8_t b) { return double(b); });
  };
  const Bytes bytes = hex("c1 43 010203");
  CborReader reader(bytes);
  EXPECT_EQ(read_floats(reader), (std::vector<double>{1.0, 2.0, 3.0}));

  const Bytes indefinite = hex("9f f93c00 ff");
  CborReader reader2(indefinite);
  EXPECT_EQ(read_floats(reader2), (std::vector<double>{1.0}));

  // An array announcing 2^32 elements, then the end of the input.
  EXPECT_EQ(outcome(hex("9b 0000000100000000"), [&](CborReader& r) { read_floats(r); }), kIo);
  EXPECT_EQ(outcome(hex("a0"), [&](CborReader& r) { read_floats(r); }),
            semantic("invalid type: map, expected array"));
  // A failure inside an element reaches the caller unchanged, without list context.
  EXPECT_EQ(outcome(hex("82 f93c00 01"), [&](CborReader& r) { read_floats(r); }),
            semantic("invalid type: integer `1`, expected float"));
}

TEST(CborReader, OptionalTestSeesTagsAsValues) {
  const Bytes null_item = hex("f6");
  CborReader reader(null_item);
  EXPECT_TRUE(reader.read_null_or_undefined());
  const Bytes tagged_null = hex("c1 f6");
  CborReader reader2(tagged_null);
  EXPECT_FALSE(reader2.read_null_or_undefined());
  // After false the item can still be read: read_float gets past the tag and meets the null. The
  // comma expression only gives the right operand a bool value.
  EXPECT_EQ(outcome(tagged_null, [](CborReader& r) { r.read_null_or_undefined() || (r.read_float(), true); }),
            semantic("invalid type: null, expected float"));
}

}  // namespace
