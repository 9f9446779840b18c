#pragma once
// Prediction over the compact bin matrix (inputs of 2 rows and more).
#include <vector>

#include "gravelwick/core/runtime/binned_matrix.hpp"
#include "gravelwick/core/runtime/executor.hpp"
#include "gravelwick/core/runtime/layouts.hpp"
#include "prepared.hpp"

namespace gravelwick_core::runtime {

// One value per matrix row. A fast layout runs the block kernels, on the
// executor's pool from 256 rows when it has 2 or more workers; any other
// layout runs the checked walks on the calling thread.
std::vector<double> matrix_values(const OptimizedRuntime& runtime, const PreparedLayout& prepared,
                                  const ColumnMajorBinnedMatrix& matrix, const InferenceExecutor& executor);
// One probability row per matrix row; PredictError for a regression layout.
std::vector<std::vector<double>> matrix_probabilities(const OptimizedRuntime& runtime, const PreparedLayout& prepared,
                                                      const ColumnMajorBinnedMatrix& matrix,
                                                      const InferenceExecutor& executor);

}  // namespace gravelwick_core::runtime
