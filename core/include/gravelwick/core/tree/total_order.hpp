#pragma once
// The IEEE 754 total order on doubles, which every learner's tie rules use.
#include <bit>
#include <cstdint>

namespace gravelwick_core::tree {

// Key whose signed integer order is the IEEE 754 total order of `x`:
// -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
inline std::int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}
inline bool total_greater(double a, double b) { return total_order_key(a) > total_order_key(b); }
inline bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }
inline bool total_equal(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

}  // namespace gravelwick_core::tree
