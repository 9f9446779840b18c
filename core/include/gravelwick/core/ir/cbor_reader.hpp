#pragma once
// CBOR (RFC 8949) reading over an in-memory payload, shared by every reader of
// one payload: the model document readers and the compiled runtime readers.
//
// The reader keeps the position, a one-header look-ahead and the nesting
// budget (maps and arrays entered, tags entered while skipping). No announced
// length is trusted: the input's end is checked before any bytes are taken,
// strings are views into the input or grow as their chunks arrive, and lists
// reserve at most 1 MiB before their elements arrive. Failures are thrown as
// CborReadError.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gravelwick_core::ir {

class CborReadError : public std::exception {
 public:
  enum class Kind : std::uint8_t { Io, Syntax, Semantic, RecursionLimitExceeded };

  // The input ended inside an item.
  static CborReadError io();
  // Malformed input at `offset`.
  static CborReadError syntax(std::uint64_t offset);
  // Well-formed input of the wrong shape.
  static CborReadError semantic(std::string message, std::optional<std::uint64_t> offset = std::nullopt);
  static CborReadError recursion_limit_exceeded();

  Kind kind() const { return kind_; }
  // Syntax: the offending item's offset; Semantic: its offset when known.
  std::optional<std::uint64_t> offset() const { return offset_; }
  // Semantic: the message; Io: the I/O error's message.
  const std::string& message() const { return message_; }
  // The diagnostic text: Io(...), Syntax(offset), Semantic(None, "message"),
  // Semantic(Some(offset), "message"), RecursionLimitExceeded.
  const std::string& diagnostic() const { return diagnostic_; }
  const char* what() const noexcept override { return diagnostic_.c_str(); }

 private:
  CborReadError(Kind kind, std::optional<std::uint64_t> offset, std::string message);

  Kind kind_;
  std::optional<std::uint64_t> offset_;
  std::string message_;
  std::string diagnostic_;
};

// One item header: the initial byte and its argument.
struct CborHeader {
  enum class Type : std::uint8_t {
    Unsigned,  // major 0: `argument` is the value
    Negative,  // major 1: the value is -1 - `argument`
    Bytes,     // major 2: `argument` bytes follow unless `indefinite`
    Text,      // major 3
    Array,     // major 4: `argument` elements unless `indefinite`
    Map,       // major 5: `argument` pairs unless `indefinite`
    Tag,       // major 6: `argument` is the tag number
    Simple,    // major 7 below 32: `argument` is the simple value
    Float,     // major 7, 2/4/8 bytes: `float_value`
    Break,     // major 7, additional information 31
  };

  Type type = Type::Unsigned;
  bool indefinite = false;
  std::uint64_t argument = 0;
  double float_value = 0.0;
  std::uint64_t offset = 0;  // of the initial byte
  std::uint8_t size = 0;     // initial byte plus argument bytes

  bool is_null_or_undefined() const { return type == Type::Simple && (argument == 22 || argument == 23); }
};

class CborReader {
 public:
  static constexpr std::uint32_t kDefaultNestingBudget = 256;
  static constexpr std::size_t kKeyLimit = 4096;
  // Storage a list may reserve before its elements arrive.
  static constexpr std::size_t kReserveLimitBytes = std::size_t{1} << 20;

  explicit CborReader(std::span<const std::uint8_t> input, std::uint32_t nesting_budget = kDefaultNestingBudget)
      : data_(input.data()), size_(input.size()), budget_(nesting_budget) {}

  // Bytes consumed so far.
  std::uint64_t offset() const { return pos_; }
  bool at_end() const { return pos_ >= size_; }
  // The input not read yet, for readers that recognise common encodings by
  // their bytes (they consume what they recognise with take_bytes).
  std::span<const std::uint8_t> remaining() const { return {data_ + pos_, size_ - pos_}; }
  std::uint32_t nesting_budget() const { return budget_; }

  // ---- Headers ----

  // The next header, not consumed (a one-header look-ahead).
  CborHeader peek_header();
  CborHeader read_header() {
    // Fast path: integers, strings and containers with a short argument.
    if (pos_ < size_) {
      const std::uint8_t initial = data_[pos_];
      if ((initial & 0x1f) < 24 && initial < 0xc0) {
        CborHeader h;
        h.type = static_cast<CborHeader::Type>(initial >> 5);
        h.argument = initial & 0x1f;
        h.offset = pos_;
        h.size = 1;
        ++pos_;
        return h;
      }
    }
    return read_header_slow();
  }
  // Gives back the header just read; the next read returns it again.
  void put_back(const CborHeader& header) { pos_ = header.offset; }
  // Reads headers, dropping tags, up to the first header that is no tag.
  CborHeader read_header_skipping_tags();

