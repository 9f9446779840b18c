#include "gravelwick_py/common.hpp"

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
