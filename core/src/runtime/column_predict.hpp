#pragma once
// Prediction over the compact bin matrix (inputs of 2 rows and more).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gravelwick/core/probability_rows.hpp"
#include "gravelwick/core/runtime/binned_matrix.hpp"
#include "gravelwick/core/runtime/executor.hpp"
#include "gravelwick/core/runtime/layouts.hpp"
#include "gravelwick/data/table.hpp"
#include "prepared.hpp"

namespace gravelwick_data {
class Pool;
}  // namespace gravelwick_data

namespace gravelwick_core::runtime {

// Rows per block of the fast kernels.
inline constexpr std::size_t kFastBlockRows = 1024;

// The fast kernels on one block: rows [begin, begin + count) of a layout that
// passed the layout check (prepared.fast), count at most kFastBlockRows, where
// feature f's bin of row r is cols[f][r] for the n_cols >= features_needed
// columns (Bin: std::uint8_t or std::uint16_t). One value per row (a class
// label for classifiers); members combine in member order as in matrix_values.
template <typename Bin>
void fast_block_values(const PreparedLayout& prepared, const Bin* const* cols, std::size_t n_cols, std::size_t begin,
                       std::size_t count, double* out);

// One value per matrix row. A fast layout runs the block kernels, on the
// executor's pool from 256 rows when it has 2 or more workers (a null
// executor: the calling thread); any other layout runs the checked walks on
// the calling thread.
std::vector<double> matrix_values(const OptimizedRuntime& runtime, const PreparedLayout& prepared,
                                  const ColumnMajorBinnedMatrix& matrix, const InferenceExecutor* executor);
// One probability row per matrix row; PredictError for a regression layout.
ProbabilityRows matrix_probabilities(const OptimizedRuntime& runtime, const PreparedLayout& prepared,
                                     const ColumnMajorBinnedMatrix& matrix, const InferenceExecutor* executor);

// The fast kernels over every row of a table (prepared.fast), reading the
// table's binned columns block by block: byte columns in place, others
// through a small block scratch. Values: one per row (into out[0 .. n));
// probabilities: `width` per row, back to back. On `pool` when given, else on
// the calling thread.
void fast_table_values(const PreparedLayout& prepared, const gravelwick_data::TableAccess& table,
                       gravelwick_data::Pool* pool, double* out);
void fast_table_probabilities(const PreparedLayout& prepared, const gravelwick_data::TableAccess& table,
                              gravelwick_data::Pool* pool, double* out);

// Any layout over a table: the fast kernels as above (on the executor's pool
// as matrix_values uses it; a null executor: the calling thread), else the
// checked walks on the calling thread.
std::vector<double> table_values(const OptimizedRuntime& runtime, const PreparedLayout& prepared,
                                 const gravelwick_data::TableAccess& table, const InferenceExecutor* executor);
// PredictError for a regression layout.
ProbabilityRows table_probabilities(const OptimizedRuntime& runtime, const PreparedLayout& prepared,
                                    const gravelwick_data::TableAccess& table, const InferenceExecutor* executor);

}  // namespace gravelwick_core::runtime
