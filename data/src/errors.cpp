/*
 * Turns a failed check into a thrown InternalError that names its source position.
 */
#include "gravelwick/data/errors.hpp"

#include <string>

namespace gravelwick_data::detail {

void fail_check(const char* message, const char* file, int line) {
  // For example, "bad size (a.cpp:12)".
  throw InternalError(std::string(message) + " (" + file + ":" + std::to_string(line) + ")");
}

}  // namespace gravelwick_data::detail
