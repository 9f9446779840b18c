/*
 * Turns raw prediction input into a table that holds each feature twice, once as plain values and
 * once as bins made with the model's preprocessing. Dense rows and named columns are rearranged
 * into one vector per feature in model order and then handed to from_columns, while sparse binary
 * input fills its flag columns directly. Input that does not fit the model throws a PredictError;
 * GW_CHECK guards indexes and the sparse list count. The builders append to both column lists in
 * step, so feature i and binned column i describe the same input, and the accessors afterwards
 * just read.
 */
#include "gravelwick/core/model/inference_table.hpp"

#include <limits>
#include <utility>

#include "gravelwick/core/model/model_errors.hpp"
#include "gravelwick/core/model/numeric_binning.hpp"

namespace gravelwick_core {

namespace gd = gravelwick_data;

// Index 3 gives "f3". The lookup in from_named_columns depends on this exact spelling, and length
// errors show it too.
std::string feature_name(std::size_t index) {
  std::string name(1, 'f');
  name += std::to_string(index);
  return name;
}

// ---- columns ----

InferenceFeatureColumn InferenceFeatureColumn::numeric(std::vector<double> values) {
  // kind_ decides which member later reads use, so it has to be set together with the storage that
  // is filled here.
  InferenceFeatureColumn column;
  column.kind_ = Kind::Numeric;
  column.values_ = std::move(values);
  return column;
}

InferenceFeatureColumn InferenceFeatureColumn::binary(gd::BitVector values) {
  InferenceFeatureColumn column;
  column.kind_ = Kind::Binary;
  column.booleans_ = std::move(values);
  return column;
}

// The row is checked before either storage is indexed. Flags widen to exactly 1.0 or 0.0, so
// callers can read both kinds as doubles.
double InferenceFeatureColumn::value(std::size_t row) const {
  GW_CHECK(row < size(), "inference row index out of bounds");
  if (is_binary()) return booleans_[row] ? 1.0 : 0.0;
  return values_[row];
}

InferenceBinnedColumn InferenceBinnedColumn::numeric(std::vector<std::uint16_t> bins) {
  InferenceBinnedColumn column;
  column.kind_ = Kind::Numeric;
  column.bins_ = std::move(bins);
  return column;
}

InferenceBinnedColumn InferenceBinnedColumn::binary(gd::BitVector values) {
  InferenceBinnedColumn column;
  column.kind_ = Kind::Binary;
  column.booleans_ = std::move(values);
  return column;
}

// A flag is its own bin, 0 or 1, which is why binary features need no boundaries.
std::uint16_t InferenceBinnedColumn::bin(std::size_t row) const {
  GW_CHECK(row < size(), "inference row index out of bounds");
  if (is_binary()) return booleans_[row] ? 1 : 0;
  return bins_[row];
}

// ---- builders ----

InferenceTable InferenceTable::from_columns(std::vector<std::vector<double>> columns,
                                            std::span<const FeaturePreprocessing> preprocessing) {
  // One preprocessing entry belongs to each model feature, so its length is the column count the
  // input must have.
  const std::size_t n = preprocessing.size();
  if (columns.size() != n) throw PredictError::feature_count_mismatch(n, columns.size());
  // The first column sets the row count and the others are measured against it. A model without
  // features gives a table of zero rows.
  const std::size_t n_rows = columns.empty() ? 0 : columns[0].size();

  InferenceTable table;
  table.n_rows_ = n_rows;
  table.feature_columns_.reserve(n);
  table.binned_columns_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double>& values = columns[i];
    if (values.size() != n_rows) {
      throw PredictError::column_length_mismatch(feature_name(i), n_rows, values.size());
    }
    if (preprocessing[i].is_binary()) {
      gd::BitVector flags(n_rows);
      for (std::size_t row = 0; row < n_rows; ++row) {
        const double value = values[row];
        // This test comes before the comparison with 1.0; otherwise a rejected value would
        // silently be stored as false.
        if (!gd::is_binary_value(value)) {
          throw PredictError::invalid_binary_value(i, row, value);
        }
        if (value == 1.0) flags.set(row);
      }
      // This call copies the flags and the next one moves them. Reversing the two would copy from
      // a vector that has already been emptied.
      table.feature_columns_.push_back(InferenceFeatureColumn::binary(flags));
      table.binned_columns_.push_back(InferenceBinnedColumn::binary(std::move(flags)));
    } else {
      const NumericBinSearch search(preprocessing[i].boundaries());
      std::vector<std::uint16_t> bins(n_rows);
      // Binning has to read the values before they are moved into the feature column below.
      search.bin_many(values.data(), n_rows, bins.data());
      table.feature_columns_.push_back(InferenceFeatureColumn::numeric(std::move(values)));
      table.binned_columns_.push_back(InferenceBinnedColumn::numeric(std::move(bins)));
    }
  }
  return table;
}

