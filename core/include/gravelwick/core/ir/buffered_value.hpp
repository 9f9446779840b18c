#pragma once
// Buffered values: one JSON value or CBOR item held whole in memory, and the
// typed reading of record fields from it.
//
// The values of one buffering live in one flat pre-order node list: a list
// or map node is followed by its elements (a map's keys and values
// alternate), and each node knows how many nodes its subtree spans, so
// siblings are found by skipping. Texts without escapes are views into the
// input; others are owned by the buffer. The buffer is reusable: clear()
// keeps its storage.
//
// Reading failures are thrown as the path's error: a JsonReadError without a
// position (the enclosing list reading attaches one) or a CBOR Semantic
// failure without an offset.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gravelwick/core/ir/cbor_reader.hpp"
#include "gravelwick/core/ir/json_text_reader.hpp"
#include "gravelwick/core/ir/reader_text.hpp"

namespace gravelwick_core::ir {

enum class BufferedKind : std::uint8_t { Bool, Unsigned, Signed, Float, Text, Bytes, None, Unit, List, Map };

struct BufferedNode {
  BufferedKind kind = BufferedKind::Unit;
  bool boolean = false;
  // List: elements; Map: pairs; Text, Bytes: bytes.
  std::uint64_t count = 0;
  // Nodes of the subtree, this one included.
  std::size_t span = 1;
  union {
    std::uint64_t unsigned_value;
    std::int64_t signed_value;
    double float_value;
    const char* text;  // Text, Bytes
  };

  BufferedNode() : unsigned_value(0) {}
  std::string_view text_view() const { return std::string_view(text, static_cast<std::size_t>(count)); }
};

class BufferedValues {
 public:
  enum class Path : std::uint8_t { Json, Cbor };

  explicit BufferedValues(Path path) : path_(path) {}

  Path path() const { return path_; }
  void clear() {
    nodes_.clear();
    owned_.clear();
  }

  const BufferedNode& node(std::size_t index) const { return nodes_[index]; }
  std::size_t size() const { return nodes_.size(); }
  std::size_t next_sibling(std::size_t index) const { return index + nodes_[index].span; }

  // ---- Building ----

  std::size_t append(const BufferedNode& node) {
    nodes_.push_back(node);
    return nodes_.size() - 1;
  }
  // Closes the list or map node at `index` after its children were appended.
  void finish_container(std::size_t index, std::uint64_t count) {
    nodes_[index].count = count;
    nodes_[index].span = nodes_.size() - index;
  }
  // Drops the nodes from `index` on.
  void truncate(std::size_t index) { nodes_.resize(index); }
  // Keeps `text` alive as long as the buffer; returns a stable pointer.
  const char* own(std::string text) {
    owned_.push_back(std::make_unique<std::string>(std::move(text)));
    return owned_.back()->data();
  }

  // ---- Failures ----

  // How messages describe the value at `index` on this path.
  std::string describe(std::size_t index) const;
  [[noreturn]] void fail(std::string message) const;
  [[noreturn]] void fail_invalid_type(std::size_t index, std::string_view expected) const {
    fail(invalid_type_message(describe(index), expected));
  }

 private:
  Path path_;
  std::vector<BufferedNode> nodes_;
  std::vector<std::unique_ptr<std::string>> owned_;
};

// Buffers the next JSON value (whitespace skipped first); returns its index.
std::size_t buffer_json_value(JsonTextReader& reader, BufferedValues& buffer);
// Buffers the next CBOR item; returns its index.
std::size_t buffer_cbor_item(CborReader& reader, BufferedValues& buffer);
// Appends a Text node for a string just read by the JSON reader (owning it
// when it came from the scratch buffer).
std::size_t append_json_text(const JsonTextReader& reader, BufferedValues& buffer, std::string_view text);
// The value of a bignum (tag 2 or 3 over a definite byte string of at most
// 16 bytes) whose tag header `tag` was just read, as an error message names
// it: "integer `N` as u128" or "integer `-N` as i128"; the byte string is
// consumed. Absent, with nothing consumed, for any other tag. A negative
// bignum beyond i128 fails with "integer too large".
std::optional<std::string> describe_cbor_bignum(CborReader& reader, const CborHeader& tag);

// ---- Field conversions ----

std::uint64_t read_usize_from_buffer(const BufferedValues& buffer, std::size_t index);
std::uint16_t read_u16_from_buffer(const BufferedValues& buffer, std::size_t index);
std::uint8_t read_u8_from_buffer(const BufferedValues& buffer, std::size_t index);
double read_f64_from_buffer(const BufferedValues& buffer, std::size_t index);
std::string read_text_from_buffer(const BufferedValues& buffer, std::size_t index);
inline bool is_buffered_null(const BufferedValues& buffer, std::size_t index) {
  const BufferedKind kind = buffer.node(index).kind;
  return kind == BufferedKind::None || kind == BufferedKind::Unit;
}
// Absent for either null kind, else the value read by `read`.
template <class Read>
auto read_optional_from_buffer(const BufferedValues& buffer, std::size_t index, Read&& read)
    -> std::optional<decltype(read(buffer, index))> {
  if (is_buffered_null(buffer, index)) return std::nullopt;
  return read(buffer, index);
}
// A list: each element read by `read(buffer, element_index)`, in order.
template <class T, class Read>
std::vector<T> read_list_from_buffer(const BufferedValues& buffer, std::size_t index, Read&& read) {
  const BufferedNode& list = buffer.node(index);
  if (list.kind != BufferedKind::List) buffer.fail_invalid_type(index, "a sequence");
  constexpr std::uint64_t kCap = CborReader::kReserveLimitBytes / sizeof(T);
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(list.count < kCap ? list.count : kCap));
  std::size_t child = index + 1;
  for (std::uint64_t i = 0; i < list.count; ++i) {
    out.push_back(read(buffer, child));
    child = buffer.next_sibling(child);
  }
  return out;
}

