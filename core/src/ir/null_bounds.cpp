/*
 * Gives values back to bounds that JSON text can only write as null, judging by position alone
 * whether each was an infinity or a NaN. The second function runs the same placement on a copy to
 * find the first bound that text would not bring back.
 */
#include "gravelwick/core/ir/null_bounds.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace gravelwick_core::ir {

bool place_null_bounds(std::span<NumericBinBoundary> boundaries) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::size_t n = boundaries.size();
  std::size_t first = 0;
  while (first < n && !std::isfinite(boundaries[first].upper_bound)) ++first;
  // Also taken by an empty span. Four nulls become -inf, +inf, NaN, NaN; a single one becomes NaN.
  if (first == n) {
    for (std::size_t i = 0; i < n; ++i) {
      boundaries[i].upper_bound = i + 1 == n ? nan : i == 0 ? -kInf : i == 1 ? kInf : nan;
    }
    return true;
  }
  std::size_t last = n - 1;
  while (!std::isfinite(boundaries[last].upper_bound)) --last;
  // A null between two finite bounds has no value that its place implies.
  for (std::size_t i = first; i < last; ++i) {
    if (!std::isfinite(boundaries[i].upper_bound)) return false;
  }
  // Null, null, 1.5, null, null becomes negative NaN, -inf, 1.5, +inf, NaN.
  for (std::size_t i = 0; i < first; ++i) {
    boundaries[i].upper_bound = i + 1 == first ? -kInf : std::copysign(nan, -1.0);
  }
  for (std::size_t i = last + 1; i < n; ++i) {
    boundaries[i].upper_bound = i + 1 < n && i == last + 1 ? kInf : nan;
  }
  return true;
}

std::size_t first_bound_lost_in_text(std::span<const NumericBinBoundary> boundaries) {
  const std::size_t n = boundaries.size();
  bool finite = true;
  for (const NumericBinBoundary& b : boundaries) finite &= std::isfinite(b.upper_bound);
  if (finite) return n;
  std::vector<NumericBinBoundary> read(boundaries.begin(), boundaries.end());
  if (!place_null_bounds(read)) {
    // The first non-finite bound after the first finite one.
    std::size_t i = 0;
    while (!std::isfinite(boundaries[i].upper_bound)) ++i;
    while (std::isfinite(boundaries[i].upper_bound)) ++i;
    return i;
  }
  // The last bound is not compared. NaN needs its own test because it is unequal to itself.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double written = boundaries[i].upper_bound;
    const double back = read[i].upper_bound;
    if (std::isnan(written) ? !std::isnan(back) : written != back) return i;
  }
  return n;
}

}  // namespace gravelwick_core::ir
