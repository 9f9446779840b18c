#pragma once
// Stopping a long call from outside it.
//
// A `Cancellation` is a flag that another thread, or a signal handler, raises
// to ask the call that watches it to stop. The call watches the flag of its
// `CancellationScope`: the scope makes it the calling thread's current
// cancellation, `Pool::run` and `parallel_map` carry the submitting thread's
// current cancellation into the tasks they run, and the drivers call
// `throw_if_cancelled()` between their steps (a boosting round, a forest
// member, a tree node, a block of rows). It throws `Cancelled`, which unwinds
// like any other error: memory and pools are freed on the way out. A thread
// without a scope (the default) is never cancelled, and a check costs one
// thread-local read and one relaxed load.
//
//   Cancellation cancel;                 // cancel.request() from elsewhere
//   CancellationScope scope(&cancel);
//   long_call();                         // throws Cancelled once requested
#include <atomic>
#include <exception>

namespace gravelwick_data {

class Cancellation {
 public:
  Cancellation() = default;
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  // Async-signal-safe: a lock-free atomic store.
  void request() noexcept { requested_.store(true, std::memory_order_relaxed); }
  bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }
  // Clears a request, before the flag watches another call.
  void reset() noexcept { requested_.store(false, std::memory_order_relaxed); }

 private:
  static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler may raise the flag");
  std::atomic<bool> requested_{false};
};

// Thrown by throw_if_cancelled() when the current cancellation is requested.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "the call was cancelled"; }
};

// The calling thread's current cancellation; null outside every scope.
const Cancellation* current_cancellation() noexcept;

// Makes `cancellation` (null for none) the calling thread's current one for
// the scope's lifetime; scopes nest.
class CancellationScope {
 public:
  explicit CancellationScope(const Cancellation* cancellation) noexcept;
  ~CancellationScope();
  CancellationScope(const CancellationScope&) = delete;
  CancellationScope& operator=(const CancellationScope&) = delete;

 private:
  const Cancellation* previous_;
};

// Throws Cancelled when the current cancellation has been requested.
inline void throw_if_cancelled() {
  const Cancellation* cancellation = current_cancellation();
  if (cancellation != nullptr && cancellation->requested()) throw Cancelled();
}

}  // namespace gravelwick_data
