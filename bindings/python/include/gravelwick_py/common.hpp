#pragma once
// Small helpers shared by every source file of the extension module: owned
// references, interpreter-lock release, the error funnel from C++ exceptions to
// Python exceptions, attribute probing and the recursion guard.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gravelwick/data/cancellation.hpp"
#include "gravelwick/data/forced_unwind.hpp"

namespace gravelwick_py {

// Thrown after a CPython call failed: the Python exception is already set and
// travels up to the function boundary unchanged.
struct PythonErrorSet {};

// Raises PythonErrorSet; when CPython reported failure without setting an
// exception, sets SystemError first so the caller never sees a bare NULL.
[[noreturn]] void throw_python_error();

// Sets a Python exception of the given type and raises PythonErrorSet.
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] inline void raise_value_error(const std::string& message) { raise(PyExc_ValueError, message); }
[[noreturn]] inline void raise_type_error(const std::string& message) { raise(PyExc_TypeError, message); }

// Whether this thread may release Python objects: true while it holds the
// interpreter lock, and always before the interpreter starts finalising (the
// cheap test, checked first). A thread that the finalising interpreter ends by
// a forced unwind (see without_gil) does not hold the lock, so the guards it
// unwinds through leave their objects alone; the process is exiting.
inline bool may_touch_python() noexcept { return Py_IsInitialized() != 0 || PyGILState_Check() != 0; }

