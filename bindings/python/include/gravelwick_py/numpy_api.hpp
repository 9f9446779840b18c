#pragma once
// Access to NumPy's C API. The API table is imported on first use (the first
// conversion or result that needs it), not at module import.
#include "gravelwick_py/common.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL gravelwick_ARRAY_API
#ifndef GRAVELWICK_NUMPY_IMPORT_HERE
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <vector>

namespace gravelwick_py {

// Imports NumPy's C API once; raises the import error otherwise.
void ensure_numpy();

enum class NumpyDtype { Float64, Bool, Int64, Int32 };

// `x` as an array of the given dtype and number of dimensions (borrowed), or
// NULL when it is not one. Any memory order and strides are accepted.
PyArrayObject* numpy_array_of(PyObject* x, NumpyDtype dtype, int ndim);

// A new writeable 1-D float64 array whose memory is `values`' own buffer.
Ref numpy_array_from_vector(std::vector<double>&& values);

// A new C-contiguous 2-D float64 array of shape (rows, cols), zero-filled.
Ref numpy_new_2d(std::size_t rows, std::size_t cols);

}  // namespace gravelwick_py
