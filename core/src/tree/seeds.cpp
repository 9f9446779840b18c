/*
 * Draws one index below m from a freshly seeded ChaCha12 generator, so equal arguments give equal
 * results.
 */
#include "gravelwick/core/tree/seeds.hpp"

#include "gravelwick/data/rng.hpp"

namespace gravelwick_core::tree {

std::size_t draw_randomized_index(std::uint64_t seed, std::size_t m) {
  auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(seed);
  return static_cast<std::size_t>(gravelwick_data::uniform_index_u64(rng, m));
}

}  // namespace gravelwick_core::tree
