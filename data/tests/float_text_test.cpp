/*
 * Checks that float_text writes doubles in fixed notation with the shortest digits that identify
 * the value, by comparing exact strings and by parsing extreme values back. Comparing text also
 * covers what a numeric comparison cannot: NaN equals nothing, and -0 equals 0.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "gravelwick/data/float_text.hpp"

using gravelwick_data::float_text;

TEST(FloatText, FixedShortestDigits) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {2.0, "2"},
      {-0.0, "-0"},
      {0.0, "0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e16, "10000000000000000"},
      {1e21, "1000000000000000000000"},
      // Not exactly representable: the shortest digits, padded with zeros,
      // not the exact binary value.
      {1e23, "100000000000000000000000"},
      {18446744073709551615.0, "18446744073709552000"},
      {123456789012345678901234567890.0, "123456789012345680000000000000"},
      {-1e22 * 3, "-30000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
}

TEST(FloatText, ExtremesStayInFixedFormAndReadBack) {
  for (const double value : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                             -std::numeric_limits<double>::min(), 6.02214076e23}) {
    const std::string text = float_text(value);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    double back = 0;
    // from_chars rounds to the nearest double, so the exact comparison below fails if float_text
    // drops a digit that matters.
    const auto result = std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(result.ec, std::errc());
    EXPECT_EQ(back, value) << text;
  }
  // The maximum is about 1.7976931348623157e308: 17 digits and 292 zeros make the 309 digits
  // before the point.
  EXPECT_EQ(float_text(std::numeric_limits<double>::max()), "17976931348623157" + std::string(292, '0'));
  // The smallest subnormal shortens to 5e-324, so 323 zeros precede the 5.
  EXPECT_EQ(float_text(std::numeric_limits<double>::denorm_min()), "0." + std::string(323, '0') + "5");
}