// An owned (strong) reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) noexcept : ptr_(owned) {}
  static Ref borrow(PyObject* borrowed) noexcept {
    Py_XINCREF(borrowed);
    return Ref(borrowed);
  }
  // Takes the result of a CPython call that returns a new reference, raising
  // the pending Python exception when it is NULL.
  static Ref check(PyObject* owned) {
    if (owned == nullptr) throw_python_error();
    return Ref(owned);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  Ref& operator=(Ref&& other) {
    if (this != &other) {
      Py_XDECREF(ptr_);
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }
  // Releasing an object may run Python code (a finaliser) that lets other
  // threads run, so a forced unwind may start in here: not noexcept.
  ~Ref() noexcept(false) {
    if (ptr_ != nullptr && may_touch_python()) Py_DECREF(ptr_);
  }

  PyObject* get() const noexcept { return ptr_; }
  PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

 private:
  PyObject* ptr_ = nullptr;
};

// Ctrl-C during a call that released the interpreter lock. Python's own
// SIGINT handler only notes the signal; its Python-level handler (which
// raises KeyboardInterrupt) runs when the main thread next runs bytecode,
// that is after the call. While a SigintWatch is on, a SIGINT also requests
// the cancellation it returns, so the call stops at its next check and throws
// gravelwick_data::Cancelled; the error funnel then lets Python handle the
// signal. The watch is on only on the thread that runs Python's signal
// handlers (the main thread) and only while SIGINT has a handler (not the
// default action, not ignored): calls from other threads are never stopped
// this way, as Python delivers signals to its main thread only.
class SigintWatch {
 public:
  // Needs the interpreter lock. When `wanted`, puts a SIGINT handler of the
  // module's in front of the current one, which it calls in turn, for the
  // watch's lifetime, and runs the Python handlers of signals that arrived
  // earlier (raising PythonErrorSet when one of them raises). A short call
  // goes without: the few system calls would be a visible part of its time.
  explicit SigintWatch(bool wanted);
  // The cancellation a SIGINT requests; null when the watch is off.
  const gravelwick_data::Cancellation* cancellation() const noexcept;
  // Puts the previous handler back (also done by the destructor); needs no
  // interpreter lock.
  void stop() noexcept;
  ~SigintWatch() { stop(); }
  SigintWatch(const SigintWatch&) = delete;
  SigintWatch& operator=(const SigintWatch&) = delete;

 private:
  bool on_ = false;
};

// Runs `body` with the interpreter lock released and returns its result;
// `body` must not touch a Python object. An exception of `body` is held until
// the lock is taken back, then rethrown, so the lock is never re-taken from a
// frame that an exception is already unwinding. On the main thread, a SIGINT
// stops an `interruptible` body at its next cancellation check (see
// SigintWatch).
//
// While the interpreter finalises, CPython ends a thread that takes the lock
// back by a forced unwind (abi::__forced_unwind) from PyEval_RestoreThread, and
// so from any call into Python that lets other threads run. It must travel
// through every frame up to the thread's start: nothing on that path is
// noexcept, and every catch-all lets it pass first (rethrow_if_forced_unwind).
template <class Body>
auto without_gil(Body&& body, bool interruptible = true) -> decltype(body()) {
  std::optional<decltype(body())> result;
  std::exception_ptr failure;
  SigintWatch watch(interruptible);
  PyThreadState* state = PyEval_SaveThread();
  try {
    const gravelwick_data::CancellationScope scope(watch.cancellation());
    result.emplace(body());
  } catch (...) {
    gravelwick_data::rethrow_if_forced_unwind();  // a cancelled thread ends without the lock
    failure = std::current_exception();
  }
  // Before any Python code may run again (and change the SIGINT handler).
  watch.stop();
  PyEval_RestoreThread(state);
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// Guards one level of recursion through user objects (collect(), toarray(), ...),
// so that an object that keeps returning itself ends in RecursionError.
class RecursionGuard {
 public:
  RecursionGuard() {
    if (Py_EnterRecursiveCall(" while converting an input") != 0) throw_python_error();
  }
  ~RecursionGuard() {
    if (may_touch_python()) Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Converts the C++ exception currently being handled into a Python exception.
// Core and data errors become ValueError with their text, std::bad_alloc becomes
// MemoryError, broken invariants become the module's internal-error exception.
// A call stopped by SIGINT (gravelwick_data::Cancelled) runs Python's signal
// handlers and raises what they raise (KeyboardInterrupt by default); when
// they return normally, it raises KeyboardInterrupt, as the call has no result.
// A forced unwind is rethrown.
void set_python_error_from_current_exception();

// Runs `body` (returning a new reference) and turns every C++ exception into a
// Python exception; returns NULL with the exception set on failure. A forced
// unwind (a thread ended by the finalising interpreter) passes through.
template <class Body>
PyObject* guarded(Body&& body) {
  try {
    return body();
  } catch (...) {
    gravelwick_data::rethrow_if_forced_unwind();
    set_python_error_from_current_exception();
    return nullptr;
  }
}

// The exception type for failed internal assertions (derived from BaseException).
// Created on first use; it is not an attribute of the module.
PyObject* internal_error_type();

// Attribute probing: the attribute's value when the lookup succeeds, an empty
// Ref when it raises AttributeError; any other exception propagates.
Ref probe_attr(PyObject* object, const char* name);
bool has_attr(PyObject* object, const char* name);

// Calls a method-like value (the result of probe_attr) with no arguments.
Ref call_no_args(PyObject* callable);

// The result of object.name() called with no arguments, or a null reference
// when the object has no such attribute (probe_attr, then call_no_args).
Ref call_if_present(PyObject* object, const char* name);

// Whether the pending Python exception may be dropped by an input-recognition
// ladder that tries another reading: ordinary Exceptions only. KeyboardInterrupt,
// SystemExit, MemoryError, RecursionError and anything else not derived from
// Exception must pass through. Does not clear anything.
bool pending_error_is_discardable() noexcept;

// Clears the pending exception when it is discardable; otherwise raises it.
void discard_or_rethrow();

// Type name of an object, for error messages ("float", "list", ...).
std::string type_name(PyObject* object);

// A Python str from UTF-8 text.
Ref make_str(std::string_view text);

// Reads a Python str as UTF-8.
std::string str_to_utf8(PyObject* str);

}  // namespace gravelwick_py
