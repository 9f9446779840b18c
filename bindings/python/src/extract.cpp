/*
 * Turns Python inputs into float64 matrices, float64 vectors and index vectors. Matrix and vector
 * readers look for a NumPy view they can copy directly, then try the object's conversion methods
 * and start again on most results, and fall back to plain iteration. Arrays and dicts fill a
 * Matrix as columns, while iterated input is appended row by row; take_columns hands out columns
 * in both cases and leaves the matrix empty. Vector readers can also report the first integer that
 * float64 cannot hold. Python errors leave as C++ exceptions, so a half-filled result is dropped.
 */
#include "gravelwick_py/extract.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gravelwick/data/errors.hpp"
#include "gravelwick/data/parallel.hpp"
#include "gravelwick_py/args.hpp"
#include "gravelwick_py/numpy_api.hpp"

namespace gravelwick_py {

// Values lie end to end in values_, and ends_ holds the running end offset of each row: pushing
// [1, 2] and then [3, 4] leaves ends_ as 2, 4. The row count is therefore ends_.size().
void Matrix::push_row(std::span<const double> row) {
  values_.insert(values_.end(), row.begin(), row.end());
  ends_.push_back(values_.size());
}

// Drops the previous content and returns the columns for the caller to fill in place. The
// reference points into this matrix, so it must not be used after take_columns or another reset.
std::vector<std::vector<double>>& Matrix::reset_columnar(std::size_t n_rows, std::size_t n_cols,
                                                         gravelwick_data::Pool* pool) {
  *this = Matrix();
  columnar_ = true;
  // Kept apart from the columns because a matrix with rows but no columns has no vector whose
  // length could tell the row count.
  columnar_rows_ = n_rows;
  // The outer vector gets its final size before the workers start; each of them then resizes only
  // its own column, and no column object moves meanwhile.
  columns_.resize(n_cols);
  // Fresh pages are cleared where they are first written: on the workers.
  gravelwick_data::parallel_for(pool, n_cols, [&](std::size_t c) { columns_[c].resize(n_rows); });
  return columns_;
}

// Gives up the content as `width` columns and resets the matrix, so a second call finds it empty.
// Row-major values are addressed as r * width + f, hence every row must hold exactly `width`
// values; that is a precondition and is not tested here.
std::vector<std::vector<double>> Matrix::take_columns(std::size_t width) {
  std::vector<std::vector<double>> columns;
  if (columnar_) {
    if (columns_.size() == width) {
      columns = std::move(columns_);
    } else {
      // Only a matrix without rows can be asked for another width.
      GW_CHECK(columnar_rows_ == 0, "columns of a non-empty matrix keep their count");
      // With zero rows any width fits: a columnar matrix of 0 rows and 0 columns asked for width 3
      // yields three empty columns.
      columns.resize(width);
    }
  } else {
    // One blocked transposition of the row-major values.
    const std::size_t n = ends_.size();
    columns.resize(width);
    for (auto& column : columns) column.resize(n);
    const double* values = values_.data();
    // Each block of 256 rows is spread over all columns before the next is read, so its source
    // values can stay in cache between columns. For n = 600 the blocks are 0-256, 256-512 and
    // 512-600.
    constexpr std::size_t kBlock = 256;
    for (std::size_t r0 = 0; r0 < n; r0 += kBlock) {
      const std::size_t r1 = std::min(n, r0 + kBlock);
      for (std::size_t f = 0; f < width; ++f) {
        double* out = columns[f].data();
        for (std::size_t r = r0; r < r1; ++r) out[r] = values[r * width + f];
      }
    }
  }
  *this = Matrix();
  return columns;
}

// Converts one Python object to float64. Bools and bool-like objects become 1.0 or 0.0 by their
// truth value; the rest goes through PyFloat_AsDouble, which may run the object's own __float__ or
// __index__. Callers must expect arbitrary Python code to run here.
double extract_numeric_item(PyObject* item) {
  if (PyBool_Check(item)) return item == Py_True ? 1.0 : 0.0;
  if (is_bool_like(item)) {
    const int truth = PyObject_IsTrue(item);
    if (truth < 0) throw_python_error();
    return truth != 0 ? 1.0 : 0.0;
  }
  if (PyFloat_CheckExact(item)) return PyFloat_AS_DOUBLE(item);
  const double value = PyFloat_AsDouble(item);
  // -1.0 is both a legal value and the error marker, so only a pending exception tells them apart.
  if (value == -1.0 && PyErr_Occurred()) throw_python_error();
  return value;
}

namespace {

// Calls `each` with every item the iterator protocol yields from `iterable`;
// a failing iteration raises.
template <class Each>
void for_each_iterated(PyObject* iterable, Each each) {
  Ref iterator = Ref::check(PyObject_GetIter(iterable));
  while (true) {
    Ref item(PyIter_Next(iterator.get()));
    if (!item) {
      // PyIter_Next returns null at the normal end as well as on failure; the pending exception
      // decides which one it was.
      if (PyErr_Occurred()) throw_python_error();
      break;
    }
    // The reference is dropped after this pass, so the callback must not keep the bare pointer.
    each(item.get());
  }
}

// The dtypes with a direct reader, in the order they are probed. A dtype added here also needs a
// branch in element and a case in copy_strided.
constexpr NumpyDtype kDtypeOrder[] = {NumpyDtype::Float64, NumpyDtype::Bool, NumpyDtype::Int64,
                                      NumpyDtype::Int32};

// One array element as float64, read without alignment assumptions; the
// dtype is fixed at compile time so the copy loops stay tight.
template <NumpyDtype D>
inline double element(const char* p) {
  if constexpr (D == NumpyDtype::Float64) {
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
  } else if constexpr (D == NumpyDtype::Bool) {
    return *reinterpret_cast<const unsigned char*>(p) != 0 ? 1.0 : 0.0;  // read as a byte
  } else if constexpr (D == NumpyDtype::Int64) {
    std::int64_t v;
    std::memcpy(&v, p, sizeof v);
    // Rounds beyond 2^53: 9007199254740993 becomes 9007199254740992. The vector readers use
    // find_inexact_int64 to notice this.
    return static_cast<double>(v);
  } else {
    std::int32_t v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<double>(v);
  }
}

// Copies `count` elements that lie `stride` bytes apart into a dense run. The index is made signed
// before the multiplication, so a negative stride walks backwards correctly.
template <NumpyDtype D>
void copy_strided(const char* data, std::ptrdiff_t stride, std::size_t count, double* out) {
  if constexpr (D == NumpyDtype::Float64) {
    if (stride == static_cast<std::ptrdiff_t>(sizeof(double))) {
      // An empty vector may hand over a null pointer, which memcpy does not permit even for zero
      // bytes.
      if (count != 0) std::memcpy(out, data, count * sizeof(double));
      return;
    }
  }
  for (std::size_t j = 0; j < count; ++j) out[j] = element<D>(data + static_cast<std::ptrdiff_t>(j) * stride);
}

// Picks the typed loop once per run, which keeps the dtype switch out of the loop over the
// elements.
void copy_strided(NumpyDtype dtype, const char* data, std::ptrdiff_t stride, std::size_t count, double* out) {
  switch (dtype) {
    case NumpyDtype::Float64: return copy_strided<NumpyDtype::Float64>(data, stride, count, out);
    case NumpyDtype::Bool: return copy_strided<NumpyDtype::Bool>(data, stride, count, out);
    case NumpyDtype::Int64: return copy_strided<NumpyDtype::Int64>(data, stride, count, out);
    case NumpyDtype::Int32: return copy_strided<NumpyDtype::Int32>(data, stride, count, out);
  }
}

// Reads a 2-D array straight into feature columns, in blocks of rows that stay
// in cache while every column takes its part, so each value is read once.
// With a pool, runs of blocks go to the workers (each writes its own rows).
void read_numpy_2d(const ArrayView& array, NumpyDtype dtype, Matrix& matrix, gravelwick_data::Pool* pool) {
  const std::size_t rows = array.shape[0];
  const std::size_t cols = array.shape[1];
  const std::ptrdiff_t row_stride = array.strides[0];
  const std::ptrdiff_t col_stride = array.strides[1];
  const char* data = array.data;
  auto& columns = matrix.reset_columnar(rows, cols, pool);
  constexpr std::size_t kBlock = 512;
  constexpr std::size_t kBlocksPerTask = 32;
  // Rounds up so that a partial block counts: 1025 rows give (1025 + 511) / 512 = 3 blocks, and 0
  // rows give none.
  const std::size_t blocks = (rows + kBlock - 1) / kBlock;
  gravelwick_data::parallel_for_chunks(pool, blocks, kBlocksPerTask, [&](std::size_t first, std::size_t last) {
    for (std::size_t b = first; b < last; ++b) {
      const std::size_t r0 = b * kBlock;
      // The last block is cut at the end: with 1025 rows, block 2 starts at 1024 and has count 1.
      const std::size_t count = std::min(rows, r0 + kBlock) - r0;
      for (std::size_t c = 0; c < cols; ++c) {
        // Starts at element (r0, c) and steps by row_stride, down the column. Row-major and
        // column-major arrays thus share this code; contiguous float64 columns, with a row stride
        // of 8 bytes, take the memcpy path.
        copy_strided(dtype,
                     data + static_cast<std::ptrdiff_t>(r0) * row_stride + static_cast<std::ptrdiff_t>(c) * col_stride,
                     row_stride, count, columns[c].data() + r0);
      }
    }
  });
}

// Whether `value`, the float64 conversion of the integer v, is v itself
// (converting back is defined only inside the int64 range).
inline bool holds_int64(std::int64_t v, double value) {
  // The upper bound is strict because 2^63 is not an int64. The largest int64, 2^63 - 1, converts
  // to 2^63, fails the range test and so counts as inexact.
  return value >= -0x1p63 && value < 0x1p63 && static_cast<std::int64_t>(value) == v;
}

// Records the first of `count` int64 elements whose float64 value differs
// from it; `first_index` is the position of the first element among the
// values.
void find_inexact_int64(const char* data, std::ptrdiff_t stride, std::size_t count, std::size_t first_index,
                        std::optional<InexactInteger>* first_inexact) {
  // Null means the caller wants no report. A value already recorded stays, which keeps the first
  // one when this is called row by row.
  if (first_inexact == nullptr || first_inexact->has_value()) return;
  for (std::size_t j = 0; j < count; ++j) {
    std::int64_t v;
    std::memcpy(&v, data + static_cast<std::ptrdiff_t>(j) * stride, sizeof v);
    if (!holds_int64(v, static_cast<double>(v))) {
      *first_inexact = InexactInteger{first_index + j, std::to_string(v)};
      return;
    }
  }
}

// Records `item`, the value at `index`, when it is an integer (anything with
// __index__ but a bool or a float) that its float64 conversion `value` does
// not hold exactly.
void note_inexact_integer(PyObject* item, double value, std::size_t index,
                          std::optional<InexactInteger>* first_inexact) {
  if (first_inexact == nullptr || first_inexact->has_value()) return;
  // Any object with __index__ counts as an integer, so NumPy integer scalars are checked too, not
  // just Python ints.
  if (PyFloat_Check(item) || is_bool_like(item) || !PyIndex_Check(item)) return;
  Ref integer = PyLong_CheckExact(item) ? Ref::borrow(item) : Ref::check(PyNumber_Index(item));
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(integer.get(), &overflow);
  // On overflow the call also returns -1 but sets no exception, so such integers pass this test
  // and go on to the branch for large values.
  if (v == -1 && PyErr_Occurred()) throw_python_error();
  bool exact = false;
  if (overflow == 0) {
    exact = holds_int64(static_cast<std::int64_t>(v), value);
  } else if (std::isfinite(value)) {
    // Outside int64 the double is turned back into a Python integer and compared exactly: 2**70 is
    // held, 2**70 + 1 is not. Infinities and NaN cannot be converted back, which is why the branch
    // asks for a finite value.
    Ref held = Ref::check(PyLong_FromDouble(value));
    const int equal = PyObject_RichCompareBool(integer.get(), held.get(), Py_EQ);
    if (equal < 0) throw_python_error();
    exact = equal != 0;
  }
  if (!exact) {
    // The text comes from the __index__ result rather than the item, so the report does not depend
    // on how the item's own type prints.
    Ref text = Ref::check(PyObject_Str(integer.get()));
    *first_inexact = InexactInteger{index, str_to_utf8(text.get())};
  }
}

std::vector<double> read_numpy_1d(const ArrayView& array, NumpyDtype dtype,
                                  std::optional<InexactInteger>* first_inexact) {
  const std::size_t n = array.shape[0];
  std::vector<double> values(n);
  copy_strided(dtype, array.data, array.strides[0], n, values.data());
  // Only int64 can lose digits; every int32 and bool has an exact float64.
  if (dtype == NumpyDtype::Int64) find_inexact_int64(array.data, array.strides[0], n, 0, first_inexact);
  return values;
}

// A 2-D target array with one row or one column, in row-major order.
std::vector<double> read_numpy_2d_vector(const ArrayView& array, NumpyDtype dtype,
                                         std::optional<InexactInteger>* first_inexact) {
  const std::size_t rows = array.shape[0];
  const std::size_t cols = array.shape[1];
  // Either dimension may be the single one: 5x1, 1x5 and 1x1 pass, 3x2 is refused, and 0x1 gives
  // an empty vector.
  if (rows != 1 && cols != 1) {
    raise_value_error("Target arrays must be one-dimensional or have a single row/column.");
  }
  std::vector<double> values(rows * cols);
  for (std::size_t r = 0; r < rows; ++r) {
    const char* row = array.data + static_cast<std::ptrdiff_t>(r) * array.strides[0];
    copy_strided(dtype, row, array.strides[1], cols, values.data() + r * cols);
    // r * cols turns the position within the row into one in the flattened result: in a 5x1 array
    // the element of row 3 is reported as index 3.
    if (dtype == NumpyDtype::Int64) find_inexact_int64(row, array.strides[1], cols, r * cols, first_inexact);
  }
  return values;
}

std::vector<double> vector_by_iteration(PyObject* y, std::optional<InexactInteger>* first_inexact) {
  std::vector<double> values;
  auto push = [&](PyObject* item) {
    values.push_back(extract_numeric_item(item));
    // Runs after the push, so size() - 1 is the index of this very item.
    note_inexact_integer(item, values.back(), values.size() - 1, first_inexact);
  };
  if (PyList_CheckExact(y) || PyTuple_CheckExact(y)) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(y);
    values.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      // The list may change while items convert (a __float__ with side
      // effects), so the size and the item are read afresh each time.
      if (i >= PySequence_Fast_GET_SIZE(y)) break;
      // Holds its own reference because the conversion may remove the item from the list and free
      // it otherwise.
      Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(y, i));
      push(item.get());
    }
    return values;
  }
  for_each_iterated(y, push);
  return values;
}

