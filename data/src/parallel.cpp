#include "gravelwick/data/parallel.hpp"

#include <limits>

#include "gravelwick/data/errors.hpp"
#include "gravelwick/data/forced_unwind.hpp"

namespace gravelwick_data {

Pool::Pool(std::size_t workers) : workers_(workers) {
  GW_CHECK(workers >= 2, "a thread pool has at least 2 workers");
  try {
    if (workers > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      throw ThreadPoolBuildError("worker count " + std::to_string(workers) + " is too large");
    }
    arena_ = std::make_unique<tbb::task_arena>(static_cast<int>(workers));
    arena_->initialize();
  } catch (const ThreadPoolBuildError&) {
    throw;
  } catch (const std::exception& e) {
    throw ThreadPoolBuildError(e.what());
  } catch (...) {
    rethrow_if_forced_unwind();
    throw ThreadPoolBuildError("unknown failure while creating the worker threads");
  }
}

Pool::~Pool() = default;

std::unique_ptr<Pool> Pool::create(std::size_t workers) {
  if (workers < 2) return nullptr;
  return std::make_unique<Pool>(workers);
}

}  // namespace gravelwick_data
