#pragma once
// Test helper: spells out expected CBOR bytes independently of the encoder.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace gravelwick_test {

using Bytes = std::vector<std::uint8_t>;

class CborBytes {
 public:
  // Bytes given as hexadecimal pairs, optionally separated by spaces.
  CborBytes& raw(std::string_view hex) {
    int high = -1;
    for (char c : hex) {
      if (c == ' ') continue;
      int nibble = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      EXPECT_GE(nibble, 0) << "bad hex digit in test data";
      if (high < 0) {
        high = nibble;
      } else {
        bytes_.push_back(static_cast<std::uint8_t>(high * 16 + nibble));
        high = -1;
      }
    }
    EXPECT_LT(high, 0) << "odd number of hex digits in test data";
    return *this;
  }
  // A text string (major type 3) of fewer than 256 bytes.
  CborBytes& text(std::string_view s) {
    if (s.size() < 24) {
      bytes_.push_back(static_cast<std::uint8_t>(0x60 + s.size()));
    } else {
      EXPECT_LT(s.size(), 256u) << "test helper handles short texts only";
      bytes_.push_back(0x78);
      bytes_.push_back(static_cast<std::uint8_t>(s.size()));
    }
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

inline std::string hex(const Bytes& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(' ');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xf]);
  }
  return out;
}

// The diagnostic text of a CBOR Semantic failure without an offset, with the
// message quoted and escaped as the reader's diagnostic writes it.
inline std::string semantic_diagnostic(std::string_view message) {
  std::string out = "Semantic(None, \"";
  for (char c : message) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\")";
}

}  // namespace gravelwick_test
