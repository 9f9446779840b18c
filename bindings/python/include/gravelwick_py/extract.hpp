#pragma once
// Turning Python objects into plain numbers: matrices of float64 rows, vectors
// of float64 values and vectors of non-negative indices. NumPy arrays of
// float64, bool, int64 and int32 are read in place; everything else is reached
// through the methods it offers or through Python iteration.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gravelwick_py/common.hpp"

namespace gravelwick_data {
class Pool;
}  // namespace gravelwick_data

namespace gravelwick_py {

// A matrix of float64 values in one of two layouts: row-major rows in one
// buffer (rows may differ in length; the data library and the core report
// ragged rows with their own messages), or rectangular feature columns (made
// straight from 2-D NumPy arrays and column mappings, so that a table is built
// without a second pass over the values).
class Matrix {
 public:
  std::size_t n_rows() const noexcept { return columnar_ ? columnar_rows_ : ends_.size(); }
  std::size_t row_length(std::size_t i) const noexcept {
    if (columnar_) return columns_.size();
    return ends_[i] - (i == 0 ? 0 : ends_[i - 1]);
  }
  // Row-major building.
  void push_value(double v) { values_.push_back(v); }
  void end_row() { ends_.push_back(values_.size()); }
  void push_row(std::span<const double> row);
  // Columnar building: n_cols columns of n_rows values each, to be filled
  // (sized on the workers of `pool` when one is given).
  std::vector<std::vector<double>>& reset_columnar(std::size_t n_rows, std::size_t n_cols,
                                                   gravelwick_data::Pool* pool = nullptr);

  // The values as `width` feature columns; every row must hold `width`
  // values (callers check row_length first). Leaves the matrix empty.
  std::vector<std::vector<double>> take_columns(std::size_t width);

 private:
  bool columnar_ = false;
  std::size_t columnar_rows_ = 0;
  std::vector<double> values_;
  std::vector<std::size_t> ends_;
  std::vector<std::vector<double>> columns_;
};

// CPython's float conversion, with bools (Python and NumPy) as 1.0 / 0.0.
double extract_numeric_item(PyObject* item);

// An integer value that float64 cannot hold exactly: its position among the
// values and its exact decimal text.
struct InexactInteger {
  std::size_t index = 0;
  std::string text;
};

// A 2-D NumPy array is read on the workers of `pool` when one is given (the
// values are plain memory: no Python object is touched off the calling
// thread).
Matrix extract_matrix(PyObject* x, gravelwick_data::Pool* pool = nullptr);
// When `first_inexact` is given, it receives the first integer value (an
// int64 array element, a Python int, a NumPy integer scalar) whose float64
// value differs from it, if any; the values are the same either way.
std::vector<double> extract_vector(PyObject* y, std::optional<InexactInteger>* first_inexact = nullptr);
Matrix extract_matrix_from_rows(PyObject* x);
Matrix extract_matrix_from_columns(PyObject* m);
std::vector<std::size_t> extract_index_vector(PyObject* x);

}  // namespace gravelwick_py
