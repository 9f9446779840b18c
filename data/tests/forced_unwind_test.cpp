#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "gravelwick/data/forced_unwind.hpp"

namespace {

// What a catch-all that calls rethrow_if_forced_unwind did with the exception
// raised by `raise`, seen from a thread of its own.
struct CatchAllOutcome {
  bool handler_returned = false;  // the handler swallowed the exception
  bool unwound_past = false;      // the exception went on past the handler
};

template <void (*Raise)()>
void* catch_all_thread(void* arg) {
  auto* outcome = static_cast<CatchAllOutcome*>(arg);
  struct UnwoundPast {
    CatchAllOutcome* outcome;
    ~UnwoundPast() { outcome->unwound_past = !outcome->handler_returned; }
  } guard{outcome};
  try {
    Raise();
  } catch (...) {
    gravelwick_data::rethrow_if_forced_unwind();
    outcome->handler_returned = true;
  }
  return nullptr;
}

void exit_thread() { pthread_exit(nullptr); }
void throw_error() { throw std::runtime_error("ordinary"); }

template <void (*Raise)()>
CatchAllOutcome run_catch_all() {
  CatchAllOutcome outcome;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, &catch_all_thread<Raise>, &outcome) != 0) throw std::runtime_error("thread");
  pthread_join(thread, nullptr);
  return outcome;
}

}  // namespace

TEST(ForcedUnwind, CatchAllsLetItPassAndHandleOtherExceptions) {
  const CatchAllOutcome exited = run_catch_all<&exit_thread>();
  EXPECT_FALSE(exited.handler_returned);
  EXPECT_TRUE(exited.unwound_past);
  const CatchAllOutcome thrown = run_catch_all<&throw_error>();
  EXPECT_TRUE(thrown.handler_returned);
  EXPECT_FALSE(thrown.unwound_past);
}
