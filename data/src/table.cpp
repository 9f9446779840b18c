/*
 * Turns raw feature values into binned tables and answers queries on them. Rows are checked and
 * transposed into columns, then stored as sparse row lists when all their values are binary and as
 * dense columns otherwise. Both routes end in one layout step that puts the real binned columns
 * first and the shuffled canary copies behind them. Table holds one of the two forms and branches
 * on it when queried, either cell by cell or through views that point straight into its storage
 * and so must not outlive it. Bad shapes in caller data throw DenseTableError, while broken
 * preconditions between internal callers trip GW_CHECK.
 */
#include "gravelwick/data/table.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "gravelwick/data/binning.hpp"
#include "gravelwick/data/parallel.hpp"

namespace gravelwick_data {

// ---------------------------------------------------------------------------
// Columns

std::size_t BitVector::count() const {
  // Whole words are counted, so the total equals the number of set rows only while the unused bits
  // of the last word stay zero.
  std::size_t total = 0;
  for (const std::uint64_t word : words_) total += static_cast<std::size_t>(std::popcount(word));
  return total;
}

std::size_t FeatureColumn::size() const {
  return is_binary() ? std::get<BitVector>(data_).size() : std::get<std::vector<double>>(data_).size();
}

const std::vector<double>& FeatureColumn::numeric() const {
  // The kind is checked before std::get so that a mismatch is reported under this message instead
  // of surfacing from the variant.
  GW_CHECK(kind() == Kind::Numeric, "numeric feature column");
  return std::get<std::vector<double>>(data_);
}

const BitVector& FeatureColumn::binary() const {
  GW_CHECK(kind() == Kind::Binary, "binary feature column");
  return std::get<BitVector>(data_);
}

// Packed flags come back as exactly 1.0 or 0.0, so callers can read raw values without asking
// which storage the column uses.
double FeatureColumn::value(std::size_t row) const {
  GW_CHECK(row < size(), "row index below the row count");
  if (is_binary()) return std::get<BitVector>(data_)[row] ? 1.0 : 0.0;
  return std::get<std::vector<double>>(data_)[row];
}

// The alternatives of data_ are picked by index: 0 holds u8 bins, 1 holds u16 bins, 2 holds flags.
// Their order must stay in step with Kind. Binary breaks out to the last return, so a kind added
// without its own case would be read as flags.
std::size_t BinnedFeatureColumn::size() const {
  switch (kind()) {
    case Kind::U8:
      return std::get<0>(data_).size();
    case Kind::U16:
      return std::get<1>(data_).size();
    case Kind::Binary:
      break;
  }
  return std::get<2>(data_).size();
}

const std::vector<std::uint8_t>& BinnedFeatureColumn::u8() const {
  GW_CHECK(kind() == Kind::U8, "u8 binned column");
  return std::get<0>(data_);
}

const std::vector<std::uint16_t>& BinnedFeatureColumn::u16() const {
  GW_CHECK(kind() == Kind::U16, "u16 binned column");
  return std::get<1>(data_);
}

const BitVector& BinnedFeatureColumn::binary() const {
  GW_CHECK(kind() == Kind::Binary, "binary binned column");
  return std::get<2>(data_);
}

// Bins are widened to u16 whatever the storage, so callers see one type. A flag column has just
// the bins 0 and 1.
std::uint16_t BinnedFeatureColumn::bin(std::size_t row) const {
  GW_CHECK(row < size(), "row index below the row count");
  switch (kind()) {
    case Kind::U8:
      return std::get<0>(data_)[row];
    case Kind::U16:
      return std::get<1>(data_)[row];
    case Kind::Binary:
      break;
  }
  return std::get<2>(data_)[row] ? 1 : 0;
}

// ---------------------------------------------------------------------------
// TableAccess defaults

BinnedColumnView TableAccess::binned_column_view(std::size_t binned_column) const {
  // The fallback for tables without a specialised layout. The view records this table and the
  // column index instead of a typed pointer, so the table has to stay alive as long as the view is
  // used.
  GW_CHECK(binned_column < binned_feature_count(), "binned column index below the binned column count");
  BinnedColumnView view;
  view.storage = BinnedColumnView::Storage::Generic;
  view.binary = is_binary_binned_feature(binned_column);
  view.n_rows = n_rows();
  view.generic_table = this;
  view.generic_column = binned_column;
  return view;
}

// Here too the view refers back to the table; Table overrides this with a direct pointer to its
// target values.
TargetView TableAccess::target_view() const {
  TargetView view;
  view.generic_table = this;
  view.n_rows = n_rows();
  return view;
}

// ---------------------------------------------------------------------------
// Errors

DenseTableError DenseTableError::MismatchedLengths(std::size_t x_rows, std::size_t y_values) {
  // The numbers go into the fields as well as the text, so a handler can use them without parsing
  // the message. Three rows with two targets give x_rows 3 and y_values 2.
  DenseTableError e(Kind::MismatchedLengths, "Mismatched lengths: X has " + std::to_string(x_rows) +
                                                 " rows while y has " + std::to_string(y_values) + " values.");
  e.x_rows = x_rows;
  e.y_values = y_values;
  return e;
}

// The index is zero-based, and the expected width is that of the first row when preprocess_rows
// throws this.
DenseTableError DenseTableError::RaggedRow(std::size_t row, std::size_t expected, std::size_t found) {
  DenseTableError e(Kind::RaggedRow, "Ragged row at index " + std::to_string(row) + ": expected " +
                                         std::to_string(expected) + " columns, found " + std::to_string(found) +
                                         ".");
  e.row = row;
  e.expected = expected;
  e.found = found;
  return e;
}

DenseTableError DenseTableError::NonBinarySparseColumn(std::size_t column) {
  DenseTableError e(Kind::NonBinarySparseColumn, "SparseTable requires binary features, but column " +
                                                     std::to_string(column) + " contains non-binary values.");
  e.column = column;
  return e;
}

// The text quotes kMaxUserBins, a separate constant from the kMaxLibraryBins that
// check_bins_option enforces.
DenseTableError DenseTableError::InvalidBins(std::size_t value) {
  DenseTableError e(Kind::InvalidBins, "Invalid bins value " + std::to_string(value) +
                                           ". Expected 'auto' or an integer between 1 and " +
                                           std::to_string(kMaxUserBins) + ".");
  e.value = value;
  return e;
}

// ---------------------------------------------------------------------------
// Construction

namespace {

// An empty option means automatic binning and passes. An explicit count of 0 or 65537 fails, while
// 65536 is still allowed because its bins 0..65535 just fill a u16.
void check_bins_option(std::optional<std::size_t> bins) {
  GW_CHECK(!bins || (*bins >= 1 && *bins <= kMaxLibraryBins), "explicit bin count within 1..65536");
}

// The builders index columns[f][r] without bounds checks, so the column count, the column lengths
// and the target count are all settled here first.
void check_columns(std::span<const std::vector<double>> columns, std::size_t n_rows, std::size_t n_features,
                   std::size_t targets) {
  GW_CHECK(columns.size() == n_features, "one column per feature");
  GW_CHECK(targets == n_rows, "one target per row");
  for (const auto& column : columns) GW_CHECK(column.size() == n_rows, "one value per row in every column");
}

}  // namespace

// Transposes rows into columns. Both shape checks finish before anything is copied or released,
// and a length mismatch is reported ahead of a ragged row. The rows are taken by value because
// they are emptied along the way.
PreprocessedRows preprocess_rows(std::vector<std::vector<double>> rows, std::vector<double> targets) {
  if (rows.size() != targets.size()) throw DenseTableError::MismatchedLengths(rows.size(), targets.size());
  const std::size_t n_rows = rows.size();
  // With no rows there is no first row to take the width from, so the feature count becomes 0 and
  // the result has no columns.
  const std::size_t n_features = n_rows == 0 ? 0 : rows[0].size();
  // The first row sets the width and the first row that departs from it is reported: widths 3, 3,
  // 2 throw with row 2, expected 3, found 2.
  for (std::size_t r = 0; r < n_rows; ++r) {
    if (rows[r].size() != n_features) throw DenseTableError::RaggedRow(r, n_features, rows[r].size());
  }
  PreprocessedRows out;
  // The columns get their full length up front because the loop below writes by index.
  out.columns.assign(n_features, std::vector<double>(n_rows));
  // One pass over the rows; each row is released once copied.
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double* row = rows[r].data();
    for (std::size_t f = 0; f < n_features; ++f) out.columns[f][r] = row[f];
    // Swapping with an empty temporary gives the buffer back, which clear() would not, so the
    // memory held falls as the pass advances.
    std::vector<double>().swap(rows[r]);
  }
  out.targets = std::move(targets);
  out.n_rows = n_rows;
  out.n_features = n_features;
  return out;
}

