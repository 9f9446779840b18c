/*
 * Checks the exact bytes CborEncoder produces, above all that numbers take the shortest head that
 * keeps them exact. A test hands a writing function to a helper that runs it over a fresh buffer,
 * then compares the result as hex text, so a mismatch prints readable bytes. Floats are covered
 * three ways: a table of boundary values, every half-precision pattern, and random single and
 * double patterns. The last two depend on a separate half-to-double widening written here, which
 * must stay independent of the encoder to be worth comparing with.
 */
#include "gravelwick/core/ir/cbor.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "cbor_bytes.hpp"

namespace {

using gravelwick_core::CborEncoder;
using gravelwick_test::Bytes;
using gravelwick_test::CborBytes;
using gravelwick_test::hex;

// The encoder appends to `out` by reference, so the bytes are complete once `write` returns.
template <class F>
Bytes encode(F write) {
  Bytes out;
  CborEncoder encoder(out);
  write(encoder);
  return out;
}

Bytes float_bytes(double value) {
  return encode([&](CborEncoder& e) { e.float64(value); });
}

// Needed for NaNs with a chosen payload, which no ordinary literal can express.
double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

struct FloatCase {
  double value;
  const char* expected;
};

// Half is used if it reproduces the double exactly, then single, then double. 65505 is odd and
// needs 16 significant bits; a half has 11 and a single 24, so it takes fa.
TEST(CborEncoder, FloatsTakeTheShortestExactWidth) {
  const double inf = std::numeric_limits<double>::infinity();
  // NaNs follow the same rule by mantissa bits: a half keeps the top 10 of the 52 and a single the
  // top 23. In 0x7ff8000020000000 bit 29 is set, the lowest one a single can hold, so the result
  // is 7fc00001.
  const FloatCase cases[] = {
      {0.5, "f9 38 00"},
      {1.0, "f9 3c 00"},
      {inf, "f9 7c 00"},
      {-inf, "f9 fc 00"},
      {0.0, "f9 00 00"},
      {-0.0, "f9 80 00"},
      {0.25, "f9 34 00"},
      {1.5, "f9 3e 00"},
      {300.0, "f9 5c b0"},
      {65504.0, "f9 7b ff"},                         // largest half
      {65505.0, "fa 47 7f e1 00"},                   // needs single
      {65536.0, "fa 47 80 00 00"},                   // beyond the half range
      {0.1, "fb 3f b9 99 99 99 99 99 9a"},
      {static_cast<double>(0.1f), "fa 3d cc cc cd"},  // a float widened to double
      {std::ldexp(1.0, -14), "f9 04 00"},             // smallest normal half
      {std::ldexp(1.0, -24), "f9 00 01"},             // smallest subnormal half
      {std::ldexp(3.0, -24), "f9 00 03"},
      {std::ldexp(1023.0, -24), "f9 03 ff"},          // largest subnormal half
      {std::ldexp(1.0, -25), "fa 33 00 00 00"},       // below every half
      {std::ldexp(1.0, -126), "fa 00 80 00 00"},      // smallest normal single
      {std::ldexp(1.0, -149), "fa 00 00 00 01"},      // smallest subnormal single
      {std::ldexp(1.0, -150), "fb 36 90 00 00 00 00 00 00"},
      {std::ldexp(1.0, 127), "fa 7f 00 00 00"},
      {std::ldexp(1.0, 128), "fb 47 f0 00 00 00 00 00 00"},
      {1e300, "fb 7e 37 e4 3c 88 00 75 9c"},
      {from_bits(1), "fb 00 00 00 00 00 00 00 01"},  // smallest double subnormal
      {std::numeric_limits<double>::quiet_NaN(), "f9 7e 00"},
      {from_bits(0xfff8000000000000), "f9 fe 00"},           // negative quiet NaN
      {from_bits(0x7ff4000000000000), "f9 7d 00"},           // signalling NaN, payload kept
      {from_bits(0x7ff8000020000000), "fa 7f c0 00 01"},     // payload needs single
      {from_bits(0x7ff0000000000001), "fb 7f f0 00 00 00 00 00 01"},  // payload needs double
  };
  for (const auto& c : cases) {
    // Encoded bytes are compared, not values, because NaN never equals itself and the two zeros
    // compare equal.
    EXPECT_EQ(hex(float_bytes(c.value)), hex(CborBytes().raw(c.expected).bytes()))
        << "value bits " << std::hex << std::bit_cast<std::uint64_t>(c.value);
  }
}

// Widens an IEEE half to double; subnormals numerically, NaN payloads by bits.
std::uint64_t half_to_double_bits(std::uint16_t h) {
  const std::uint64_t sign = static_cast<std::uint64_t>(h >> 15) << 63;
  const int exponent = (h >> 10) & 0x1f;
  const std::uint64_t mantissa = h & 0x3ff;
  // An all-ones exponent means infinity or NaN. The 10 mantissa bits move up by 52 - 10 = 42,
  // which keeps the payload and the quiet bit in place.
  if (exponent == 0x1f) return sign | (std::uint64_t{0x7ff} << 52) | (mantissa << 42);
  if (exponent == 0) {
    // A half subnormal is mantissa * 2^-24 with no implicit leading one, yet it is a normal
    // double, so ldexp computes the new exponent. Mantissa 0 gives zero, and the negation below
    // turns it into -0.0 for 0x8000.
    const double magnitude = std::ldexp(static_cast<double>(mantissa), -24);
    return std::bit_cast<std::uint64_t>(sign ? -magnitude : magnitude);
  }
  // Changes the exponent bias from 15 to 1023. For 0x3e00 the exponent field 15 becomes 1023 and
  // mantissa 0x200 becomes bit 51, giving 0x3ff8000000000000, which is 1.5.
  return sign | (static_cast<std::uint64_t>(exponent - 15 + 1023) << 52) | (mantissa << 42);
}

TEST(CborEncoder, EveryHalfPrecisionValueIsWrittenAsHalf) {
  // The counter is 32 bits wide because a 16-bit one would wrap at 0xffff and never end the loop.
  for (std::uint32_t h = 0; h <= 0xffff; ++h) {
    const Bytes got = float_bytes(from_bits(half_to_double_bits(static_cast<std::uint16_t>(h))));
    const Bytes expected{0xf9, static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h)};
    ASSERT_EQ(hex(got), hex(expected)) << "half 0x" << std::hex << h;
  }
}

