// Texts shared by the document readers.
#include "gravelwick/core/ir/reader_text.hpp"

#include <charconv>
#include <cmath>

#include "gravelwick/data/errors.hpp"

namespace gravelwick_core::ir {
namespace {

// Length of the well-formed UTF-8 sequence starting at `i`, or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  // Sorts by lead byte: below 0x80 stands alone, C2..DF lead two bytes, E0..EF three, F0..F4 four.
  // The caller must pass an `i` inside `s`, since this byte is read unchecked.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  const std::size_t left = s.size() - i;
  // Tests the bound before reading, so a sequence cut off by the end of the text gives 0 instead
  // of reading past it.
  auto cont = [&](std::size_t k) { return k < left && (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80; };
  // Two-byte leads start at C2 because C0 and C1 could only spell values below 0x80, which already
  // fit in one byte.
  if (b0 >= 0xc2 && b0 <= 0xdf) return cont(1) ? 2 : 0;
  if (b0 >= 0xe0 && b0 <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xe0 && b1 < 0xa0) return 0;   // overlong
    if (b0 == 0xed && b1 >= 0xa0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xf0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xf4 && b1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  // Reached by a stray continuation byte (80..BF) and by the bytes that never lead a sequence (C0,
  // C1, F5..FF).
  return 0;
}

// Decodes the well-formed sequence of `length` bytes at `i`.
std::uint32_t decode_code_point(std::string_view s, std::size_t i, std::size_t length) {
  // The step through unsigned char keeps bytes above 0x7f from being sign-extended where char is
  // signed, which would set high bits in the result.
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (length) {
    case 1: return b(0);
    // The lead gives its low bits and each continuation byte six more: C3 A9 becomes (0x03 << 6) |
    // 0x29 = 0xE9.
    case 2: return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
    case 3: return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
  }
}

// Characters written as \u{..} by the debug quoting besides the controls:
// invisible format characters and separators.
bool is_invisible(std::uint32_t c) {
  // The last test ignores the lowest bit and the bits above 16, so it catches the final two code
  // points of each plane: U+FFFE and U+FFFF, but also U+1FFFE and U+10FFFF. The range e000..f8ff
  // is the private use area.
  return c == 0xad || (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) ||
         (c >= 0x2060 && c <= 0x2064) || c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb) ||
         (c >= 0xe000 && c <= 0xf8ff) || (c & 0xfffe) == 0xfffe;
}

}  // namespace

// Alternates between two speeds: whole words while they are pure ASCII, then one sequence at a
// time. After a single sequence the word loop is tried again, so ASCII behind a lone accented
// letter is fast once more. Empty input is valid.
bool is_valid_utf8_slow(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    // ASCII runs go eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      // Copied rather than read through a cast pointer, because the text may start at an address
      // not aligned for a 64-bit load.
      __builtin_memcpy(&word, bytes.data() + i, 8);
      // The mask picks the top bit of each of the eight bytes. On a hit `i` stays at the start of
      // the word, and the bytes before the non-ASCII one are stepped over singly below.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    // The word loop can end exactly at the end of the text, and utf8_sequence_length must not be
    // called there.
    if (i >= n) break;
    const std::size_t length = utf8_sequence_length(bytes, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Copies well-formed sequences unchanged and puts U+FFFD in place of what is broken, so the result
// is well-formed whatever the input. The result may be longer than the input, as one bad byte
// turns into three.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t length = utf8_sequence_length(bytes, i);
    if (length == 0) {
      out.append("\xef\xbf\xbd");
      // Skip the maximal prefix of a valid sequence as one replacement.
      const auto b0 = static_cast<unsigned char>(bytes[i]);
      std::size_t skip = 1;
      // Only a byte that can lead a sequence takes continuation bytes with it. E2 82 followed by
      // 'A' skips two bytes for one replacement, then copies the 'A'.
      if (b0 >= 0xc2 && b0 <= 0xf4) {
        while (i + skip < bytes.size() && skip < 4 &&
               (static_cast<unsigned char>(bytes[i + skip]) & 0xc0) == 0x80) {
          ++skip;
        }
        // A prefix that cannot start any sequence (e.g. E0 80) stops at one byte.
        if (skip > 1) {
          const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
          if ((b0 == 0xe0 && b1 < 0xa0) || (b0 == 0xed && b1 >= 0xa0) || (b0 == 0xf0 && b1 < 0x90) ||
              (b0 == 0xf4 && b1 >= 0x90)) {
            // The bytes passed over here are then met one by one as stray continuation bytes: ED
            // A0 80 yields three replacements, not one.
            skip = 1;
          }
        }
      }
      i += skip;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

// Appends to `out` without clearing it, so callers can put a prefix in front, as
// describe_text_value does.
void append_debug_quoted(std::string& out, std::string_view text) {
  static const char* const kHex = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      // Texts reaching here are UTF-8; keep a stray byte as its escape.
      length = 1;
    }
    const std::uint32_t c = decode_code_point(text, i, length);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      case '\n': out.append("\\n"); break;
      case 0: out.append("\\0"); break;
      default:
        // U+0000 has its own short escape above, so this branch sees the remaining controls, DEL
        // with the 80..9f range, and the invisible characters.
        if (c < 0x20 || (c >= 0x7f && c < 0xa0) || is_invisible(c)) {
          out.append("\\u{");
          bool started = false;
          for (int shift = 20; shift >= 0; shift -= 4) {
            const auto digit = (c >> shift) & 0xf;
            if (digit != 0 || started || shift == 0) {
              out.push_back(kHex[digit]);
              started = true;
            }
          }
          out.push_back('}');
        } else {
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  out.push_back('"');
}

std::string describe_text_value(std::string_view text) {
  std::string out = "string ";
  append_debug_quoted(out, text);
  return out;
}

std::string plain_float_text(double value) {
  // NaN and the infinities leave early because their text has no point, and the step at the end
  // would add ".0" to it.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[400];
  // Without a precision, to_chars writes the shortest digits that read back as the same double.
  // Fixed notation can need over 300 characters, for very large values before the point and for
  // very small ones after it, hence the large buffer.
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  GW_CHECK(result.ec == std::errc(), "plain float text fits its buffer");
  std::string out(buf, result.ptr);
  // Fixed notation has no exponent, so a missing point means a whole number: 3 is written "3.0",
  // which sets it apart from an integer in messages.
  if (out.find('.') == std::string::npos) out.append(".0");
  return out;
}

std::string uint128_text(unsigned __int128 value) {
  char buf[48];
  char* p = buf + sizeof buf;
  // Digits come out lowest first, so they fill the buffer from its end. Testing after the step
  // gives zero its one digit. The largest value has 39 digits, well within 48.
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return std::string(p, buf + sizeof buf);
}

std::string int128_text(__int128 value) {
  if (value >= 0) return uint128_text(static_cast<unsigned __int128>(value));
  // The lowest __int128 has no positive counterpart, so negating it directly would overflow.
  // Adding one first avoids that: -5 becomes -4, then 4, then 5 as an unsigned value.
  return "-" + uint128_text(static_cast<unsigned __int128>(-(value + 1)) + 1);
}

// `found` must already be a finished phrase such as "integer `5`", as the describing helpers here
// return it, because no quoting is added.
std::string invalid_type_message(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out.append(found).append(", expected ").append(expected);
  return out;
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out.append(found).append(", expected ").append(expected);
  return out;
}

std::string invalid_length_message(std::uint64_t length, std::string_view expected) {
  std::string out = "invalid length ";
  out.append(std::to_string(length)).append(", expected ").append(expected);
  return out;
}

std::string missing_field_message(std::string_view name) {
  std::string out = "missing field `";
  out.append(name).push_back('`');
  return out;
}

std::string duplicate_field_message(std::string_view name) {
  std::string out = "duplicate field `";
  out.append(name).push_back('`');
  return out;
}

std::string integer_description(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string negative_integer_description(std::int64_t value) {
  return "integer `" + std::to_string(value) + "`";
}

// Zero takes the plural form, which the identity step relies on when it reports that a list should
// have been empty.
std::string elements_in_sequence(std::uint64_t count) {
  return count == 1 ? std::string("1 element in sequence") : std::to_string(count) + " elements in sequence";
}

}  // namespace gravelwick_core::ir
