#pragma once
// The small three-feature training problem of the model facade and the
// hand-edited document tests.
#include <cstddef>
#include <vector>

namespace model_test_rows {

// n rows of three features: f0 numeric, f1 binary, f2 numeric with a few repeats.
inline std::vector<std::vector<double>> three_feature_rows(std::size_t n) {
  std::vector<std::vector<double>> rows;
  for (std::size_t i = 0; i < n; ++i) {
    const double x0 = static_cast<double>((i * 37) % 23) * 0.5 - 3.0;
    const double x1 = (i % 3 == 0) ? 1.0 : 0.0;
    const double x2 = static_cast<double>((i * 11) % 7);
    rows.push_back({x0, x1, x2});
  }
  return rows;
}

// The class label of a row: 7 or 3 by a threshold on f0 and f1; with
// `third_class`, rows with f2 >= 5 are labelled -1 instead.
inline double class_of(const std::vector<double>& row, bool third_class) {
  if (third_class && row[2] >= 5.0) return -1.0;
  return row[0] + 2.0 * row[1] > 0.0 ? 7.0 : 3.0;
}

// The training target of a row: a linear value for regression, else its
// class label as class_of gives it.
inline double target_of(const std::vector<double>& row, bool regression, bool third_class) {
  return regression ? 2.0 * row[0] + 5.0 * row[1] - row[2] : class_of(row, third_class);
}

}  // namespace model_test_rows
