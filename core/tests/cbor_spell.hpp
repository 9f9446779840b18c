#pragma once
// Test helper: CBOR bytes spelled as a short text, independently of the
// encoder. Tokens are separated by blanks:
//   a1 f9 3e00     hexadecimal bytes (any even number of digits)
//   "name"         a text string (major type 3) holding the ASCII between the quotes
//   b"name"        a byte string (major type 2) holding the same bytes
// Strings are shorter than 256 bytes; quotes hold no blanks.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace gravelwick_test {

inline void append_cbor_string_header(std::vector<std::uint8_t>& out, std::uint8_t major,
                                      std::size_t size) {
  if (size < 24) {
    out.push_back(static_cast<std::uint8_t>((major << 5) | size));
  } else {
    EXPECT_LT(size, 256u) << "spelled strings are shorter than 256 bytes";
    out.push_back(static_cast<std::uint8_t>((major << 5) | 24));
    out.push_back(static_cast<std::uint8_t>(size));
  }
}

inline std::vector<std::uint8_t> spell(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\n') {
      ++i;
      continue;
    }
    std::size_t end = text.find_first_of(" \n", i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view token = text.substr(i, end - i);
    i = end;
    if (token.front() == '"' || token.starts_with("b\"")) {
      const bool bytes = token.front() == 'b';
      std::string_view body = token.substr(bytes ? 2 : 1);
      EXPECT_TRUE(!body.empty() && body.back() == '"') << "unterminated string in test data";
      body.remove_suffix(1);
      append_cbor_string_header(out, bytes ? 2 : 3, body.size());
      out.insert(out.end(), body.begin(), body.end());
      continue;
    }
    EXPECT_EQ(token.size() % 2, 0u) << "odd number of hex digits in test data: " << token;
    for (std::size_t k = 0; k + 1 < token.size(); k += 2) {
      auto nibble = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        ADD_FAILURE() << "bad hex digit in test data";
        return 0;
      };
      out.push_back(static_cast<std::uint8_t>(nibble(token[k]) * 16 + nibble(token[k + 1])));
    }
  }
  return out;
}

}  // namespace gravelwick_test