// Picks the storage from the values: flags if all are binary, doubles otherwise. An empty column
// passes all_of vacuously and becomes a binary column of size 0.
FeatureColumn build_feature_column(std::span<const double> values) {
  if (std::all_of(values.begin(), values.end(), is_binary_value)) {
    BitVector flags(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Just the true rows are written, which relies on a new BitVector starting with its flags
      // clear. The values 1, 0, 1 set bits 0 and 2.
      if (values[i] != 0.0) flags.set(i);
    }
    return FeatureColumn::Binary(std::move(flags));
  }
  return FeatureColumn::Numeric(std::vector<double>(values.begin(), values.end()));
}

namespace {

// Lays out a table's binned columns, the real ones in feature order and then
// the canary copies, and sets its targets and counts. Shared by the dense and
// the sparse table.
template <class TableT, class Column>
void lay_out_binned_columns(TableT& table, std::size_t total_columns, std::vector<Column> real,
                            std::vector<std::pair<BinnedColumnKind, Column>> canary_columns,
                            std::vector<double> targets, std::size_t n_rows, std::size_t canaries,
                            std::optional<std::size_t> bins) {
  // Binned column f is feature f for f below this count, and canaries start right at it. Three
  // features with two canaries each fill nine slots: 0..2 are real and 3..8 are canaries.
  const std::size_t n_features = real.size();
  table.binned_columns.reserve(total_columns);
  table.binned_column_kinds.reserve(total_columns);
  for (std::size_t f = 0; f < n_features; ++f) {
    table.binned_columns.push_back(std::move(real[f]));
    table.binned_column_kinds.push_back(BinnedColumnKind::Real(f));
  }
  // Column and kind are appended together, so the two lists stay aligned by index, which
  // binned_column_kind depends on. The canaries keep the order their builder gave them.
  for (auto& [kind, column] : canary_columns) {
    table.binned_columns.push_back(std::move(column));
    table.binned_column_kinds.push_back(kind);
  }
  table.targets = std::move(targets);
  table.n_rows = n_rows;
  // This counts real features alone; the length of binned_columns is the count that includes
  // canaries.
  table.n_features = n_features;
  table.canaries = canaries;
  // The option is kept as given, so an empty value still tells later readers that binning was
  // automatic.
  table.bins = bins;
}

// Dense assembly. `raw_column(f, binary)` gives feature f's raw column once
// its values have been binned (binary tells whether the binned column is).
template <typename RawColumn>
DenseTable build_dense(std::span<const std::vector<double>> columns, RawColumn&& raw_column,
                       std::vector<double> targets, std::size_t n_rows, std::size_t n_features, std::size_t canaries,
                       std::optional<std::size_t> bins, Pool* pool) {
  // The cheap checks and the overflow-checked column total come before any binning, so impossible
  // arguments fail before the expensive work starts.
  check_bins_option(bins);
  check_columns(columns, n_rows, n_features, targets.size());
  const std::size_t total_columns = checked_binned_column_count(n_features, canaries);

  DenseTable table;
  // Binning has to finish before raw_column runs. In the overload that consumes its input, columns
  // is a view of the very vectors raw_column moves out or frees, so the reverse order would bin
  // emptied columns.
  std::vector<BinnedFeatureColumn> real = build_binned_feature_columns(columns, bins, pool, &table.feature_boundaries);
  // A binned column is binary exactly when the raw column is.
  table.feature_columns =
      parallel_map(pool, n_features, [&](std::size_t f) { return raw_column(f, real[f].is_binary()); });

  // Canaries are shuffled from the binned real columns, so they are built before the layout step
  // moves those columns away.
  auto canary_columns = build_canary_columns(real, n_rows, canaries, pool);
  lay_out_binned_columns(table, total_columns, std::move(real), std::move(canary_columns), std::move(targets),
                         n_rows, canaries, bins);
  return table;
}

}  // namespace

