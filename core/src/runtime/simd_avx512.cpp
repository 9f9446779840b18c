// The AVX-512 kernels, built with target attributes so the rest of the
// library keeps the baseline instruction set.
#include "simd_kernels.hpp"

// GCC 12's intrinsic headers start some results from a self-initialized
// "undefined" vector, which its inliner reports as maybe uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

namespace gravelwick_core::runtime::simd {

// The feature list matches what supported_level checks before it answers Level::Avx512. A kernel
// needing a further extension has to carry its own target attribute and its own processor check,
// as the byte-table binning below does.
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
      // The zero-masking load does not touch memory for lanes outside `live`, so a short last
      // block never reads past the end of a column; those lanes see bin 0.
      const __m512i bins = _mm512_maskz_loadu_epi8(live, cols[test.feature] + row);
      // Only rows standing at this test's node are compared, so results for different nodes can be
      // OR-ed into one mask. A row whose node has no test in this level keeps a 0 bit and goes
      // left. `slot` must stay unchanged until all the level's tests have run.
      go |= _mm512_mask_cmpgt_epu8_mask(_mm512_cmpeq_epi8_mask(slot, _mm512_set1_epi8(static_cast<char>(test.node))),
                                        bins, _mm512_set1_epi8(static_cast<char>(test.threshold)));
    }
    // Doubling gives the left child and the masked add turns it into the right one: from slot 2,
    // left is 4 and right is 5. Slots stay below 2^depth, so byte lanes hold them up to depth 8.
    slot = _mm512_add_epi8(slot, slot);
    slot = _mm512_mask_add_epi8(slot, go, slot, ones);
  }
  return slot;
}

// Each row's entry of `by_slot` (leaf nodes or values) at its last-level slot.
template <typename T>
GW_AVX512 void complete_tree_lookup(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t begin,
                                    std::size_t count, const T* by_slot, T* out) {
  for (std::size_t j = 0; j < count; j += 64) {
    const std::size_t lanes = count - j < 64 ? count - j : 64;
    // Shifting a 64-bit mask by 64 is undefined, so a full block takes all ones directly. With 70
    // rows the second block has 6 lanes and the mask is (1 << 6) - 1 = 63.
    const __mmask64 live = lanes == 64 ? ~__mmask64{0} : ((__mmask64{1} << lanes) - 1);
    alignas(64) std::uint8_t slots[64];
    _mm512_store_si512(slots, complete_slots(p, cols, begin + j, live));
    // Slots of lanes past the last row are computed too but mean nothing, so only `lanes` entries
    // are copied out.
    for (std::size_t k = 0; k < lanes; ++k) out[j + k] = by_slot[slots[k]];
  }
}

GW_AVX512 void complete_tree_leaves_avx512(const PreparedLayout& p, const std::uint8_t* const* cols,
                                           std::size_t begin, std::size_t count, std::uint32_t* out) {
  complete_tree_lookup(p, cols, begin, count, p.complete_leaf.data(), out);
}

GW_AVX512 void complete_tree_values_avx512(const PreparedLayout& p, const std::uint8_t* const* cols,
                                           std::size_t begin, std::size_t count, const double* slot_values,
                                           double* out) {
  complete_tree_lookup(p, cols, begin, count, slot_values, out);
}

