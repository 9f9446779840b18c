// Building the compact bin columns of a prediction input.
#include "gravelwick/core/runtime/binned_matrix.hpp"

#include <algorithm>

#include "gravelwick/core/inference_table.hpp"
#include "gravelwick/data/errors.hpp"
#include "gravelwick/data/table.hpp"

namespace gravelwick_core {

std::uint16_t CompactBinnedColumn::bin(std::size_t row) const {
  if (is_u8()) {
    const U8& bins = std::get<U8>(*this);
    GW_CHECK(row < bins.size(), "bin column row inside the column");
    return bins[row];
  }
  const U16& bins = std::get<U16>(*this);
  GW_CHECK(row < bins.size(), "bin column row inside the column");
  return bins[row];
}

std::uint16_t ColumnMajorBinnedMatrix::bin(std::uint64_t feature, std::size_t row) const {
  GW_CHECK(feature < columns.size(), "feature index inside the bin matrix");
  return columns[feature].bin(row);
}

CompactBinnedColumn compact_binned_column(const std::vector<std::uint16_t>& bins) {
  const bool narrow = std::all_of(bins.begin(), bins.end(), [](std::uint16_t b) { return b < 256; });
  if (!narrow) return CompactBinnedColumn::U16(bins);
  CompactBinnedColumn::U8 out(bins.size());
  std::transform(bins.begin(), bins.end(), out.begin(), [](std::uint16_t b) { return static_cast<std::uint8_t>(b); });
  return out;
}

namespace {

CompactBinnedColumn boolean_column(const gravelwick_data::BitVector& flags, std::size_t n_rows) {
  CompactBinnedColumn::U8 out(n_rows);
  for (std::size_t row = 0; row < n_rows; ++row) out[row] = flags[row] ? 1 : 0;
  return out;
}

}  // namespace

ColumnMajorBinnedMatrix compact_table_columns(const gravelwick_data::TableAccess& table) {
  ColumnMajorBinnedMatrix matrix;
  matrix.n_rows = table.n_rows();
  const std::size_t n_features = table.n_features();
  matrix.columns.reserve(n_features);
  std::vector<std::uint16_t> bins(matrix.n_rows);
  for (std::size_t f = 0; f < n_features; ++f) {
    if (table.is_binary_binned_feature(f)) {
      CompactBinnedColumn::U8 out(matrix.n_rows);
      for (std::size_t row = 0; row < matrix.n_rows; ++row) {
        out[row] = table.binned_boolean_value(f, row).value_or(false) ? 1 : 0;
      }
      matrix.columns.emplace_back(std::move(out));
      continue;
    }
    const gravelwick_data::BinnedColumnView view = table.binned_column_view(f);
    view.for_each_bin(nullptr, matrix.n_rows, [&](std::size_t i, std::uint16_t bin) { bins[i] = bin; });
    matrix.columns.push_back(compact_binned_column(bins));
  }
  return matrix;
}

ColumnMajorBinnedMatrix compact_inference_table_columns(const InferenceTable& table) {
  ColumnMajorBinnedMatrix matrix;
  matrix.n_rows = table.n_rows();
  matrix.columns.reserve(table.binned_columns().size());
  for (const InferenceBinnedColumn& column : table.binned_columns()) {
    if (column.is_binary()) {
      matrix.columns.push_back(boolean_column(column.booleans(), matrix.n_rows));
    } else {
      matrix.columns.push_back(compact_binned_column(column.bins()));
    }
  }
  return matrix;
}

}  // namespace gravelwick_core
