// Choosing the kernel level once per process.
#include "simd_kernels.hpp"

#include <cstdlib>

#include "gravelwick/data/errors.hpp"

namespace gravelwick_core::runtime::simd {

Level supported_level() {
  static const Level best = [] {
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return Level::Avx512;
    if (__builtin_cpu_supports("avx2")) return Level::Avx2;
    return Level::Portable;
  }();
  return best;
}

std::optional<Level> parse_level(std::string_view value) {
  if (value.empty()) return std::nullopt;
  if (value == "avx512") return Level::Avx512;
  if (value == "avx2") return Level::Avx2;
  // "portable", and any value not understood: the level every processor runs.
  return Level::Portable;
}

Level level() {
  static const Level chosen = [] {
    const Level best = supported_level();
    const char* cap_value = std::getenv("GRAVELWICK_SIMD");
    const std::optional<Level> cap = parse_level(cap_value == nullptr ? std::string_view{} : cap_value);
    return cap && *cap < best ? *cap : best;
  }();
  return chosen;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Avx512:
      return "avx512";
    case Level::Avx2:
      return "avx2";
    case Level::Portable:
      break;
  }
  return "portable";
}

const Kernels& kernels(Level level) {
  GW_CHECK(level <= supported_level(), "kernel level runs on this processor");
  switch (level) {
    case Level::Avx512:
      return avx512_kernels();
    case Level::Avx2:
      return avx2_kernels();
    case Level::Portable:
      break;
  }
  return portable_kernels();
}

const Kernels& kernels() {
  static const Kernels& chosen = kernels(level());
  return chosen;
}

}  // namespace gravelwick_core::runtime::simd
