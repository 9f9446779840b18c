#pragma once
// IEEE 754 total order on doubles (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
#include <bit>
#include <cstdint>

namespace gravelwick_core::detail {

inline std::int64_t total_order_key(double value) {
  auto bits = std::bit_cast<std::int64_t>(value);
  // Negative values: flip the magnitude bits so larger magnitudes sort lower.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

inline bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

inline bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

}  // namespace gravelwick_core::detail
