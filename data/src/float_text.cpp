#include "gravelwick/data/float_text.hpp"

#include <charconv>
#include <cmath>

#include "gravelwick/data/errors.hpp"

namespace gravelwick_data {

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation with the shortest round-trip digits: at most 309 integer
  // digits (DBL_MAX) or 324 fractional ones (the smallest subnormal), a sign
  // and a point.
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  GW_CHECK(result.ec == std::errc(), "float text fits its buffer");
  return std::string(buffer, result.ptr);
}

}  // namespace gravelwick_data
