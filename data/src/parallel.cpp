#include "gravelwick/data/parallel.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "gravelwick/data/errors.hpp"
#include "gravelwick/data/forced_unwind.hpp"

namespace gravelwick_data {

namespace {

// Pools being built or torn down at this moment: both change the scheduler's
// shared state.
std::atomic<int> scheduler_changes{0};

struct SchedulerChange {
  SchedulerChange() { scheduler_changes.fetch_add(1); }
  ~SchedulerChange() { scheduler_changes.fetch_sub(1); }
  SchedulerChange(const SchedulerChange&) = delete;
  SchedulerChange& operator=(const SchedulerChange&) = delete;
};

#ifdef __GLIBC__
// At exit the thread library tears down the exiting thread's scheduler state,
// which enters the scheduler. In a child that must not, the process ends here
// instead, with the same status, once the exit handlers registered after this
// one have run and the C streams are flushed.
void end_before_scheduler_teardown(int status, void*) {
  std::fflush(nullptr);
  _exit(status);
}
#endif

// Runs in the child of every fork once a pool has been built. The threads
// that were running work or changing the scheduler are gone from the child.
void after_fork_in_child() {
  const bool entered = detail::pool_use.load() == detail::PoolUse::Ran || scheduler_changes.load() > 0;
  scheduler_changes.store(0);
  if (!entered) return;
  detail::pool_use.store(detail::PoolUse::ForkedAfterRun);
#ifdef __GLIBC__
  on_exit(end_before_scheduler_teardown, nullptr);
#endif
}

void watch_forks() {
  static const int registered = pthread_atfork(nullptr, nullptr, after_fork_in_child);
  if (registered != 0) throw ThreadPoolBuildError("the fork handler cannot be registered");
}

}  // namespace

namespace detail {

std::atomic<PoolUse> pool_use{PoolUse::None};

void note_pool_run() {
  PoolUse seen = PoolUse::None;
  if (pool_use.compare_exchange_strong(seen, PoolUse::Ran)) return;
  GW_CHECK(seen == PoolUse::Ran, "no thread pool runs in a child forked after pools ran");
}

}  // namespace detail

Pool::Pool(std::size_t workers) : workers_(workers) {
  GW_CHECK(workers >= 2, "a thread pool has at least 2 workers");
  GW_CHECK(pools_usable(), "no thread pool is built in a child forked after pools ran");
  try {
    watch_forks();
    const SchedulerChange change;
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

Pool::~Pool() {
  if (!pools_usable()) {
    // Tearing the arena down would enter the scheduler the parent's threads
    // left behind; the child keeps it unused instead.
    static_cast<void>(arena_.release());
    return;
  }
  const SchedulerChange change;
  arena_.reset();
}

std::unique_ptr<Pool> Pool::create(std::size_t workers) {
  if (workers < 2 || !pools_usable()) return nullptr;
  return std::make_unique<Pool>(workers);
}

}  // namespace gravelwick_data