TEST(CborEncoder, SinglesAndDoublesKeepTheirBitPattern) {
  // Maps the double pattern of each half back to that half. A pattern found here must be written
  // in three bytes, so the map decides the expected width below.
  std::unordered_map<std::uint64_t, std::uint16_t> halves;
  for (std::uint32_t h = 0; h <= 0xffff; ++h) {
    halves.emplace(half_to_double_bits(static_cast<std::uint16_t>(h)), static_cast<std::uint16_t>(h));
  }
  // The fixed seed makes a failing pattern come up again on the next run.
  std::mt19937_64 rng(12345);

  // Random single-precision patterns, widened by the hardware (bitwise for NaN).
  for (int i = 0; i < 200000; ++i) {
    const auto s = static_cast<std::uint32_t>(rng());
    const float f = std::bit_cast<float>(s);
    std::uint64_t d;
    if (std::isnan(f)) {
      // Built by hand because a hardware conversion may set the quiet bit of a signalling NaN. The
      // 23 mantissa bits move up by 52 - 23 = 29.
      d = (static_cast<std::uint64_t>(s >> 31) << 63) | (std::uint64_t{0x7ff} << 52) |
          (static_cast<std::uint64_t>(s & 0x7fffff) << 29);
    } else {
      d = std::bit_cast<std::uint64_t>(static_cast<double>(f));
    }
    Bytes expected;
    if (auto it = halves.find(d); it != halves.end()) {
      expected = {0xf9, static_cast<std::uint8_t>(it->second >> 8), static_cast<std::uint8_t>(it->second)};
    } else {
      expected = {0xfa, static_cast<std::uint8_t>(s >> 24), static_cast<std::uint8_t>(s >> 16),
                  static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s)};
    }
    ASSERT_EQ(hex(float_bytes(from_bits(d))), hex(expected)) << "single 0x" << std::hex << s;
  }

  // Random double patterns: nearly all need eight bytes.
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t d = rng();
    const double v = from_bits(d);
    // A NaN fits if the 29 bits a single would drop are zero; any other value fits if converting
    // to float and back restores the same bits.
    const bool fits_single = std::isnan(v) ? (d & ((std::uint64_t{1} << 29) - 1)) == 0
                                           : std::bit_cast<std::uint64_t>(static_cast<double>(
                                                 static_cast<float>(v))) == d;
    const Bytes got = float_bytes(v);
    if (fits_single) {
      // Only the size is checked, three bytes for a half or five for a single, since the loop
      // above already compares their contents.
      ASSERT_LE(got.size(), 5u);
    } else {
      Bytes expected{0xfb};
      for (int shift = 56; shift >= 0; shift -= 8) expected.push_back(static_cast<std::uint8_t>(d >> shift));
      ASSERT_EQ(hex(got), hex(expected));
    }
  }
}

