// The AVX2 kernels, built with target attributes so the rest of the library
// keeps the baseline instruction set. Rows go through 64 at a time (two
// registers of u8 bins); the rows left over take the scalar walks.
#include "simd_kernels.hpp"

#include <immintrin.h>

#include <cstring>

namespace gravelwick_core::runtime::simd {

#define GW_AVX2 __attribute__((target("avx2,popcnt")))

namespace {

// bin > threshold for u8 lanes, given threshold + 1 (a threshold below 255):
// the larger of bin and threshold + 1 is the bin itself.
GW_AVX2 inline __m256i above(__m256i bins, __m256i threshold_plus_one) {
  return _mm256_cmpeq_epi8(_mm256_max_epu8(bins, threshold_plus_one), bins);
}

// The last-level slots of 64 rows from `row`, as u8 lanes.
GW_AVX2 inline void complete_slots(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t row,
                                   std::uint8_t* slots) {
  const PreparedLayout::ActiveTest* tests = p.complete_active.data();
  const std::uint32_t* starts = p.complete_level_starts.data();
  __m256i low = _mm256_setzero_si256();
  __m256i high = _mm256_setzero_si256();
  for (std::uint32_t level = 0; level < p.depth; ++level) {
    __m256i go_low = _mm256_setzero_si256();
    __m256i go_high = _mm256_setzero_si256();
    for (std::uint32_t t = starts[level]; t < starts[level + 1]; ++t) {
      const PreparedLayout::ActiveTest& test = tests[t];
      const std::uint8_t* bins = cols[test.feature] + row;
      const __m256i node = _mm256_set1_epi8(static_cast<char>(test.node));
      const __m256i bound = _mm256_set1_epi8(static_cast<char>(test.threshold + 1));
      const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bins));
      const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bins + 32));
      go_low = _mm256_or_si256(go_low, _mm256_and_si256(_mm256_cmpeq_epi8(low, node), above(b0, bound)));
      go_high = _mm256_or_si256(go_high, _mm256_and_si256(_mm256_cmpeq_epi8(high, node), above(b1, bound)));
    }
    // Lanes that go right hold all ones (-1): slot = 2 * slot + 1.
    low = _mm256_sub_epi8(_mm256_add_epi8(low, low), go_low);
    high = _mm256_sub_epi8(_mm256_add_epi8(high, high), go_high);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(slots), low);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(slots + 32), high);
}

// Each row's entry of `by_slot` (leaf nodes or values) at its last-level slot.
template <typename T>
GW_AVX2 void complete_tree_lookup(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t begin,
                                  std::size_t count, const T* by_slot, T* out) {
  std::size_t j = 0;
  for (; j + 64 <= count; j += 64) {
    alignas(32) std::uint8_t slots[64];
    complete_slots(p, cols, begin + j, slots);
    for (std::size_t k = 0; k < 64; ++k) out[j + k] = by_slot[slots[k]];
  }
  for (; j < count; ++j) out[j] = by_slot[complete_slot(p, cols, begin + j)];
}

GW_AVX2 void complete_tree_leaves_avx2(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t begin,
                                       std::size_t count, std::uint32_t* out) {
  complete_tree_lookup(p, cols, begin, count, p.complete_leaf.data(), out);
}

GW_AVX2 void complete_tree_values_avx2(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t begin,
                                       std::size_t count, const double* slot_values, double* out) {
  complete_tree_lookup(p, cols, begin, count, slot_values, out);
}

GW_AVX2 void oblivious_leaves_avx2(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t begin,
                                   std::size_t count, std::uint32_t* out) {
  const std::size_t levels = p.level_features.size();
  std::size_t j = 0;
  for (; j + 64 <= count; j += 64) {
    __m256i low = _mm256_setzero_si256();
    __m256i high = _mm256_setzero_si256();
    for (std::size_t l = 0; l < levels; ++l) {
      low = _mm256_add_epi8(low, low);
      high = _mm256_add_epi8(high, high);
      const std::uint32_t threshold = p.level_thresholds[l];
      if (threshold >= 255) continue;  // no u8 bin is above it
      const std::uint8_t* bins = cols[p.level_features[l]] + begin + j;
      const __m256i bound = _mm256_set1_epi8(static_cast<char>(threshold + 1));
      low = _mm256_sub_epi8(low, above(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bins)), bound));
      high = _mm256_sub_epi8(high, above(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bins + 32)), bound));
    }
    const __m256i halves[2] = {low, high};
    for (std::size_t h = 0; h < 2; ++h) {
      const __m128i lanes[2] = {_mm256_castsi256_si128(halves[h]), _mm256_extracti128_si256(halves[h], 1)};
      for (std::size_t q = 0; q < 2; ++q) {
        std::uint32_t* to = out + j + 32 * h + 16 * q;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm256_cvtepu8_epi32(lanes[q]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 8), _mm256_cvtepu8_epi32(_mm_srli_si128(lanes[q], 8)));
      }
    }
  }
  for (; j < count; ++j) out[j] = oblivious_leaf(p, cols, begin + j);
}

