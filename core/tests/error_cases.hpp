#pragma once
// A table of calls that must each fail with one error of type E: its kind and
// its exact message.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace error_cases {

template <class E>
struct ErrorCase {
  const char* name;
  std::function<void()> run;
  typename E::Kind kind;
  std::string message;
};

template <class E>
void expect_errors(const std::vector<ErrorCase<E>>& cases) {
  for (const auto& c : cases) {
    try {
      c.run();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const E& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name;
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
}

}  // namespace error_cases
