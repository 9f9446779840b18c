#pragma once
// Texts shared by the document readers: how an unexpected value is described
// in their messages, and UTF-8 checks.
#include <cstdint>
#include <string>
#include <string_view>

namespace gravelwick_core::ir {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8_slow(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) {
  // Short ASCII texts (most keys and names) are checked here.
  if (bytes.size() <= 16) {
    unsigned char any = 0;
    for (char c : bytes) any |= static_cast<unsigned char>(c);
    if (any < 0x80) return true;
  }
  return is_valid_utf8_slow(bytes);
}

// `bytes` as text, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends `text` between double quotes with debug escapes: '"' and '\' get a
// backslash, tab, CR, LF and NUL become \t \r \n \0, other control and
// invisible format characters \u{hex}; everything else stays as it is.
void append_debug_quoted(std::string& out, std::string_view text);

// "string \"...\"": the description of a text value.
std::string describe_text_value(std::string_view text);

// A float in plain decimal notation, never with an exponent, in the fewest
// digits that read back to the same value, ".0" added to a whole value;
// "NaN", "inf", "-inf" for the non-finite values.
std::string plain_float_text(double value);

// Decimal text of a 128-bit integer.
std::string int128_text(__int128 value);
std::string uint128_text(unsigned __int128 value);

// Message templates shared by every reader.
std::string invalid_type_message(std::string_view found, std::string_view expected);
std::string invalid_value_message(std::string_view found, std::string_view expected);
std::string invalid_length_message(std::uint64_t length, std::string_view expected);
std::string missing_field_message(std::string_view name);
std::string duplicate_field_message(std::string_view name);
std::string integer_description(std::uint64_t value);
std::string negative_integer_description(std::int64_t value);
// "{} elements in sequence" ("1 element in sequence").
std::string elements_in_sequence(std::uint64_t count);

}  // namespace gravelwick_core::ir