InferenceTable InferenceTable::from_rows(std::vector<std::vector<double>> rows,
                                         std::span<const FeaturePreprocessing> preprocessing) {
  const std::size_t n = preprocessing.size();
  for (std::size_t row = 0; row < rows.size(); ++row) {
    // All row widths are checked before anything is transposed, so the copy loop can index n
    // values in each row without further tests.
    if (rows[row].size() != n) throw PredictError::ragged_rows(row, n, rows[row].size());
  }
  std::vector<std::vector<double>> columns(n);
  for (auto& column : columns) column.resize(rows.size());
  for (std::size_t row = 0; row < rows.size(); ++row) {
    const std::vector<double>& values = rows[row];
    // Transposes the input: rows {1, 2} and {3, 4} become columns {1, 3} and {2, 4}.
    for (std::size_t f = 0; f < n; ++f) columns[f][row] = values[f];
  }
  // Drops the row-wise copy before from_columns allocates flags and bins, which keeps peak memory
  // lower.
  rows.clear();
  rows.shrink_to_fit();
  return from_columns(std::move(columns), preprocessing);
}

namespace {

// A name of the form f, an optional '+', then decimal digits whose value
// (without overflow) is below n.
bool names_a_model_feature(const std::string& name, std::size_t n) {
  std::size_t pos = 0;
  if (pos >= name.size() || name[pos] != 'f') return false;
  ++pos;
  if (pos < name.size() && name[pos] == '+') ++pos;
  // A bare "f" or "f+" has no digits and is refused here.
  if (pos >= name.size()) return false;
  std::uint64_t value = 0;
  for (; pos < name.size(); ++pos) {
    const char c = name[pos];
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161, a digit of 5 still
    // fits in 64 bits, but a digit of 6 lowers the limit to 1844674407370955160 and the name is
    // refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  // Only the numeric value counts, so for n = 8 both "f7" and "f+07" pass and "f8" does not.
  return value < n;
}

}  // namespace

InferenceTable InferenceTable::from_named_columns(
    NamedColumns columns, std::span<const FeaturePreprocessing> preprocessing) {
  const std::size_t n = preprocessing.size();
  // Runs just to choose the clearest error when the counts differ: a missing feature is reported
  // before an unexpected one. For n = 2, columns f0, f1 and x report x. With equal counts a wrong
  // name implies a missing one, so f0 and x report f1 in the loop below.
  if (columns.size() != n) {
    for (std::size_t i = 0; i < n; ++i) {
      std::string name = feature_name(i);
      if (columns.find(name) == columns.end()) throw PredictError::missing_feature(std::move(name));
    }
    for (const auto& [name, values] : columns) {
      if (!names_a_model_feature(name, n)) throw PredictError::unexpected_feature(name);
    }
  }
  // Whichever column the container yields first sets the expected length, so the error names the
  // first feature in model order that differs from it.
  const std::size_t expected_rows = columns.empty() ? 0 : columns.begin()->second.size();
  std::vector<std::vector<double>> ordered(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = feature_name(i);
    auto found = columns.find(name);
    if (found == columns.end()) throw PredictError::missing_feature(std::move(name));
    if (found->second.size() != expected_rows) {
      throw PredictError::column_length_mismatch(std::move(name), expected_rows,
                                                 found->second.size());
    }
    // Each column is read once, so its values move rather than copy.
    ordered[i] = std::move(found->second);
  }
  columns.clear();
  return from_columns(std::move(ordered), preprocessing);
}

// Each list holds the rows where its feature is true. Rows not listed stay false, and a repeated
// row sets the same flag again.
InferenceTable InferenceTable::from_sparse_binary_columns(
    std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns,
    std::span<const FeaturePreprocessing> preprocessing) {
  const std::size_t n = preprocessing.size();
  if (n_features != n) throw PredictError::feature_count_mismatch(n, n_features);
  // Together with the count test above, this keeps preprocessing[i] in range inside the loop.
  GW_CHECK(columns.size() <= n_features, "sparse input has at most one list per feature");
  // The flags go straight into boolean columns: every list that passes its
  // checks is binary and n_rows long, so the dense detour through 1.0 / 0.0
  // values could fail only on the column count, checked after the lists.
  InferenceTable table;
  table.feature_columns_.reserve(columns.size());
  table.binned_columns_.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // A numeric feature is refused before its list is read, so row 0 and value 1.0 are fixed
    // fillers in the error.
    if (!preprocessing[i].is_binary()) throw PredictError::invalid_binary_value(i, 0, 1.0);
    gd::BitVector flags(n_rows);
    for (std::size_t row : columns[i]) {
      if (row >= n_rows) {
        // Reports the length the column would need: row 12 in a 10-row table gives 13. The largest
        // index is kept as it is, since adding one would wrap to 0.
        const std::size_t actual = row == std::numeric_limits<std::size_t>::max() ? row : row + 1;
        throw PredictError::column_length_mismatch(feature_name(i), n_rows, actual);
      }
      flags.set(row);
    }
    // Swapping with a temporary releases the list's buffer, which clear() would keep, so memory is
    // given back as the flag columns grow.
    std::vector<std::size_t>().swap(columns[i]);
    table.feature_columns_.push_back(InferenceFeatureColumn::binary(flags));
    table.binned_columns_.push_back(InferenceBinnedColumn::binary(std::move(flags)));
  }
  if (columns.size() != n) throw PredictError::feature_count_mismatch(n, columns.size());
  // Without features the row count is 0 whatever was passed in, the same result from_columns
  // gives.
  table.n_rows_ = n == 0 ? 0 : n_rows;
  return table;
}

