#include "gravelwick_py/common.hpp"

#include <pthread.h>
#include <signal.h>

#include <exception>
#include <new>
#include <stdexcept>

#include "gravelwick/data/errors.hpp"

namespace gravelwick_py {

void throw_python_error() {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  throw PythonErrorSet{};
}

namespace {

// Sets `type` with the whole text as its argument (PyErr_SetString would stop
// at an embedded NUL byte).
void set_error_text(PyObject* type, const std::string& text) {
  PyObject* value = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (value == nullptr) return;  // its own error is set
  PyErr_SetObject(type, value);
  Py_DECREF(value);
}

}  // namespace

// ---------------------------------------------------------------------------
// SigintWatch
//
// Only the main thread turns a watch on, and its calls do not overlap (the
// body of without_gil never calls back into Python), so one flag serves every
// watch: it is cleared when a watch starts. The handler may run on any thread
// that the kernel picks, also just after a watch stopped; it then raises a
// flag that the next watch clears, and Python's own flag has the signal.

namespace {

gravelwick_data::Cancellation g_sigint_cancellation;
// The handler that ours calls in turn; written only while ours is not installed.
struct sigaction g_previous_sigint {};

extern "C" void on_sigint(int signal, siginfo_t* info, void* context) {
  g_sigint_cancellation.request();
  const struct sigaction& previous = g_previous_sigint;
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
    previous.sa_handler(signal);
  }
}

bool is_ours(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == on_sigint;
}

// A child forked by another thread while a watch was on inherits our handler
// but not the call it watched: it gets the previous handler back, so that its
// own calls can be watched again.
void restore_sigint_in_child() {
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) == 0 && is_ours(current)) sigaction(SIGINT, &g_previous_sigint, nullptr);
}

}  // namespace

SigintWatch::SigintWatch(bool wanted) {
  if (!wanted || _PyOS_IsMainThread() == 0) return;
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) != 0 || is_ours(current)) return;
  if ((current.sa_flags & SA_SIGINFO) == 0 && (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) {
    return;  // the signal ends the process, or nothing happens: no call to stop
  }
  static const bool fork_handler = pthread_atfork(nullptr, nullptr, restore_sigint_in_child) == 0;
  if (!fork_handler) return;
  g_previous_sigint = current;
  g_sigint_cancellation.reset();
  struct sigaction ours = current;
  ours.sa_sigaction = on_sigint;
  ours.sa_flags = current.sa_flags | SA_SIGINFO;
  on_ = sigaction(SIGINT, &ours, nullptr) == 0;
  // A Ctrl-C that came before (while the arguments were converted) is
  // handled now, before the long part starts; one from now on also stops it.
  if (PyErr_CheckSignals() != 0) {
    stop();
    throw PythonErrorSet{};
  }
}

const gravelwick_data::Cancellation* SigintWatch::cancellation() const noexcept {
  return on_ ? &g_sigint_cancellation : nullptr;
}

void SigintWatch::stop() noexcept {
  if (!on_) return;
  on_ = false;
  struct sigaction current {};
  // Someone else's handler installed meanwhile stays.
  if (sigaction(SIGINT, nullptr, &current) == 0 && is_ours(current)) sigaction(SIGINT, &g_previous_sigint, nullptr);
}

void raise(PyObject* type, const std::string& message) {
  set_error_text(type, message);
  throw PythonErrorSet{};
}

PyObject* internal_error_type() {
  // Created on first use and kept for the life of the process; the interpreter
  // lock serialises the creation.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewException("gravelwick.InternalError", PyExc_BaseException, nullptr);
  }
  return type;
}

namespace {

void raise_internal(const char* message) {
  PyObject* type = internal_error_type();
  if (type == nullptr) return;  // creating the type failed; its error is set
  PyErr_SetString(type, (message != nullptr && *message != '\0') ? message : "internal invariant violated");
}

}  // namespace

void set_python_error_from_current_exception() {
  gravelwick_data::rethrow_if_forced_unwind();
  try {
    throw;
  } catch (const PythonErrorSet&) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
  } catch (const gravelwick_data::Cancelled&) {
    PyErr_Clear();
    if (PyErr_CheckSignals() == 0) PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const gravelwick_data::InternalError& e) {
    PyErr_Clear();
    raise_internal(e.what());
  } catch (const gravelwick_data::Error& e) {
    PyErr_Clear();
    set_error_text(PyExc_ValueError, e.message());
  } catch (const std::bad_alloc&) {
    PyErr_Clear();
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    // A container asked for more than it can hold: an allocation failure.
    PyErr_Clear();
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Clear();
    raise_internal(e.what());
  } catch (...) {
    PyErr_Clear();
    raise_internal("unknown C++ exception");
  }
}

Ref probe_attr(PyObject* object, const char* name) {
  PyObject* value = PyObject_GetAttrString(object, name);
  if (value != nullptr) return Ref(value);
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return Ref();
  }
  throw_python_error();
}

bool has_attr(PyObject* object, const char* name) { return static_cast<bool>(probe_attr(object, name)); }

Ref call_no_args(PyObject* callable) { return Ref::check(PyObject_CallNoArgs(callable)); }

Ref call_if_present(PyObject* object, const char* name) {
  Ref method = probe_attr(object, name);
  if (!method) return Ref();
  return call_no_args(method.get());
}

bool pending_error_is_discardable() noexcept {
  PyObject* type = PyErr_Occurred();
  if (type == nullptr) return true;
  if (!PyErr_GivenExceptionMatches(type, PyExc_Exception)) return false;
  if (PyErr_GivenExceptionMatches(type, PyExc_MemoryError)) return false;
  if (PyErr_GivenExceptionMatches(type, PyExc_RecursionError)) return false;
  return true;
}

void discard_or_rethrow() {
  if (pending_error_is_discardable()) {
    PyErr_Clear();
    return;
  }
  throw PythonErrorSet{};
}

std::string type_name(PyObject* object) {
  return Py_TYPE(object)->tp_name != nullptr ? std::string(Py_TYPE(object)->tp_name) : std::string("object");
}

Ref make_str(std::string_view text) {
  return Ref::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

std::string str_to_utf8(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) throw_python_error();
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace gravelwick_py
