// The inference executor and its pool.
#include "gravelwick/core/runtime/executor.hpp"

#include "gravelwick/core/model/model_errors.hpp"
#include "gravelwick/data/parallel.hpp"

namespace gravelwick_core {

// Builds a thread pool only for two or more threads; counts 0 and 1 both give a single-thread
// executor without one.
InferenceExecutor InferenceExecutor::create(std::size_t threads) {
  if (threads < 2) return InferenceExecutor(1, nullptr);
  try {
    return InferenceExecutor(threads, gravelwick_data::Pool::create(threads));
  } catch (const gravelwick_data::ThreadPoolBuildError& error) {
    throw OptimizeError::thread_pool_build_failed(error.what());
  }
}

// Null when no pool was built, or while pools_usable() says no.
gravelwick_data::Pool* InferenceExecutor::pool() const {
  return gravelwick_data::pools_usable() ? pool_.get() : nullptr;
}

}  // namespace gravelwick_core
