#include "gravelwick/core/model/numeric_binning.hpp"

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
  bounds_.reserve(i);
  for (std::size_t j = 0; j < i; ++j) bounds_.push_back(boundaries[j].upper_bound);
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
  // First entry of the prefix with upper_bound >= value. The prefix is
  // ascending, so "upper_bound < value" holds for a leading run only; the
  // search keeps [base, base + len] around that position without branching
  // on the data.
  std::size_t len = searchable_;
  if (len == 0) return boundaries_.back().bin;
  const double* base = bounds_.data();
  while (len > 1) {
    const std::size_t half = len / 2;
    base += half * static_cast<std::size_t>(base[half - 1] < value);
    len -= half;
  }
  const std::size_t index = static_cast<std::size_t>(base - bounds_.data()) + (*base < value ? 1 : 0);
  if (index < searchable_) return boundaries_[index].bin;
  return boundaries_.back().bin;
}

void NumericBinSearch::bin_many(const double* values, std::size_t count, std::uint16_t* out) const {
  if (!sorted_ || boundaries_.empty() || searchable_ == 0) {
    for (std::size_t i = 0; i < count; ++i) out[i] = bin(values[i]);
    return;
  }
  // The search of bin() with the list checks hoisted: rows are independent,
  // so consecutive searches overlap in the pipeline.
  const double* bounds = bounds_.data();
  const std::size_t searchable = searchable_;
  const std::uint16_t last = boundaries_.back().bin;
  const ir::NumericBinBoundary* entries = boundaries_.data();
  for (std::size_t i = 0; i < count; ++i) {
    const double value = values[i];
    std::size_t len = searchable;
    const double* base = bounds;
    while (len > 1) {
      const std::size_t half = len / 2;
      base += half * static_cast<std::size_t>(base[half - 1] < value);
      len -= half;
    }
    const std::size_t index = static_cast<std::size_t>(base - bounds) + (*base < value ? 1 : 0);
    // A NaN value compares false everywhere and lands on index 0; it takes
    // the last bin like a value above every bound.
    out[i] = (index < searchable && !std::isnan(value)) ? entries[index].bin : last;
  }
}

}  // namespace gravelwick_core