// Leaves the caller's columns untouched: numeric values are copied and binary ones packed. The
// binary hint is ignored because build_feature_column scans the values itself.
DenseTable DenseTable::from_columns(std::span<const std::vector<double>> columns, std::vector<double> targets,
                                    std::size_t n_rows, std::size_t n_features, std::size_t canaries,
                                    std::optional<std::size_t> bins, Pool* pool) {
  return build_dense(
      columns, [&](std::size_t f, bool) { return build_feature_column(columns[f]); }, std::move(targets), n_rows,
      n_features, canaries, bins, pool);
}

// Consumes its input so that numeric columns reach the table without a copy.
DenseTable DenseTable::from_columns(std::vector<std::vector<double>>&& columns, std::vector<double> targets,
                                    std::size_t n_rows, std::size_t n_features, std::size_t canaries,
                                    std::optional<std::size_t> bins, Pool* pool) {
  // The local vector owns the storage for the whole call, since both the span passed to
  // build_dense and the lambda refer to it. Calls for different features touch different elements,
  // so they may run in parallel.
  std::vector<std::vector<double>> owned = std::move(columns);
  return build_dense(
      owned,
      [&](std::size_t f, bool binary) {
        // Taking the hint skips a second scan and hands the buffer over as it is. It must
        // therefore agree with what build_feature_column would decide.
        if (!binary) return FeatureColumn::Numeric(std::move(owned[f]));
        FeatureColumn packed = build_feature_column(owned[f]);
        // Once the flags are packed, the eight bytes per value behind them are no longer needed
        // and are freed at once.
        std::vector<double>().swap(owned[f]);
        return packed;
      },
      std::move(targets), n_rows, n_features, canaries, bins, pool);
}

