// The portable kernels: C++ over fixed groups of rows, with the tree walks'
// byte lanes in GCC/Clang vector types, so the compiler emits whatever vector
// instructions the baseline instruction set offers (SSE2 on x86-64, NEON on
// ARM) and interleaves the other inner loops.
#include <algorithm>
#include <cstring>

#include "simd_kernels.hpp"

namespace gravelwick_core::runtime::simd {

namespace {

constexpr std::size_t kGroup = 64;

// Sixteen u8 lanes: GCC and Clang compile these to the baseline vector
// registers (SSE2 on x86-64, NEON on ARM), or to pairs of words elsewhere.
using Bytes = std::uint8_t __attribute__((vector_size(16)));
constexpr std::size_t kVectors = kGroup / sizeof(Bytes);

inline Bytes load_bytes(const std::uint8_t* from) {
  Bytes b;
  std::memcpy(&b, from, sizeof(b));
  return b;
}

// The last-level slots of 64 rows from `row`. At each level every active test
// is compared for all 64 rows at once and kept for the rows whose slot it is.
inline void complete_slots(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t row,
                           std::uint8_t* slots) {
  const PreparedLayout::ActiveTest* tests = p.complete_active.data();
  const std::uint32_t* starts = p.complete_level_starts.data();
  Bytes slot[kVectors] = {};
  for (std::uint32_t level = 0; level < p.depth; ++level) {
    Bytes go[kVectors] = {};
    for (std::uint32_t t = starts[level]; t < starts[level + 1]; ++t) {
      const std::uint8_t* bins = cols[tests[t].feature] + row;
      const Bytes node = Bytes{} + tests[t].node;
      // Active tests have thresholds below 255.
      const Bytes threshold_plus_one = Bytes{} + static_cast<std::uint8_t>(tests[t].threshold + 1);
      for (std::size_t v = 0; v < kVectors; ++v) {
        go[v] |= reinterpret_cast<Bytes>((slot[v] == node) & (load_bytes(bins + 16 * v) >= threshold_plus_one));
      }
    }
    // Lanes that go right hold all ones (255): slot = 2 * slot + 1.
    for (std::size_t v = 0; v < kVectors; ++v) slot[v] = slot[v] + slot[v] - go[v];
  }
  std::memcpy(slots, slot, kGroup);
}

// Each row's entry of `by_slot` (leaf nodes or values) at its last-level slot.
template <typename T>
void complete_tree_lookup(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t begin,
                          std::size_t count, const T* by_slot, T* out) {
  std::size_t j = 0;
  for (; j + kGroup <= count; j += kGroup) {
    std::uint8_t slots[kGroup];
    complete_slots(p, cols, begin + j, slots);
    for (std::size_t k = 0; k < kGroup; ++k) out[j + k] = by_slot[slots[k]];
  }
  for (; j < count; ++j) out[j] = by_slot[complete_slot(p, cols, begin + j)];
}

void complete_tree_leaves_portable(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t begin,
                                   std::size_t count, std::uint32_t* out) {
  complete_tree_lookup(p, cols, begin, count, p.complete_leaf.data(), out);
}

void complete_tree_values_portable(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t begin,
                                   std::size_t count, const double* slot_values, double* out) {
  complete_tree_lookup(p, cols, begin, count, slot_values, out);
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

// Eight values side by side, each by a branch-free binary search over the
// 128 padded bounds (seven halvings, then the last comparison): the same
// count of bounds below the value as the group search.
void bin_values_u8_portable(const double* bounds, const std::uint8_t* bins, std::uint8_t last, const double* values,
                            std::size_t count, std::uint8_t* out) {
  constexpr std::size_t kLanes = 8;
  std::size_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    std::size_t base[kLanes] = {};
    for (std::size_t step = 64; step > 0; step /= 2) {
      for (std::size_t l = 0; l < kLanes; ++l) base[l] += bounds[base[l] + step - 1] < values[i + l] ? step : 0;
    }
    for (std::size_t l = 0; l < kLanes; ++l) {
      const double v = values[i + l];
      const std::size_t index = base[l] + (bounds[base[l]] < v ? 1 : 0);
      out[i + l] = v != v ? last : bins[index];
    }
  }
  for (; i < count; ++i) out[i] = bin_value_u8(bounds, bins, last, values[i]);
}

// The cells of 16 values, then each value's bin from its cell (by `bin_of`).
template <typename BinOf>
inline void grid_groups(const BinGrid& grid, const char* values, std::ptrdiff_t stride, std::size_t count,
                        std::uint8_t* out, BinOf bin_of) {
  constexpr std::size_t kValues = 16;
  const double low = grid.low;
  const double scale = grid.scale;
  const double top = grid.top;
  const std::uint32_t nan_cell = grid.nan_cell;
  const char* at = values;
  std::size_t i = 0;
  for (; i + kValues <= count; i += kValues) {
    double v[kValues];
    std::uint32_t cells[kValues];
    for (std::size_t l = 0; l < kValues; ++l) {
      std::memcpy(&v[l], at, sizeof(double));
      at += stride;
    }
    for (std::size_t l = 0; l < kValues; ++l) {
      const std::uint32_t cell = grid_cell(low, scale, top, v[l]);
      cells[l] = v[l] != v[l] ? nan_cell : cell;
    }
    for (std::size_t l = 0; l < kValues; ++l) out[i + l] = bin_of(cells[l], v[l]);
  }
  for (; i < count; ++i) {
    const double v = value_at(values, stride, i);
    out[i] = grid_bin(grid, grid_cell(grid, v), v);
  }
}

void bin_values_grid_u8_portable(const BinGrid& grid, const char* values, std::ptrdiff_t stride, std::size_t count,
                                 std::uint8_t* out) {
  if (grid.single) {
    grid_groups(grid, values, stride, count, out, SingleBoundBins(grid));
    return;
  }
  const std::uint8_t* first = grid.first.data();
  const double* bounds = grid.bounds.data();
  const std::uint8_t* bins = grid.bins.data();
  grid_groups(grid, values, stride, count, out, [=](std::uint32_t cell, double x) {
    const std::uint32_t start = first[cell];
    std::uint32_t below = start;
    for (std::size_t k = 0; k < BinGrid::kSpan; ++k) below += bounds[start + k] < x ? 1 : 0;
    return bins[below];
  });
}

}  // namespace

const Kernels& portable_kernels() {
  static constexpr Kernels kernels{complete_tree_leaves_portable, complete_tree_values_portable,
                                   oblivious_leaves_portable, bin_values_u8_portable, bin_values_grid_u8_portable};
  return kernels;
}

}  // namespace gravelwick_core::runtime::simd
