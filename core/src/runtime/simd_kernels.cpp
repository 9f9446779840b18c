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

namespace {

// The last-level slot of 64 rows from `row` (the first `live` of them).
GW_AVX512 inline __m512i complete_slots(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t row,
                                        __mmask64 live) {
  const PreparedLayout::ActiveTest* tests = p.complete_active.data();
  const std::uint32_t* starts = p.complete_level_starts.data();
  const __m512i ones = _mm512_set1_epi8(1);
  __m512i slot = _mm512_setzero_si512();
  for (std::uint32_t level = 0; level < p.depth; ++level) {
    __mmask64 go = 0;
    for (std::uint32_t t = starts[level]; t < starts[level + 1]; ++t) {
      const PreparedLayout::ActiveTest& test = tests[t];
      const __m512i bins = _mm512_maskz_loadu_epi8(live, cols[test.feature] + row);
      go |= _mm512_mask_cmpgt_epu8_mask(_mm512_cmpeq_epi8_mask(slot, _mm512_set1_epi8(static_cast<char>(test.node))),
                                        bins, _mm512_set1_epi8(static_cast<char>(test.threshold)));
    }
    slot = _mm512_add_epi8(slot, slot);
    slot = _mm512_mask_add_epi8(slot, go, slot, ones);
  }
  return slot;
}

}  // namespace

GW_AVX512 void complete_tree_leaves(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t begin,
                                    std::size_t count, std::uint32_t* out) {
  const std::uint32_t* leaf_node = p.complete_leaf.data();
  for (std::size_t j = 0; j < count; j += 64) {
    const std::size_t lanes = count - j < 64 ? count - j : 64;
    const __mmask64 live = lanes == 64 ? ~__mmask64{0} : ((__mmask64{1} << lanes) - 1);
    alignas(64) std::uint8_t leaves[64];
    _mm512_store_si512(leaves, complete_slots(p, cols, begin + j, live));
    for (std::size_t k = 0; k < lanes; ++k) out[j + k] = leaf_node[leaves[k]];
  }
}

GW_AVX512 void complete_tree_values(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t begin,
                                    std::size_t count, const double* slot_values, double* out) {
  for (std::size_t j = 0; j < count; j += 64) {
    const std::size_t lanes = count - j < 64 ? count - j : 64;
    const __mmask64 live = lanes == 64 ? ~__mmask64{0} : ((__mmask64{1} << lanes) - 1);
    alignas(64) std::uint8_t leaves[64];
    _mm512_store_si512(leaves, complete_slots(p, cols, begin + j, live));
    for (std::size_t k = 0; k < lanes; ++k) out[j + k] = slot_values[leaves[k]];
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

GW_AVX512 void bin_values_u8(const double* bounds, const std::uint8_t* bins, std::uint8_t last, const double* values,
                             std::size_t count, std::uint8_t* out) {
  // bounds + 128 holds the bounds by position in their group: entry 16k + g
  // is bounds[8g + k].
  const double* columns = bounds + 128;
  __m512d low[8], high[8];
  for (std::size_t k = 0; k < 8; ++k) {
    low[k] = _mm512_loadu_pd(columns + 16 * k);
    high[k] = _mm512_loadu_pd(columns + 16 * k + 8);
  }
  const __m512i one = _mm512_set1_epi64(1);
  const __m512i all_groups = _mm512_set1_epi64(16);
  const __m512i beyond = _mm512_set1_epi64(128);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m512d v = _mm512_loadu_pd(values + i);
    __m512i group = _mm512_setzero_si512();
    for (std::size_t g = 0; g < 16; ++g) {
      const __mmask8 below = _mm512_cmp_pd_mask(_mm512_set1_pd(bounds[8 * g + 7]), v, _CMP_LT_OQ);
      group = _mm512_mask_add_epi64(group, below, group, one);
    }
    __m512i within = _mm512_setzero_si512();
    for (std::size_t k = 0; k < 8; ++k) {
      const __m512d bound = _mm512_permutex2var_pd(low[k], group, high[k]);
      within = _mm512_mask_add_epi64(within, _mm512_cmp_pd_mask(bound, v, _CMP_LT_OQ), within, one);
    }
    __m512i index = _mm512_add_epi64(_mm512_slli_epi64(group, 3), within);
    index = _mm512_mask_mov_epi64(index, _mm512_cmpeq_epi64_mask(group, all_groups), beyond);
    alignas(64) std::int64_t slots[8];
    _mm512_store_si512(slots, index);
    const __mmask8 nan = _mm512_cmp_pd_mask(v, v, _CMP_UNORD_Q);
    for (std::size_t l = 0; l < 8; ++l) out[i + l] = ((nan >> l) & 1) != 0 ? last : bins[slots[l]];
  }
  for (; i < count; ++i) {
    const double v = values[i];
    std::size_t index = 0;
    while (index < 128 && bounds[index] < v) ++index;
    out[i] = v != v ? last : bins[index];
  }
}

}  // namespace gravelwick_core::runtime::simd
