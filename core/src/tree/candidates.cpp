/*
 * Writes column indices into the caller's vector, replacing its contents: 0 to n_columns - 1 in
 * order without a limit, otherwise a subset derived from the seed.
 */
#include "gravelwick/core/tree/candidates.hpp"

#include "gravelwick/core/tree/sampling.hpp"

namespace gravelwick_core::tree {

void candidate_columns(std::size_t n_columns, std::optional<std::size_t> max_features, std::uint64_t seed,
                       std::vector<std::size_t>& out) {
  if (!max_features) {
    out.resize(n_columns);
    for (std::size_t i = 0; i < n_columns; ++i) out[i] = i;
    return;
  }
  sampling::sample_feature_subset_into(n_columns, *max_features, seed, out);
}

}  // namespace gravelwick_core::tree