// Each value on its own: the 16 group pivots sit in four registers, and the
// value's group of 8 bounds is two loads; each count is a comparison mask's
// population.
GW_AVX2 void bin_values_u8_avx2(const double* bounds, const std::uint8_t* bins, std::uint8_t last,
                                const double* values, std::size_t count, std::uint8_t* out) {
  const double* pivots = bounds + 240;
  const __m256d p0 = _mm256_loadu_pd(pivots);
  const __m256d p1 = _mm256_loadu_pd(pivots + 4);
  const __m256d p2 = _mm256_loadu_pd(pivots + 8);
  const __m256d p3 = _mm256_loadu_pd(pivots + 12);
  for (std::size_t i = 0; i < count; ++i) {
    const double x = values[i];
    const __m256d v = _mm256_set1_pd(x);
    const unsigned below = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(p0, v, _CMP_LT_OQ))) |
                           static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(p1, v, _CMP_LT_OQ))) << 4 |
                           static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(p2, v, _CMP_LT_OQ))) << 8 |
                           static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(p3, v, _CMP_LT_OQ))) << 12;
    unsigned group = static_cast<unsigned>(__builtin_popcount(below));
    // Above every pivot the last group's 8 bounds are all below too: 128.
    group = group < 16 ? group : 15;
    const double* in_group = bounds + 8 * group;
    const unsigned within =
        static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(in_group), v, _CMP_LT_OQ))) |
        static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(in_group + 4), v, _CMP_LT_OQ))) << 4;
    const std::uint8_t bin = bins[8 * group + static_cast<unsigned>(__builtin_popcount(within))];
    out[i] = x != x ? last : bin;
  }
}

// Eight values at a time: their cells in two registers, then each value's
// bin from its cell (by `bin_of`).
template <typename BinOf>
GW_AVX2 inline void grid_groups(const BinGrid& grid, const char* values, std::ptrdiff_t stride, std::size_t count,
                                std::uint8_t* out, BinOf bin_of) {
  const __m256d low = _mm256_set1_pd(grid.low);
  const __m256d scale = _mm256_set1_pd(grid.scale);
  const __m256d top = _mm256_set1_pd(grid.top);
  const __m256d zero = _mm256_setzero_pd();
  const __m128i nan_cell = _mm_set1_epi32(static_cast<int>(grid.nan_cell));
  // min and max answer their second operand where one is NaN: a NaN value
  // stays NaN, which converts to 0x80000000, above every cell as unsigned, so
  // the unsigned min gives it nan_cell.
  const auto cells_of = [&](__m256d v) GW_AVX2 {
    const __m256d clamped = _mm256_max_pd(zero, _mm256_min_pd(top, _mm256_mul_pd(_mm256_sub_pd(v, low), scale)));
    return _mm_min_epu32(_mm256_cvttpd_epi32(clamped), nan_cell);
  };
  const char* at = values;
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    double x[8];
    for (std::size_t l = 0; l < 8; ++l) {
      std::memcpy(&x[l], at, sizeof(double));
      at += stride;
    }
    alignas(32) std::uint32_t cells[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(cells), cells_of(_mm256_setr_pd(x[0], x[1], x[2], x[3])));
    _mm_store_si128(reinterpret_cast<__m128i*>(cells + 4), cells_of(_mm256_setr_pd(x[4], x[5], x[6], x[7])));
    for (std::size_t l = 0; l < 8; ++l) out[i + l] = bin_of(cells[l], x[l]);
  }
  for (; i < count; ++i) {
    const double v = value_at(values, stride, i);
    out[i] = grid_bin(grid, grid_cell(grid, v), v);
  }
}

GW_AVX2 void grid_values_avx2(const BinGrid& grid, const char* values, std::ptrdiff_t stride, std::size_t count,
                              std::uint8_t* out) {
  if (grid.single) {
    grid_groups(grid, values, stride, count, out, SingleBoundBins(grid));
    return;
  }
  // The cell's kSpan bounds from its first in one comparison.
  static_assert(BinGrid::kSpan == 4, "one register of bounds per value");
  const std::uint8_t* first = grid.first.data();
  const double* bounds = grid.bounds.data();
  const std::uint8_t* bins = grid.bins.data();
  grid_groups(grid, values, stride, count, out, [=](std::uint32_t cell, double x) GW_AVX2 {
    const std::uint32_t start = first[cell];
    const __m256d below = _mm256_cmp_pd(_mm256_loadu_pd(bounds + start), _mm256_set1_pd(x), _CMP_LT_OQ);
    return bins[start + static_cast<unsigned>(__builtin_popcount(static_cast<unsigned>(_mm256_movemask_pd(below))))];
  });
}

}  // namespace

void bin_values_grid_u8_avx2(const BinGrid& grid, const char* values, std::ptrdiff_t stride, std::size_t count,
                             std::uint8_t* out) {
  grid_values_avx2(grid, values, stride, count, out);
}

const Kernels& avx2_kernels() {
  static constexpr Kernels kernels{complete_tree_leaves_avx2, complete_tree_values_avx2, oblivious_leaves_avx2,
                                   bin_values_u8_avx2, grid_values_avx2};
  return kernels;
}

}  // namespace gravelwick_core::runtime::simd
