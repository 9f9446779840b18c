#pragma once
// Physical core count and a thin layer over oneTBB.
//
// A `Pool` is a private oneTBB task arena with exactly N workers (N >= 2);
// code that may run in parallel takes a `Pool*`, and a null pointer means
// "run everything on the calling thread". Results are always gathered in index
// order, so what a parallel computation returns never depends on the number of
// workers or on scheduling:
//
//   // Score k candidate columns, in parallel when a pool is present.
//   std::vector<Score> scores = parallel_map(pool, k, [&](std::size_t i) {
//     return score_column(candidates[i]);
//   });
//
// When calls of the body throw, `parallel_map` rethrows the exception of the
// lowest failing index and skips the indexes after it that have not started;
// every index below the rethrown one has run to completion.
//
// `Pool::run` and `parallel_map` run their tasks under the submitting thread's
// current cancellation (cancellation.hpp), so throw_if_cancelled() in a task
// watches the call that started it.
//
// Forks. oneTBB cannot restart its worker threads in a forked child: the child
// inherits the scheduler's bookkeeping (arena slots, queued tasks, locks) as
// the parent's threads left it at that instant, but none of the threads. Once
// a pool of this process has run work (or one is being built or torn down at
// the fork), a child therefore never enters the scheduler again, and neither
// do its own children: no pool is built there, pools inherited from the parent
// report themselves unusable, and every parallel computation takes its
// sequential path. Results never depend on the number of workers, so a child
// computes exactly what its parent would. A child forked before any pool ran
// work keeps using pools.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "gravelwick/data/cancellation.hpp"
#include "gravelwick/data/forced_unwind.hpp"

namespace gravelwick_data {

// Number of physical cores this process may use, at least 1: the cores
// (hyper-threads of one core count once) among the CPUs of the calling
// thread's affinity mask, no more than the CPU quota of the process's cgroup
// or of any of its parents, rounded up. Read afresh on every call, since the
// mask and the cgroup can change; it costs a few small file reads, so it
// belongs to training and optimization calls, not to each prediction.
std::size_t physical_core_count();

// The same count for a process allowed to run on `cpus`, read from the files
// under `root` laid out as from "/" (proc/self/cgroup, proc/self/mountinfo,
// proc/cpuinfo, sys/devices/system/cpu/cpuN/topology/thread_siblings_list and
// the cgroup mounts that mountinfo names). physical_core_count() reads the
// real files ("") for the calling thread's mask.
std::size_t physical_core_count_under(const std::string& root, std::vector<std::size_t> cpus);

// A pool could not be built; what() is the builder's text.
class ThreadPoolBuildError : public std::runtime_error {
 public:
  explicit ThreadPoolBuildError(const std::string& text) : std::runtime_error(text) {}
};

namespace detail {
// Pool use of this process: no pool has run work yet, pools have run work, or
// this is a forked child of a process whose pools had (no pool may run).
enum class PoolUse : int { None, Ran, ForkedAfterRun };
extern std::atomic<PoolUse> pool_use;
// Marks the first run, or fails in a child that must not run pools.
void note_pool_run();
}  // namespace detail

// False in a forked child that must not enter the scheduler (see above).
inline bool pools_usable() {
  return detail::pool_use.load(std::memory_order_relaxed) != detail::PoolUse::ForkedAfterRun;
}

class Pool {
 public:
  // Builds an arena of exactly `workers` workers (the calling thread counts as
  // one of them while it runs work inside). Needs workers >= 2 and
  // pools_usable(); throws ThreadPoolBuildError when the arena cannot be set
  // up.
  explicit Pool(std::size_t workers);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // A pool for `workers` >= 2, or null (sequential) below 2 and where pools
  // are not usable.
  static std::unique_ptr<Pool> create(std::size_t workers);

  std::size_t workers() const { return workers_; }

  // Runs `task` inside the arena on the calling thread's behalf (under its
  // current cancellation) and returns its result; exceptions propagate. Safe
  // to call from several threads and from inside the pool. Never called where
  // pools are not usable.
  template <typename F>
  decltype(auto) run(F&& task) {
    if (detail::pool_use.load(std::memory_order_relaxed) != detail::PoolUse::Ran) detail::note_pool_run();
    const Cancellation* cancellation = current_cancellation();
    return arena_->execute([&]() -> decltype(auto) {
      const CancellationScope scope(cancellation);
      return std::forward<F>(task)();
    });
  }

 private:
  std::size_t workers_;
  std::unique_ptr<tbb::task_arena> arena_;
};

// Runs `task` inside the pool, or directly when `pool` is null.
template <typename F>
decltype(auto) run_in(Pool* pool, F&& task) {
  if (pool == nullptr) return std::forward<F>(task)();
  return pool->run(std::forward<F>(task));
}

namespace detail {
inline void record_failure(std::atomic<std::size_t>& first_failed, std::size_t index) {
  std::size_t seen = first_failed.load(std::memory_order_relaxed);
  while (index < seen &&
         !first_failed.compare_exchange_weak(seen, index, std::memory_order_relaxed)) {
  }
}
}  // namespace detail

// results[i] = body(i) for i in [0, n), in index order.
template <typename F>
auto parallel_map(Pool* pool, std::size_t n, F&& body)
    -> std::vector<std::invoke_result_t<F&, std::size_t>> {
  using R = std::invoke_result_t<F&, std::size_t>;
  std::vector<R> results;
  if (pool == nullptr || n < 2) {
    results.reserve(n);
    for (std::size_t i = 0; i < n; ++i) results.push_back(body(i));
    return results;
  }
  std::vector<std::optional<R>> slots(n);
  std::vector<std::exception_ptr> errors(n);
  std::atomic<std::size_t> first_failed{n};
  const Cancellation* cancellation = current_cancellation();
  pool->run([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n, 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
          const CancellationScope scope(cancellation);
          for (std::size_t i = range.begin(); i != range.end(); ++i) {
            if (i > first_failed.load(std::memory_order_relaxed)) return;
            try {
              slots[i].emplace(body(i));
            } catch (...) {
              rethrow_if_forced_unwind();
              errors[i] = std::current_exception();
              detail::record_failure(first_failed, i);
              return;
            }
          }
        },
        tbb::simple_partitioner());
  });
  const std::size_t failed = first_failed.load();
  if (failed < n) std::rethrow_exception(errors[failed]);
  results.reserve(n);
  for (auto& slot : slots) results.push_back(std::move(*slot));
  return results;
}

// body(i) for i in [0, n); same error rule as parallel_map.
template <typename F>
void parallel_for(Pool* pool, std::size_t n, F&& body) {
  parallel_map(pool, n, [&](std::size_t i) {
    body(i);
    return true;
  });
}

// body(begin, end) over consecutive chunks of at most `chunk` indexes covering
// [0, n); chunk k is [k * chunk, min(n, (k + 1) * chunk)). Same error rule.
template <typename F>
void parallel_for_chunks(Pool* pool, std::size_t n, std::size_t chunk, F&& body) {
  if (chunk == 0) chunk = 1;
  const std::size_t chunks = n / chunk + (n % chunk != 0 ? 1 : 0);
  parallel_for(pool, chunks, [&](std::size_t k) {
    const std::size_t begin = k * chunk;
    body(begin, std::min(n, begin + chunk));
  });
}

}  // namespace gravelwick_data
