// libFuzzer target: whole compiled artifacts, header included.
#include <cstddef>
#include <cstdint>
#include <span>

#include "compiled_artifact_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!gravelwick_fuzz::check_compiled_artifact(std::span<const std::uint8_t>(data, size))) __builtin_trap();
  return 0;
}
