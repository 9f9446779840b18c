#include "gravelwick/data/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "gravelwick/data/errors.hpp"

namespace gravelwick_data {

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come from the scientific form
  // ([-]d[.ddd]e(+|-)XX); they are then laid out positionally. (The fixed form
  // of to_chars would print large values with their exact binary digits,
  // 1e23 as 99999999999999991611392.)
  char buffer[40];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  GW_CHECK(result.ec == std::errc(), "float text fits its buffer");
  const char* p = buffer;
  const char* const end = result.ptr;
  std::string out;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  std::string digits;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits.push_back(*p);
  }
  GW_CHECK(p != end && !digits.empty(), "scientific float text has digits and an exponent");
  const int exponent = std::atoi(std::string(p + 1, end).c_str());
  const auto n = static_cast<int>(digits.size());
  if (value == 0.0) {
    out.push_back('0');
  } else if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
  } else if (n <= exponent + 1) {
    out.append(digits);
    out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  }
  return out;
}

}  // namespace gravelwick_data
