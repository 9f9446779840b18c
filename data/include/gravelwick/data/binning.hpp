#pragma once
// Rank binning of numeric features and the shuffled canary columns.
//
// Rank binning: the values of one feature are ordered by the IEEE total order
// as prediction reads values (every NaN, whatever its sign and payload, is the
// usual NaN, after +inf; -0.0 is +0.0); runs of equal values so read are the
// distinct values, and a bin's upper bound is the folded value (the usual NaN,
// +0.0). With auto bins the bin count B is the largest power of two not above
// min(max(1, n / 2), distinct, 128) and a run starting at sorted position s
// gets bin s * B / n; with an explicit count k, B = max(1, min(d, k)) and the
// run of rank r gets r * (B - 1) / (d - 1) (0 when d = 1). Only the values' keys are sorted; each
// row then finds its bin among the bins' largest keys.
//
// Canary columns: copy c of feature f is the feature's binned column permuted
// by a Fisher-Yates shuffle from a generator seeded with canary_seed(c, f,
// n_rows); the order is copies outermost, features innermost.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gravelwick/data/table.hpp"

namespace gravelwick_data {

class Pool;

// Binned column of one feature's values: Binary (no sorting) when every value
// is binary or there are none; otherwise rank bins, U8 when every bin is below
// 256, else U16. `bins` must be absent or within 1 .. 65536.
BinnedFeatureColumn build_binned_feature_column(std::span<const double> values, std::optional<std::size_t> bins);

// build_binned_feature_column of every column, in column order. With a pool,
// the workers help inside each column, and short columns are also binned side
// by side; the working memory (16 bytes per row of each column in progress)
// stays within 16 bytes x max(rows, 2^20) whatever the worker count. Same
// result for every pool.
// Given `boundaries`, it also receives each column's numeric_bin_boundaries
// (none for a binary column), read off the sort that made the column's bins.
std::vector<BinnedFeatureColumn> build_binned_feature_columns(
    std::span<const std::vector<double>> columns, std::optional<std::size_t> bins, Pool* pool = nullptr,
    std::vector<std::vector<NumericBinBoundary>>* boundaries = nullptr);

// The same binning as (bin, upper bound) pairs, ascending, one per bin that
// occurs. No binary test: callers pass numeric features.
std::vector<NumericBinBoundary> numeric_bin_boundaries(std::span<const double> values,
                                                       std::optional<std::size_t> bins);

// Seed of canary copy `copy` of `feature` in a table of `n_rows` rows:
// (copy << 32) ^ (n_rows << 16) ^ feature ^ 0xA11CE5EED, wrapping.
inline std::uint64_t canary_seed(std::size_t copy, std::size_t feature, std::size_t n_rows) {
  return (static_cast<std::uint64_t>(copy) << 32) ^ (static_cast<std::uint64_t>(n_rows) << 16) ^
         static_cast<std::uint64_t>(feature) ^ 0xA11CE5EEDull;
}

// Dense canary: the column's entries shuffled (same variant as the source).
BinnedFeatureColumn shuffle_canary_column(const BinnedFeatureColumn& column, std::size_t copy, std::size_t feature);

// Sparse canary: the rows of the shuffled flag vector of the listed rows. It
// lists exactly the true rows of the dense canary of the same boolean column.
SparseBinaryColumn shuffle_sparse_binary_column(const SparseBinaryColumn& column, std::size_t n_rows,
                                                std::size_t copy, std::size_t feature);

// Canary columns of the real binned columns (one per feature, in feature
// order), copies outermost, with their kinds. `canaries` * features must be a
// representable count (checked).
std::vector<std::pair<BinnedColumnKind, BinnedFeatureColumn>> build_canary_columns(
    std::span<const BinnedFeatureColumn> real_columns, std::size_t n_rows, std::size_t canaries,
    Pool* pool = nullptr);
std::vector<std::pair<BinnedColumnKind, SparseBinaryColumn>> build_sparse_canary_columns(
    std::span<const SparseBinaryColumn> real_columns, std::size_t n_rows, std::size_t canaries,
    Pool* pool = nullptr);

// n_features * (1 + canaries), or an internal error when it does not fit.
std::size_t checked_binned_column_count(std::size_t n_features, std::size_t canaries);

}  // namespace gravelwick_data
