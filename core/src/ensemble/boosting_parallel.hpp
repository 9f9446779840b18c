#pragma once
// How the booster's stages share the workers: per-row passes over
// consecutive chunks of rows, and independent steps side by side.
#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

namespace gravelwick_core::boosting {

inline constexpr std::size_t kRowChunk = 16384;

// body(begin, end) over consecutive row chunks; on the current oneTBB arena
// when `parallel`. Every row is handled independently, so the result does not
// depend on how the rows are split.
template <typename Body>
void for_row_chunks(bool parallel, std::size_t n, Body&& body) {
  if (!parallel || n <= kRowChunk) {
    body(std::size_t{0}, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kRowChunk),
                    [&](const tbb::blocked_range<std::size_t>& range) { body(range.begin(), range.end()); });
}

// first() and second(): one after the other on the calling thread, or side
// by side on the current arena when `parallel`. They must not depend on each
// other.
template <typename First, typename Second>
void side_by_side(bool parallel, First&& first, Second&& second) {
  if (!parallel) {
    first();
    second();
    return;
  }
  tbb::parallel_invoke(first, second);
}

}  // namespace gravelwick_core::boosting
