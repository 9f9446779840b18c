#pragma once
// Everything the module does with NumPy's C API goes through these functions.
// NumPy's headers are visible to numpy_api.cpp alone (the build gives only
// that file their include path): every function here loads the API table
// first, so no caller can reach the API before it is loaded. The table is
// loaded on first use, not at module import, so `import gravelwick` does not
// import NumPy.
#include <cstddef>
#include <optional>
#include <vector>

#include "gravelwick_py/common.hpp"

namespace gravelwick_py {

enum class NumpyDtype { Float64, Bool, Int64, Int32 };

// Which array types a lookup accepts: any ndarray (subclasses included), or
// exactly numpy.ndarray.
enum class ArrayClass { AnyNdarray, ExactNdarray };

// The memory of a 1-D or 2-D array, read in place. Valid while the array
// object is alive and unchanged. Axes past `ndim` hold 1 and 0.
struct ArrayView {
  const char* data = nullptr;
  int ndim = 0;
  std::size_t shape[2] = {1, 1};
  std::ptrdiff_t strides[2] = {0, 0};
};

// `x` as a view of an array of the given dtype (equivalent dtypes included)
// and number of dimensions (1 or 2), or nothing when it is not one. Any memory
// order and strides are accepted.
std::optional<ArrayView> numpy_view(PyObject* x, NumpyDtype dtype, int ndim,
                                    ArrayClass accepted = ArrayClass::AnyNdarray);

// What the target recognition needs to know of an array of any dtype.
struct ArrayTypeInfo {
  char kind = 0;              // the dtype's kind character ('b', 'i', 'u', 'f', 'c', ...)
  std::size_t itemsize = 0;   // bytes per element
  int ndim = 0;
  std::size_t size = 0;       // element count
};

// The dtype and size of `x` when it is exactly numpy.ndarray, else nothing.
std::optional<ArrayTypeInfo> numpy_exact_array_info(PyObject* x);

// A new writeable 1-D float64 array whose memory is `values`' own buffer.
Ref numpy_array_from_vector(std::vector<double>&& values);
// The same as a C-contiguous 2-D array of shape (rows, cols): `values` holds
// the rows back to back (rows * cols entries).
Ref numpy_array_from_vector(std::vector<double>&& values, std::size_t rows, std::size_t cols);

}  // namespace gravelwick_py
