#pragma once
// Per-node (or per-level) feature subsets of the tree learners.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace gravelwick_core::sampling {

// The candidate columns of one node or level: with k >= n the columns 0..n-1 in
// ascending order; otherwise the first k entries of 0..n-1 after a Fisher-Yates
// shuffle (last position down to 1, 32-bit draws while the range fits in 32
// bits) with a ChaCha12 generator keyed by `seed`, in shuffled order.
std::vector<std::size_t> sample_feature_subset(std::size_t n, std::size_t k, std::uint64_t seed);

// Same draw into a caller-owned buffer (reused across nodes, no allocation once
// it has grown to n entries).
void sample_feature_subset_into(std::size_t n, std::size_t k, std::uint64_t seed, std::vector<std::size_t>& out);

}  // namespace gravelwick_core::sampling
