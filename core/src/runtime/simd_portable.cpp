// The portable kernels: plain C++ over fixed groups of rows, written so the
// compiler vectorises or interleaves the inner loops for whatever the
// baseline instruction set offers (SSE2 on x86-64, NEON on ARM).
#include <algorithm>

#include "simd_kernels.hpp"

namespace gravelwick_core::runtime::simd {

namespace {

constexpr std::size_t kGroup = 64;
constexpr std::size_t kLanes = 8;

// Without wide vector compares, evaluating every test of the complete tree
// costs more than walking the flat nodes: 8 rows go down together, one node
// per level each, and end on the same leaf node as the complete tree's slot.
void flat_leaves(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t begin, std::size_t count,
                 std::uint32_t* out) {
  const FlatNode* nodes = p.nodes.data();
  std::size_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    std::uint32_t index[kLanes] = {};
    const std::size_t row = begin + i;
    for (std::uint32_t d = 0; d < p.depth; ++d) {
      for (std::size_t l = 0; l < kLanes; ++l) {
        const FlatNode& node = nodes[index[l]];
        index[l] = node.child[cols[node.feature][row + l] > node.threshold];
      }
    }
    for (std::size_t l = 0; l < kLanes; ++l) out[i + l] = index[l];
  }
  for (; i < count; ++i) out[i] = p.complete_leaf[complete_slot(p, cols, begin + i)];
}

void complete_tree_leaves_portable(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t begin,
                                   std::size_t count, std::uint32_t* out) {
  flat_leaves(p, cols, begin, count, out);
}

// The value of a leaf node equals the value of every last-level slot under it.
void complete_tree_values_portable(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t begin,
                                   std::size_t count, const double* /*slot_values*/, double* out) {
  std::uint32_t leaves[kGroup];
  for (std::size_t j = 0; j < count; j += kGroup) {
    const std::size_t n = std::min(kGroup, count - j);
    flat_leaves(p, cols, begin + j, n, leaves);
    for (std::size_t k = 0; k < n; ++k) out[j + k] = p.values[leaves[k]];
  }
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

// The cells of 16 values side by side (sub, mul, min, max and truncation,
// which vectorise), then each value's few bound comparisons.
void bin_values_grid_u8_portable(const BinGrid& grid, const char* values, std::ptrdiff_t stride, std::size_t count,
                                 std::uint8_t* out) {
  constexpr std::size_t kValues = 16;
  std::size_t i = 0;
  for (; i + kValues <= count; i += kValues) {
    double v[kValues];
    std::uint32_t cells[kValues];
    for (std::size_t l = 0; l < kValues; ++l) v[l] = value_at(values, stride, i + l);
    for (std::size_t l = 0; l < kValues; ++l) cells[l] = grid_cell(grid, v[l]);
    for (std::size_t l = 0; l < kValues; ++l) out[i + l] = grid_bin(grid, cells[l], v[l]);
  }
  for (; i < count; ++i) {
    const double v = value_at(values, stride, i);
    out[i] = grid_bin(grid, grid_cell(grid, v), v);
  }
}

}  // namespace

const Kernels& portable_kernels() {
  static constexpr Kernels kernels{complete_tree_leaves_portable, complete_tree_values_portable,
                                   oblivious_leaves_portable, bin_values_u8_portable, bin_values_grid_u8_portable};
  return kernels;
}

}  // namespace gravelwick_core::runtime::simd