namespace {

// The common end of both sparse constructors. It expects row lists that are ascending, free of
// duplicates and below n_rows, as both callers make them, and does not check this again.
SparseTable assemble_sparse(std::vector<SparseBinaryColumn> feature_columns, std::vector<double> targets,
                            std::size_t n_rows, std::size_t canaries, std::optional<std::size_t> bins, Pool* pool) {
  const std::size_t n_features = feature_columns.size();
  const std::size_t total_columns = checked_binned_column_count(n_features, canaries);
  SparseTable table;
  // The feature lists are read twice, here and for the copy below, so they are moved into the
  // table last.
  auto canary_columns = build_sparse_canary_columns(feature_columns, n_rows, canaries, pool);
  // The binned columns of a sparse table are copies of its feature columns.
  lay_out_binned_columns(table, total_columns, std::vector<SparseBinaryColumn>(feature_columns),
                         std::move(canary_columns), std::move(targets), n_rows, canaries, bins);
  table.feature_columns = std::move(feature_columns);
  return table;
}

}  // namespace

// Scans the columns one after another and keeps the row indices of the ones. Values 0, 1, 1 become
// the list {1, 2}, and an all-zero column becomes an empty list.
SparseTable SparseTable::from_columns(std::span<const std::vector<double>> columns, std::vector<double> targets,
                                      std::size_t n_rows, std::size_t n_features, std::size_t canaries,
                                      std::optional<std::size_t> bins, Pool* pool) {
  check_bins_option(bins);
  check_columns(columns, n_rows, n_features, targets.size());
  std::vector<SparseBinaryColumn> feature_columns(n_features);
  for (std::size_t f = 0; f < n_features; ++f) {
    for (std::size_t r = 0; r < n_rows; ++r) {
      const double value = columns[f][r];
      // Once the value is known to be binary, the comparison with 1.0 settles it: whatever is not
      // listed is a zero. Without the check, a 0.5 would silently turn into 0.
      GW_CHECK(is_binary_value(value), "sparse table columns hold binary values only");
      // Rows are visited in increasing order, so the list comes out sorted and unique with no
      // further step.
      if (value == 1.0) feature_columns[f].push_back(r);
    }
  }
  return assemble_sparse(std::move(feature_columns), std::move(targets), n_rows, canaries, bins, pool);
}

