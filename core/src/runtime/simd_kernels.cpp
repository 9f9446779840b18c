// AVX-512 kernels, built with target attributes so the rest of the library
// keeps the baseline instruction set.
#include "simd_kernels.hpp"

#include <immintrin.h>

namespace gravelwick_core::runtime::simd {

bool available() {
  static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return supported;
}

#define GW_AVX512 __attribute__((target("avx512f,avx512bw")))

GW_AVX512 void complete_tree_leaves(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t begin,
                                    std::size_t count, std::uint32_t* out) {
  const std::uint32_t levels = p.depth;
  const PreparedLayout::ActiveTest* tests = p.complete_active.data();
  const std::uint32_t* starts = p.complete_level_starts.data();
  const std::uint32_t* leaf_node = p.complete_leaf.data();
  const __m512i ones = _mm512_set1_epi8(1);
  for (std::size_t j = 0; j < count; j += 64) {
    const std::size_t lanes = count - j < 64 ? count - j : 64;
    const __mmask64 live = lanes == 64 ? ~__mmask64{0} : ((__mmask64{1} << lanes) - 1);
    const std::size_t row = begin + j;
    __m512i slot = _mm512_setzero_si512();
    for (std::uint32_t level = 0; level < levels; ++level) {
      __mmask64 go = 0;
      for (std::uint32_t t = starts[level]; t < starts[level + 1]; ++t) {
        const PreparedLayout::ActiveTest& test = tests[t];
        const __m512i bins = _mm512_maskz_loadu_epi8(live, cols[test.feature] + row);
        const __mmask64 greater =
            _mm512_mask_cmpgt_epu8_mask(_mm512_cmpeq_epi8_mask(slot, _mm512_set1_epi8(static_cast<char>(test.node))),
                                        bins, _mm512_set1_epi8(static_cast<char>(test.threshold)));
        go |= greater;
      }
      slot = _mm512_add_epi8(slot, slot);
      slot = _mm512_mask_add_epi8(slot, go, slot, ones);
    }
    alignas(64) std::uint8_t leaves[64];
    _mm512_store_si512(leaves, slot);
    for (std::size_t k = 0; k < lanes; ++k) out[j + k] = leaf_node[leaves[k]];
  }
}

GW_AVX512 void oblivious_leaves(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t begin,
                                std::size_t count, std::uint32_t* out) {
  const std::size_t levels = p.level_features.size();
  const __m512i ones = _mm512_set1_epi8(1);
  for (std::size_t j = 0; j < count; j += 64) {
    const std::size_t lanes = count - j < 64 ? count - j : 64;
    const __mmask64 live = lanes == 64 ? ~__mmask64{0} : ((__mmask64{1} << lanes) - 1);
    __m512i index = _mm512_setzero_si512();
    for (std::size_t l = 0; l < levels; ++l) {
      index = _mm512_add_epi8(index, index);
      const std::uint32_t threshold = p.level_thresholds[l];
      if (threshold >= 255) continue;  // no u8 bin is above it
      const __m512i bins = _mm512_maskz_loadu_epi8(live, cols[p.level_features[l]] + begin + j);
      const __mmask64 greater = _mm512_cmpgt_epu8_mask(bins, _mm512_set1_epi8(static_cast<char>(threshold)));
      index = _mm512_mask_add_epi8(index, greater, index, ones);
    }
    alignas(64) std::uint8_t leaves[64];
    _mm512_store_si512(leaves, index);
    for (std::size_t k = 0; k < lanes; ++k) out[j + k] = leaves[k];
  }
}

}  // namespace gravelwick_core::runtime::simd
