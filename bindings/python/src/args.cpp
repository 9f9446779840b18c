/*
 * Turns the arguments of a Python call into C++ values. The two bind functions spread positional
 * and keyword arguments over an array with one slot per parameter, where a null slot means not
 * given. The converters then read single slots, and the sequence functions read whole iterables
 * through one shared template. Failures leave a Python exception pending and throw a C++
 * exception, so callers need no return code, except that the soft sequence functions report
 * ordinary failures as an empty optional.
 */
#include "gravelwick_py/args.hpp"

#include <cstring>

namespace gravelwick_py {

namespace {

std::string quoted_list(const std::vector<const char*>& names) {
  // 'a'; 'a' and 'b'; 'a', 'b', and 'c' (CPython's wording).
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // With three names, i = 1 adds a comma and a space and i = 2 adds a comma and " and "; with
      // two names there is no comma.
      if (names.size() > 2) text += ',';
      text += (i + 1 == names.size()) ? " and " : " ";
    }
    text += '\'';
    text += names[i];
    text += '\'';
  }
  return text;
}

[[noreturn]] void too_many_positional(const Signature& sig, std::size_t given) {
  const char* was = given == 1 ? "was" : "were";
  std::string message;
  // With optional parameters the text gives a range: none required of one, called with two, reads
  // "takes from 0 to 1 positional arguments but 2 were given".
  if (sig.n_required != sig.n_params) {
    message = std::string(sig.display_name) + " takes from " + std::to_string(sig.n_required) + " to " +
              std::to_string(sig.n_params) + " positional arguments but " + std::to_string(given) + " " + was +
              " given";
  } else {
    message = std::string(sig.display_name) + " takes " + std::to_string(sig.n_params) +
              " positional arguments but " + std::to_string(given) + " " + was + " given";
  }
  raise_type_error(message);
}

// Stores one keyword value in the slot of the parameter with that name. The slots must already be
// nulled and the positional arguments placed, because a filled slot is what reveals a duplicate.
// The stored reference is borrowed.
void place_keyword(const Signature& sig, PyObject* name, PyObject* value, PyObject** out) {
  if (!PyUnicode_Check(name)) raise_type_error(std::string(sig.display_name) + " keywords must be strings");
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  if (text == nullptr) throw_python_error();
  for (std::size_t i = 0; i < sig.n_params; ++i) {
    // Comparing lengths first keeps memcmp inside both strings, and stops a keyword with an
    // embedded NUL from matching the shorter name before it.
    if (std::strlen(sig.names[i]) == static_cast<std::size_t>(size) &&
        std::memcmp(sig.names[i], text, static_cast<std::size_t>(size)) == 0) {
      if (out[i] != nullptr) {
        raise_type_error(std::string(sig.display_name) + " got multiple values for argument '" + sig.names[i] + "'");
      }
      out[i] = value;
      return;
    }
  }
  raise_type_error(std::string(sig.display_name) + " got an unexpected keyword argument '" +
                   std::string(text, static_cast<std::size_t>(size)) + "'");
}

// Relies on the required parameters coming first in sig.names. Slots from n_required on may stay
// null, and the caller must handle that.
void check_required(const Signature& sig, PyObject** out) {
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < sig.n_required; ++i) {
    if (out[i] == nullptr) missing.push_back(sig.names[i]);
  }
  if (missing.empty()) return;
  raise_type_error(std::string(sig.display_name) + " missing " + std::to_string(missing.size()) +
                   " required positional " + (missing.size() == 1 ? "argument" : "arguments") + ": " +
                   quoted_list(missing));
}

[[noreturn]] void rethrow_with_argument(const char* argument) {
  // Rewrites a pending TypeError as "argument '{}': {}"; other exceptions pass.
  if (argument != nullptr && PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Fetching clears the error indicator, so str() below runs with no exception pending.
    // Normalizing makes the value a real exception instance, whose str() is the message.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref type_ref(type), value_ref(value), traceback_ref(traceback);
    Ref text(value != nullptr ? PyObject_Str(value) : nullptr);
    if (!text) throw_python_error();
    std::string message = std::string("argument '") + argument + "': " + str_to_utf8(text.get());
    raise_type_error(message);
  }
  throw_python_error();
}

}  // namespace

void bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs_raw, PyObject* kwnames,
                   PyObject** out) {
  // The raw count may carry the vectorcall offset flag in its top bit; the macro strips it.
  const std::size_t nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargs_raw));
  for (std::size_t i = 0; i < sig.n_params; ++i) out[i] = nullptr;
  // Must come before the copy, since out is only required to hold n_params slots.
  if (nargs > sig.n_params) too_many_positional(sig, nargs);
  for (std::size_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // Keyword values follow the positional ones in args: with nargs 1 and two keywords, they are
      // args[1] and args[2].
      place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + static_cast<std::size_t>(k)], out);
    }
  }
  check_required(sig, out);
}

// The same binding for a tuple and dict call, where either container may be null. The slots borrow
// from the containers, which must outlive their use.
void bind_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  for (std::size_t i = 0; i < sig.n_params; ++i) out[i] = nullptr;
  const std::size_t nargs = args != nullptr ? static_cast<std::size_t>(PyTuple_GET_SIZE(args)) : 0;
  if (nargs > sig.n_params) too_many_positional(sig, nargs);
  for (std::size_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // PyDict_Next needs a position that starts at 0, and yields borrowed references.
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(sig, key, value, out);
  }
  check_required(sig, out);
}

void raise_conversion_error(PyObject* value, const char* target) {
  std::string message = "'";
  message.append(type_name(value)).append("' object cannot be converted to '").append(target).append("'");
  raise_type_error(message);
}

std::uint64_t to_u64(PyObject* value, const char* argument) {
  // Accepts ints and objects with __index__, but refuses floats, even 3.0, rather than truncating
  // them.
  Ref index(PyNumber_Index(value));
  if (!index) rethrow_with_argument(argument);
  const unsigned long long result = PyLong_AsUnsignedLongLong(index.get());
  // The error value is also the largest valid result, 18446744073709551615, so only a pending
  // exception tells failure from success.
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_with_argument(argument);
  return static_cast<std::uint64_t>(result);
}

std::optional<std::uint64_t> to_optional_u64(PyObject* value, const char* argument) {
  // A slot left null by the binder and an explicit None both mean absent.
  if (value == nullptr || value == Py_None) return std::nullopt;
  return to_u64(value, argument);
}

std::int64_t to_i64(PyObject* value, const char* argument) {
  Ref index(PyNumber_Index(value));
  if (!index) rethrow_with_argument(argument);
  const long long result = PyLong_AsLongLong(index.get());
  if (result == -1 && PyErr_Occurred()) rethrow_with_argument(argument);
  return static_cast<std::int64_t>(result);
}

double to_f64(PyObject* value, const char* argument) {
  // Also takes ints and objects with __float__ or __index__; -1.0 is a valid result, hence the
  // second test below.
  const double result = PyFloat_AsDouble(value);
  if (result == -1.0 && PyErr_Occurred()) rethrow_with_argument(argument);
  return result;
}

std::optional<double> to_optional_f64(PyObject* value, const char* argument) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  return to_f64(value, argument);
}

// Matching on the type name recognises NumPy scalars without importing NumPy.
bool is_bool_like(PyObject* value) {
  if (PyBool_Check(value)) return true;
  PyTypeObject* type = Py_TYPE(value);
  // NumPy's boolean scalar: type name "bool" (NumPy 2) or "bool_", module numpy.
  const char* name = type->tp_name;
  return name != nullptr && (std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0);
}

bool to_bool(PyObject* value, const char* argument) {
  if (PyBool_Check(value)) return value == Py_True;
  if (is_bool_like(value)) {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) throw_python_error();
    return truth != 0;
  }
  // Numbers such as 0 and 1 end here too, as truthiness alone is not accepted. The error is set
  // first because rethrow_with_argument prefixes the pending one.
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyBool'", Py_TYPE(value)->tp_name);
  rethrow_with_argument(argument);
}

std::string to_string(PyObject* value, const char* argument) {
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyString'", Py_TYPE(value)->tp_name);
    rethrow_with_argument(argument);
  }
  // A str with lone surrogates has no UTF-8 form and fails here, without the argument prefix.
  return str_to_utf8(value);
}

// The view points into the bytes object without copying, so the caller must keep that object alive
// while using it. A bytearray is refused.
std::span<const std::uint8_t> to_bytes_view(PyObject* value, const char* argument) {
  if (!PyBytes_Check(value)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyBytes'", Py_TYPE(value)->tp_name);
    rethrow_with_argument(argument);
  }
  return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value)),
          static_cast<std::size_t>(PyBytes_GET_SIZE(value))};
}

