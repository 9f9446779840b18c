#pragma once
// The exponentials the logistic loss takes every boosting round, several at a
// time: one per row, so the library's exp, one call at a time, is most of the
// gradient pass. On processors with AVX2 and FMA the common arguments are
// evaluated four at a time by the algorithm the C library's exp uses there
// (a 128-entry table of 2^(i/128) and a degree-5 polynomial, with the same
// fused operations in the same order), so each result is the library's, bit
// for bit; the rest go through std::exp. The vector path is only taken when
// the library's exp is seen to agree with it (checked once, on probe
// arguments), so results never depend on which path ran.
#include <cstddef>

namespace gravelwick_core::boosting {

// out[k] = std::exp(x[k]) for k < n, bit for bit.
void exponentials(const double* x, std::size_t n, double* out);

// Whether `exponentials` evaluates in vector registers on this processor
// (tests).
bool exponentials_in_vectors();

}  // namespace gravelwick_core::boosting
