#pragma once
// Vector kernels of the fast layouts, at three levels chosen at run time:
// AVX-512 (F, BW), AVX2, and portable C++ written for the compiler to
// vectorise (the path of every other processor). The library keeps the
// baseline instruction set; the AVX levels are built with target
// attributes. Every level gives exactly the scalar kernels' results.
//
// The level is the processor's best, capped by the environment variable
// GRAVELWICK_SIMD (avx512, avx2 or portable), read once on first use. A cap
// above what the processor runs leaves its best level; an empty value sets
// no cap; any other value selects the portable level.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "prepared.hpp"

namespace gravelwick_core::runtime::simd {

enum class Level : std::uint8_t { Portable = 0, Avx2 = 1, Avx512 = 2 };

// The best level this processor runs.
Level supported_level();
// The level the kernels run at: supported_level() capped by GRAVELWICK_SIMD.
Level level();
// The level a GRAVELWICK_SIMD value caps to (nullopt: no cap).
std::optional<Level> parse_level(std::string_view value);
const char* level_name(Level level);

// A feature's ascending bounds (at most 255, bins below 256) with a uniform
// grid of cells laid over them, for binning without a search: a value's cell
// is trunc(clamp((v - low) * scale, 0, top)), a monotone function of the
// value, so every bound in an earlier cell is below the value and every bound
// in a later cell is above it. NaN values take a cell of their own after the
// top one (`nan_cell`), which holds no bound and answers the bin of NaN.
// `first` holds, per cell, the count of bounds in earlier cells; no cell
// holds more than kSpan bounds, so the count of bounds below a value is
// first[cell] plus the count of the kSpan bounds from there that are below it
// (`bounds` is padded with +inf for that read).
//
// Where a grid of at most 2048 cells holds at most one bound per cell, the
// grid is `single`: each cell keeps its bound (+inf in a cell without one) in
// `split`, and `pair` holds per cell the bin of values up to its bound (entry
// 2 * cell) and above it (entry 2 * cell + 1), so a value's bin is one
// comparison away from its cell.
struct BinGrid {
  static constexpr std::size_t kSpan = 4;
  double low = 0.0;
  double scale = 1.0;
  double top = 0.0;
  std::uint32_t nan_cell = 1;
  bool single = false;
  std::vector<double> bounds;
  std::vector<std::uint8_t> first;
  std::vector<std::uint8_t> bins;  // bin of each count of bounds below
  std::vector<double> split;
  std::vector<std::uint8_t> pair;

