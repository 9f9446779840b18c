#pragma once
// Turning Python objects into plain numbers: matrices of float64 rows, vectors
// of float64 values and vectors of non-negative indices. NumPy arrays of
// float64, bool, int64 and int32 are read in place; everything else is reached
// through the methods it offers or through Python iteration.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gravelwick_py/common.hpp"

namespace gravelwick_py {

// Row-major float64 rows kept in one buffer; rows may differ in length (the
// data library and the core report ragged rows with their own messages).
class Matrix {
 public:
  Matrix() : ends_{} {}

  std::size_t n_rows() const noexcept { return ends_.size(); }
  std::span<const double> row(std::size_t i) const noexcept {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return {values_.data() + begin, ends_[i] - begin};
  }
  const std::vector<double>& values() const noexcept { return values_; }
  std::vector<double>& mutable_values() noexcept { return values_; }

  // Starts filling a rectangular matrix of n_rows x n_cols; returns the buffer.
  double* reset_rectangular(std::size_t n_rows, std::size_t n_cols);
  // Appends a row from the values pushed since the previous row ended.
  void push_value(double v) { values_.push_back(v); }
  void end_row() { ends_.push_back(values_.size()); }
  void push_row(std::span<const double> row);

  // Whether every row holds `width` values.
  bool is_rectangular(std::size_t width) const noexcept;

  // The rows as separate lists (the form the data library and the core take).
  std::vector<std::vector<double>> to_rows() const;

 private:
  std::vector<double> values_;
  std::vector<std::size_t> ends_;
};

// CPython's float conversion, with bools (Python and NumPy) as 1.0 / 0.0.
double extract_numeric_item(PyObject* item);

Matrix extract_matrix(PyObject* x);
std::vector<double> extract_vector(PyObject* y);
Matrix extract_matrix_from_rows(PyObject* x);
Matrix extract_matrix_from_columns(PyObject* m);
std::vector<std::size_t> extract_index_vector(PyObject* x);

}  // namespace gravelwick_py
