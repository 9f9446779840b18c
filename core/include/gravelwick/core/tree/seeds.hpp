#pragma once
// The seeds of the feature subsets of nodes and levels and of randomized
// thresholds. The arithmetic decides the trees: learners use these instead of
// re-deriving them.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace gravelwick_core::tree {

inline constexpr std::uint64_t kDepthMultiplier = 0x9E3779B97F4A7C15ull;
inline constexpr std::uint64_t kRowMixAdd = 0xE7037ED1A0B428DBull;
inline constexpr std::uint64_t kRowMixMultiplier = 0xA0761D6478BD642Full;
inline constexpr std::uint64_t kClassifierNodeSeed = 0xC1A55EEDull;  // classification node subsets
inline constexpr std::uint64_t kRegressorNodeSeed = 0xA11CE5E1ull;   // regression and second-order node subsets
inline constexpr std::uint64_t kLevelSeed = 0xB11A10Cull;            // oblivious level subsets (all learners)
inline constexpr std::uint64_t kThresholdMultiplier = 0x5851F42D4C957F2Dull;
inline constexpr std::uint64_t kClassifierThresholdSeed = 0xC1A551F1ull;  // classification randomized thresholds
inline constexpr std::uint64_t kRegressorThresholdSeed = 0xA11CE551ull;   // regression / second-order randomized thresholds

// Start of a node seed: seed XOR rotl(depth * 0x9E3779B97F4A7C15, 11) XOR constant.
inline std::uint64_t node_seed_start(std::uint64_t seed, std::size_t depth, std::uint64_t constant) {
  return seed ^ std::rotl(static_cast<std::uint64_t>(depth) * kDepthMultiplier, 11) ^ constant;
}

// Node seed of the feature subset: the start folded with every row of the node
// in slice order, s = (r + 0xE7037ED1A0B428DB) XOR (s * 0xA0761D6478BD642F).
inline std::uint64_t node_seed(std::uint64_t seed, std::size_t depth, std::uint64_t constant,
                               std::span<const std::size_t> rows) {
  std::uint64_t s = node_seed_start(seed, depth, constant);
  for (const std::size_t r : rows) s = (static_cast<std::uint64_t>(r) + kRowMixAdd) ^ (s * kRowMixMultiplier);
  return s;
}

// Level seed of an oblivious tree's feature subset (no rows involved):
// seed XOR 0xB11A10C XOR rotl(level * 0x9E3779B97F4A7C15, 11).
inline std::uint64_t level_seed(std::uint64_t seed, std::size_t level) {
  return seed ^ kLevelSeed ^ std::rotl(static_cast<std::uint64_t>(level) * kDepthMultiplier, 11);
}

// The randomized-threshold seed of column f at a node is
//   s0 = ((f << 32) OR constant) XOR n, then s = s * 0x5851F42D4C957F2D + r + 1
// for every row r in slice order. The fold is affine in s0, so
//   s = A^n * s0 + B   with A = 0x5851F42D4C957F2D and B the fold started at 0.
// `from_rows` makes the one pass over the rows; `threshold_seed` is O(1) per
// column and equals the row-by-row fold bit for bit.
struct RandomizedRowFold {
  std::uint64_t multiplier_power = 1;  // A^n (wrapping)
  std::uint64_t offset = 0;            // fold of the rows started from 0
  std::size_t n = 0;

  static RandomizedRowFold from_rows(std::span<const std::size_t> rows) {
    RandomizedRowFold fold;
    fold.n = rows.size();
    std::uint64_t b = 0;
    for (const std::size_t r : rows) b = b * kThresholdMultiplier + static_cast<std::uint64_t>(r) + 1u;
    fold.offset = b;
    std::uint64_t base = kThresholdMultiplier;
    std::uint64_t power = 1;
    for (std::uint64_t e = fold.n; e != 0; e >>= 1) {
      if (e & 1u) power *= base;
      base *= base;
    }
    fold.multiplier_power = power;
    return fold;
  }

  std::uint64_t threshold_seed(std::size_t feature, std::uint64_t constant) const {
    const std::uint64_t start = ((static_cast<std::uint64_t>(feature) << 32) | constant) ^ static_cast<std::uint64_t>(n);
    return start * multiplier_power + offset;
  }
};

// The row-by-row form of the randomized-threshold seed (reference and tests).
inline std::uint64_t randomized_threshold_seed(std::size_t feature, std::uint64_t constant,
                                               std::span<const std::size_t> rows) {
  std::uint64_t s = ((static_cast<std::uint64_t>(feature) << 32) | constant) ^ static_cast<std::uint64_t>(rows.size());
  for (const std::size_t r : rows) s = s * kThresholdMultiplier + static_cast<std::uint64_t>(r) + 1u;
  return s;
}

// One uniform index below m (m >= 1) from a ChaCha12 generator keyed by `seed`,
// drawn with 64-bit outputs and a 128-bit product.
std::size_t draw_randomized_index(std::uint64_t seed, std::size_t m);

}  // namespace gravelwick_core::tree
