#pragma once
// Working storage of one binary tree growth that a caller growing many trees
// (a booster, round after round) keeps between growths: the row list, the
// values carried with it and the partition's scratch. Reusing it spares
// every growth the fresh pages of its row-sized arrays, which the system
// clears on first touch.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gravelwick/core/tree/partition.hpp"

namespace gravelwick_core::tree {

struct GrowthBuffers {
  std::vector<std::size_t> rows;  // the row list the growth partitions
  std::vector<double> first;      // values by position in the row list
  std::vector<double> second;
  ForwardSwapScratch partition;
  // Each column's bin counts over the whole row list (column c's from c
  // times the histogram stride on), for a caller whose growths all hold the
  // same rows in some order (see SampledRowMajor::same_rows): the first
  // growth counts them, and later ones take them instead of counting again.
  std::vector<std::uint64_t> row_list_counts;
};

}  // namespace gravelwick_core::tree
