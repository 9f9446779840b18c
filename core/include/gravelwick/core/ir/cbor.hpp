#pragma once
// CBOR encoder (RFC 8949) appending to a caller-owned byte buffer.
//
// Only definite lengths are written; no tags. Unsigned integers take their
// shortest argument; a double is written as the shortest of half, single and
// double precision whose value widens back to the identical 64-bit pattern
// (NaN payloads and subnormals included). Multi-byte numbers are big-endian.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace gravelwick_core {

class CborEncoder {
 public:
  explicit CborEncoder(std::vector<std::uint8_t>& out) : out_(&out) {}

  void unsigned_integer(std::uint64_t value) { head(0, value); }
  void text(std::string_view value) {
    head(3, value.size());
    out_->insert(out_->end(), value.begin(), value.end());
  }
  void array_header(std::uint64_t element_count) { head(4, element_count); }
  void map_header(std::uint64_t entry_count) { head(5, entry_count); }
  void boolean(bool value) { out_->push_back(value ? 0xf5 : 0xf4); }
  void null() { out_->push_back(0xf6); }
  void float64(double value);

  std::vector<std::uint8_t>& buffer() { return *out_; }

 private:
  // Initial byte of major type `major` with the shortest argument `value`.
  void head(std::uint8_t major, std::uint64_t value) {
    if (value < 24) {
      out_->push_back(static_cast<std::uint8_t>((major << 5) | value));
    } else {
      long_head(major, value);
    }
  }
  void long_head(std::uint8_t major, std::uint64_t value);

  std::vector<std::uint8_t>* out_;
};

// The shortest CBOR float form of a double, as the encoder writes it:
// `width` is 2, 4 or 8 bytes and `bits` the IEEE pattern of that width.
struct CborFloat {
  std::uint8_t width;
  std::uint64_t bits;
};
CborFloat cbor_shortest_float(double value);

}  // namespace gravelwick_core
