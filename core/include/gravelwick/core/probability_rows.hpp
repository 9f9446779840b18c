#pragma once
// Class probabilities of a prediction call: one row per input row, one entry
// per class, held in one row-major buffer (row r is entries
// [r * width, (r + 1) * width)). Rows are read as spans; the buffer can be
// handed on whole without a copy.
#include <cstddef>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "gravelwick/data/errors.hpp"

namespace gravelwick_core {

class ProbabilityRows {
 public:
  // Walks the rows in order, each as a span.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::span<const double>;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    Iterator(const ProbabilityRows* rows, std::size_t row) : rows_(rows), row_(row) {}
    std::span<const double> operator*() const { return (*rows_)[row_]; }
    Iterator& operator++() {
      ++row_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++row_;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.row_ == b.row_; }

   private:
    const ProbabilityRows* rows_ = nullptr;
    std::size_t row_ = 0;
  };

  ProbabilityRows() = default;
  // Takes `values` as `n_rows` rows of `width` entries.
  ProbabilityRows(std::vector<double> values, std::size_t n_rows, std::size_t width)
      : values_(std::move(values)), n_rows_(n_rows), width_(width) {
    GW_CHECK(values_.size() == n_rows_ * width_, "probability rows fill their buffer");
  }
  // `n_rows` rows of `width` zeros, to be written through data().
  static ProbabilityRows zeros(std::size_t n_rows, std::size_t width) {
    return ProbabilityRows(std::vector<double>(n_rows * width), n_rows, width);
  }

  std::size_t size() const { return n_rows_; }
  bool empty() const { return n_rows_ == 0; }
  // Entries per row: the model's class count.
  std::size_t width() const { return width_; }

  std::span<const double> operator[](std::size_t row) const {
    GW_CHECK(row < n_rows_, "index out of range: probability row");
    return {values_.data() + row * width_, width_};
  }
  std::span<const double> front() const { return (*this)[0]; }
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, n_rows_}; }

  // The row-major buffer.
  const std::vector<double>& values() const { return values_; }
  double* data() { return values_.data(); }
  // The buffer, leaving no rows behind.
  std::vector<double> take_values() && {
    n_rows_ = 0;
    width_ = 0;
    return std::move(values_);
  }

  // Appends the rows of `more`, which have this one's width (any width when
  // this holds no rows).
  void append(ProbabilityRows&& more) {
    if (n_rows_ == 0) {
      *this = std::move(more);
      return;
    }
    if (more.n_rows_ == 0) return;
    GW_CHECK(more.width_ == width_, "probability rows of one call have one width");
    values_.insert(values_.end(), more.values_.begin(), more.values_.end());
    n_rows_ += more.n_rows_;
  }

  friend bool operator==(const ProbabilityRows& a, const ProbabilityRows& b) {
    return a.n_rows_ == b.n_rows_ && a.width_ == b.width_ && a.values_ == b.values_;
  }

 private:
  std::vector<double> values_;
  std::size_t n_rows_ = 0;
  std::size_t width_ = 0;
};

}  // namespace gravelwick_core
