#pragma once
// Test helper: the CBOR form of a JSON text (definite lengths, text keys,
// shortest integers and floats, null for null), so one table of texts can
// drive both readers.
#include <cstdint>
#include <string_view>
#include <vector>

#include "gravelwick/core/ir/cbor.hpp"
#include "gravelwick/core/ir/buffered_value.hpp"
#include "gravelwick/core/ir/json_text_reader.hpp"

namespace gravelwick_test {

// How the converted items are written: map keys as byte strings; maps,
// arrays and texts with indefinite lengths.
struct CborForm {
  bool byte_keys = false;
  bool indefinite = false;
};

inline void encode_buffered(const gravelwick_core::ir::BufferedValues& b, std::size_t i,
                            gravelwick_core::CborEncoder& out, CborForm form = {}, bool is_key = false,
                            bool definite_text = false) {
  using gravelwick_core::ir::BufferedKind;
  const auto& n = b.node(i);
  switch (n.kind) {
    case BufferedKind::Bool: out.boolean(n.boolean); break;
    case BufferedKind::Unsigned: out.unsigned_integer(n.unsigned_value); break;
    case BufferedKind::Signed: {
      // Major type 1 with argument -1 - v, written as the widest head.
      const auto argument = static_cast<std::uint64_t>(-1 - n.signed_value);
      auto& bytes = out.buffer();
      bytes.push_back(0x3b);
      for (int s = 56; s >= 0; s -= 8) bytes.push_back(static_cast<std::uint8_t>(argument >> s));
      break;
    }
    case BufferedKind::Float: out.float64(n.float_value); break;
    case BufferedKind::Text: {
      auto& bytes = out.buffer();
      // Keys and tag values stay definite: the readers refuse them otherwise.
      const bool indefinite = form.indefinite && !is_key && !definite_text;
      if (indefinite) bytes.push_back(0x7f);
      const std::size_t start = bytes.size();
      out.text(n.text_view());
      if (is_key && form.byte_keys) bytes[start] = static_cast<std::uint8_t>(bytes[start] - 0x20);
      if (indefinite) bytes.push_back(0xff);
      break;
    }
    case BufferedKind::Unit:
    case BufferedKind::None: out.null(); break;
    case BufferedKind::Bytes: break;
    case BufferedKind::List: {
      if (form.indefinite) {
        out.buffer().push_back(0x9f);
      } else {
        out.array_header(n.count);
      }
      std::size_t child = i + 1;
      for (std::uint64_t k = 0; k < n.count; ++k, child = b.next_sibling(child)) encode_buffered(b, child, out, form);
      if (form.indefinite) out.buffer().push_back(0xff);
      break;
    }
    case BufferedKind::Map: {
      if (form.indefinite) {
        out.buffer().push_back(0xbf);
      } else {
        out.map_header(n.count);
      }
      std::size_t child = i + 1;
      bool tag_value = false;
      for (std::uint64_t k = 0; k < 2 * n.count; ++k, child = b.next_sibling(child)) {
        encode_buffered(b, child, out, form, k % 2 == 0, tag_value);
        if (k % 2 == 0) {
          const auto key = b.node(child).text_view();
          tag_value = key == "representation" || key == "kind" || key == "op" || key == "split_type" ||
                      key == "prediction_kind";
        }
      }
      if (form.indefinite) out.buffer().push_back(0xff);
      break;
    }
  }
}

inline std::vector<std::uint8_t> cbor_from_json(std::string_view json, CborForm form = {}) {
  gravelwick_core::ir::JsonTextReader reader(json);
  gravelwick_core::ir::BufferedValues buffer(gravelwick_core::ir::BufferedValues::Path::Json);
  const std::size_t root = gravelwick_core::ir::buffer_json_value(reader, buffer);
  std::vector<std::uint8_t> bytes;
  gravelwick_core::CborEncoder encoder(bytes);
  encode_buffered(buffer, root, encoder, form);
  return bytes;
}

}  // namespace gravelwick_test
