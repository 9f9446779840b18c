#pragma once
// Reading raw values back into the bins of a numeric feature.
//
// The rule: the bin of the first boundary, in list order, whose upper bound is
// at least the value (an IEEE comparison: -0.0 equals +0.0, nothing compares
// with NaN); when none qualifies (the value is above every bound, or NaN) the
// last boundary's bin; 0 for an empty list.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gravelwick/core/ir/package.hpp"

namespace gravelwick_core {

// The rule above by a plain scan of the list: the reference definition.
std::uint16_t bin_by_scan(std::span<const ir::NumericBinBoundary> boundaries, double value);

// The same rule answered by a binary search. Boundaries as captured at
// training are ascending, possibly ending in NaN bounds (a NaN training value
// sorts last); over such a list the search finds the first qualifying entry.
// A list of any other shape (only possible in a hand-edited document) is
// answered by the scan, so the result always equals bin_by_scan.
class NumericBinSearch {
 public:
  explicit NumericBinSearch(std::span<const ir::NumericBinBoundary> boundaries);

  std::uint16_t bin(double value) const;
  // bin(values[i]) into out[i] for i in [0, count).
  void bin_many(const double* values, std::size_t count, std::uint16_t* out) const;

 private:
  std::span<const ir::NumericBinBoundary> boundaries_;
  // Upper bounds of the searched prefix, contiguous for the search.
  std::vector<double> bounds_;
  // Length of the ascending NaN-free prefix that is searched; the entries
  // after it are all NaN bounds (which never qualify).
  std::size_t searchable_ = 0;
  bool sorted_ = true;
};

}  // namespace gravelwick_core
