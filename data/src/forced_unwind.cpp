#include "gravelwick/data/forced_unwind.hpp"

#include <cxxabi.h>

namespace gravelwick_data {

// A forced unwind carries no C++ object, so the handler's reference is bound to
// a null pointer; UndefinedBehaviorSanitizer would report that binding.
__attribute__((no_sanitize("null"))) void rethrow_if_forced_unwind() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

}  // namespace gravelwick_data
