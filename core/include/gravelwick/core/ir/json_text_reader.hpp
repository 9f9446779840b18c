#pragma once
// JSON text reading over the caller's text, value by value, for the model
// document readers.
//
// The reader keeps only the index of the next byte, a scratch buffer for
// strings with escapes and the nesting budget (128: at most 127 arrays and
// objects open at once). Failures are thrown as JsonReadError carrying the
// line and column of the place where reading stopped; line and column are
// computed only when a failure is made.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace gravelwick_core::ir {

class JsonReadError : public std::exception {
 public:
  // A failure without a position (line 0) until a reader attaches one.
  explicit JsonReadError(std::string message, std::uint64_t line = 0, std::uint64_t column = 0);

  const std::string& message() const { return message_; }
  std::uint64_t line() const { return line_; }
  std::uint64_t column() const { return column_; }
  bool has_position() const { return line_ != 0; }
  void set_position(std::uint64_t line, std::uint64_t column);
  // The message alone without a position, else "{} at line {} column {}".
  const std::string& display() const { return display_; }
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  std::string message_;
  std::uint64_t line_;
  std::uint64_t column_;
  std::string display_;
};

// A JSON number in its class: unsigned (0 to 2^64-1, no fraction or
// exponent), signed (-2^63 to -1, likewise) or float (everything else).
struct JsonNumber {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0.0;

  double to_double() const;
  // "integer `{}`" or "floating point `{}`" (the IR writer's float form).
  std::string describe() const;
};

class JsonTextReader {
 public:
  static constexpr std::uint8_t kNestingBudget = 128;

  explicit JsonTextReader(std::string_view text) : text_(text) {}

  std::size_t index() const { return index_; }
  // Goes back to `index`, a place this reader stood on before.
  void rewind(std::size_t index) { index_ = index; }
  std::uint8_t nesting_budget() const { return budget_; }
  std::string_view text() const { return text_; }
  bool at_end() const { return index_ >= text_.size(); }
  // The next byte, or -1 at the end of the text.
  int peek() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1; }
  void advance() { ++index_; }
  void skip_whitespace() {
    while (index_ < text_.size()) {
      const char c = text_[index_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++index_;
    }
  }

  // ---- Failures and positions ----

  // Line and column of the place just before byte `index`.
  void position_of(std::size_t index, std::uint64_t& line, std::uint64_t& column) const;
  // A failure at the byte the reader stands on (the end of the text when none).
  [[noreturn]] void fail_at_byte(std::string message) const;
  // A failure just past the bytes consumed so far.
  [[noreturn]] void fail_here(std::string message) const;
  // A failure at the end of the text.
  [[noreturn]] void fail_at_end(std::string message) const;
  // Attaches the reader's current position to a failure that has none.
  void attach_position(JsonReadError& error) const;
  // Skips whitespace and fails with "EOF while parsing a value" at the end.
  int peek_value_start();

  // ---- Nesting budget ----

  // Takes one level while it lives; "recursion limit exceeded" at the
  // opening bracket when none would be left.
  class Nesting {
   public:
    explicit Nesting(JsonTextReader& reader);
    ~Nesting() { ++reader_->budget_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    JsonTextReader* reader_;
  };

  // ---- Tokens ----

  // The body of a string whose opening quote was consumed, unescaped; the
  // view is valid until the next string is read. The closing quote is
  // consumed.
  std::string_view read_string_body();
  // Whether the last string read held escapes (its view then points into the
  // scratch buffer, which the next string overwrites).
  bool last_string_escaped() const { return last_escaped_; }
  // A number starting at the current byte ('-' or a digit).
  JsonNumber read_number();
  // The rest of a literal whose first letter was consumed.
  void read_literal_rest(std::string_view rest);

  // ---- Member values (whitespace skipped first) ----

  std::string read_string_value();
  bool read_bool_value();
  // An unsigned number; `expected` names the member type ("usize", "u64").
  std::uint64_t read_unsigned_value(std::string_view expected);
  double read_f64_value();
  // The optional test: consumes a null and returns true, else consumes
  // nothing but whitespace.
  bool read_null();
  // Checks and drops one value of any kind and depth, with a stack of the
  // open brackets instead of recursion; draws nothing from the budget. Only
  // the syntax is checked: numbers are not converted (1e400 passes) and
  // strings are not unescaped.
  void skip_value();

  // Describes the value at the current position for a type failure, reading
  // it when it is a scalar (arrays and objects are not read).
  std::string describe_value();
  // "invalid type: {value here}, expected {expected}" just past the scalar,
  // or before the bracket of an array or object.
  [[noreturn]] void fail_invalid_type(std::string_view expected);

  // A list: '[' elements separated by ',' ']'. `read_element` reads one
  // element at the reader's position (whitespace not yet skipped).
  template <class T, class ReadElement>
  std::vector<T> read_list(ReadElement&& read_element) {
    if (peek_value_start() != '[') fail_invalid_type("a sequence");
    Nesting nesting(*this);
    advance();
    std::vector<T> out;
    bool first = true;
    while (next_element(first)) out.push_back(read_element());
    return out;
  }
  // Steps to the next element of an array whose '[' was consumed: false at
  // (and past) the closing bracket; the separator and trailing-comma rules.
  bool next_element(bool& first);
  // Steps to the next key of an object whose '{' was consumed: false at (and
  // past) the closing brace, else true with the key's opening quote consumed
  // (read_string_body() reads the key); the separator and trailing-comma rules.
  bool next_key(bool& first) {
    skip_whitespace();
    if (at_end()) fail_at_end("EOF while parsing an object");
    if (peek() == '}') {
      advance();
      return false;
    }
    if (!first) {
      if (peek() != ',') fail_at_byte("expected `,` or `}`");
      advance();
      skip_whitespace();
      if (at_end()) fail_at_end("EOF while parsing a value");
      if (peek() == '}') fail_at_byte("trailing comma");
    }
    first = false;
    if (peek() != '"') fail_at_byte("key must be a string");
    advance();
    return true;
  }
  // The ':' after a key (whitespace skipped first).
  void read_colon() {
    skip_whitespace();
    if (at_end()) fail_at_end("EOF while parsing an object");
    if (peek() != ':') fail_at_byte("expected `:`");
    advance();
  }

 private:
  // Where the parts of a number lie in the text, once its syntax is checked.
  struct NumberSyntax {
    std::size_t start;       // the '-' or first digit
    std::size_t int_start;   // the integer digits
    std::size_t int_end;
    std::size_t frac_start;  // the fraction digits (empty when none)
    std::size_t frac_end;
    std::int64_t exponent;   // saturated near 1e9, past any double
    bool negative;
    bool is_float;           // a fraction or an exponent is present
  };
  // Checks the syntax of a number starting at the current byte ('-' or a
  // digit) and steps past it, converting nothing. Inlined into each reader,
  // as the number and string readers run once per value of a document.
  [[gnu::always_inline]] NumberSyntax scan_number();
  // A string body whose opening quote was consumed: checked and, when
  // `kUnescape`, unescaped into the scratch buffer as needed.
  template <bool kUnescape>
  [[gnu::always_inline]] std::string_view string_body();
  void skip_string_body() { string_body<false>(); }

  std::string_view text_;
  std::size_t index_ = 0;
  std::string scratch_;
  bool last_escaped_ = false;
  std::uint8_t budget_ = kNestingBudget;
};

}  // namespace gravelwick_core::ir