// Accepts row indices in any order and with repeats, then normalises them. Shape errors throw
// DenseTableError here because the lists come from a caller, whereas from_columns treats a bad
// shape as a broken precondition.
SparseTable SparseTable::from_sparse_binary_columns_with_options(std::size_t n_rows, std::size_t n_features,
                                                                 std::vector<std::vector<std::size_t>> columns,
                                                                 std::vector<double> targets, std::size_t canaries,
                                                                 std::optional<std::size_t> bins, Pool* pool) {
  check_bins_option(bins);
  if (n_rows != targets.size()) throw DenseTableError::MismatchedLengths(n_rows, targets.size());
  if (columns.size() != n_features) throw DenseTableError::RaggedRow(columns.size(), n_features, columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    auto& list = columns[c];
    // std::unique drops adjacent repeats only, so sorting must come first: {4, 1, 4} becomes {1,
    // 4, 4} and then {1, 4}.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    // After sorting, the last entry is the largest, so one comparison covers the list. An index
    // equal to n_rows is already out of range. An empty list is valid and has no back() to read.
    if (!list.empty() && list.back() >= n_rows) throw DenseTableError::NonBinarySparseColumn(c);
  }
  return assemble_sparse(std::move(columns), std::move(targets), n_rows, canaries, bins, pool);
}

// Validates the bin option, then the shape, then chooses the storage. One non-binary value
// anywhere makes the whole table dense.
Table Table::with_options(std::vector<std::vector<double>> rows, std::vector<double> targets, std::size_t canaries,
                          std::optional<std::size_t> bins, Pool* pool) {
  check_bins_option(bins);
  PreprocessedRows input = preprocess_rows(std::move(rows), std::move(targets));
  // Starting from true means that input without rows, which has no columns either, yields a sparse
  // table.
  bool all_binary = true;
  for (const auto& column : input.columns) {
    all_binary = std::all_of(column.begin(), column.end(), is_binary_value);
    // The flag is overwritten for each column, so the loop has to stop at the first failure, or a
    // later binary column would hide it.
    if (!all_binary) break;
  }
  if (all_binary) {
    // The sparse builder only reads the columns, because it keeps row indices and not values.
    return Table(SparseTable::from_columns(input.columns, std::move(input.targets), input.n_rows, input.n_features,
                                           canaries, bins, pool));
  }
  // Moving the columns selects the consuming overload, which reuses the numeric buffers.
  return Table(DenseTable::from_columns(std::move(input.columns), std::move(input.targets), input.n_rows,
                                        input.n_features, canaries, bins, pool));
}

// ---------------------------------------------------------------------------
// Table as TableAccess

const DenseTable& Table::dense() const {
  GW_CHECK(is_dense(), "dense table");
  return std::get<DenseTable>(data_);
}

const SparseTable& Table::sparse() const {
  GW_CHECK(is_sparse(), "sparse table");
  return std::get<SparseTable>(data_);
}

std::optional<std::size_t> Table::bins() const {
  return is_dense() ? std::get<DenseTable>(data_).bins : std::get<SparseTable>(data_).bins;
}

std::size_t Table::n_rows() const {
  return is_dense() ? std::get<DenseTable>(data_).n_rows : std::get<SparseTable>(data_).n_rows;
}

// Counts the original features; binned_feature_count gives the larger total with canaries.
std::size_t Table::n_features() const {
  return is_dense() ? std::get<DenseTable>(data_).n_features : std::get<SparseTable>(data_).n_features;
}

std::size_t Table::canaries() const {
  return is_dense() ? std::get<DenseTable>(data_).canaries : std::get<SparseTable>(data_).canaries;
}

// The result is an upper limit, since a column with few rows or few distinct values uses fewer
// bins.
std::size_t Table::numeric_bin_cap() const { return bins().value_or(kAutoBinCap); }

// Equals the feature count times one plus the canaries per feature, for example 3 * (1 + 2) = 9.
std::size_t Table::binned_feature_count() const {
  return is_dense() ? std::get<DenseTable>(data_).binned_columns.size()
                    : std::get<SparseTable>(data_).binned_columns.size();
}

namespace {

// In a sparse table, a row past the end would simply be missing from the list and read as 0, so
// the bound is checked before either branch.
void check_row(std::size_t row, std::size_t n_rows) { GW_CHECK(row < n_rows, "row index below the row count"); }

}  // namespace

double Table::feature_value(std::size_t feature, std::size_t row) const {
  GW_CHECK(feature < n_features(), "feature index below the feature count");
  check_row(row, n_rows());
  if (is_dense()) return std::get<DenseTable>(data_).feature_columns[feature].value(row);
  // A row absent from the list is a zero, so looking up membership recovers the raw value.
  return sparse_contains(std::get<SparseTable>(data_).feature_columns[feature], row) ? 1.0 : 0.0;
}

