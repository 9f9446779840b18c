#pragma once
// The bin bounds that JSON text writes as null, told apart by their place.
//
// A boundary list ascends in the total order, so its non-finite upper bounds
// sit below every finite one (negative NaNs, then at most one -inf) or above
// them (at most one +inf, then positive NaNs). Input values are binned by the
// first bound that is at least the value, so a NaN bound never decides a bin,
// nor does the last bound (a value past every earlier bound lands in the last
// bin anyway): only an infinity at another place does. The text writes every
// non-finite bound as null; reading it back, a null takes the value its place
// implies:
// - the last bound: NaN;
// - just below the first finite bound: -inf; further below: a negative NaN;
// - just above the last finite bound: +inf; further above: NaN;
// - with no finite bound at all: -inf first, +inf second, NaN after;
// - between finite bounds, where no written list has one: no value.
#include <span>
#include <string>

#include "gravelwick/core/ir/package.hpp"

namespace gravelwick_core::ir {

// Gives every non-finite upper bound of `boundaries` the value its place
// implies. False, with nothing changed, when one sits between finite bounds.
bool place_null_bounds(std::span<NumericBinBoundary> boundaries);

// The position of the first bound in `boundaries` that reads back from JSON
// text with another effect on binning (a non-last bound whose read value is
// not the same infinity, or not a NaN where the bound is one), or
// `boundaries.size()` when every bound reads back in effect unchanged.
std::size_t first_bound_lost_in_text(std::span<const NumericBinBoundary> boundaries);

}  // namespace gravelwick_core::ir