namespace {

// Iterates `value` as a sequence (str refused), converting each item with
// `convert`, which returns false when an item does not convert (a Python
// exception set).
template <class T, class Convert>
std::optional<std::vector<T>> sequence_of(PyObject* value, bool soft, Convert&& convert) {
  // Even in soft mode, MemoryError, RecursionError and exceptions outside Exception, such as
  // KeyboardInterrupt, are thrown instead of becoming nullopt.
  auto fail = [&]() -> std::optional<std::vector<T>> {
    if (soft && pending_error_is_discardable()) {
      PyErr_Clear();
      return std::nullopt;
    }
    throw_python_error();
  };
  // A str is itself a sequence, so "ab" would otherwise pass as "a" and "b".
  if (PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "'str' object cannot be converted to 'Sequence'");
    return fail();
  }
  if (!PySequence_Check(value)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", Py_TYPE(value)->tp_name);
    return fail();
  }
  std::vector<T> result;
  const Py_ssize_t hint = PySequence_Size(value);
  if (hint < 0) {
    // The size only guides the reservation. Its error must be cleared, or the check after the last
    // item would take it for a failed iteration.
    PyErr_Clear();
  } else {
    result.reserve(static_cast<std::size_t>(hint));
  }
  Ref iterator(PyObject_GetIter(value));
  if (!iterator) return fail();
  while (true) {
    Ref item(PyIter_Next(iterator.get()));
    if (!item) {
      // PyIter_Next returns null both at the end and on failure; the pending exception tells them
      // apart.
      if (PyErr_Occurred()) return fail();
      break;
    }
    T converted{};
    if (!convert(item.get(), converted)) return fail();
    result.push_back(std::move(converted));
  }
  return result;
}

// Unlike to_string, this leaves the error pending and returns false, so that sequence_of can
// decide whether to discard it.
bool convert_str(PyObject* item, std::string& out) {
  if (!PyUnicode_Check(item)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyString'", Py_TYPE(item)->tp_name);
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(item, &size);
  if (data == nullptr) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

bool convert_i64(PyObject* item, std::int64_t& out) {
  Ref index(PyNumber_Index(item));
  if (!index) return false;
  const long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) return false;
  out = static_cast<std::int64_t>(v);
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> sequence_of_str(PyObject* value, bool soft) {
  return sequence_of<std::string>(value, soft, convert_str);
}

std::optional<std::vector<std::vector<std::string>>> sequence_of_str_sequences(PyObject* value, bool soft) {
  return sequence_of<std::vector<std::string>>(value, soft, [](PyObject* item, std::vector<std::string>& out) {
    // The inner call is soft whatever the outer mode, so an ordinary failure is replaced by the
    // single message below. The outer soft flag then decides: [["a"], [1]] gives nullopt when soft
    // and a TypeError otherwise. An empty inner list is valid.
    auto inner = sequence_of<std::string>(item, true, convert_str);
    if (!inner) {
      PyErr_SetString(PyExc_TypeError, "inner item is not a sequence of str");
      return false;
    }
    out = std::move(*inner);
    return true;
  });
}

std::optional<std::vector<std::int64_t>> sequence_of_i64(PyObject* value, bool soft) {
  return sequence_of<std::int64_t>(value, soft, convert_i64);
}

std::optional<std::vector<std::vector<std::int64_t>>> sequence_of_i64_sequences(PyObject* value, bool soft) {
  return sequence_of<std::vector<std::int64_t>>(value, soft, [](PyObject* item, std::vector<std::int64_t>& out) {
    // Soft for the same reason as in the str version: in [[1, 2], [3.5]] the float's own error
    // gives way to the message below.
    auto inner = sequence_of<std::int64_t>(item, true, convert_i64);
    if (!inner) {
      PyErr_SetString(PyExc_TypeError, "inner item is not a sequence of integers");
      return false;
    }
    out = std::move(*inner);
    return true;
  });
}

std::vector<std::uint64_t> sequence_of_u64(PyObject* value) {
  auto result = sequence_of<std::uint64_t>(value, false, [](PyObject* item, std::uint64_t& out) {
    Ref index(PyNumber_Index(item));
    if (!index) return false;
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = static_cast<std::uint64_t>(v);
    return true;
  });
  // With soft false, sequence_of throws on every failure and never returns nullopt, so the
  // optional holds a value here.
  return std::move(*result);
}

}  // namespace gravelwick_py