bool Table::is_binary_feature(std::size_t feature) const {
  GW_CHECK(feature < n_features(), "feature index below the feature count");
  if (is_dense()) return std::get<DenseTable>(data_).feature_columns[feature].is_binary();
  return true;
}

std::uint16_t Table::binned_value(std::size_t binned_column, std::size_t row) const {
  GW_CHECK(binned_column < binned_feature_count(), "binned column index below the binned column count");
  check_row(row, n_rows());
  if (is_dense()) return std::get<DenseTable>(data_).binned_columns[binned_column].bin(row);
  return sparse_contains(std::get<SparseTable>(data_).binned_columns[binned_column], row) ? 1 : 0;
}

// An empty result means that the column has no boolean form, which callers must keep apart from a
// stored false. Sparse columns, canaries included, always have one.
std::optional<bool> Table::binned_boolean_value(std::size_t binned_column, std::size_t row) const {
  GW_CHECK(binned_column < binned_feature_count(), "binned column index below the binned column count");
  check_row(row, n_rows());
  if (is_dense()) {
    const auto& column = std::get<DenseTable>(data_).binned_columns[binned_column];
    if (!column.is_binary()) return std::nullopt;
    return column.binary()[row];
  }
  return sparse_contains(std::get<SparseTable>(data_).binned_columns[binned_column], row);
}

BinnedColumnKind Table::binned_column_kind(std::size_t binned_column) const {
  GW_CHECK(binned_column < binned_feature_count(), "binned column index below the binned column count");
  return is_dense() ? std::get<DenseTable>(data_).binned_column_kinds[binned_column]
                    : std::get<SparseTable>(data_).binned_column_kinds[binned_column];
}

bool Table::is_binary_binned_feature(std::size_t binned_column) const {
  GW_CHECK(binned_column < binned_feature_count(), "binned column index below the binned column count");
  if (is_dense()) return std::get<DenseTable>(data_).binned_columns[binned_column].is_binary();
  return true;
}

double Table::target_value(std::size_t row) const {
  check_row(row, n_rows());
  return is_dense() ? std::get<DenseTable>(data_).targets[row] : std::get<SparseTable>(data_).targets[row];
}

// Exposes the stored layout so that a reader can loop over raw memory instead of making a checked
// call per cell. One typed pointer is set, matching storage, and it points into this table.
BinnedColumnView Table::binned_column_view(std::size_t binned_column) const {
  GW_CHECK(binned_column < binned_feature_count(), "binned column index below the binned column count");
  BinnedColumnView view;
  view.n_rows = n_rows();
  if (is_sparse()) {
    const auto& rows = std::get<SparseTable>(data_).binned_columns[binned_column];
    view.storage = BinnedColumnView::Storage::SparseRows;
    view.binary = true;
    // The list length is the number of true rows and says nothing about the table's height, so
    // both numbers are passed: rows {2, 7} of a ten-row table give sparse_count 2 and n_rows 10.
    view.sparse_rows = rows.data();
    view.sparse_count = rows.size();
    return view;
  }
  const auto& column = std::get<DenseTable>(data_).binned_columns[binned_column];
  switch (column.kind()) {
    case BinnedFeatureColumn::Kind::U8:
      view.storage = BinnedColumnView::Storage::U8;
      view.u8 = column.u8().data();
      break;
    case BinnedFeatureColumn::Kind::U16:
      view.storage = BinnedColumnView::Storage::U16;
      view.u16 = column.u16().data();
      break;
    case BinnedFeatureColumn::Kind::Binary:
      view.storage = BinnedColumnView::Storage::Bits;
      view.binary = true;
      // The flags stay packed, so n_rows tells a reader how many of the bits in these words belong
      // to rows.
      view.bits = column.binary().words();
      break;
  }
  return view;
}

TargetView Table::target_view() const {
  TargetView view;
  // Both arms are lvalues of the same type, so the reference binds to the stored vector and not to
  // a temporary copy, which keeps the pointer taken below valid after the return.
  const auto& targets = is_dense() ? std::get<DenseTable>(data_).targets : std::get<SparseTable>(data_).targets;
  view.values = targets.data();
  view.n_rows = targets.size();
  return view;
}

}  // namespace gravelwick_data
