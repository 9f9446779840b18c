// libFuzzer target: the model document read from JSON text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "document_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!gravelwick_fuzz::check_json_document(text)) __builtin_trap();
  return 0;
}
