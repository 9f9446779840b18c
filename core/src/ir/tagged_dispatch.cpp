// Tag search and variant choice of the internally tagged records.
#include "gravelwick/core/ir/tagged_dispatch.hpp"

#include <string>

namespace gravelwick_core::ir {
namespace {

// `name` goes into the message as it is, so callers holding a raw byte string pass it through
// utf8_lossy first.
std::string unknown_variant_message(std::string_view name, const TaggedRecordForm& form) {
  std::string out = "unknown variant `";
  out.append(name).append("`, expected ").append(form.variant_list);
  return out;
}

// The variant a tag name selects, or variant_count.
std::size_t match_variant(std::string_view name, const TaggedRecordForm& form) {
  // Compares whole names exactly, including case. Returning variant_count for no match leaves the
  // error to the callers, which report it in different ways.
  for (std::size_t i = 0; i < form.variant_count; ++i) {
    if (form.variants[i] == name) return i;
  }
  return form.variant_count;
}

// The tag value held in a buffer.
std::size_t read_buffered_tag(const BufferedValues& buffer, std::size_t index, const TaggedRecordForm& form) {
  const BufferedNode& n = buffer.node(index);
  switch (n.kind) {
    case BufferedKind::Text:
    case BufferedKind::Bytes: {
      const std::size_t variant = match_variant(n.text_view(), form);
      if (variant == form.variant_count) {
        // A byte string has not been checked as UTF-8, so it is repaired for the message; matching
        // above used the raw bytes.
        buffer.fail(unknown_variant_message(
            n.kind == BufferedKind::Text ? std::string(n.text_view()) : utf8_lossy(n.text_view()), form));
      }
      return variant;
    }
    // A buffered tag may also be the index of the variant: with two variants, 0 and 1 are taken
    // and 2 is refused. The two direct readers below accept names only.
    case BufferedKind::Unsigned:
      if (n.unsigned_value < form.variant_count) return n.unsigned_value;
      buffer.fail(invalid_value_message(buffer.describe(index), form.index_text));
    default: buffer.fail_invalid_type(index, "variant identifier");
  }
}

// The tag value read from JSON text.
std::size_t read_json_tag(JsonTextReader& reader, const TaggedRecordForm& form) {
  // Peeking leaves the quote unread, so the advance below must step over it before the body of the
  // string is read.
  if (reader.peek_value_start() != '"') reader.fail_invalid_type("variant identifier");
  reader.advance();
  const std::string_view name = reader.read_string_body();
  const std::size_t variant = match_variant(name, form);
  if (variant == form.variant_count) reader.fail_here(unknown_variant_message(name, form));
  return variant;
}

// The tag value read from CBOR: tags in front skipped; a bounded definite
// text or byte string.
std::size_t read_cbor_tag(CborReader& reader, const TaggedRecordForm& form) {
  const CborHeader h = reader.read_header_skipping_tags();
  // A longer string, or one sent in chunks of unknown total length, is not gathered here; it ends
  // in the type error below like a number would.
  if ((h.type == CborHeader::Type::Text || h.type == CborHeader::Type::Bytes) && !h.indefinite &&
      h.argument <= CborReader::kKeyLimit) {
    const std::string_view bytes = reader.take_bytes(h.argument);
    // Checked before matching, so ill-formed text is a syntax error at the item's header and not
    // an unknown variant.
    if (h.type == CborHeader::Type::Text && !is_valid_utf8(bytes)) throw CborReadError::syntax(h.offset);
    const std::size_t variant = match_variant(bytes, form);
    if (variant == form.variant_count) {
      CborReader::fail_semantic(unknown_variant_message(
          h.type == CborHeader::Type::Text ? std::string(bytes) : utf8_lossy(bytes), form));
    }
    return variant;
  }
  CborReader::fail_type(h, "str or bytes");
}

// How a CBOR item that is neither a map nor an array is described where a
// tagged record belongs; may read the item to describe it.
[[noreturn]] void refuse_cbor_record_item(CborReader& reader, const CborHeader& h, const TaggedRecordForm& form) {
  std::string found;
  switch (h.type) {
    case CborHeader::Type::Unsigned: found = integer_description(h.argument); break;
    case CborHeader::Type::Negative:
      // CBOR stores a negative number as -1 minus its argument, so argument 4 means -5. The
      // largest argument gives -2^64, which needs the 128-bit type.
      found = "integer `" + int128_text(-1 - static_cast<__int128>(h.argument)) + "`";
      // Argument 2^63 - 1 still gives -2^63, the lowest 64-bit value; anything above falls outside
      // that range and gets the suffix.
      if (h.argument > 0x7fffffffffffffffull) found.append(" as i128");
      break;
    case CborHeader::Type::Float: found = "floating point `" + plain_float_text(h.float_value) + "`"; break;
    case CborHeader::Type::Text: found = describe_text_value(reader.gather_text(h)); break;
    case CborHeader::Type::Bytes: found = "byte array"; break;
    case CborHeader::Type::Simple:
      // In CBOR, 20 and 21 are false and true, 22 is null and 23 is undefined. The last two share
      // one description.
      if (h.argument == 20 || h.argument == 21) {
        found = h.argument == 21 ? "boolean `true`" : "boolean `false`";
      } else if (h.argument == 22 || h.argument == 23) {
        found = "Option value";
      } else {
        CborReader::fail_type(h, "known simple value");
      }
      break;
    case CborHeader::Type::Break: CborReader::fail_type(h, "non-break");
    // A tagged item that is not described as a big number is reported as "enum".
    case CborHeader::Type::Tag: found = describe_cbor_bignum(reader, h).value_or("enum"); break;
    default: found = CborReader::describe(h); break;
  }
  CborReader::fail_semantic(invalid_type_message(found, form.expecting));
}

}  // namespace

// Leaves the buffer as it is and returns where the tag sits, so the rest still contains the tag
// and `skip` tells which entry that is. The read_tagged functions instead keep the tag out of the
// buffer.
TaggedRest find_tag_in_buffer(const BufferedValues& buffer, std::size_t node, const TaggedRecordForm& form) {
  const BufferedNode& container = buffer.node(node);
  TaggedRest out;
  out.rest.node = node;
  if (container.kind == BufferedKind::Map) {
    bool found = false;
    // The first child directly follows its container, and next_sibling steps over a whole value
    // with its nested nodes. The loop therefore goes from key to value to the next key without
    // looking inside the values.
    std::size_t key = node + 1;
    for (std::uint64_t pair = 0; pair < container.count; ++pair) {
      const std::size_t value = buffer.next_sibling(key);
      const BufferedNode& k = buffer.node(key);
      if ((k.kind == BufferedKind::Text || k.kind == BufferedKind::Bytes) && k.text_view() == form.tag_key) {
        // The scan goes on after a match so that a second tag is refused instead of ignored.
        if (found) buffer.fail(duplicate_field_message(form.tag_key));
        out.variant = read_buffered_tag(buffer, value, form);
        // Counts pairs, not nodes: in a map whose tag is the second member, `skip` is 1.
        out.rest.skip = pair;
        found = true;
      }
      key = buffer.next_sibling(value);
    }
    if (!found) buffer.fail(missing_field_message(form.tag_key));
    return out;
  }
  if (container.kind == BufferedKind::List) {
    if (container.count == 0) buffer.fail(missing_field_message(form.tag_key));
    // In a list the tag has no key and must be the first element, hence node + 1 and a `skip` of
    // 0.
    out.variant = read_buffered_tag(buffer, node + 1, form);
    out.rest.skip = 0;
    return out;
  }
  buffer.fail_invalid_type(node, form.expecting);
}

// Reads the record in one pass, wherever the tag stands in the object. Members met before the tag
// cannot be interpreted yet, so the other members are buffered and read once the variant is known.
TaggedRest read_tagged_json(JsonTextReader& reader, BufferedValues& buffer, const TaggedRecordForm& form) {
  // Node indexes from an earlier record are void after this.
  buffer.clear();
  TaggedRest out;
  const int c = reader.peek_value_start();
  BufferedNode root;
  if (c == '{') {
    JsonTextReader::Nesting nesting(reader);
    reader.advance();
    root.kind = BufferedKind::Map;
    // The container goes in ahead of its children, as the buffer's layout requires. Its count is
    // not known until the closing brace, so finish_container supplies it at the end.
    out.rest.node = buffer.append(root);
    bool found = false;
    bool first = true;
    std::uint64_t pairs = 0;
    while (reader.next_key(first)) {
      const std::string_view key = reader.read_string_body();
      const bool is_tag = key == form.tag_key;
      if (is_tag && found) {
        // Moves past blanks after the key so that the error position is at the next character of
        // the text.
        reader.skip_whitespace();
        reader.fail_here(duplicate_field_message(form.tag_key));
      }
      // Key and value are appended in turn, which gives the key, value order that
      // find_tag_in_buffer walks.
      if (!is_tag) append_json_text(reader, buffer, key);
      reader.read_colon();
      if (is_tag) {
        // The tag's value goes to `out` and not into the buffer, and `pairs` leaves it out: an
        // object with the tag and one other member ends with a count of 1.
        out.variant = read_json_tag(reader, form);
        found = true;
      } else {
        buffer_json_value(reader, buffer);
        ++pairs;
      }
    }
    if (!found) reader.fail_here(missing_field_message(form.tag_key));
    buffer.finish_container(out.rest.node, pairs);
    return out;
  }
  if (c == '[') {
    JsonTextReader::Nesting nesting(reader);
    reader.advance();
    bool first = true;
    // The same `first` is used for the loop below, so the elements after the tag are read as a
    // continuation of this list.
    if (!reader.next_element(first)) reader.fail_here(missing_field_message(form.tag_key));
    out.variant = read_json_tag(reader, form);
    // The list node is added only after the tag has been read, so it holds just the elements
    // behind it: a tag followed by two values gives a count of 2.
    root.kind = BufferedKind::List;
    out.rest.node = buffer.append(root);
    std::uint64_t count = 0;
    while (reader.next_element(first)) {
      buffer_json_value(reader, buffer);
      ++count;
    }
    buffer.finish_container(out.rest.node, count);
    return out;
  }
  reader.fail_invalid_type(form.expecting);
}

TaggedRest read_tagged_cbor(CborReader& reader, BufferedValues& buffer, const TaggedRecordForm& form) {
  buffer.clear();
  TaggedRest out;
  // Tags in front are not skipped here, unlike for the variant name, so a tagged map is refused as
  // a record.
  const CborHeader h = reader.read_header();
  BufferedNode root;
  if (h.type == CborHeader::Type::Map) {
    CborReader::Nesting nesting(reader);
    root.kind = BufferedKind::Map;
    out.rest.node = buffer.append(root);
    bool found = false;
    std::uint64_t pairs = 0;
    CborReader::Items items = CborReader::items_of(h);
    while (reader.next_item(items)) {
      // A CBOR key can be an item of any type, so it is buffered first and examined afterwards,
      // where the JSON reader can compare the key text directly.
      const std::size_t key = buffer_cbor_item(reader, buffer);
      const BufferedNode& k = buffer.node(key);
      if ((k.kind == BufferedKind::Text || k.kind == BufferedKind::Bytes) && k.text_view() == form.tag_key) {
        // Takes the tag key back out, so the map keeps only complete pairs of the other members.
        // `k` refers to the removed node and must not be used from here on.
        buffer.truncate(key);
        // Refused before the second value is read, so a repeated tag is reported as a duplicate
        // even if its value is bad too.
        if (found) CborReader::fail_semantic(duplicate_field_message(form.tag_key));
        out.variant = read_cbor_tag(reader, form);
        found = true;
      } else {
        buffer_cbor_item(reader, buffer);
        ++pairs;
      }
    }
    if (!found) CborReader::fail_semantic(missing_field_message(form.tag_key));
    buffer.finish_container(out.rest.node, pairs);
    return out;
  }
  if (h.type == CborHeader::Type::Array) {
    CborReader::Nesting nesting(reader);
    CborReader::Items items = CborReader::items_of(h);
    // An empty array has no place for the tag, so it is reported as a missing field, the same as a
    // map without the key.
    if (!reader.next_item(items)) CborReader::fail_semantic(missing_field_message(form.tag_key));
    out.variant = read_cbor_tag(reader, form);
    root.kind = BufferedKind::List;
    out.rest.node = buffer.append(root);
    std::uint64_t count = 0;
    while (reader.next_item(items)) {
      buffer_cbor_item(reader, buffer);
      ++count;
    }
    buffer.finish_container(out.rest.node, count);
    return out;
  }
  refuse_cbor_record_item(reader, h, form);
}

// Gives the same message as a CBOR unsigned integer found where a record belongs, for callers that
// hold the byte and no reader.
void reject_byte_as_tagged_record(std::uint8_t byte, const TaggedRecordForm& form) {
  CborReader::fail_semantic(invalid_type_message(integer_description(byte), form.expecting));
}

}  // namespace gravelwick_core::ir
