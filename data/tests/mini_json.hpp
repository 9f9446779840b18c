/*
 * Parses JSON text by recursive descent into a tree of Value objects that own their contents.
 * Parser moves one index through the text: value() looks at the next character that is not
 * whitespace, picks the kind and calls itself for nested items. Malformed input ends in an
 * exception, so no partial tree is returned.
 */
#pragma once
// Minimal JSON reader for the test vectors (objects, arrays, strings without
// escapes beyond \" and \\, non-negative integers kept exact, true/false/null).
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace mini_json {

// Only the field matching type is filled; the others keep their defaults. Thus numbers() yields 0
// for an item that is not a number.
struct Value {
  enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
  bool boolean = false;
  std::uint64_t number = 0;
  std::string text;
  std::vector<Value> items;
  std::map<std::string, Value> members;

  const Value& operator[](const std::string& key) const {
    auto it = members.find(key);
    if (it == members.end()) throw std::runtime_error("missing key " + key);
    return it->second;
  }
  bool has(const std::string& key) const { return members.count(key) != 0; }
  std::vector<std::uint64_t> numbers() const {
    std::vector<std::uint64_t> out;
    for (const auto& item : items) out.push_back(item.number);
    return out;
  }
};

class Parser {
 public:
  // Keeps a reference, so text must outlive the parser.
  explicit Parser(const std::string& text) : s_(text) {}
  Value parse() {
    Value v = value();
    skip();
    if (i_ != s_.size()) throw std::runtime_error("trailing characters");
    return v;
  }

 private:
  void skip() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  char peek() {
    skip();
    if (i_ >= s_.size()) throw std::runtime_error("unexpected end");
    return s_[i_];
  }
  void expect(char c) {
    if (peek() != c) throw std::runtime_error(std::string("expected ") + c);
    ++i_;
  }
  std::string string() {
    expect('"');
    std::string out;
    // Reads without skip(), so spaces inside a string are kept. at() throws if the text ends
    // before the closing quote.
    while (s_.at(i_) != '"') {
      // Drops the backslash and takes the next character as it is, so an escaped quote does not
      // end the string.
      if (s_[i_] == '\\') ++i_;
      out += s_.at(i_++);
    }
    ++i_;
    return out;
  }
  Value value() {
    Value v;
    const char c = peek();
    if (c == '{') {
      v.type = Value::Type::Object;
      ++i_;
      if (peek() == '}') {
        ++i_;
        return v;
      }
      for (;;) {
        std::string key = string();
        expect(':');
        // A repeated key overwrites the earlier value. After a comma the loop demands another key,
        // so a trailing comma throws.
        v.members[key] = value();
        if (peek() == ',') {
          ++i_;
          continue;
        }
        expect('}');
        return v;
      }
    }
    if (c == '[') {
      v.type = Value::Type::Array;
      ++i_;
      if (peek() == ']') {
        ++i_;
        return v;
      }
      for (;;) {
        v.items.push_back(value());
        if (peek() == ',') {
          ++i_;
          continue;
        }
        expect(']');
        return v;
      }
    }
    if (c == '"') {
      v.type = Value::Type::String;
      v.text = string();
      return v;
    }
    if (s_.compare(i_, 4, "true") == 0) {
      v.type = Value::Type::Bool;
      v.boolean = true;
      i_ += 4;
      return v;
    }
    if (s_.compare(i_, 5, "false") == 0) {
      v.type = Value::Type::Bool;
      i_ += 5;
      return v;
    }
    if (s_.compare(i_, 4, "null") == 0) {
      i_ += 4;
      return v;
    }
    if (c >= '0' && c <= '9') {
      v.type = Value::Type::Number;
      std::size_t used = 0;
      // stoull stops at the first non-digit and throws above 64 bits. For 12.5 it takes 12, and
      // the leftover point makes the caller throw.
      v.number = std::stoull(s_.substr(i_), &used);
      i_ += used;
      return v;
    }
    throw std::runtime_error("unsupported JSON value");
  }

  const std::string& s_;
  std::size_t i_ = 0;
};

inline Value parse(const std::string& text) { return Parser(text).parse(); }

}  // namespace mini_json
