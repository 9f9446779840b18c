#pragma once
// The default of every training option a caller may leave out, written once.
#include <cstddef>
#include <cstdint>

namespace gravelwick_core::defaults {

inline constexpr std::size_t kMaxDepth = 8;
inline constexpr std::size_t kMinSamplesSplit = 2;
inline constexpr std::size_t kMinSamplesLeaf = 1;
inline constexpr std::uint64_t kForestTrees = 1000;
inline constexpr std::uint64_t kBoostingRounds = 100;
inline constexpr double kLearningRate = 0.1;
inline constexpr double kTopGradientFraction = 0.2;
inline constexpr double kOtherGradientFraction = 0.1;
// Seeds of a forest and of a booster trained without one.
inline constexpr std::uint64_t kForestSeed = 0x5EEDF0E57ull;
inline constexpr std::uint64_t kBoostingSeed = 0xB0057EEDull;

}  // namespace gravelwick_core::defaults
