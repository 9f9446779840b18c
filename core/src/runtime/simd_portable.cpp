// The portable kernels: plain C++ over fixed groups of rows, written so the
// compiler vectorises the inner loops for whatever the baseline instruction
// set offers (SSE2 on x86-64, NEON on ARM).
#include <algorithm>

#include "simd_kernels.hpp"

namespace gravelwick_core::runtime::simd {

namespace {

constexpr std::size_t kGroup = 64;

// Last-level slots of kGroup rows from `row`.
inline void complete_group(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t row,
                           std::uint8_t* slot) {
  const PreparedLayout::ActiveTest* tests = p.complete_active.data();
  const std::uint32_t* starts = p.complete_level_starts.data();
  std::fill(slot, slot + kGroup, std::uint8_t{0});
  for (std::uint32_t level = 0; level < p.depth; ++level) {
    std::uint8_t go[kGroup] = {};
    for (std::uint32_t t = starts[level]; t < starts[level + 1]; ++t) {
      const PreparedLayout::ActiveTest& test = tests[t];
      const std::uint8_t* bins = cols[test.feature] + row;
      const std::uint8_t node = test.node;
      const std::uint8_t threshold = test.threshold;
      for (std::size_t k = 0; k < kGroup; ++k) {
        go[k] |= static_cast<std::uint8_t>((slot[k] == node) & (bins[k] > threshold));
      }
    }
    for (std::size_t k = 0; k < kGroup; ++k) slot[k] = static_cast<std::uint8_t>(2 * slot[k] + go[k]);
  }
}

void complete_tree_leaves_portable(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t begin,
                                   std::size_t count, std::uint32_t* out) {
  const std::uint32_t* leaf_node = p.complete_leaf.data();
  std::size_t j = 0;
  for (; j + kGroup <= count; j += kGroup) {
    std::uint8_t slot[kGroup];
    complete_group(p, cols, begin + j, slot);
    for (std::size_t k = 0; k < kGroup; ++k) out[j + k] = leaf_node[slot[k]];
  }
  for (; j < count; ++j) out[j] = leaf_node[complete_slot(p, cols, begin + j)];
}

void complete_tree_values_portable(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t begin,
                                   std::size_t count, const double* slot_values, double* out) {
  std::size_t j = 0;
  for (; j + kGroup <= count; j += kGroup) {
    std::uint8_t slot[kGroup];
    complete_group(p, cols, begin + j, slot);
    for (std::size_t k = 0; k < kGroup; ++k) out[j + k] = slot_values[slot[k]];
  }
  for (; j < count; ++j) out[j] = slot_values[complete_slot(p, cols, begin + j)];
}

void oblivious_leaves_portable(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t begin,
                               std::size_t count, std::uint32_t* out) {
  std::size_t j = 0;
  for (; j + kGroup <= count; j += kGroup) {
    std::uint8_t index[kGroup] = {};
    for (std::size_t l = 0; l < p.level_features.size(); ++l) {
      const std::uint8_t* bins = cols[p.level_features[l]] + begin + j;
      // Thresholds of 255 and above pass no u8 bin.
      const std::uint8_t threshold = static_cast<std::uint8_t>(std::min<std::uint32_t>(p.level_thresholds[l], 255));
      for (std::size_t k = 0; k < kGroup; ++k) {
        index[k] = static_cast<std::uint8_t>(2 * index[k] + (bins[k] > threshold ? 1 : 0));
      }
    }
    for (std::size_t k = 0; k < kGroup; ++k) out[j + k] = index[k];
  }
  for (; j < count; ++j) out[j] = oblivious_leaf(p, cols, begin + j);
}

void bin_values_u8_portable(const double* bounds, const std::uint8_t* bins, std::uint8_t last, const double* values,
                            std::size_t count, std::uint8_t* out) {
  for (std::size_t i = 0; i < count; ++i) out[i] = bin_value_u8(bounds, bins, last, values[i]);
}

}  // namespace

const Kernels& portable_kernels() {
  static constexpr Kernels kernels{complete_tree_leaves_portable, complete_tree_values_portable,
                                   oblivious_leaves_portable, bin_values_u8_portable};
  return kernels;
}

}  // namespace gravelwick_core::runtime::simd