// Appends the values one at a time and closes the row last. If an item fails to convert, the
// exception leaves the row unclosed in the matrix, which the caller's unwinding discards.
void append_row_by_iteration(PyObject* row, Matrix& matrix) {
  if (PyList_CheckExact(row) || PyTuple_CheckExact(row)) {
    // The size is read again on every pass, since converting an item can shrink or grow a list.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(row); ++i) {
      Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(row, i));
      matrix.push_value(extract_numeric_item(item.get()));
    }
  } else {
    for_each_iterated(row, [&](PyObject* item) { matrix.push_value(extract_numeric_item(item)); });
  }
  matrix.end_row();
}

}  // namespace

Matrix extract_matrix_from_rows(PyObject* x) {
  Matrix matrix;
  for_each_iterated(x, [&](PyObject* row) { append_row_by_iteration(row, matrix); });
  return matrix;
}

// Tries the routes in a fixed order: collect, direct array views, conversion methods, then
// iteration over rows. Most results are passed back in, so an object that converts in several
// steps is followed through; the guard is entered at each level of that recursion.
Matrix extract_matrix(PyObject* x, gravelwick_data::Pool* pool) {
  RecursionGuard guard;
  if (Ref collected = call_if_present(x, "collect")) return extract_matrix(collected.get(), pool);
  for (NumpyDtype dtype : kDtypeOrder) {
    if (const auto array = numpy_view(x, dtype, 2)) {
      Matrix matrix;
      read_numpy_2d(*array, dtype, matrix, pool);
      return matrix;
    }
  }
  if (Ref result = call_if_present(x, "toarray")) return extract_matrix(result.get(), pool);
  if (Ref result = call_if_present(x, "todense")) return extract_matrix(result.get(), pool);
  if (Ref result = call_if_present(x, "__array__")) {
    // An object that returns itself, such as a NumPy array that got no view above, would recurse
    // without progress, so its rows are iterated instead.
    if (result.get() == x) return extract_matrix_from_rows(x);
    return extract_matrix(result.get(), pool);
  }
  if (Ref result = call_if_present(x, "to_numpy")) return extract_matrix(result.get(), pool);
  // This result is keyed by column, so it goes to the dict reader; iterating it as rows would
  // yield the keys.
  if (Ref result = call_if_present(x, "to_pydict")) return extract_matrix_from_columns(result.get());
  if (Ref result = call_if_present(x, "to_pylist")) return extract_matrix_from_rows(result.get());
  return extract_matrix_from_rows(x);
}

