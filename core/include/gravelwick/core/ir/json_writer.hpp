#pragma once
// Streaming JSON text writer: appends straight into one growing buffer, no
// intermediate tree. Two styles: compact (no whitespace at all) and indented
// (two spaces per level, each member or element on its own line, ": "
// between name and value).
//
// Floats are written as the shortest decimal text that reads back to the same
// double (see append_json_float); NaN and the infinities become null.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace gravelwick_core {

enum class JsonStyle : std::uint8_t { Compact, Indented };

// Appends the JSON text of a double: shortest round-trip digits, ".0" on
// integral values, positional notation for magnitudes in [1e-5, 1e16) and
// exponent notation otherwise ("1e16", "1.5e-7"; no "+", no zero padding);
// "null" for NaN and infinities.
void append_json_float(std::string& out, double value);

// Appends `text` as a quoted JSON string: '"' and '\' escaped, \b \t \n \f \r
// for those controls, \u00XX for the other characters below U+0020, all other
// bytes (UTF-8 included) unchanged.
void append_json_string(std::string& out, std::string_view text);

// Appends the decimal digits of `value`.
void append_json_unsigned(std::string& out, std::uint64_t value);

class JsonWriter {
 public:
  explicit JsonWriter(JsonStyle style = JsonStyle::Compact) : indented_(style == JsonStyle::Indented) {}

  // The counts are unused by JSON text; they keep the interface the same as
  // the CBOR encoder's, whose headers carry them.
  void begin_object(std::size_t /*member_count*/) { open('{'); }
  void end_object() { close('}'); }
  void begin_array(std::size_t /*element_count*/) { open('['); }
  void end_array() { close(']'); }

  // Writes a member name; the next value written is that member's value.
  void key(std::string_view name) {
    separate();
    append_json_string(out_, name);
    if (indented_) {
      out_.append(": ", 2);
    } else {
      out_.push_back(':');
    }
    after_key_ = true;
  }

  void string(std::string_view text) {
    prefix();
    append_json_string(out_, text);
  }
  void unsigned_integer(std::uint64_t value) {
    prefix();
    append_json_unsigned(out_, value);
  }
  void number(double value) {
    prefix();
    append_json_float(out_, value);
  }
  void boolean(bool value) {
    prefix();
    if (value) {
      out_.append("true", 4);
    } else {
      out_.append("false", 5);
    }
  }
  void null() {
    prefix();
    out_.append("null", 4);
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

 private:
  // Separator and indentation before a member name or an array element.
  void separate() {
    if (!first_) out_.push_back(',');
    first_ = false;
    if (indented_) {
      out_.push_back('\n');
      out_.append(2 * level_, ' ');
    }
  }
  // Before a value: nothing after a member name or at the top level.
  void prefix() {
    if (after_key_) {
      after_key_ = false;
    } else if (level_ != 0) {
      separate();
    }
  }
  void open(char bracket) {
    prefix();
    out_.push_back(bracket);
    ++level_;
    first_ = true;
  }
  void close(char bracket) {
    --level_;
    if (indented_ && !first_) {
      out_.push_back('\n');
      out_.append(2 * level_, ' ');
    }
    out_.push_back(bracket);
    // The closed container was a member of its parent.
    first_ = false;
  }

  std::string out_;
  std::size_t level_ = 0;
  bool first_ = true;
  bool after_key_ = false;
  bool indented_;
};

}  // namespace gravelwick_core
