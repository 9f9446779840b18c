#define GRAVELWICK_NUMPY_IMPORT_HERE
#include "gravelwick_py/numpy_api.hpp"

#include <cstring>
#include <memory>

namespace gravelwick_py {

void ensure_numpy() {
  // The interpreter lock serialises the first import.
  static bool imported = false;
  if (imported) return;
  if (PyArray_ImportNumPyAPI() < 0) throw_python_error();
  imported = true;
}

namespace {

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

PyArrayObject* numpy_array_of(PyObject* x, NumpyDtype dtype, int ndim) {
  ensure_numpy();
  if (!PyArray_Check(x)) return nullptr;
  auto* array = reinterpret_cast<PyArrayObject*>(x);
  if (PyArray_NDIM(array) != ndim) return nullptr;
  PyArray_Descr* wanted = PyArray_DescrFromType(type_number(dtype));
  if (wanted == nullptr) throw_python_error();
  const bool equivalent = PyArray_EquivTypes(PyArray_DESCR(array), wanted) != 0;
  Py_DECREF(wanted);
  return equivalent ? array : nullptr;
}

namespace {

void free_vector_capsule(PyObject* capsule) {
  delete static_cast<std::vector<double>*>(PyCapsule_GetPointer(capsule, "gravelwick.buffer"));
}

}  // namespace

Ref numpy_array_from_vector(std::vector<double>&& values) {
  ensure_numpy();
  auto owner = std::make_unique<std::vector<double>>(std::move(values));
  npy_intp dims[1] = {static_cast<npy_intp>(owner->size())};
  // An empty vector may have no buffer; NumPy still wants a valid pointer.
  static double empty_marker = 0.0;
  void* data = owner->empty() ? static_cast<void*>(&empty_marker) : static_cast<void*>(owner->data());
  Ref capsule = Ref::check(PyCapsule_New(owner.get(), "gravelwick.buffer", free_vector_capsule));
  owner.release();  // the capsule owns the vector now
  Ref array = Ref::check(PyArray_New(&PyArray_Type, 1, dims, NPY_FLOAT64, nullptr, data, 0,
                                     NPY_ARRAY_CARRAY, nullptr));
  // PyArray_SetBaseObject steals the capsule reference, also on failure.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0) {
    throw_python_error();
  }
  return array;
}

Ref numpy_new_2d(std::size_t rows, std::size_t cols) {
  ensure_numpy();
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  return Ref::check(PyArray_ZEROS(2, dims, NPY_FLOAT64, 0));
}

}  // namespace gravelwick_py