GW_AVX512 void oblivious_leaves_avx512(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t begin,
                                       std::size_t count, std::uint32_t* out) {
  const std::size_t levels = p.level_features.size();
  const __m512i ones = _mm512_set1_epi8(1);
  for (std::size_t j = 0; j < count; j += 64) {
    const std::size_t lanes = count - j < 64 ? count - j : 64;
    const __mmask64 live = lanes == 64 ? ~__mmask64{0} : ((__mmask64{1} << lanes) - 1);
    __m512i index = _mm512_setzero_si512();
    for (std::size_t l = 0; l < levels; ++l) {
      // The doubling comes before the skip below, because a level that sends no row right still
      // takes up a bit of the leaf index. Right, skipped, right gives 1, 2, 5.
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

// The bounds below each of eight values, as a search index 0..128 (the count
// of bounds below the value, 128 when every bound is). `columns` is the
// group-ordered copy of the bounds (bounds + 128).
struct BinSearch {
  // Register pair k holds bound k of each group of 8: groups 0 to 7 in low[k], 8 to 15 in high[k].
  // A group number can therefore index the pair directly in a two-register permute.
  __m512d low[8], high[8];
};

GW_AVX512 inline BinSearch load_bin_search(const double* bounds) {
  const double* columns = bounds + 128;
  BinSearch s;
  for (std::size_t k = 0; k < 8; ++k) {
    s.low[k] = _mm512_loadu_pd(columns + 16 * k);
    s.high[k] = _mm512_loadu_pd(columns + 16 * k + 8);
  }
  return s;
}

GW_AVX512 inline __m512i search_index(const BinSearch& s, __m512d v) {
  const __m512i one = _mm512_set1_epi64(1);
  // The group: how many of the 16 ascending pivots (bound 8g + 7, held in
  // low[7] and high[7]) are below the value, by a branch-free binary search.
  __m512i group = _mm512_setzero_si512();
  // Steps 8, 4, 2, 1 reach at most 15, and the extra probe after the loop separates 15 from 16.
  // With 11 pivots below the value: pivot 7 is below (8), pivot 11 is not, pivot 9 is (10), pivot
  // 10 is (11), and the last probe of pivot 11 adds nothing.
  for (std::int64_t step = 8; step > 0; step /= 2) {
    const __m512d pivot = _mm512_permutex2var_pd(s.low[7], _mm512_add_epi64(group, _mm512_set1_epi64(step - 1)), s.high[7]);
    group = _mm512_mask_add_epi64(group, _mm512_cmp_pd_mask(pivot, v, _CMP_LT_OQ), group, _mm512_set1_epi64(step));
  }
  group = _mm512_mask_add_epi64(
      group, _mm512_cmp_pd_mask(_mm512_permutex2var_pd(s.low[7], group, s.high[7]), v, _CMP_LT_OQ), group, one);
  __m512i within = _mm512_setzero_si512();
  for (std::size_t k = 0; k < 8; ++k) {
    // The permute uses only the low four bits of each index, so group 16 wraps to group 0 here.
    // All 8 of those bounds are below such a value, giving 16 * 8 + 8 = 136, which the final
    // masked move replaces with 128.
    const __m512d bound = _mm512_permutex2var_pd(s.low[k], group, s.high[k]);
    within = _mm512_mask_add_epi64(within, _mm512_cmp_pd_mask(bound, v, _CMP_LT_OQ), within, one);
  }
  const __m512i index = _mm512_add_epi64(_mm512_slli_epi64(group, 3), within);
  // A NaN fails every ordered comparison and comes out as index 0, an ordinary result, so callers
  // have to detect NaN themselves.
  return _mm512_mask_mov_epi64(index, _mm512_cmpeq_epi64_mask(group, _mm512_set1_epi64(16)), _mm512_set1_epi64(128));
}

inline void bin_tail(const double* bounds, const std::uint8_t* bins, std::uint8_t last, const double* values,
                     std::size_t begin, std::size_t count, std::uint8_t* out) {
  for (std::size_t i = begin; i < count; ++i) {
    const double v = values[i];
    std::size_t index = 0;
    while (index < 128 && bounds[index] < v) ++index;
    out[i] = v != v ? last : bins[index];
  }
}

// The bins looked up in registers: the first 128 bins are a two-register
// byte table; index 128 and NaN take `last`.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi"))) void bin_values_u8_table(
    const double* bounds, const std::uint8_t* bins, std::uint8_t last, const double* values, std::size_t count,
    std::uint8_t* out) {
  const BinSearch s = load_bin_search(bounds);
  const __m512i table_low = _mm512_loadu_si512(bins);
  const __m512i table_high = _mm512_loadu_si512(bins + 64);
  const __m128i last_bytes = _mm_set1_epi8(static_cast<char>(last));
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m512d v = _mm512_loadu_pd(values + i);
    const __m512i index = search_index(s, v);
    const __mmask8 nan = _mm512_cmp_pd_mask(v, v, _CMP_UNORD_Q);
    const __mmask8 beyond = _mm512_cmpeq_epi64_mask(index, _mm512_set1_epi64(128));
    // The byte permute looks at seven index bits, so 128 would wrap to bins[0]; the blend with
    // `beyond` corrects that. Only the low eight bytes carry indices, and only those are stored.
    const __m512i looked_up =
        _mm512_permutex2var_epi8(table_low, _mm512_castsi128_si512(_mm512_cvtepi64_epi8(index)), table_high);
    const __m128i bytes = _mm_mask_blend_epi8(static_cast<__mmask16>(nan | beyond), _mm512_castsi512_si128(looked_up),
                                              last_bytes);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), bytes);
  }
  bin_tail(bounds, bins, last, values, i, count, out);
}

bool table_lookup_available() {
  // These two extensions are not part of the level check, so they are queried here, once per
  // process.
  static const bool supported = __builtin_cpu_supports("avx512vl") &&
                                __builtin_cpu_supports("avx512vbmi");
  return supported;
}

GW_AVX512 void bin_values_u8_avx512(const double* bounds, const std::uint8_t* bins, std::uint8_t last,
                                    const double* values, std::size_t count, std::uint8_t* out) {
  if (table_lookup_available()) {
    bin_values_u8_table(bounds, bins, last, values, count, out);
    return;
  }
  const BinSearch s = load_bin_search(bounds);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m512d v = _mm512_loadu_pd(values + i);
    alignas(64) std::int64_t slots[8];
    _mm512_store_si512(slots, search_index(s, v));
    const __mmask8 nan = _mm512_cmp_pd_mask(v, v, _CMP_UNORD_Q);
    // Indices run from 0 to 128, so `bins` needs 129 entries.
    for (std::size_t l = 0; l < 8; ++l) out[i + l] = ((nan >> l) & 1) != 0 ? last : bins[slots[l]];
  }
  bin_tail(bounds, bins, last, values, i, count, out);
}

}  // namespace

const Kernels& avx512_kernels() {
  // Entries are matched by position, so their order must follow the fields of Kernels. Grid
  // binning reuses the AVX2 kernel through its externally visible wrapper.
  static constexpr Kernels kernels{complete_tree_leaves_avx512, complete_tree_values_avx512, oblivious_leaves_avx512,
                                   bin_values_u8_avx512, bin_values_grid_u8_avx2};
  return kernels;
}

}  // namespace gravelwick_core::runtime::simd
