// Buffering JSON values and CBOR items, and the field conversions.
#include "gravelwick/core/ir/buffered_value.hpp"

#include <limits>

#include "gravelwick/core/ir/json_writer.hpp"

namespace gravelwick_core::ir {

// Words the node as the "found" half of a type or value error. Only floats depend on the input
// format, because the JSON and CBOR paths print them differently.
std::string BufferedValues::describe(std::size_t index) const {
  const BufferedNode& n = nodes_[index];
  switch (n.kind) {
    case BufferedKind::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
    case BufferedKind::Unsigned: return integer_description(n.unsigned_value);
    case BufferedKind::Signed: return negative_integer_description(n.signed_value);
    case BufferedKind::Float: {
      std::string out = "floating point `";
      if (path_ == Path::Json) {
        append_json_float(out, n.float_value);
      } else {
        out.append(plain_float_text(n.float_value));
      }
      out.push_back('`');
      return out;
    }
    case BufferedKind::Text: return describe_text_value(n.text_view());
    case BufferedKind::Bytes: return "byte array";
    case BufferedKind::None: return "Option value";
    case BufferedKind::Unit: return "null";
    case BufferedKind::List: return "sequence";
    case BufferedKind::Map: return "map";
  }
  return "value";
}

// The exception type follows the format the buffer was filled from, so the field conversions below
// can report errors without knowing it. Both paths throw, so control never comes back to the
// caller.
void BufferedValues::fail(std::string message) const {
  if (path_ == Path::Json) throw JsonReadError(std::move(message));
  throw CborReadError::semantic(std::move(message));
}

// ---------------------------------------------------------------------------
// JSON

std::size_t append_json_text(const JsonTextReader& reader, BufferedValues& buffer, std::string_view text) {
  BufferedNode node;
  node.kind = BufferedKind::Text;
  // Unescaped text is borrowed, so the characters behind it must outlive the buffer; escaped text
  // is copied into the buffer. The flag describes the last string read, so the node has to be
  // appended before the reader moves on to another string.
  node.text = reader.last_string_escaped() ? buffer.own(std::string(text)) : text.data();
  node.count = text.size();
  return buffer.append(node);
}

// Appends the value in pre-order, a container before its contents, and returns the index of its
// first node. Into an empty buffer, [1,{"a":2}] gives list, 1, map, "a", 2 at indexes 0 to 4, with
// count 2 on the list and 1 on the map.
std::size_t buffer_json_value(JsonTextReader& reader, BufferedValues& buffer) {
  const int c = reader.peek_value_start();
  BufferedNode node;
  switch (c) {
    case 'n':
      reader.advance();
      reader.read_literal_rest("ull");
      node.kind = BufferedKind::Unit;
      return buffer.append(node);
    case 't':
      reader.advance();
      reader.read_literal_rest("rue");
      node.kind = BufferedKind::Bool;
      node.boolean = true;
      return buffer.append(node);
    case 'f':
      reader.advance();
      reader.read_literal_rest("alse");
      node.kind = BufferedKind::Bool;
      return buffer.append(node);
    case '"': {
      reader.advance();
      const std::string_view text = reader.read_string_body();
      return append_json_text(reader, buffer, text);
    }
    case '[': {
      // The guard stays in scope until the list is finished, so the recursive calls for its
      // elements run while this level is still held.
      JsonTextReader::Nesting nesting(reader);
      reader.advance();
      node.kind = BufferedKind::List;
      // The list node goes in before its elements with its count still open. It is remembered by
      // index, which stays valid while the recursive calls append more nodes.
      const std::size_t index = buffer.append(node);
      std::uint64_t count = 0;
      bool first = true;
      while (reader.next_element(first)) {
        buffer_json_value(reader, buffer);
        ++count;
      }
      buffer.finish_container(index, count);
      return index;
    }
    case '{': {
      JsonTextReader::Nesting nesting(reader);
      reader.advance();
      node.kind = BufferedKind::Map;
      const std::size_t index = buffer.append(node);
      std::uint64_t count = 0;
      bool first = true;
      while (reader.next_key(first)) {
        // The key is appended before the colon and value are read, while the reader's escape flag
        // still refers to it. Key and value become consecutive entries, and count goes up once per
        // pair, not per node.
        append_json_text(reader, buffer, reader.read_string_body());
        reader.read_colon();
        buffer_json_value(reader, buffer);
        ++count;
      }
      buffer.finish_container(index, count);
      return index;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        const JsonNumber number = reader.read_number();
        switch (number.kind) {
          case JsonNumber::Kind::Unsigned:
            node.kind = BufferedKind::Unsigned;
            node.unsigned_value = number.unsigned_value;
            break;
          case JsonNumber::Kind::Signed:
            node.kind = BufferedKind::Signed;
            node.signed_value = number.signed_value;
            break;
          case JsonNumber::Kind::Float:
            node.kind = BufferedKind::Float;
            node.float_value = number.float_value;
            break;
        }
        return buffer.append(node);
      }
      reader.fail_at_byte("expected value");
  }
}

// ---------------------------------------------------------------------------
// CBOR

namespace {

// A tag inside a buffered item: a bignum (tag 2 or 3 over a definite byte
// string of at most 16 bytes) is refused by its value, every other tag as
// enum input.
[[noreturn]] void refuse_cbor_tag(CborReader& reader, const CborHeader& tag) {
  // On a match this also consumes the bignum's bytes, which does no harm because both outcomes
  // throw.
  if (const auto bignum = describe_cbor_bignum(reader, tag)) {
    CborReader::fail_semantic(invalid_type_message(*bignum, "any value"));
  }
  CborReader::fail_semantic("untagged and internally tagged enums do not support enum input");
}

}  // namespace

// Returns nothing, with the reader still in front of the tagged content, unless that content is a
// bignum of the accepted form; only then are its header and bytes consumed.
std::optional<std::string> describe_cbor_bignum(CborReader& reader, const CborHeader& tag) {
  if (tag.argument != 2 && tag.argument != 3) return std::nullopt;
  const CborHeader content = reader.peek_header();
  if (content.type != CborHeader::Type::Bytes || content.indefinite || content.argument > 16) return std::nullopt;
  reader.read_header();
  const std::string_view bytes = reader.take_bytes(content.argument);
  unsigned __int128 magnitude = 0;
  // The bytes are big-endian: 01 00 gives 256. The cast keeps a byte of 0x80 or more from being
  // sign-extended where char is signed. The limit of 16 bytes means no bits are shifted out.
  for (char b : bytes) magnitude = (magnitude << 8) | static_cast<std::uint8_t>(b);
  if (tag.argument == 2) return "integer `" + uint128_text(magnitude) + "` as u128";
  // Tag 3 stands for -1 - magnitude, so 01 00 means -257. The largest magnitude that fits is 2^127
  // - 1, which gives the lowest 128-bit integer, -2^127; a set top bit would go past it.
  if (magnitude >> 127) CborReader::fail_semantic("integer too large");
  return "integer `" + int128_text(-1 - static_cast<__int128>(magnitude)) + "` as i128";
}

namespace {

// Appends the node of one item whose header was read; containers are
// appended empty and filled by the caller.
void append_cbor_item(CborReader& reader, BufferedValues& buffer, const CborHeader& h) {
  BufferedNode node;
  switch (h.type) {
    case CborHeader::Type::Unsigned:
      node.kind = BufferedKind::Unsigned;
      node.unsigned_value = h.argument;
      break;
    case CborHeader::Type::Negative:
      // CBOR stores a negative integer as -1 - argument, so argument 4 means -5. Arguments up to
      // 2^63 - 1 reach down to the lowest int64; larger ones are worked out in 128 bits just to
      // word the error.
      if (h.argument > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        CborReader::fail_semantic(invalid_type_message(
            "integer `" + int128_text(-1 - static_cast<__int128>(h.argument)) + "` as i128", "any value"));
      }
      node.kind = BufferedKind::Signed;
      node.signed_value = -1 - static_cast<std::int64_t>(h.argument);
      break;
    case CborHeader::Type::Float:
      node.kind = BufferedKind::Float;
      node.float_value = h.float_value;
      break;
    case CborHeader::Type::Simple:
      // In CBOR, 20 and 21 are false and true, 22 is null and 23 is undefined. The last two share
      // the None kind, whereas a JSON null becomes Unit, so error messages describe them
      // differently.
      if (h.argument == 20 || h.argument == 21) {
        node.kind = BufferedKind::Bool;
        node.boolean = h.argument == 21;
      } else if (h.argument == 22 || h.argument == 23) {
        node.kind = BufferedKind::None;
      } else {
        CborReader::fail_type(h, "known simple value");
      }
      break;
    case CborHeader::Type::Break: CborReader::fail_type(h, "non-break");
    case CborHeader::Type::Bytes:
    case CborHeader::Type::Text:
      node.kind = h.type == CborHeader::Type::Text ? BufferedKind::Text : BufferedKind::Bytes;
      // A definite string is one contiguous run and is borrowed from the reader, after a UTF-8
      // check if it is text. An indefinite one comes in chunks, so it is joined into a string that
      // the buffer owns.
      if (!h.indefinite) {
        const std::string_view bytes = reader.take_bytes(h.argument);
        if (h.type == CborHeader::Type::Text && !is_valid_utf8(bytes)) throw CborReadError::syntax(h.offset);
        node.text = bytes.data();
        node.count = bytes.size();
      } else {
        std::string joined = h.type == CborHeader::Type::Text ? reader.gather_text(h) : reader.gather_bytes(h);
        // The size is taken first because the next line moves the string away.
        node.count = joined.size();
        node.text = buffer.own(std::move(joined));
      }
      break;
    case CborHeader::Type::Array: node.kind = BufferedKind::List; break;
    case CborHeader::Type::Map: node.kind = BufferedKind::Map; break;
    case CborHeader::Type::Tag: refuse_cbor_tag(reader, h);
  }
  buffer.append(node);
}

}  // namespace

// Iterative: a stack of the open arrays and maps instead of recursion, each
// holding one unit of the nesting budget while open.
std::size_t buffer_cbor_item(CborReader& reader, BufferedValues& buffer) {
  struct Open {
    std::size_t index;
    CborReader::Items items;
    std::uint64_t count;
    bool map;
    // True between a map's key and its value: the next item read is then the value and must not be
    // counted as a new entry.
    bool value_pending;
  };
  struct Units {
    CborReader& reader;
    std::vector<Open> open;
    // If an error is thrown midway, this gives back the nesting units of the containers still
    // open. On a normal return the stack is already empty.
    ~Units() {
      for (std::size_t i = 0; i < open.size(); ++i) reader.leave_nesting();
    }
  } units{reader, {}};
  const std::size_t root = buffer.size();
  for (;;) {
    const CborHeader h = reader.read_header();
    if (h.type == CborHeader::Type::Array || h.type == CborHeader::Type::Map) {
      // Entered before the push, so if this throws, the destructor does not give back a unit for
      // this container.
      reader.enter_nesting();
      // The container's node is the next one appended, so the current buffer size is its index.
      units.open.push_back(Open{buffer.size(), CborReader::items_of(h), 0, h.type == CborHeader::Type::Map, false});
    }
    append_cbor_item(reader, buffer, h);
    // Step to the next item to read, closing every finished container.
    for (;;) {
      if (units.open.empty()) return root;
      Open& top = units.open.back();
      // next_item is asked once per map entry, not per item. For {1: 2} it says yes, the key 1 is
      // read, this branch lets the value 2 through, and the next call says no, closing the map
      // with count 1.
      if (top.value_pending) {
        top.value_pending = false;
        break;
      }
      if (reader.next_item(top.items)) {
        ++top.count;
        top.value_pending = top.map;
        break;
      }
      // Closing a container may also complete its parent, so the loop goes on with the new top: in
      // [[1]], reading 1 closes both arrays.
      buffer.finish_container(top.index, top.count);
      units.open.pop_back();
      reader.leave_nesting();
    }
  }
}

// ---------------------------------------------------------------------------
// Field conversions

std::uint64_t read_usize_from_buffer(const BufferedValues& buffer, std::size_t index) {
  const BufferedNode& n = buffer.node(index);
  if (n.kind == BufferedKind::Unsigned) return n.unsigned_value;
  // A signed node is an integer too, so it is reported as a wrong value; the other kinds are
  // reported as a wrong type.
  if (n.kind == BufferedKind::Signed) buffer.fail(invalid_value_message(buffer.describe(index), "usize"));
  buffer.fail_invalid_type(index, "usize");
}

namespace {

// The limit is inclusive. For u8, 255 passes, 256 or a signed number is an invalid value, and text
// or a float is an invalid type. The callers' narrowing casts therefore lose nothing.
std::uint64_t read_bounded_from_buffer(const BufferedValues& buffer, std::size_t index, std::uint64_t max,
                                       std::string_view expected) {
  const BufferedNode& n = buffer.node(index);
  if (n.kind == BufferedKind::Unsigned && n.unsigned_value <= max) return n.unsigned_value;
  if (n.kind == BufferedKind::Unsigned || n.kind == BufferedKind::Signed) {
    buffer.fail(invalid_value_message(buffer.describe(index), expected));
  }
  buffer.fail_invalid_type(index, expected);
}

}  // namespace

std::uint16_t read_u16_from_buffer(const BufferedValues& buffer, std::size_t index) {
  return static_cast<std::uint16_t>(read_bounded_from_buffer(buffer, index, 0xffff, "u16"));
}

std::uint8_t read_u8_from_buffer(const BufferedValues& buffer, std::size_t index) {
  return static_cast<std::uint8_t>(read_bounded_from_buffer(buffer, index, 0xff, "u8"));
}

double read_f64_from_buffer(const BufferedValues& buffer, std::size_t index) {
  const BufferedNode& n = buffer.node(index);
  switch (n.kind) {
    case BufferedKind::Float: return n.float_value;
    // Integers are accepted as floats, but above 2^53 they may be rounded: 2^53 + 1 has no exact
    // double.
    case BufferedKind::Unsigned: return static_cast<double>(n.unsigned_value);
    case BufferedKind::Signed: return static_cast<double>(n.signed_value);
    default: buffer.fail_invalid_type(index, "f64");
  }
}

std::string read_text_from_buffer(const BufferedValues& buffer, std::size_t index) {
  const BufferedNode& n = buffer.node(index);
  if (n.kind == BufferedKind::Text) return std::string(n.text_view());
  // Bytes are accepted as text if they are valid UTF-8. The check is made here because buffering
  // validates definite text but stores byte strings as they come.
  if (n.kind == BufferedKind::Bytes) {
    if (!is_valid_utf8(n.text_view())) buffer.fail(invalid_value_message("byte array", "a string"));
    return std::string(n.text_view());
  }
  buffer.fail_invalid_type(index, "a string");
}

}  // namespace gravelwick_core::ir