// ---- Records ----

// A record's members inside a buffer: the list or map node at `node`,
// without its element or pair number `skip` (the tag of a tagged record).
struct BufferedRecord {
  static constexpr std::uint64_t kNoSkip = ~std::uint64_t{0};
  std::size_t node = 0;
  std::uint64_t skip = kNoSkip;
};

template <class Record>
struct BufferField {
  std::string_view name;
  bool optional;
  void (*read)(const BufferedValues&, std::size_t, Record&);
};

template <class Record, std::size_t K>
struct BufferRecordForm {
  std::string_view type_text;     // "struct NodeStats", "struct variant ..."
  std::string_view counted_text;  // "... with K elements"
  std::array<BufferField<Record>, K> fields;
};

// The field number that a map key names, or `names.size()` when the key is
// ignored; a key that can name no field fails with "field identifier".
// `expected` is tried first: written documents hold fields in order.
template <std::size_t K>
std::size_t read_field_key_from_buffer(const BufferedValues& buffer, std::size_t key,
                                       const std::array<std::string_view, K>& names, std::size_t expected = 0) {
  const BufferedNode& node = buffer.node(key);
  if (node.kind == BufferedKind::Text || node.kind == BufferedKind::Bytes) {
    const std::string_view text = node.text_view();
    if (expected < K && names[expected] == text) return expected;
    for (std::size_t i = 0; i < K; ++i) {
      if (names[i] == text) return i;
    }
    return K;
  }
  if (node.kind == BufferedKind::Unsigned) return node.unsigned_value < K ? node.unsigned_value : K;
  buffer.fail_invalid_type(key, "field identifier");
}

// Reads a record in map or array form from a buffer.
template <class Record, std::size_t K>
Record read_record_from_buffer(const BufferedValues& buffer, BufferedRecord at,
                               const BufferRecordForm<Record, K>& form) {
  const BufferedNode& container = buffer.node(at.node);
  Record record{};
  if (container.kind == BufferedKind::Map) {
    std::array<std::string_view, K> names;
    for (std::size_t i = 0; i < K; ++i) names[i] = form.fields[i].name;
    std::uint32_t filled = 0;
    std::size_t expected = 0;
    std::size_t key = at.node + 1;
    for (std::uint64_t pair = 0; pair < container.count; ++pair) {
      const std::size_t value = buffer.next_sibling(key);
      const std::size_t next_key = buffer.next_sibling(value);
      if (pair != at.skip) {
        const std::size_t field = read_field_key_from_buffer(buffer, key, names, expected);
        if (field < K) {
          expected = field + 1;
          if (filled & (1u << field)) buffer.fail(duplicate_field_message(form.fields[field].name));
          form.fields[field].read(buffer, value, record);
          filled |= 1u << field;
        }
      }
      key = next_key;
    }
    for (std::size_t i = 0; i < K; ++i) {
      if (!form.fields[i].optional && !(filled & (1u << i))) buffer.fail(missing_field_message(form.fields[i].name));
    }
    return record;
  }
  if (container.kind == BufferedKind::List) {
    const std::uint64_t total = container.count - (at.skip < container.count ? 1 : 0);
    std::size_t element = at.node + 1;
    std::uint64_t ordinal = 0;
    auto step_past_skip = [&] {
      if (ordinal == at.skip && ordinal < container.count) {
        element = buffer.next_sibling(element);
        ++ordinal;
      }
    };
    for (std::size_t i = 0; i < K; ++i) {
      step_past_skip();
      if (i >= total) buffer.fail(invalid_length_message(i, form.counted_text));
      // Here null is how an optional field is absent; in the map form an
      // absent field is left out, and its reader takes a null itself.
      if (!form.fields[i].optional || !is_buffered_null(buffer, element)) form.fields[i].read(buffer, element, record);
      element = buffer.next_sibling(element);
      ++ordinal;
    }
    if (total > K) buffer.fail(invalid_length_message(total, elements_in_sequence(K)));
    return record;
  }
  buffer.fail_invalid_type(at.node, form.type_text);
}

}  // namespace gravelwick_core::ir
