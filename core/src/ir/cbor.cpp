// CBOR encoding of heads and floats.
#include "gravelwick/core/ir/cbor.hpp"

#include <bit>

namespace gravelwick_core {

void CborEncoder::long_head(std::uint8_t major, std::uint64_t value) {
  // Arguments of 24 and up follow the initial byte in 1, 2, 4 or 8 bytes.
  std::uint8_t bytes[9];
  int width;
  std::uint8_t additional;
  if (value <= 0xff) {
    width = 1;
    additional = 24;
  } else if (value <= 0xffff) {
    width = 2;
    additional = 25;
  } else if (value <= 0xffffffffu) {
    width = 4;
    additional = 26;
  } else {
    width = 8;
    additional = 27;
  }
  bytes[0] = static_cast<std::uint8_t>((major << 5) | additional);
  for (int i = 0; i < width; ++i) {
    bytes[1 + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
  }
  out_->insert(out_->end(), bytes, bytes + 1 + width);
}

CborFloat cbor_shortest_float(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const std::uint64_t sign = bits >> 63;
  const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
  const std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  // True when the low `n` bits of `x` are all zero, i.e. nothing is lost by
  // shifting them out.
  auto low_clear = [](std::uint64_t x, int n) { return (x & ((std::uint64_t{1} << n) - 1)) == 0; };

  if (biased == 0x7ff) {
    // Infinities and NaNs keep their sign and payload: they narrow when the
    // payload bits that would be dropped are zero.
    if (low_clear(mantissa, 42)) return {2, (sign << 15) | 0x7c00 | (mantissa >> 42)};
    if (low_clear(mantissa, 29)) return {4, (sign << 31) | 0x7f800000 | (mantissa >> 29)};
    return {8, bits};
  }
  if (biased == 0) {
    if (mantissa == 0) return {2, sign << 15};  // signed zero
    return {8, bits};                           // double subnormals are below every narrower width
  }

  const int exponent = biased - 1023;
  const std::uint64_t significand = mantissa | (std::uint64_t{1} << 52);

  // Half precision: normal for exponents -14..15, subnormal (multiples of
  // 2^-24) for -24..-15.
  if (exponent >= -14 && exponent <= 15) {
    if (low_clear(mantissa, 42)) {
      return {2, (sign << 15) | (static_cast<std::uint64_t>(exponent + 15) << 10) | (mantissa >> 42)};
    }
  } else if (exponent >= -24 && exponent < -14) {
    const int shift = 28 - exponent;
    if (low_clear(significand, shift)) return {2, (sign << 15) | (significand >> shift)};
  }

  // Single precision: normal for -126..127, subnormal (multiples of 2^-149)
  // for -149..-127.
  if (exponent >= -126 && exponent <= 127) {
    if (low_clear(mantissa, 29)) {
      return {4, (sign << 31) | (static_cast<std::uint64_t>(exponent + 127) << 23) | (mantissa >> 29)};
    }
  } else if (exponent >= -149 && exponent < -126) {
    const int shift = -exponent - 97;
    if (low_clear(significand, shift)) return {4, (sign << 31) | (significand >> shift)};
  }

  return {8, bits};
}

void CborEncoder::float64(double value) {
  const CborFloat f = cbor_shortest_float(value);
  std::uint8_t bytes[9];
  bytes[0] = f.width == 2 ? 0xf9 : f.width == 4 ? 0xfa : 0xfb;
  for (int i = 0; i < f.width; ++i) {
    bytes[1 + i] = static_cast<std::uint8_t>(f.bits >> (8 * (f.width - 1 - i)));
  }
  out_->insert(out_->end(), bytes, bytes + 1 + f.width);
}

}  // namespace gravelwick_core
