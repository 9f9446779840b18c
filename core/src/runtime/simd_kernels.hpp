#pragma once
// Vector kernels of the fast layouts, compiled for AVX-512 (F, BW) and chosen
// at run time; every result equals the scalar kernels' result.
#include <cstddef>
#include <cstdint>

#include "prepared.hpp"

namespace gravelwick_core::runtime::simd {

// Whether this processor runs the kernels below.
bool available();

// Layout leaf node of rows [begin, begin + count) of a flat layout held as a
// complete tree of at most 8 levels, over u8 columns. 64 rows go down
// together: at each level every active test of the level is compared for all
// 64 rows at once and kept for the rows whose slot it is.
void complete_tree_leaves(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t begin,
                          std::size_t count, std::uint32_t* out);

// Leaf index of rows [begin, begin + count) of an oblivious layout of at most
// 8 levels over u8 columns.
void oblivious_leaves(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t begin, std::size_t count,
                      std::uint32_t* out);

}  // namespace gravelwick_core::runtime::simd
