#pragma once
// IEEE 754 total order on doubles (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN),
// under the names the model document code uses; the learners' definition.
#include "gravelwick/core/tree/total_order.hpp"

namespace gravelwick_core::detail {

using tree::total_less;
using tree::total_order_key;

inline bool same_bits(double a, double b) { return tree::total_equal(a, b); }

}  // namespace gravelwick_core::detail
