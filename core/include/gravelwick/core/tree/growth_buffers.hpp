#pragma once
// Working storage of one binary tree growth that a caller growing many trees
// (a booster, round after round) keeps between growths: the row list, the
// values carried with it and the partition's scratch. Reusing it spares
// every growth the fresh pages of its row-sized arrays, which the system
// clears on first touch.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gravelwick/core/tree/partition.hpp"

namespace gravelwick_core::tree {

struct GrowthBuffers {
  std::vector<std::size_t> rows;  // the row list the growth partitions
  std::vector<double> first;      // values by position in the row list
  std::vector<double> second;
  ForwardSwapScratch partition;
  // Storage the caller has no use for while a growth runs, lent to it
  // (aligned for doubles): on several workers the values' second buffer
  // lives there (two arrays as long as the row list, in place of the
  // partition's first and second), on one worker the copy's bins column by
  // column (as many columns as fit, in place of storage of their own).
  // Empty when there is none.
  std::span<std::byte> lent;
  // Each column's bin counts over the whole row list (column c's from c
  // times the histogram stride on), for a caller whose growths all hold the
  // same rows in some order (see SampledRowMajor::same_rows): the first
  // growth counts them, and later ones take them instead of counting again.
  std::vector<std::uint64_t> row_list_counts;
};

}  // namespace gravelwick_core::tree
