#include "gravelwick/core/ensemble/boosting_exponentials.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "gravelwick/data/rng.hpp"

namespace {

double uniform(gravelwick_data::ChaCha12Rng& rng, double low, double high) {
  return low + (high - low) * (static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53);
}

}  // namespace

TEST(BoostingExponentials, EveryResultIsTheLibrarysBitForBit) {
  // The logistic loss's arguments (-|score|, mostly within a few units of
  // zero), the whole finite range, both ends of the vector path (2^-54 and
  // 512), where exp overflows or underflows, specials, and counts that leave
  // a partial group of four.
  auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(2024);
  std::vector<double> x;
  for (int i = 0; i < 1000000; ++i) x.push_back(-std::fabs(uniform(rng, -8.0, 8.0)));
  for (int i = 0; i < 1000000; ++i) x.push_back(uniform(rng, -800.0, 800.0));
  for (int i = 0; i < 200000; ++i) {
    // Random bit patterns: every exponent, subnormals, NaNs of any payload.
    x.push_back(std::bit_cast<double>(rng.next_u64()));
  }
  for (const double edge : {0x1p-54, 512.0, 709.78, 745.13, 708.39, 1.0}) {
    for (const double sign : {1.0, -1.0}) {
      double v = sign * edge;
      for (int step = 0; step < 64; ++step) {
        x.push_back(v);
        v = std::nextafter(v, 0.0);
      }
      v = sign * edge;
      for (int step = 0; step < 64; ++step) {
        v = std::nextafter(v, sign * std::numeric_limits<double>::infinity());
        x.push_back(v);
      }
    }
  }
  for (const double special : {0.0, -0.0, std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::max()}) {
    x.push_back(special);
  }
  for (const std::size_t n : {x.size(), std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{5}, std::size_t{7}}) {
    std::vector<double> out(n, 42.0);
    gravelwick_core::boosting::exponentials(x.data(), n, out.data());
    std::size_t wrong = 0;
    std::string first_wrong;
    for (std::size_t k = 0; k < n; ++k) {
      const double expected = std::exp(x[k]);
      if (std::bit_cast<std::uint64_t>(expected) != std::bit_cast<std::uint64_t>(out[k])) {
        if (wrong++ == 0) first_wrong = "exp(" + std::to_string(x[k]) + ")";
      }
    }
    EXPECT_EQ(wrong, 0u) << n << " arguments, first wrong " << first_wrong
                         << (gravelwick_core::boosting::exponentials_in_vectors() ? " (vector path)" : " (scalar path)");
  }
}