// Follows the same scheme as extract_matrix but probes one and two dimensions for each dtype, and
// has no route through collect or to_pydict. first_inexact is passed down every route so the
// report does not depend on the input type.
std::vector<double> extract_vector(PyObject* y, std::optional<InexactInteger>* first_inexact) {
  RecursionGuard guard;
  for (NumpyDtype dtype : kDtypeOrder) {
    if (const auto array = numpy_view(y, dtype, 1)) return read_numpy_1d(*array, dtype, first_inexact);
    if (const auto array = numpy_view(y, dtype, 2)) return read_numpy_2d_vector(*array, dtype, first_inexact);
  }
  if (Ref result = call_if_present(y, "toarray")) return extract_vector(result.get(), first_inexact);
  if (Ref result = call_if_present(y, "todense")) return extract_vector(result.get(), first_inexact);
  if (Ref result = call_if_present(y, "__array__")) {
    if (result.get() == y) return vector_by_iteration(y, first_inexact);
    return extract_vector(result.get(), first_inexact);
  }
  if (Ref result = call_if_present(y, "to_numpy")) return extract_vector(result.get(), first_inexact);
  if (Ref result = call_if_present(y, "to_pylist")) return extract_vector(result.get(), first_inexact);
  return vector_by_iteration(y, first_inexact);
}