struct UnsignedCase {
  std::uint64_t value;
  const char* expected;
};

TEST(CborEncoder, UnsignedIntegersUseTheShortestArgument) {
  // The values sit on both sides of each width change: 23 is the last to fit in the initial byte,
  // then 255, 65535 and 4294967295 are the last for one, two and four bytes.
  const UnsignedCase cases[] = {
      {0, "00"},
      {23, "17"},
      {24, "18 18"},
      {255, "18 ff"},
      {256, "19 01 00"},
      {300, "19 01 2c"},
      {65535, "19 ff ff"},
      {65536, "1a 00 01 00 00"},
      {4294967295u, "1a ff ff ff ff"},
      {4294967296u, "1b 00 00 00 01 00 00 00 00"},
      {std::numeric_limits<std::uint64_t>::max(), "1b ff ff ff ff ff ff ff ff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(encode([&](CborEncoder& e) { e.unsigned_integer(c.value); })),
              hex(CborBytes().raw(c.expected).bytes()))
        << c.value;
  }
}

TEST(CborEncoder, HeadersTextsAndSimpleValues) {
  // The first map is complete: "a" holds an empty array and "" holds the three simple values. The
  // later headers announce far more than follows, which works because the encoder writes a header
  // without checking the items after it.
  const Bytes got = encode([](CborEncoder& e) {
    e.map_header(2);
    e.text("a");
    e.array_header(0);
    e.text("");
    e.array_header(3);
    e.boolean(false);
    e.boolean(true);
    e.null();
    e.map_header(24);
    e.text(std::string(24, 'x'));
    e.array_header(70000);
  });
  // A 24-byte text has a one-byte length argument; 'x' is 0x78.
  std::string x24;
  for (int i = 0; i < 24; ++i) x24 += "78";
  // The raw text ends with 78 18, the head of a 24-byte text; the 78s that follow are its content.
  // 70000 is 0x11170 and so needs the four-byte argument.
  const Bytes want =
      CborBytes().raw("a2 61 61 80 60 83 f4 f5 f6 b8 18 78 18").raw(x24).raw("9a 00 01 11 70").bytes();
  EXPECT_EQ(hex(got), hex(want));
}

TEST(CborEncoder, AppendsToTheCallersBuffer) {
  // Bytes already in the buffer must survive, since the encoder may be used in the middle of a
  // larger output.
  Bytes out{0x47, 0x57};
  CborEncoder encoder(out);
  encoder.unsigned_integer(5);
  EXPECT_EQ(hex(out), "47 57 05");
  // encode_buffered in cbor_from_json.hpp relies on this when it pushes raw bytes between encoder
  // calls.
  EXPECT_EQ(&encoder.buffer(), &out);
}

}  // namespace
