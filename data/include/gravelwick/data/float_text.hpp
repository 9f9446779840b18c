#pragma once
// Text of a float inside an error message: the shortest decimal digits that
// read back to the same value, never in exponent form, whole values without a
// fractional part ("2", "-0", "0.1", "100000000000000000000"), and "NaN",
// "inf", "-inf" for the non-finite values.
#include <string>

namespace gravelwick_data {

std::string float_text(double value);

}  // namespace gravelwick_data
