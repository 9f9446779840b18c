/*
 * Checks that a false GW_CHECK throws InternalError with its message and a true one throws
 * nothing.
 */
#include <gtest/gtest.h>

#include "gravelwick/data/errors.hpp"

using gravelwick_data::Error;
using gravelwick_data::InternalError;

TEST(Check, FailedInvariantThrowsInternalErrorNotUserError) {
  auto broken = [] { GW_CHECK(1 + 1 == 3, "arithmetic holds"); };
  EXPECT_THROW(broken(), InternalError);
  // Error is caught first, so an InternalError derived from it would fail here.
  try {
    broken();
  } catch (const Error&) {
    FAIL() << "an internal error must not look like a user-facing error";
  } catch (const InternalError& e) {
    EXPECT_NE(std::string(e.what()).find("arithmetic holds"), std::string::npos);
  }
  EXPECT_NO_THROW(GW_CHECK(2 + 2 == 4, "arithmetic holds"));
}