  // The grid of `bounds` (ascending, NaN-free) and the bin of each count of
  // bounds below a value (bounds.size() + 1 entries; the last one, the bin
  // of values above every bound, is also the bin of NaN), or nullopt when no
  // grid of at most 4096 cells puts at most kSpan bounds in each cell.
  static std::optional<BinGrid> build(std::span<const double> bounds, std::span<const std::uint8_t> bins);
};

// One level's kernels. Every kernel takes any row count.
struct Kernels {
  // Layout leaf node of rows [begin, begin + count) of a flat layout held as
  // a complete tree of at most 8 levels, over u8 columns: at each level every
  // active test of the level is compared for a group of rows at once and
  // kept for the rows whose slot it is.
  void (*complete_tree_leaves)(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t begin,
                               std::size_t count, std::uint32_t* out);
  // The same walk giving each row the value of its last-level slot.
  void (*complete_tree_values)(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t begin,
                               std::size_t count, const double* slot_values, double* out);
  // Leaf index of rows [begin, begin + count) of an oblivious layout of at
  // most 8 levels over u8 columns.
  void (*oblivious_leaves)(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t begin,
                           std::size_t count, std::uint32_t* out);
  // Bins of `count` contiguous values, as u8, for a feature of at most 128
  // ascending bounds: `bounds` holds 256 entries: the bounds padded with +inf
  // to 128, then the same 128 by position in their group of 8 (entry 128 +
  // 16k + g is bound 8g + k, so entries 240..255 are the last bound of each
  // group), `bins` 129 (the bin of each count of bounds below the value; the
  // count 128 and the padding give the last bin), `last` is the bin of NaN.
  // The count of the 16 group pivots below a value picks its group of 8
  // bounds, then the group's bounds below it are counted.
  void (*bin_values_u8)(const double* bounds, const std::uint8_t* bins, std::uint8_t last, const double* values,
                        std::size_t count, std::uint8_t* out);
  // Bins of `count` float64 values `stride` bytes apart from `values` (any
  // alignment), as u8, by a feature's grid.
  void (*bin_values_grid_u8)(const BinGrid& grid, const char* values, std::ptrdiff_t stride, std::size_t count,
                             std::uint8_t* out);
};

// The kernels of `level` (at most supported_level()).
const Kernels& kernels(Level level);
// The kernels of level().
const Kernels& kernels();

// Per level, defined in simd_<level>.cpp.
const Kernels& portable_kernels();
const Kernels& avx2_kernels();
const Kernels& avx512_kernels();
// The AVX2 grid binning, which the AVX-512 level shares: per value its work
// is a few scalar loads around one four-bound comparison, which wider
// registers do not shorten.
void bin_values_grid_u8_avx2(const BinGrid& grid, const char* values, std::ptrdiff_t stride, std::size_t count,
                             std::uint8_t* out);

// Shared scalar pieces of the kernels (rows the vector groups leave over).

// Last-level slot of one row of a complete tree over u8 columns.
inline std::uint32_t complete_slot(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t row) {
  const std::uint32_t* tests = p.complete_tests.data();
  std::uint32_t index = 0;
  for (std::uint32_t level = 0; level < p.depth; ++level) {
    const std::uint32_t test = tests[index];
    // A test of threshold 0xFFFF (no test) passes no bin.
    const bool go = cols[test >> 16][row] > (test & 0xFFFF);
    index = 2 * index + 1 + (go ? 1 : 0);
  }
  return index - static_cast<std::uint32_t>(p.complete_tests.size());
}

inline std::uint32_t oblivious_leaf(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t row) {
  std::uint32_t index = 0;
  for (std::size_t l = 0; l < p.level_features.size(); ++l) {
    index = (index << 1) | (cols[p.level_features[l]][row] > p.level_thresholds[l] ? 1u : 0u);
  }
  return index;
}

inline std::uint8_t bin_value_u8(const double* bounds, const std::uint8_t* bins, std::uint8_t last, double v) {
  const double* pivots = bounds + 240;
  std::uint32_t group = 0;
  for (std::size_t k = 0; k < 16; ++k) group += pivots[k] < v ? 1 : 0;
  // Above every pivot the last group's 8 bounds are all below too: 128.
  const double* in_group = bounds + 8 * (group < 16 ? group : 15);
  std::uint32_t within = 0;
  for (std::size_t k = 0; k < 8; ++k) within += in_group[k] < v ? 1 : 0;
  const std::uint32_t index = 8 * (group < 16 ? group : 15) + within;
  return v != v ? last : bins[index];
}

// The grid cell of a value (see BinGrid). A NaN value reads as the top cell
// here (every comparison with it is false); the kernels give it nan_cell.
inline std::uint32_t grid_cell(double low, double scale, double top, double v) {
  double x = (v - low) * scale;
  x = x < top ? x : top;
  x = x > 0.0 ? x : 0.0;
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(x));
}

inline std::uint32_t grid_cell(const BinGrid& grid, double v) {
  const std::uint32_t cell = grid_cell(grid.low, grid.scale, grid.top, v);
  return v != v ? grid.nan_cell : cell;
}

// The bin of a value from its cell in a grid of one bound per cell: the
// cell's bin below or above its split.
struct SingleBoundBins {
  explicit SingleBoundBins(const BinGrid& grid) : split(grid.split.data()), pair(grid.pair.data()) {}
  std::uint8_t operator()(std::uint32_t cell, double x) const { return pair[2 * cell + (split[cell] < x ? 1 : 0)]; }
  const double* split;
  const std::uint8_t* pair;
};

// The bin of one value from its cell.
inline std::uint8_t grid_bin(const BinGrid& grid, std::uint32_t cell, double v) {
  if (grid.single) return SingleBoundBins(grid)(cell, v);
  const std::uint32_t start = grid.first[cell];
  const double* from = grid.bounds.data() + start;
  std::uint32_t below = start;
  for (std::size_t k = 0; k < BinGrid::kSpan; ++k) below += from[k] < v ? 1 : 0;
  return grid.bins[below];
}

inline double value_at(const char* values, std::ptrdiff_t stride, std::size_t i) {
  double v;
  std::memcpy(&v, values + static_cast<std::ptrdiff_t>(i) * stride, sizeof(double));
  return v;
}

}  // namespace gravelwick_core::runtime::simd
