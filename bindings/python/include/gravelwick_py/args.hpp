#pragma once
// Argument binding for functions and methods with positional-or-keyword
// parameters, with CPython's wording of signature errors, and the converters
// from Python values to C++ values.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gravelwick_py/common.hpp"

namespace gravelwick_py {

// One callable's parameter list. `display_name` is how errors name it:
// "train()" or "Model.tree_node()". The first `n_required` parameters have no
// default.
struct Signature {
  const char* display_name;
  const char* const* names;
  std::size_t n_params;
  std::size_t n_required;
};

// Binds fast-call arguments to the signature; slot i of `out` receives the
// borrowed argument for parameter i, or NULL when it was not given.
void bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** out);

// The same for the tuple-and-dict calling convention (constructors).
void bind_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// Converters. Each raises TypeError for a value of the wrong type; when
// `argument` is given, a TypeError is rewritten as "argument '{}': {}".
// A negative or too large integer for an unsigned conversion raises
// CPython's OverflowError unchanged.
std::uint64_t to_u64(PyObject* value, const char* argument = nullptr);
std::optional<std::uint64_t> to_optional_u64(PyObject* value, const char* argument = nullptr);
std::int64_t to_i64(PyObject* value, const char* argument = nullptr);
double to_f64(PyObject* value, const char* argument = nullptr);
std::optional<double> to_optional_f64(PyObject* value, const char* argument = nullptr);
bool to_bool(PyObject* value, const char* argument = nullptr);
std::string to_string(PyObject* value, const char* argument = nullptr);
// The contents of a bytes object, viewed in place (valid while `value` lives);
// any other type, bytearray and memoryview included, raises TypeError.
std::span<const std::uint8_t> to_bytes_view(PyObject* value, const char* argument = nullptr);

// Whether `value` is a Python bool or a NumPy boolean scalar.
bool is_bool_like(PyObject* value);

// "'{type}' object cannot be converted to '{target}'" as TypeError.
[[noreturn]] void raise_conversion_error(PyObject* value, const char* target);

// Sequence conversion: a str is refused, anything CPython reports as a
// sequence is iterated item by item. Each returns std::nullopt after clearing a
// discardable conversion failure when `soft` is set; otherwise raises.
std::optional<std::vector<std::string>> sequence_of_str(PyObject* value, bool soft);
std::optional<std::vector<std::vector<std::string>>> sequence_of_str_sequences(PyObject* value, bool soft);
std::optional<std::vector<std::int64_t>> sequence_of_i64(PyObject* value, bool soft);
std::optional<std::vector<std::vector<std::int64_t>>> sequence_of_i64_sequences(PyObject* value, bool soft);
std::vector<std::uint64_t> sequence_of_u64(PyObject* value);

}  // namespace gravelwick_py
