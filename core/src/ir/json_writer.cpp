// JSON text output: numbers and strings.
#include "gravelwick/core/ir/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "gravelwick/data/errors.hpp"

namespace gravelwick_core {

void append_json_unsigned(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has exactly 20 digits, so the conversion cannot run out of room and
  // its error code needs no check.
  char buf[20];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

void append_json_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null", 4);
    return;
  }
  // Zero is written apart so that its sign survives; comparing with 0.0 is true for both zeros.
  if (value == 0.0) {
    if (std::signbit(value)) {
      out.append("-0.0", 4);
    } else {
      out.append("0.0", 3);
    }
    return;
  }

  // Shortest round-trip digits in the form [-]d[.ddd]e(+|-)XX; the digits and
  // the decimal exponent are then laid out here.
  char buf[40];
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  GW_CHECK(result.ec == std::errc(), "shortest float text fits its buffer");
  const char* p = buf;
  const char* end = result.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  // Collects the digits without the point. 1234.5 arrives as "1.2345e+03" and leaves "12345" here,
  // with n = 5 and exponent 3. Shortest round-trip text for a double needs at most 17 digits.
  char digits[20];
  int n = 0;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  GW_CHECK(p != end && n > 0, "scientific float text has digits and an exponent");
  ++p;  // 'e'
  bool negative_exponent = *p == '-';
  ++p;  // sign
  int exponent = 0;
  for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;

  // Plain notation covers magnitudes from 1e-5 up to, but not including, 1e16.
  if (exponent >= -5 && exponent < 16) {
    if (exponent >= 0) {
      const int integral = exponent + 1;
      // Too few digits to reach the point: 1200 has "12" and integral 4, so two zeros are added
      // and ".0" marks it as a float. 1234.5 takes the other branch and is split after four
      // digits.
      if (n <= integral) {
        out.append(digits, n);
        out.append(static_cast<std::size_t>(integral - n), '0');
        out.append(".0", 2);
      } else {
        out.append(digits, integral);
        out.push_back('.');
        out.append(digits + integral, n - integral);
      }
    } else {
      out.append("0.", 2);
      // For 0.00012 the exponent is -4, which puts three zeros between the point and "12".
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, n);
    }
    return;
  }

  // Exponent form drops the plus sign and padding zeros: 1.5e+20 becomes 1.5e20, and 1e-07 becomes
  // 1e-7.
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, n - 1);
  }
  out.push_back('e');
  if (negative_exponent) out.push_back('-');
  append_json_unsigned(out, static_cast<std::uint64_t>(std::abs(exponent)));
}

namespace {

// True for the bytes a JSON string cannot hold as they are.
constexpr auto kNeedsEscape = [] {
  struct Table {
    bool entries[256] = {};
  } table;
  for (int c = 0; c < 0x20; ++c) table.entries[c] = true;
  table.entries[static_cast<unsigned char>('"')] = true;
  table.entries[static_cast<unsigned char>('\\')] = true;
  return table;
}();

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kNeedsEscape.entries[c]) continue;
    // Copies the clean bytes since the last escape in one go, then moves `run` past the byte being
    // escaped.
    out.append(text.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\t': out.push_back('t'); break;
      case '\n': out.push_back('n'); break;
      case '\f': out.push_back('f'); break;
      case '\r': out.push_back('r'); break;
      default:
        out.append("u00", 3);
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xf]);
        break;
    }
  }
  // Copies what follows the last escape, which is the whole text when nothing needed escaping.
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

}  // namespace gravelwick_core
