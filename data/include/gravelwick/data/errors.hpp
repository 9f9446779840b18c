#pragma once
// Error handling shared by every library of the project.
//
// Fallible operations report an error value derived from `Error`; its `what()`
// is the fixed one-line message users see (the Python module raises it as
// ValueError). A broken internal invariant throws `InternalError`, which the
// module surfaces as its dedicated internal-error exception. Checks are always on.
#include <memory>
#include <stdexcept>
#include <string>

namespace gravelwick_data {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message)
      : std::runtime_error(message), message_(std::make_shared<const std::string>(message)) {}

  // The whole message. Unlike what(), it keeps text after an embedded NUL byte
  // (a user's column name or option string may hold one).
  const std::string& message() const noexcept { return *message_; }

 private:
  std::shared_ptr<const std::string> message_;  // shared: copying stays nothrow
};

class InternalError : public std::logic_error {
 public:
  explicit InternalError(const std::string& message) : std::logic_error(message) {}
};

namespace detail {
[[noreturn]] void fail_check(const char* message, const char* file, int line);
}  // namespace detail

}  // namespace gravelwick_data

// Always-on invariant check: throws InternalError when `cond` is false.
#define GW_CHECK(cond, message)                                              \
  do {                                                                       \
    if (!(cond)) ::gravelwick_data::detail::fail_check((message), __FILE__, __LINE__); \
  } while (0)
