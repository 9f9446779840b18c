// The inference executor and its pool.
#include "gravelwick/core/runtime/executor.hpp"

#include "gravelwick/core/model_errors.hpp"
#include "gravelwick/data/parallel.hpp"

namespace gravelwick_core {

InferenceExecutor InferenceExecutor::create(std::size_t threads) {
  if (threads < 2) return InferenceExecutor(1, nullptr);
  try {
    return InferenceExecutor(threads, std::make_shared<gravelwick_data::Pool>(threads));
  } catch (const gravelwick_data::ThreadPoolBuildError& error) {
    throw OptimizeError::thread_pool_build_failed(error.what());
  }
}

}  // namespace gravelwick_core
