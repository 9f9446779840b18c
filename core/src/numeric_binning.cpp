/*
 * Maps a value to the bin of the first boundary whose upper bound is at least that value; NaN and
 * values above the bounds take the last bin, and an empty list gives 0. The constructor measures
 * the ascending prefix, which bin() searches by halving, falling back to the scan when a non-NaN
 * bound follows it.
 */
#include "gravelwick/core/numeric_binning.hpp"

#include <cmath>

namespace gravelwick_core {

std::uint16_t bin_by_scan(std::span<const ir::NumericBinBoundary> boundaries, double value) {
  if (boundaries.empty()) return 0;
  for (const auto& boundary : boundaries) {
    if (boundary.upper_bound >= value) return boundary.bin;
  }
  return boundaries.back().bin;
}

NumericBinSearch::NumericBinSearch(std::span<const ir::NumericBinBoundary> boundaries)
    : boundaries_(boundaries) {
  std::size_t i = 0;
  while (i < boundaries.size() && !std::isnan(boundaries[i].upper_bound) &&
         (i == 0 || boundaries[i - 1].upper_bound <= boundaries[i].upper_bound)) {
    ++i;
  }
  searchable_ = i;
  // NaN bounds after the prefix can never match, so they do not prevent searching: {1, 3, NaN}
  // keeps a prefix of 2, while {3, 1} needs the scan.
  for (std::size_t j = i; j < boundaries.size(); ++j) {
    if (!std::isnan(boundaries[j].upper_bound)) {
      sorted_ = false;
      break;
    }
  }
}

std::uint16_t NumericBinSearch::bin(double value) const {
  if (!sorted_) return bin_by_scan(boundaries_, value);
  if (boundaries_.empty()) return 0;
  if (std::isnan(value)) return boundaries_.back().bin;
  // First entry of the prefix with upper_bound >= value; the prefix is
  // ascending, so "upper_bound < value" holds for a leading run only.
  std::size_t lo = 0;
  std::size_t hi = searchable_;
  while (lo < hi) {
    // With bounds {1, 3, 5} and value 3, mid 1 moves hi to 1, mid 0 moves lo to 1, and entry 1 is
    // chosen.
    const std::size_t mid = lo + (hi - lo) / 2;
    if (boundaries_[mid].upper_bound < value) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < searchable_) return boundaries_[lo].bin;
  return boundaries_.back().bin;
}

}  // namespace gravelwick_core
