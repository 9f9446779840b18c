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

// The same walk giving each row the value of its last-level slot.
void complete_tree_values(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t begin,
                          std::size_t count, const double* slot_values, double* out);

// Leaf index of rows [begin, begin + count) of an oblivious layout of at most
// 8 levels over u8 columns.
void oblivious_leaves(const PreparedLayout& p, const std::uint8_t* const* cols, std::size_t begin, std::size_t count,
                      std::uint32_t* out);

// Bins of `count` contiguous values, as u8, for a feature of at most 128
// ascending bounds: `bounds` holds 256 entries: the bounds padded with +inf
// to 128, then the same 128 by position in their group of 8 (entry 128 + 16k
// + g is bound 8g + k),
// `bins` 129 (the bin of each count of bounds below the value; the count 128
// and the padding give the last bin), `last` is the bin of NaN. Eight values
// go together: the count of the 16 pivot bounds (every 8th) below each value
// picks its group of 8 bounds, then the group's bounds below it are counted.
// Where the processor has AVX-512 VBMI the bins are looked up in registers.
void bin_values_u8(const double* bounds, const std::uint8_t* bins, std::uint8_t last, const double* values,
                   std::size_t count, std::uint8_t* out);

}  // namespace gravelwick_core::runtime::simd
