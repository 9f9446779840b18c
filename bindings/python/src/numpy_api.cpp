// The one file that includes NumPy's headers and uses its C API table. Every
// NumPy macro (checks, field readers such as PyArray_ITEMSIZE, which reads a
// different layout depending on the NumPy version loaded) counts as an API
// call: each public function below loads the table before its first one.
#include "gravelwick_py/numpy_api.hpp"

#include <memory>

#include "gravelwick/data/errors.hpp"

// The table lives in this file only (no shared symbol across files).
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

namespace gravelwick_py {

namespace {

// Loads NumPy's C API table once; raises the import error otherwise. A failed
// load (a NumPy older than the build's) may leave the table pointer set, so
// success is recorded separately and a later call tries again.
void ensure_numpy() {
  // The interpreter lock serialises the load (a concurrent one stores the
  // same table).
  static bool loaded = false;
  if (loaded) return;
  if (_import_array() < 0) {
    PyArray_API = nullptr;
    throw_python_error();
  }
  loaded = true;
}

int type_number(NumpyDtype dtype) {
  switch (dtype) {
    case NumpyDtype::Float64: return NPY_FLOAT64;
    case NumpyDtype::Bool: return NPY_BOOL;
    case NumpyDtype::Int64: return NPY_INT64;
    case NumpyDtype::Int32: return NPY_INT32;
  }
  return NPY_FLOAT64;
}

}  // namespace

std::optional<ArrayView> numpy_view(PyObject* x, NumpyDtype dtype, int ndim, ArrayClass accepted) {
  GW_CHECK(ndim == 1 || ndim == 2, "array views have one or two dimensions");
  ensure_numpy();
  const bool is_array = accepted == ArrayClass::ExactNdarray ? PyArray_CheckExact(x) : PyArray_Check(x);
  if (!is_array) return std::nullopt;
  auto* array = reinterpret_cast<PyArrayObject*>(x);
  if (PyArray_NDIM(array) != ndim) return std::nullopt;
  PyArray_Descr* wanted = PyArray_DescrFromType(type_number(dtype));
  if (wanted == nullptr) throw_python_error();
  const bool equivalent = PyArray_EquivTypes(PyArray_DESCR(array), wanted) != 0;
  Py_DECREF(wanted);
  if (!equivalent) return std::nullopt;
  ArrayView view;
  view.data = PyArray_BYTES(array);
  view.ndim = ndim;
  for (int d = 0; d < ndim; ++d) {
    view.shape[d] = static_cast<std::size_t>(PyArray_DIM(array, d));
    view.strides[d] = PyArray_STRIDE(array, d);
  }
  return view;
}

std::optional<ArrayTypeInfo> numpy_exact_array_info(PyObject* x) {
  ensure_numpy();
  if (!PyArray_CheckExact(x)) return std::nullopt;
  auto* array = reinterpret_cast<PyArrayObject*>(x);
  ArrayTypeInfo info;
  info.kind = PyArray_DESCR(array)->kind;
  info.itemsize = static_cast<std::size_t>(PyArray_ITEMSIZE(array));
  info.ndim = PyArray_NDIM(array);
  info.size = static_cast<std::size_t>(PyArray_SIZE(array));
  return info;
}

namespace {

void free_vector_capsule(PyObject* capsule) {
  delete static_cast<std::vector<double>*>(PyCapsule_GetPointer(capsule, "gravelwick.buffer"));
}

// An array of `ndim` dimensions over the buffer of `values`, which its base
// object owns and frees when NumPy releases the array.
Ref array_over_vector(std::vector<double>&& values, int ndim, npy_intp* dims) {
  ensure_numpy();
  auto owner = std::make_unique<std::vector<double>>(std::move(values));
  // An empty vector may have no buffer; NumPy still wants a valid pointer.
  static double empty_marker = 0.0;
  void* data = owner->empty() ? static_cast<void*>(&empty_marker) : static_cast<void*>(owner->data());
  Ref capsule = Ref::check(PyCapsule_New(owner.get(), "gravelwick.buffer", free_vector_capsule));
  owner.release();  // the capsule owns the vector now
  Ref array = Ref::check(PyArray_New(&PyArray_Type, ndim, dims, NPY_FLOAT64, nullptr, data, 0,
                                     NPY_ARRAY_CARRAY, nullptr));
  // PyArray_SetBaseObject steals the capsule reference, also on failure.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0) {
    throw_python_error();
  }
  return array;
}

}  // namespace

Ref numpy_array_from_vector(std::vector<double>&& values) {
  npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
  return array_over_vector(std::move(values), 1, dims);
}

Ref numpy_array_from_vector(std::vector<double>&& values, std::size_t rows, std::size_t cols) {
  if (values.size() != rows * cols) throw gravelwick_data::InternalError("a 2-D array's buffer holds every entry");
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  return array_over_vector(std::move(values), 2, dims);
}

}  // namespace gravelwick_py
