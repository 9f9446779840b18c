#pragma once
// What the second-order scorers of nodes and levels share.
#include <cstdint>

#include "gravelwick/core/tree/second_order.hpp"

namespace gravelwick_core::tree::second_order {

// Whether both sides of a split keep min_samples_leaf rows and
// min_sum_hessian_in_leaf of hessian (a NaN hessian sum fails).
bool split_allowed(std::uint64_t n_left, std::uint64_t n_right, double h_left, double h_right,
                   const SecondOrderTreeOptions& options);

}  // namespace gravelwick_core::tree::second_order
