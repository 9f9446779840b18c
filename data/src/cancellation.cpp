/*
 * Keeps a per-thread pointer to the current cancellation, which scopes replace and then restore.
 */
#include "gravelwick/data/cancellation.hpp"

namespace gravelwick_data {

namespace {
thread_local const Cancellation* t_current = nullptr;
}  // namespace

const Cancellation* current_cancellation() noexcept { return t_current; }

CancellationScope::CancellationScope(const Cancellation* cancellation) noexcept : previous_(t_current) {
  t_current = cancellation;
}

// Scopes must end in reverse order, on the thread that opened them.
CancellationScope::~CancellationScope() { t_current = previous_; }

}  // namespace gravelwick_data
