#include <gtest/gtest.h>

#include "gravelwick/data/errors.hpp"

// The core library links against the data library's error types.
TEST(CoreLink, DataErrorsReachCore) {
  gravelwick_data::Error e("Some message.");
  EXPECT_STREQ(e.what(), "Some message.");
}
