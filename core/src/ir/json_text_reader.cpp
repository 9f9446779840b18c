// JSON text tokens, member values, skipping and failure positions.
#include "gravelwick/core/ir/json_text_reader.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "gravelwick/core/ir/reader_text.hpp"
#include "gravelwick/core/ir/json_writer.hpp"

namespace gravelwick_core::ir {

// ---------------------------------------------------------------------------
// JsonReadError

JsonReadError::JsonReadError(std::string message, std::uint64_t line, std::uint64_t column)
    : message_(std::move(message)), line_(0), column_(0) {
  // Goes through `set_position` so that `display_` is built in one place. A line of 0 gives an
  // error without a position, whose display text is the bare message.
  set_position(line, column);
}

// Rebuilds `display_` from `message_` on each call, so a later position replaces the earlier one
// instead of being appended to it.
void JsonReadError::set_position(std::uint64_t line, std::uint64_t column) {
  line_ = line;
  column_ = column;
  display_ = message_;
  if (line_ != 0) {
    display_.append(" at line ").append(std::to_string(line_)).append(" column ").append(std::to_string(column_));
  }
}

// ---------------------------------------------------------------------------
// Numbers

double JsonNumber::to_double() const {
  switch (kind) {
    // Integers beyond 2^53 may be rounded here, since a double holds 53 significant bits.
    case Kind::Unsigned: return static_cast<double>(unsigned_value);
    case Kind::Signed: return static_cast<double>(signed_value);
    case Kind::Float: break;
  }
  return float_value;
}

std::string JsonNumber::describe() const {
  switch (kind) {
    case Kind::Unsigned: return integer_description(unsigned_value);
    case Kind::Signed: return negative_integer_description(signed_value);
    case Kind::Float: break;
  }
  // The backquotes wrap the value as the JSON writer prints it, so 2.0 reads "floating point
  // `2.0`" and cannot be mistaken for an integer.
  std::string out = "floating point `";
  append_json_float(out, float_value);
  out.push_back('`');
  return out;
}

// ---------------------------------------------------------------------------
// Positions and failures

void JsonTextReader::position_of(std::size_t index, std::uint64_t& line, std::uint64_t& column) const {
  if (index > text_.size()) index = text_.size();
  std::uint64_t lines = 1;
  std::size_t line_start = 0;
  const char* base = text_.data();
  const char* p = base;
  const char* end = base + index;
  while (p < end) {
    const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (hit == nullptr) break;
    const char* lf = static_cast<const char*>(hit);
    ++lines;
    line_start = static_cast<std::size_t>(lf - base) + 1;
    p = lf + 1;
  }
  line = lines;
  column = index - line_start;
}

// For a byte that is wrong where it stands and has not been consumed. Adding one makes the column
// count that byte: in "[x" with `index_` at 1, the error says column 2. At the end of the text
// there is no byte to include, so `index_` is used as it is.
void JsonTextReader::fail_at_byte(std::string message) const {
  std::uint64_t line, column;
  position_of(index_ < text_.size() ? index_ + 1 : index_, line, column);
  throw JsonReadError(std::move(message), line, column);
}

// For a token that was read in full and then refused. `index_` already lies past it, so the column
// is that of its last byte.
void JsonTextReader::fail_here(std::string message) const {
  std::uint64_t line, column;
  position_of(index_, line, column);
  throw JsonReadError(std::move(message), line, column);
}

// Reports the end of the text wherever `index_` stands, because the fault is the input running
// out.
void JsonTextReader::fail_at_end(std::string message) const {
  std::uint64_t line, column;
  position_of(text_.size(), line, column);
  throw JsonReadError(std::move(message), line, column);
}

// Fills in a position only where there is none, so an error raised closer to the problem keeps its
// more exact place.
void JsonTextReader::attach_position(JsonReadError& error) const {
  if (error.has_position()) return;
  std::uint64_t line, column;
  position_of(index_, line, column);
  error.set_position(line, column);
}

// Returns the first byte of the value without consuming it. Callers branch on it and advance
// `index_` themselves.
int JsonTextReader::peek_value_start() {
  skip_whitespace();
  if (at_end()) fail_at_end("EOF while parsing a value");
  return peek();
}

JsonTextReader::Nesting::Nesting(JsonTextReader& reader) : reader_(&reader) {
  // The budget never drops below 1: starting from 3, two nested guards succeed (3 to 2 to 1) and a
  // third fails. The test comes before the decrement, so a refused level leaves the budget
  // unchanged.
  if (reader.budget_ <= 1) reader.fail_at_byte("recursion limit exceeded");
  --reader.budget_;
}

// ---------------------------------------------------------------------------
// Strings

namespace {

// Bytes that end the plain run of a string: the quote, the backslash and
// the control characters.
struct StringStops {
  // Indexed by the byte as unsigned char; a plain char may be negative and would index outside the
  // table. Bytes from 0x80 up are not stops, so multi-byte UTF-8 sequences stay inside the plain
  // run.
  bool stop[256];
  constexpr StringStops() : stop() {
    for (int i = 0; i < 0x20; ++i) stop[i] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StringStops kStringStops{};

// Takes both letter cases and returns -1 for anything that is not a hex digit, which `read_hex4`
// turns into an error.
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Picks the length from the size of the code point, one to four bytes. For 0xe9 the two-byte
// branch gives 0xc0 | 3 = 0xc3 and 0x80 | 0x29 = 0xa9. Surrogates are not tested here;
// `string_body` has already combined or refused them.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

}  // namespace

// Expects `index_` just past the opening quote and leaves it just past the closing one. A string
// without escapes is returned as a view into `text_`, with no copy. One with escapes is returned
// as a view of `scratch_`, which the next such string overwrites, so a caller that keeps the text
// must copy it. With `kUnescape` false the same checks run but nothing is stored, and a string
// with escapes yields an empty view.
template <bool kUnescape>
inline std::string_view JsonTextReader::string_body() {
  const std::size_t start = index_;
  const std::size_t n = text_.size();
  const char* data = text_.data();
  std::size_t i = index_;
  while (i < n && !kStringStops.stop[static_cast<unsigned char>(data[i])]) ++i;
  if (i < n && data[i] == '"') {
    index_ = i + 1;
    // Tells the two sources apart: false means the view points into `text_`, true that it points
    // into `scratch_`.
    if constexpr (kUnescape) last_escaped_ = false;
    return text_.substr(start, i - start);
  }
  // Escapes (or a failure): unescape into the scratch buffer, or only check
  // them when skipping.
  if constexpr (kUnescape) {
    // Saves the plain text before the first escape, as the loop below starts at the stop byte and
    // does not go back for it.
    scratch_.assign(data + start, i - start);
    last_escaped_ = true;
  }
  index_ = i;
  // Reads the four hex digits of a \u escape.
  auto read_hex4 = [&]() -> std::uint32_t {
    std::uint32_t value = 0;
    for (int k = 0; k < 4; ++k) {
      if (index_ >= n) fail_at_end("EOF while parsing a string");
      const int digit = hex_value(static_cast<unsigned char>(data[index_]));
      if (digit < 0) fail_at_byte("invalid escape");
      // Each digit shifts the earlier ones up by four bits: "00e9" goes 0, 0, 0xe, 0xe9.
      value = (value << 4) | static_cast<std::uint32_t>(digit);
      ++index_;
    }
    return value;
  };
  auto keep = [&](char c) {
    // Compiles to nothing when skipping, so the switch below checks escapes in both modes but
    // writes only in one.
    if constexpr (kUnescape) scratch_.push_back(c);
  };
  for (;;) {
    if (index_ >= n) fail_at_end("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(data[index_]);
    if (c == '"') {
      ++index_;
      if constexpr (kUnescape) return scratch_;
      return {};
    }
    if (c < 0x20) fail_at_byte("control character (\\u0000-\\u001F) found while parsing a string");
    if (c != '\\') {
      // A plain run up to the next stop byte.
      std::size_t j = index_;
      while (j < n && !kStringStops.stop[static_cast<unsigned char>(data[j])]) ++j;
      // Copies the whole run at once. The byte at `index_` is known not to be a stop byte, so the
      // run is never empty and the loop moves forward.
      if constexpr (kUnescape) scratch_.append(data + index_, j - index_);
      index_ = j;
      continue;
    }
    ++index_;
    if (index_ >= n) fail_at_end("EOF while parsing a string");
    const char e = data[index_];
    switch (e) {
      case '"': keep('"'); break;
      case '\\': keep('\\'); break;
      case '/': keep('/'); break;
      case 'b': keep('\b'); break;
      case 'f': keep('\f'); break;
      case 'n': keep('\n'); break;
      case 'r': keep('\r'); break;
      case 't': keep('\t'); break;
      case 'u': {
        ++index_;
        std::uint32_t cp = read_hex4();
        if (cp >= 0xdc00 && cp <= 0xdfff) {
          // `read_hex4` has moved past the fourth digit. Stepping back one lets `fail_at_byte`
          // report that digit instead of the byte after the escape.
          --index_;
          fail_at_byte("lone leading surrogate in hex escape");
        }
        if (cp >= 0xd800 && cp <= 0xdbff) {
          if (index_ >= n) fail_at_end("EOF while parsing a string");
          if (data[index_] != '\\') fail_at_byte("unexpected end of hex escape");
          ++index_;
          if (index_ >= n) fail_at_end("EOF while parsing a string");
          if (data[index_] != 'u') fail_at_byte("unexpected end of hex escape");
          ++index_;
          const std::uint32_t low = read_hex4();
          if (low < 0xdc00 || low > 0xdfff) {
            --index_;
            fail_at_byte("lone leading surrogate in hex escape");
          }
          cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        }
        if constexpr (kUnescape) append_utf8(scratch_, cp);
        continue;  // index_ already past the escape
      }
      default: fail_at_byte("invalid escape");
    }
    ++index_;
  }
}

std::string_view JsonTextReader::read_string_body() { return string_body<true>(); }

// ---------------------------------------------------------------------------
// Numbers and literals

inline JsonTextReader::NumberSyntax JsonTextReader::scan_number() {
  // Checks the JSON number grammar and returns offsets into the text without computing a value, so
  // `skip_value` can use it too. `index_` must be on a '-' or a digit, as the first byte is read
  // without an end check; it finishes just past the number.
  const std::size_t start = index_;
  const std::size_t n = text_.size();
  const char* data = text_.data();
  // Includes the bounds test, so the digit loops stop at the end of the text without a check of
  // their own.
  auto is_digit = [&](std::size_t i) { return i < n && data[i] >= '0' && data[i] <= '9'; };
  const bool negative = data[index_] == '-';
  if (negative) ++index_;
  if (index_ >= n) fail_at_end("EOF while parsing a value");
  const std::size_t int_start = index_;
  if (data[index_] == '0') {
    ++index_;
    // JSON forbids leading zeros: "0" and "0.5" pass, "01" fails at the 1.
    if (is_digit(index_)) fail_at_byte("invalid number");
  } else if (is_digit(index_)) {
    while (is_digit(index_)) ++index_;
  } else {
    fail_at_byte("invalid number");
  }
  const std::size_t int_end = index_;
  bool is_float = false;
  std::size_t frac_start = 0, frac_end = 0;
  if (index_ < n && data[index_] == '.') {
    ++index_;
    if (index_ >= n) fail_at_end("EOF while parsing a value");
    // A digit must follow the point, so "1." and "1.e5" are refused.
    if (!is_digit(index_)) fail_at_byte("invalid number");
    frac_start = index_;
    while (is_digit(index_)) ++index_;
    frac_end = index_;
    is_float = true;
  }
  std::int64_t exponent = 0;
  if (index_ < n && (data[index_] == 'e' || data[index_] == 'E')) {
    ++index_;
    bool exponent_negative = false;
    if (index_ < n && (data[index_] == '+' || data[index_] == '-')) {
      exponent_negative = data[index_] == '-';
      ++index_;
    }
    if (index_ >= n) fail_at_end("EOF while parsing a value");
    if (!is_digit(index_)) fail_at_byte("invalid number");
    while (is_digit(index_)) {
      // Saturates: only the sign of a huge exponent matters below.
      if (exponent < 1000000000) exponent = exponent * 10 + (data[index_] - '0');
      ++index_;
    }
    if (exponent_negative) exponent = -exponent;
    is_float = true;
  }
  return {start, int_start, int_end, frac_start, frac_end, exponent, negative, is_float};
}

JsonNumber JsonTextReader::read_number() {
  // The spelling decides the kind: 5 is Unsigned, -5 is Signed, while 5.0 and 5e0 are Float even
  // though they are whole.
  const auto [start, int_start, int_end, frac_start, frac_end, exponent, negative, is_float] = scan_number();
  const char* data = text_.data();
  JsonNumber number;
  if (!is_float) {
    // Integers in range stay integers; "-0" and integers outside the two
    // ranges are floats.
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (std::size_t i = int_start; i < int_end; ++i) {
      const auto digit = static_cast<std::uint64_t>(data[i] - '0');
      // Tests before multiplying, since unsigned overflow would wrap unnoticed. For
      // 18446744073709551615 the last step compares 1844674407370955161 with (max - 5) / 10, the
      // same number, and passes. With a final 6 the limit is one lower, so the number becomes a
      // float.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflow = true;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    if (!overflow && !negative) {
      number.kind = JsonNumber::Kind::Unsigned;
      number.unsigned_value = magnitude;
      return number;
    }
    // Zero is left out because an integer cannot hold the sign of "-0"; the float path keeps it.
    if (!overflow && negative && magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
      number.kind = JsonNumber::Kind::Signed;
      // 2^63 does not fit in a signed 64-bit integer, so the minimum is returned directly instead
      // of negating a cast value.
      number.signed_value = magnitude == (std::uint64_t{1} << 63)
                                ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(magnitude);
      return number;
    }
  }
  number.kind = JsonNumber::Kind::Float;
  double value = 0.0;
  // Parses the original text, sign included, so an integer that was too large is rounded once from
  // its full digits. `from_chars` also ignores the locale, so the decimal point is read the same
  // everywhere.
  const auto result = std::from_chars(data + start, data + index_, value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: the decimal exponent of the
    // first significant digit tells which.
    std::int64_t magnitude_exponent = 0;
    bool found = false;
    for (std::size_t i = int_start; i < int_end && !found; ++i) {
      if (data[i] != '0') {
        // Counts the integer digits after the first nonzero one: 250 gives 2. In the fraction loop
        // 0.001 gives -3.
        magnitude_exponent = static_cast<std::int64_t>(int_end - i) - 1;
        found = true;
      }
    }
    for (std::size_t i = frac_start; i < frac_end && !found; ++i) {
      if (data[i] != '0') {
        magnitude_exponent = -static_cast<std::int64_t>(i - frac_start) - 1;
        found = true;
      }
    }
    // Adding the written exponent gives the true scale. "1e400" gives 0 + 400 and fails; "1e-400"
    // gives 0 - 400 and becomes a zero that keeps its sign.
    if (found && magnitude_exponent + exponent >= 0) fail_here("number out of range");
    value = negative ? -0.0 : 0.0;
  } else if (result.ec != std::errc() || result.ptr != data + index_) {
    fail_here("invalid number");
  }
  number.float_value = value;
  return number;
}

void JsonTextReader::read_literal_rest(std::string_view rest) {
  // The caller has matched and consumed the first letter. Nothing is checked after the last one,
  // so in "nullx" the x is left for whatever reads next.
  for (char expected : rest) {
    if (index_ >= text_.size()) fail_at_end("EOF while parsing a value");
    if (text_[index_] != expected) fail_at_byte("expected ident");
    ++index_;
  }
}

// ---------------------------------------------------------------------------
// Member values

std::string JsonTextReader::describe_value() {
  // Consumes a scalar in full, but leaves an opening bracket or brace unread. A malformed scalar
  // throws its own syntax error, which then takes precedence over the type error being prepared.
  const int c = peek_value_start();
  switch (c) {
    case 'n':
      ++index_;
      read_literal_rest("ull");
      return "null";
    case 't':
      ++index_;
      read_literal_rest("rue");
      return "boolean `true`";
    case 'f':
      ++index_;
      read_literal_rest("alse");
      return "boolean `false`";
    case '"': {
      ++index_;
      return describe_text_value(read_string_body());
    }
    case '[': return "sequence";
    case '{': return "map";
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return read_number().describe();
      fail_at_byte("expected value");
  }
}

void JsonTextReader::fail_invalid_type(std::string_view expected) {
  // Must run before `fail_here`, because it moves `index_` over the scalar and so sets the
  // reported position.
  const std::string found = describe_value();
  fail_here(invalid_type_message(found, expected));
}

std::string JsonTextReader::read_string_value() {
  // `fail_invalid_type` does not return: it either throws the type error or passes on a syntax
  // error met while describing the value.
  if (peek_value_start() != '"') fail_invalid_type("a string");
  ++index_;
  // Copies the text, since the view may point into `scratch_`.
  return std::string(read_string_body());
}

bool JsonTextReader::read_bool_value() {
  const int c = peek_value_start();
  if (c == 't') {
    ++index_;
    read_literal_rest("rue");
    return true;
  }
  if (c == 'f') {
    ++index_;
    read_literal_rest("alse");
    return false;
  }
  fail_invalid_type("a boolean");
}

std::uint64_t JsonTextReader::read_unsigned_value(std::string_view expected) {
  const int c = peek_value_start();
  if (c != '-' && (c < '0' || c > '9')) fail_invalid_type(expected);
  const JsonNumber number = read_number();
  switch (number.kind) {
    case JsonNumber::Kind::Unsigned: return number.unsigned_value;
    // A negative integer has the right type but a value out of range, so -3 is an invalid value,
    // while 3.0 and -0 are invalid types.
    case JsonNumber::Kind::Signed: fail_here(invalid_value_message(number.describe(), expected));
    case JsonNumber::Kind::Float: break;
  }
  fail_here(invalid_type_message(number.describe(), expected));
}

double JsonTextReader::read_f64_value() {
  const int c = peek_value_start();
  // Integers are accepted as well as floats, so 3 is read as 3.0.
  if (c != '-' && (c < '0' || c > '9')) fail_invalid_type("f64");
  return read_number().to_double();
}

bool JsonTextReader::read_null() {
  skip_whitespace();
  // When the answer is false only whitespace has been consumed, so the caller can go on to read
  // the value. A word that starts with n but is not null throws instead.
  if (peek() != 'n') return false;
  ++index_;
  read_literal_rest("ull");
  return true;
}

// Call it after the opening bracket with `first` set to true, then once before each element. True
// means an element should be read next; false means the closing bracket has been consumed.
bool JsonTextReader::next_element(bool& first) {
  skip_whitespace();
  if (at_end()) fail_at_end("EOF while parsing a list");
  int c = peek();
  if (c == ']') {
    ++index_;
    return false;
  }
  // Only later elements need a comma. In "[,1]" the comma gets through here and fails when the
  // caller tries to read it as a value.
  if (!first) {
    if (c != ',') fail_at_byte("expected `,` or `]`");
    ++index_;
    skip_whitespace();
    if (at_end()) fail_at_end("EOF while parsing a value");
    // Checked here because on the next call a bracket after the comma would look like a normal end
    // of the list.
    if (peek() == ']') fail_at_byte("trailing comma");
  }
  first = false;
  return true;
}

// ---------------------------------------------------------------------------
// Skipping

void JsonTextReader::skip_value() {
  // Nesting is tracked in this string instead of by recursion, so deep input uses heap memory, not
  // call stack. For {"a":[1]} it goes "{", "{[", "{" and back to empty, where the method returns.
  // Syntax is still checked along the way.
  std::string open;  // one byte per open bracket
  // Reads a key and its colon inside a skipped object (the quote is next).
  auto key_and_colon = [&]() {
    ++index_;
    skip_string_body();
    skip_whitespace();
    if (at_end()) fail_at_end("EOF while parsing an object");
    if (peek() != ':') fail_at_byte("expected `:`");
    ++index_;
  };
  for (;;) {
    // A value.
    const int c = peek_value_start();
    switch (c) {
      case '{':
        ++index_;
        skip_whitespace();
        if (at_end()) fail_at_end("EOF while parsing an object");
        // An empty container is complete at once, so it is never pushed and is treated below like
        // a finished scalar.
        if (peek() == '}') {
          ++index_;
          break;
        }
        if (peek() != '"') fail_at_byte("key must be a string");
        open.push_back('{');
        key_and_colon();
        continue;
      case '[':
        ++index_;
        skip_whitespace();
        if (at_end()) fail_at_end("EOF while parsing a list");
        if (peek() == ']') {
          ++index_;
          break;
        }
        open.push_back('[');
        continue;
      case '"':
        ++index_;
        skip_string_body();
        break;
      case 'n':
        ++index_;
        read_literal_rest("ull");
        break;
      case 't':
        ++index_;
        read_literal_rest("rue");
        break;
      case 'f':
        ++index_;
        read_literal_rest("alse");
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          // Only the grammar is checked, so a skipped 1e999 passes although `read_number` would
          // refuse it as out of range.
          scan_number();
          break;
        }
        fail_at_byte("expected value");
    }
    // After a value: close finished containers, or step to the next member.
    for (;;) {
      // No open container means the value just finished was the one to skip. What follows it is
      // left untouched.
      if (open.empty()) return;
      skip_whitespace();
      const char top = open.back();
      if (top == '[') {
        if (at_end()) fail_at_end("EOF while parsing a list");
        if (peek() == ']') {
          ++index_;
          open.pop_back();
          // A closed container is itself a finished value of its parent, so the same test runs
          // again one level up.
          continue;
        }
        if (peek() != ',') fail_at_byte("expected `,` or `]`");
        ++index_;
        break;  // the next element
      }
      if (at_end()) fail_at_end("EOF while parsing an object");
      if (peek() == '}') {
        ++index_;
        open.pop_back();
        continue;
      }
      if (peek() != ',') fail_at_byte("expected `,` or `}`");
      ++index_;
      skip_whitespace();
      if (at_end()) fail_at_end("EOF while parsing a value");
      // After a comma only another key may follow, which also refuses {"a":1,}.
      if (peek() != '"') fail_at_byte("key must be a string");
      key_and_colon();
      break;  // the member's value
    }
  }
}

}  // namespace gravelwick_core::ir
