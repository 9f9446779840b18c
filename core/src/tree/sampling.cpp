/*
 * Draws k of n feature indices without repeats, by shuffling 0 to n-1 from a seed and keeping the
 * first k.
 */
#include "gravelwick/core/tree/sampling.hpp"

#include <numeric>
#include <span>

#include "gravelwick/data/rng.hpp"

namespace gravelwick_core::sampling {

void sample_feature_subset_into(std::size_t n, std::size_t k, std::uint64_t seed, std::vector<std::size_t>& out) {
  out.resize(n);
  std::iota(out.begin(), out.end(), std::size_t{0});
  // Asking for n or more returns all indices in ascending order, with no shuffle.
  if (k >= n) return;
  auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(seed);
  gravelwick_data::shuffle(rng, std::span<std::size_t>(out));
  out.resize(k);
}

std::vector<std::size_t> sample_feature_subset(std::size_t n, std::size_t k, std::uint64_t seed) {
  std::vector<std::size_t> out;
  sample_feature_subset_into(n, k, seed, out);
  return out;
}

}  // namespace gravelwick_core::sampling
