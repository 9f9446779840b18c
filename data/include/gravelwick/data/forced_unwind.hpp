#pragma once
// Catch-alls and forced unwinds.
//
// A thread ended by pthread_exit or pthread_cancel (CPython ends threads that way
// while the interpreter finalises) unwinds with abi::__forced_unwind. A catch (...)
// handler may see it but must rethrow it: swallowing it, or letting it reach a
// noexcept frame, aborts the process. Every catch-all starts with
//
//   } catch (...) {
//     rethrow_if_forced_unwind();
//     ...

namespace gravelwick_data {

// Called inside a catch (...) handler: rethrows the handled exception when it
// is a forced unwind, returns otherwise.
void rethrow_if_forced_unwind();

}  // namespace gravelwick_data