// ---- TableAccess ----

double InferenceTable::feature_value(std::size_t feature, std::size_t row) const {
  GW_CHECK(feature < feature_columns_.size(), "inference feature index out of bounds");
  return feature_columns_[feature].value(row);
}

bool InferenceTable::is_binary_feature(std::size_t feature) const {
  GW_CHECK(feature < feature_columns_.size(), "inference feature index out of bounds");
  return feature_columns_[feature].is_binary();
}

std::uint16_t InferenceTable::binned_value(std::size_t binned_column, std::size_t row) const {
  GW_CHECK(binned_column < binned_columns_.size(), "inference column index out of bounds");
  return binned_columns_[binned_column].bin(row);
}

// An empty result means the column is numeric, not that a value is missing.
std::optional<bool> InferenceTable::binned_boolean_value(std::size_t binned_column,
                                                         std::size_t row) const {
  GW_CHECK(binned_column < binned_columns_.size(), "inference column index out of bounds");
  const InferenceBinnedColumn& column = binned_columns_[binned_column];
  if (!column.is_binary()) {
    // bin() is not called on this path, so the row is checked here to make a bad index fail for
    // both kinds of column.
    GW_CHECK(row < column.size(), "inference row index out of bounds");
    return std::nullopt;
  }
  return column.bin(row) != 0;
}

gd::BinnedColumnKind InferenceTable::binned_column_kind(std::size_t binned_column) const {
  GW_CHECK(binned_column < binned_columns_.size(), "inference column index out of bounds");
  return gd::BinnedColumnKind::Real(binned_column);
}

bool InferenceTable::is_binary_binned_feature(std::size_t binned_column) const {
  GW_CHECK(binned_column < binned_columns_.size(), "inference column index out of bounds");
  return binned_columns_[binned_column].is_binary();
}

// No stored data backs this accessor: each valid row answers 0.0, and the row index is still
// checked.
double InferenceTable::target_value(std::size_t row) const {
  GW_CHECK(row < n_rows_, "inference row index out of bounds");
  return 0.0;
}

gd::BinnedColumnView InferenceTable::binned_column_view(std::size_t binned_column) const {
  GW_CHECK(binned_column < binned_columns_.size(), "inference column index out of bounds");
  const InferenceBinnedColumn& column = binned_columns_[binned_column];
  gd::BinnedColumnView view;
  // The table's count equals the column's length because the builders reject or size columns to
  // match it.
  view.n_rows = n_rows_;
  if (column.is_binary()) {
    view.storage = gd::BinnedColumnView::Storage::Bits;
    view.binary = true;
    view.bits = column.booleans().words();
  } else {
    view.storage = gd::BinnedColumnView::Storage::U16;
    // This is a pointer into the column's own storage, so the view must not outlive the table.
    view.u16 = column.bins().data();
  }
  return view;
}

}  // namespace gravelwick_core
