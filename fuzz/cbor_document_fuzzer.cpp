// libFuzzer target: the model document read from CBOR, as the payload of a
// compiled artifact holds it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "document_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!gravelwick_fuzz::check_cbor_document(std::span<const std::uint8_t>(data, size))) __builtin_trap();
  return 0;
}