  // ---- Nesting budget ----

  // Takes one unit for as long as it lives; RecursionLimitExceeded when none
  // is left.
  class Nesting {
   public:
    explicit Nesting(CborReader& reader);
    ~Nesting() { ++reader_->budget_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    CborReader* reader_;
  };

  // Takes one unit without a guard (RecursionLimitExceeded when none is
  // left); the caller gives it back with leave_nesting, on failure too.
  void enter_nesting() {
    if (budget_ == 0) throw CborReadError::recursion_limit_exceeded();
    --budget_;
  }
  void leave_nesting() { ++budget_; }

  // ---- Containers ----

  // Walks the elements of an array or the pairs of a map whose header was
  // read: counts down a definite length, or stops at (and consumes) the break
  // of an indefinite one.
  struct Items {
    bool indefinite = false;
    std::uint64_t remaining = 0;
  };
  static Items items_of(const CborHeader& header) { return Items{header.indefinite, header.argument}; }
  bool next_item(Items& items);
  // Elements worth reserving for a count announced by a header.
  template <class T>
  static std::size_t reserve_count(const Items& items) {
    if (items.indefinite) return 0;
    const std::uint64_t cap = kReserveLimitBytes / sizeof(T);
    return static_cast<std::size_t>(items.remaining < cap ? items.remaining : cap);
  }

  // ---- Values (the member readings of the document records) ----

  // A record key: tags skipped; a text or byte string of definite length of
  // at most 4096 bytes, returned as a view into the input.
  std::string_view read_key();
  // A text member: tags skipped; definite or indefinite text string.
  std::string read_text();
  // An unsigned member: tags other than 2 and 3 skipped; bignums of up to 16
  // significant bytes; must fit 64 bits.
  std::uint64_t read_unsigned();
  // As read_unsigned, at most 65535.
  std::uint16_t read_u16();
  // A float member: tags skipped; half, single or double precision.
  double read_float();
  // A boolean member: tags skipped; "expected bool" with the item's offset.
  bool read_bool();
  // The optional test: consumes a null or undefined (no tag skipped before it)
  // and returns true; otherwise consumes nothing.
  bool read_null_or_undefined();
  // Reads and drops one item of any kind, checking it as it goes.
  void skip_value();

  // A list member: tags skipped; an array whose elements `read_element()`
  // reads, or a byte string whose bytes `from_byte(byte)` turns into
  // elements (an empty byte string is an empty list).
  template <class T, class ReadElement, class FromByte>
  std::vector<T> read_list(ReadElement&& read_element, FromByte&& from_byte) {
    const CborHeader header = read_header_skipping_tags();
    std::vector<T> out;
    if (header.type == CborHeader::Type::Array) {
      Nesting nesting(*this);
      Items items = items_of(header);
      out.reserve(reserve_count<T>(items));
      while (next_item(items)) out.push_back(read_element());
      return out;
    }
    if (header.type == CborHeader::Type::Bytes) {
      const std::string bytes = gather_bytes(header);
      if (!bytes.empty()) {
        out.reserve(bytes.size());
        for (char b : bytes) out.push_back(from_byte(static_cast<std::uint8_t>(b)));
      }
      return out;
    }
    fail_type(header, "array");
  }

  // ---- Strings ----

  // The bytes of a byte string whose header was read: definite, or the
  // concatenation of the definite byte-string chunks of an indefinite one.
  std::string gather_bytes(const CborHeader& header);
  // The same for a text string; every chunk must be valid UTF-8 on its own.
  std::string gather_text(const CborHeader& header);
  // `length` bytes of the input as a view; Io when fewer remain.
  std::string_view take_bytes(std::uint64_t length);

  // ---- Failures ----

  // How a type failure describes the item of `header`.
  static std::string describe(const CborHeader& header);
  // The type failure "invalid type: {found}, expected {expected}".
  [[noreturn]] static void fail_type(const CborHeader& header, std::string_view expected);
  [[noreturn]] static void fail_semantic(std::string message);

 private:
  std::uint64_t bignum_magnitude(bool negative);
  CborHeader read_header_slow();

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::uint32_t budget_;
};

}  // namespace gravelwick_core::ir