// Column order is the dict's insertion order; the keys are not looked at. Each value may be
// anything extract_vector accepts, and an empty dict gives a matrix of 0 rows and 0 columns.
Matrix extract_matrix_from_columns(PyObject* m) {
  if (!PyDict_Check(m)) raise_conversion_error(m, "PyDict");
  std::vector<std::vector<double>> columns;
  // Hold the values: converting one column may run code that edits the dict.
  Ref values = Ref::check(PyDict_Values(m));
  const Py_ssize_t n = PyList_GET_SIZE(values.get());
  columns.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    columns.push_back(extract_vector(PyList_GET_ITEM(values.get(), i)));
  }
  const std::size_t n_rows = columns.empty() ? 0 : columns.front().size();
  // All lengths are compared before the matrix is built. Columns of 3, 3 and 2 values raise a
  // ValueError.
  for (const auto& column : columns) {
    if (column.size() != n_rows) raise_value_error("Column-oriented input must contain equally sized columns.");
  }
  Matrix matrix;
  auto& out = matrix.reset_columnar(n_rows, columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) out[c] = std::move(columns[c]);
  return matrix;
}

// Reads indices as integers all the way, never through float64, so values above 2^53 stay exact.
// One-dimensional int64 and int32 arrays are read directly; other input is iterated, where
// PyNumber_Index refuses floats.
std::vector<std::size_t> extract_index_vector(PyObject* x) {
  auto check = [](std::int64_t v) {
    // Must come before the cast, which would turn -1 into a huge unsigned index.
    if (v < 0) raise_value_error("Sparse indices must be non-negative.");
    return static_cast<std::size_t>(v);
  };
  std::vector<std::size_t> indices;
  for (NumpyDtype dtype : {NumpyDtype::Int64, NumpyDtype::Int32}) {
    if (const auto array = numpy_view(x, dtype, 1)) {
      const std::size_t n = array->shape[0];
      indices.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        const char* p = array->data + static_cast<std::ptrdiff_t>(i) * array->strides[0];
        std::int64_t v;
        if (dtype == NumpyDtype::Int64) {
          std::memcpy(&v, p, sizeof v);
        } else {
          std::int32_t w;
          std::memcpy(&w, p, sizeof w);
          // Widening keeps the sign, so a negative int32 still reaches the check as negative.
          v = w;
        }
        indices[i] = check(v);
      }
      return indices;
    }
  }
  for_each_iterated(x, [&](PyObject* item) {
    Ref index = Ref::check(PyNumber_Index(item));
    const long long v = PyLong_AsLongLong(index.get());
    // Integers beyond int64 end here as Python's OverflowError, while a genuine -1 passes on and
    // is refused by check.
    if (v == -1 && PyErr_Occurred()) throw_python_error();
    indices.push_back(check(static_cast<std::int64_t>(v)));
  });
  return indices;
}

}  // namespace gravelwick_py
