#pragma once
// Float text of error messages: shortest round-trip digits, never an exponent.
#include <charconv>
#include <cmath>
#include <string>

namespace gravelwick_core::detail {

inline std::string message_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[400];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

}  // namespace gravelwick_core::detail
