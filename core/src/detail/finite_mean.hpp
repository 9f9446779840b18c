#pragma once
// Means of finite values whose sum leaves float64's range. A mean is always
// computed in its usual order first; only when that result is not finite is
// the same sum taken again over the values scaled down by a power of two
// 2^-k, in the same order, and its quotient scaled back up by 2^k. Scaling by
// a power of two is exact, so the result is the one the usual order would give
// with an unbounded exponent range (terms small enough to turn subnormal
// when scaled lose their low bits, beside a sum that overflowed). When the
// scaled sum is not finite either, a value was not finite, and the usual
// result stands: a mean that does not overflow is never touched.
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace gravelwick_core::detail {

// 2^-k and 2^k for means over `count` values: with 2^k >= 2 x count, the
// scaled values' sum stays below the largest double in any order.
struct MeanScale {
  double down = 1.0;
  double up = 1.0;

  explicit MeanScale(std::size_t count) {
    const int k = static_cast<int>(std::bit_width(count)) + 1;
    down = std::ldexp(1.0, -k);
    up = std::ldexp(1.0, k);
  }

  // (scaled_sum / count) x 2^k. The exact mean of finite values lies between
  // the smallest and the largest of them, so a quotient that rounds past the
  // largest double is brought back to it.
  double mean(double scaled_sum, std::size_t count) const {
    const double mean = scaled_sum / static_cast<double>(count) * up;
    if (std::isinf(mean) && std::isfinite(scaled_sum)) return std::copysign(std::numeric_limits<double>::max(), mean);
    return mean;
  }
};

// `plain` is the sum of value(0) .. value(count - 1), in that order from
// `start`, divided by count. Returns it, or, when it is not finite, the mean
// of the same values scaled as above.
template <typename Value>
double mean_in_range(double plain, std::size_t count, Value&& value, double start = 0.0) {
  if (std::isfinite(plain) || count == 0) return plain;
  const MeanScale scale(count);
  double sum = start;
  for (std::size_t i = 0; i < count; ++i) sum += value(i) * scale.down;
  const double mean = scale.mean(sum, count);
  return std::isfinite(mean) ? mean : plain;
}

// (a + b) x 0.5, the middle of the two middle values of a median; when a + b
// overflows, a x 0.5 + b x 0.5 (the same where either is not finite).
inline double midpoint(double a, double b) {
  const double sum = a + b;
  return std::isfinite(sum) ? sum * 0.5 : a * 0.5 + b * 0.5;
}

inline bool all_finite(const double* values, std::size_t n) {
  bool finite = true;
  for (std::size_t i = 0; i < n; ++i) finite &= std::isfinite(values[i]);
  return finite;
}

// The element-wise form, for means over ensemble members: `means` holds n
// plain means of `members` members' values. Where one is not finite, the
// members' values are added again scaled (add(), in member order), and
// finish() puts each finite scaled mean in its place.
class ScaledMeans {
 public:
  ScaledMeans(std::size_t members, std::size_t n) : scale_(members), members_(members), sums_(n, 0.0) {}

  // One member's values; past `n` values are left out, a shorter member
  // adds to its own length only.
  void add(const double* values, std::size_t n) {
    const std::size_t common = n < sums_.size() ? n : sums_.size();
    for (std::size_t j = 0; j < common; ++j) sums_[j] += values[j] * scale_.down;
  }

  void finish(double* means) const {
    for (std::size_t j = 0; j < sums_.size(); ++j) {
      if (std::isfinite(means[j])) continue;
      const double mean = scale_.mean(sums_[j], members_);
      if (std::isfinite(mean)) means[j] = mean;
    }
  }

 private:
  MeanScale scale_;
  std::size_t members_;
  std::vector<double> sums_;
};

}  // namespace gravelwick_core::detail
