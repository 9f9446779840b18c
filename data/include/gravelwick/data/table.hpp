#pragma once
// The training table and `TableAccess`, the one read interface of every
// learner.
//
// Binned columns: columns 0 .. n_features - 1 are the real features in feature
// order; canary copy c of feature f is column n_features * (1 + c) + f.
//
// Fast column reads. The 13 interface operations cost one virtual call per
// value. Hot loops instead take one `BinnedColumnView` per column (a single
// virtual call) and read bins through its inline accessors:
//
//   const BinnedColumnView view = table.binned_column_view(column);
//   view.for_each_bin(node_rows.data(), node_rows.size(),
//                     [&](std::size_t i, std::uint16_t bin) { hist[bin] += w[i]; });
//
// `for_each_bin` switches on the storage once and runs a typed loop. `bin(row)`
// reads a single row. Views of other tables (row-sampled, canary-hiding)
// forward the base view and may attach a row map (see BinnedColumnView).
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "gravelwick/data/errors.hpp"

namespace gravelwick_data {

class Pool;
class TableAccess;

// numeric_bin_cap of a table whose bins were left to auto.
inline constexpr std::size_t kAutoBinCap = 128;
// Largest explicit bin count users may ask for (the bound InvalidBins prints).
inline constexpr std::size_t kMaxUserBins = 128;
// Largest explicit bin count the library accepts at all: bins are u16, so
// bin indexes 0 .. 65535. A `bins` of 0 or above this is an internal error.
inline constexpr std::size_t kMaxLibraryBins = 65536;

// A value is binary when its bit pattern is that of +0.0 or of 1.0 (so -0.0,
// NaN and every other number are not).
inline bool is_binary_value(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  return bits == 0 || bits == 0x3FF0000000000000ull;
}

// Bit-packed booleans: bit r % 64 of word r / 64 is entry r. Bits past the end
// are zero.
class BitVector {
 public:
  BitVector() = default;
  // size / 64 rounded up without the wrap of size + 63 at the top of the range.
  explicit BitVector(std::size_t size) : words_(size / 64 + (size % 64 != 0), 0), size_(size) {}

  std::size_t size() const { return size_; }
  bool operator[](std::size_t i) const { return (words_[i >> 6] >> (i & 63)) & 1u; }
  bool get(std::size_t i) const {
    GW_CHECK(i < size_, "bit index in bounds");
    return (*this)[i];
  }
  void set(std::size_t i) { words_[i >> 6] |= std::uint64_t{1} << (i & 63); }
  const std::uint64_t* words() const { return words_.data(); }
  std::uint64_t* mutable_words() { return words_.data(); }
  std::size_t word_count() const { return words_.size(); }
  std::size_t count() const;

  bool operator==(const BitVector&) const = default;

 private:
  std::vector<std::uint64_t> words_;
  std::size_t size_ = 0;
};

// Kind of one binned column.
struct BinnedColumnKind {
  enum class Tag : std::uint8_t { Real, Canary };

  Tag tag = Tag::Real;
  std::size_t source_index = 0;  // the feature the column bins (or shuffles)
  std::size_t copy_index = 0;    // canary copy number; 0 for real columns

  static BinnedColumnKind Real(std::size_t source_index) { return {Tag::Real, source_index, 0}; }
  static BinnedColumnKind Canary(std::size_t source_index, std::size_t copy_index) {
    return {Tag::Canary, source_index, copy_index};
  }
  bool is_canary() const { return tag == Tag::Canary; }
  bool operator==(const BinnedColumnKind&) const = default;
};

// Raw column of a dense table.
class FeatureColumn {
 public:
  enum class Kind : std::uint8_t { Numeric, Binary };

  static FeatureColumn Numeric(std::vector<double> values) { return FeatureColumn(std::move(values)); }
  static FeatureColumn Binary(BitVector values) { return FeatureColumn(std::move(values)); }

  Kind kind() const { return data_.index() == 0 ? Kind::Numeric : Kind::Binary; }
  bool is_binary() const { return kind() == Kind::Binary; }
  std::size_t size() const;
  const std::vector<double>& numeric() const;  // Numeric only
  const BitVector& binary() const;             // Binary only
  double value(std::size_t row) const;         // bounds-checked; binary gives 1.0 / 0.0

 private:
  explicit FeatureColumn(std::vector<double> v) : data_(std::move(v)) {}
  explicit FeatureColumn(BitVector v) : data_(std::move(v)) {}
  std::variant<std::vector<double>, BitVector> data_;
};

// Binned column of a dense table.
class BinnedFeatureColumn {
 public:
  enum class Kind : std::uint8_t { U8, U16, Binary };

  static BinnedFeatureColumn U8(std::vector<std::uint8_t> bins) { return BinnedFeatureColumn(std::move(bins)); }
  static BinnedFeatureColumn U16(std::vector<std::uint16_t> bins) { return BinnedFeatureColumn(std::move(bins)); }
  static BinnedFeatureColumn Binary(BitVector values) { return BinnedFeatureColumn(std::move(values)); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_binary() const { return kind() == Kind::Binary; }
  std::size_t size() const;
  const std::vector<std::uint8_t>& u8() const;    // U8 only
  const std::vector<std::uint16_t>& u16() const;  // U16 only
  const BitVector& binary() const;                // Binary only
  std::uint16_t bin(std::size_t row) const;       // bounds-checked; binary gives 1 / 0

  bool operator==(const BinnedFeatureColumn&) const = default;

 private:
  explicit BinnedFeatureColumn(std::vector<std::uint8_t> v) : data_(std::move(v)) {}
  explicit BinnedFeatureColumn(std::vector<std::uint16_t> v) : data_(std::move(v)) {}
  explicit BinnedFeatureColumn(BitVector v) : data_(std::move(v)) {}
  std::variant<std::vector<std::uint8_t>, std::vector<std::uint16_t>, BitVector> data_;
};

// Column of a sparse table: the strictly ascending rows whose value is 1.
using SparseBinaryColumn = std::vector<std::size_t>;

// Whether `row` is listed in the ascending `rows` (binary search).
inline bool sparse_contains(const std::size_t* rows, std::size_t count, std::size_t row) {
  const std::size_t* end = rows + count;
  const std::size_t* it = std::lower_bound(rows, end, row);
  return it != end && *it == row;
}
inline bool sparse_contains(const SparseBinaryColumn& rows, std::size_t row) {
  return sparse_contains(rows.data(), rows.size(), row);
}

// Non-virtual description of one binned column, for tight loops.
//
// A view row `r` (0 <= r < n_rows) is first mapped to a storage row:
// `row_map[r]` when `row_map` is set, else `r` itself. The storage row then
// indexes the column's storage:
//   U8 / U16    bins[s]
//   Bits        bit s % 64 of bits[s / 64] (bin 1 or 0)
//   SparseRows  1 when s is listed in the ascending sparse_rows, else 0
//   Generic     generic_table->binned_value(generic_column, s) (a virtual call;
//               the fallback of implementors without flat storage)
//
// A row-sampled view (view row i = base row rows[i]) forwards the base's view
// with `row_map = rows.data()` and `n_rows = rows.size()` when the base view
// has no row map (see `with_row_map`); over a base view that already has one,
// it must own the composed map base.row_map[rows[i]]. A table uses one row
// map for all of its columns. Accessors do not check bounds: loop over rows
// below n_rows.
struct BinnedColumnView {
  enum class Storage : std::uint8_t { U8, U16, Bits, SparseRows, Generic };

  Storage storage = Storage::Generic;
  bool binary = false;     // a binary column (bins 0 and 1, boolean reads present)
  std::size_t n_rows = 0;  // rows of the view
  const std::uint8_t* u8 = nullptr;
  const std::uint16_t* u16 = nullptr;
  const std::uint64_t* bits = nullptr;
  const std::size_t* sparse_rows = nullptr;
  std::size_t sparse_count = 0;
  const TableAccess* generic_table = nullptr;
  std::size_t generic_column = 0;
  const std::size_t* row_map = nullptr;  // null = identity

  std::size_t storage_row(std::size_t row) const { return row_map != nullptr ? row_map[row] : row; }
  inline std::uint16_t stored_bin(std::size_t storage_row) const;
  std::uint16_t bin(std::size_t row) const { return stored_bin(storage_row(row)); }
  // Present exactly for binary columns.
  std::optional<bool> boolean(std::size_t row) const {
    if (!binary) return std::nullopt;
    return bin(row) != 0;
  }

  // The same column seen through `map` (view row i = this view's row map[i]).
  // This view must not have a row map yet.
  BinnedColumnView with_row_map(const std::size_t* map, std::size_t count) const {
    GW_CHECK(row_map == nullptr, "row maps are composed by their owner");
    BinnedColumnView out = *this;
    out.row_map = map;
    out.n_rows = count;
    return out;
  }

  // Calls f(i, bin of view row rows[i]) for i in [0, count), in order; with
  // rows == nullptr the view rows are 0 .. count - 1. The storage switch is
  // taken once, then a typed loop runs.
  template <typename F>
  void for_each_bin(const std::size_t* rows, std::size_t count, F&& f) const;
};

// Non-virtual access to the targets: target of view row r is
// values[row_map ? row_map[r] : r], or generic_table->target_value(storage row)
// when values is null.
struct TargetView {
  const double* values = nullptr;
  const std::size_t* row_map = nullptr;
  const TableAccess* generic_table = nullptr;
  std::size_t n_rows = 0;

  inline double at(std::size_t row) const;
  TargetView with_row_map(const std::size_t* map, std::size_t count) const {
    GW_CHECK(row_map == nullptr, "row maps are composed by their owner");
    TargetView out = *this;
    out.row_map = map;
    out.n_rows = count;
    return out;
  }
};

// Read interface of a binned table. Operations never allocate and never fail
// with an error value; an index out of range is a broken caller invariant and
// throws InternalError.
class TableAccess {
 public:
  virtual ~TableAccess() = default;

  virtual std::size_t n_rows() const = 0;
  virtual std::size_t n_features() const = 0;
  virtual std::size_t canaries() const = 0;
  virtual std::size_t numeric_bin_cap() const = 0;
  virtual std::size_t binned_feature_count() const = 0;
  virtual double feature_value(std::size_t feature, std::size_t row) const = 0;
  virtual bool is_binary_feature(std::size_t feature) const = 0;
  virtual std::uint16_t binned_value(std::size_t binned_column, std::size_t row) const = 0;
  virtual std::optional<bool> binned_boolean_value(std::size_t binned_column, std::size_t row) const = 0;
  virtual BinnedColumnKind binned_column_kind(std::size_t binned_column) const = 0;
  virtual bool is_binary_binned_feature(std::size_t binned_column) const = 0;
  virtual double target_value(std::size_t row) const = 0;
  // Derived from binned_column_kind; not replaceable.
  bool is_canary_binned_feature(std::size_t binned_column) const {
    return binned_column_kind(binned_column).is_canary();
  }

  // The explicit bin count the numeric features were binned with, absent when
  // bins were left to auto (numeric_bin_cap alone cannot tell auto from an
  // explicit 128). The preprocessing capture bins raw values with it, so views
  // over another table must forward it; the default (auto) suits tables that
  // never feed a capture.
  virtual std::optional<std::size_t> explicit_bins() const { return std::nullopt; }

  // Bulk reads (one virtual call per column). The defaults describe the
  // column through the operations above (Storage::Generic); implementors with
  // flat storage return it directly.
  virtual BinnedColumnView binned_column_view(std::size_t binned_column) const;
  virtual TargetView target_view() const;
};

// ---------------------------------------------------------------------------
// Training table

class DenseTableError : public Error {
 public:
  enum class Kind : std::uint8_t { MismatchedLengths, RaggedRow, NonBinarySparseColumn, InvalidBins };

  static DenseTableError MismatchedLengths(std::size_t x_rows, std::size_t y_values);
  static DenseTableError RaggedRow(std::size_t row, std::size_t expected, std::size_t found);
  static DenseTableError NonBinarySparseColumn(std::size_t column);
  static DenseTableError InvalidBins(std::size_t value);

  Kind kind() const { return kind_; }
  // MismatchedLengths: x_rows, y_values. RaggedRow: row, expected, found.
  // NonBinarySparseColumn: column. InvalidBins: value. Others are 0.
  std::size_t x_rows = 0, y_values = 0, row = 0, expected = 0, found = 0, column = 0, value = 0;

 private:
  DenseTableError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
  Kind kind_;
};

// One bin of a numeric feature and the largest training value placed in it.
struct NumericBinBoundary {
  std::uint16_t bin = 0;
  double upper_bound = 0.0;

  bool operator==(const NumericBinBoundary&) const = default;
};

struct DenseTable {
  std::vector<FeatureColumn> feature_columns;
  // Per feature, the (bin, upper bound) list of its binned column, as the
  // binning found it (numeric_bin_boundaries of its values and the table's
  // bin option); empty for a binary feature.
  std::vector<std::vector<NumericBinBoundary>> feature_boundaries;
  std::vector<BinnedFeatureColumn> binned_columns;
  std::vector<BinnedColumnKind> binned_column_kinds;
  std::vector<double> targets;
  std::size_t n_rows = 0;
  std::size_t n_features = 0;
  std::size_t canaries = 0;
  std::optional<std::size_t> bins;

  // Assembles a table from validated feature columns (each of n_rows values).
  // With a pool, columns are binned and shuffled in parallel; the result is
  // the same.
  static DenseTable from_columns(std::span<const std::vector<double>> columns, std::vector<double> targets,
                                 std::size_t n_rows, std::size_t n_features, std::size_t canaries,
                                 std::optional<std::size_t> bins, Pool* pool = nullptr);
  // Same, taking the columns over: numeric raw columns are moved, not copied.
  static DenseTable from_columns(std::vector<std::vector<double>>&& columns, std::vector<double> targets,
                                 std::size_t n_rows, std::size_t n_features, std::size_t canaries,
                                 std::optional<std::size_t> bins, Pool* pool = nullptr);
};

struct SparseTable {
  std::vector<SparseBinaryColumn> feature_columns;
  std::vector<SparseBinaryColumn> binned_columns;
  std::vector<BinnedColumnKind> binned_column_kinds;
  std::vector<double> targets;
  std::size_t n_rows = 0;
  std::size_t n_features = 0;
  std::size_t canaries = 0;
  std::optional<std::size_t> bins;

  // Assembles a table from validated feature columns whose values are all
  // binary.
  static SparseTable from_columns(std::span<const std::vector<double>> columns, std::vector<double> targets,
                                  std::size_t n_rows, std::size_t n_features, std::size_t canaries,
                                  std::optional<std::size_t> bins, Pool* pool = nullptr);

  // Builds a table from per-feature lists of the rows holding 1 (any order,
  // repeats allowed). Errors: MismatchedLengths, RaggedRow (list count vs
  // n_features), NonBinarySparseColumn (a row at or above n_rows).
  static SparseTable from_sparse_binary_columns_with_options(std::size_t n_rows, std::size_t n_features,
                                                             std::vector<std::vector<std::size_t>> columns,
                                                             std::vector<double> targets, std::size_t canaries,
                                                             std::optional<std::size_t> bins,
                                                             Pool* pool = nullptr);
};

// Shape checks and transposition of row-major input.
struct PreprocessedRows {
  std::vector<std::vector<double>> columns;  // feature-major
  std::vector<double> targets;
  std::size_t n_rows = 0;
  std::size_t n_features = 0;
};
PreprocessedRows preprocess_rows(std::vector<std::vector<double>> rows, std::vector<double> targets);

// Raw column of a dense table: Binary when every value is binary (or there
// are none), else Numeric with a copy of the values.
FeatureColumn build_feature_column(std::span<const double> values);

class Table final : public TableAccess {
 public:
  explicit Table(DenseTable dense) : data_(std::move(dense)) {}
  explicit Table(SparseTable sparse) : data_(std::move(sparse)) {}

  // Builds the training table from row-major rows and one target per row:
  // sparse when every value is binary (or there are none), dense otherwise.
  // Errors: MismatchedLengths, then RaggedRow. A pool only speeds it up.
  static Table with_options(std::vector<std::vector<double>> rows, std::vector<double> targets,
                            std::size_t canaries, std::optional<std::size_t> bins, Pool* pool = nullptr);

  bool is_dense() const { return data_.index() == 0; }
  bool is_sparse() const { return data_.index() == 1; }
  const DenseTable& dense() const;
  const SparseTable& sparse() const;
  std::optional<std::size_t> bins() const;

  std::size_t n_rows() const override;
  std::size_t n_features() const override;
  std::size_t canaries() const override;
  std::size_t numeric_bin_cap() const override;
  std::size_t binned_feature_count() const override;
  double feature_value(std::size_t feature, std::size_t row) const override;
  bool is_binary_feature(std::size_t feature) const override;
  std::uint16_t binned_value(std::size_t binned_column, std::size_t row) const override;
  std::optional<bool> binned_boolean_value(std::size_t binned_column, std::size_t row) const override;
  BinnedColumnKind binned_column_kind(std::size_t binned_column) const override;
  bool is_binary_binned_feature(std::size_t binned_column) const override;
  double target_value(std::size_t row) const override;

  std::optional<std::size_t> explicit_bins() const override { return bins(); }
  BinnedColumnView binned_column_view(std::size_t binned_column) const override;
  TargetView target_view() const override;

 private:
  std::variant<DenseTable, SparseTable> data_;
};

// ---------------------------------------------------------------------------
// Inline parts of the views

inline std::uint16_t BinnedColumnView::stored_bin(std::size_t s) const {
  switch (storage) {
    case Storage::U8:
      return u8[s];
    case Storage::U16:
      return u16[s];
    case Storage::Bits:
      return static_cast<std::uint16_t>((bits[s >> 6] >> (s & 63)) & 1u);
    case Storage::SparseRows:
      return sparse_contains(sparse_rows, sparse_count, s) ? 1 : 0;
    case Storage::Generic:
      break;
  }
  return generic_table->binned_value(generic_column, s);
}

template <typename F>
void BinnedColumnView::for_each_bin(const std::size_t* rows, std::size_t count, F&& f) const {
  const std::size_t* map = row_map;
  auto loop = [&](auto&& read) {
    if (rows != nullptr) {
      if (map != nullptr) {
        for (std::size_t i = 0; i < count; ++i) f(i, read(map[rows[i]]));
      } else {
        for (std::size_t i = 0; i < count; ++i) f(i, read(rows[i]));
      }
    } else if (map != nullptr) {
      for (std::size_t i = 0; i < count; ++i) f(i, read(map[i]));
    } else {
      for (std::size_t i = 0; i < count; ++i) f(i, read(i));
    }
  };
  switch (storage) {
    case Storage::U8: {
      const std::uint8_t* data = u8;
      loop([data](std::size_t s) -> std::uint16_t { return data[s]; });
      break;
    }
    case Storage::U16: {
      const std::uint16_t* data = u16;
      loop([data](std::size_t s) -> std::uint16_t { return data[s]; });
      break;
    }
    case Storage::Bits: {
      const std::uint64_t* data = bits;
      loop([data](std::size_t s) -> std::uint16_t { return static_cast<std::uint16_t>((data[s >> 6] >> (s & 63)) & 1u); });
      break;
    }
    case Storage::SparseRows: {
      const std::size_t* list = sparse_rows;
      const std::size_t n = sparse_count;
      loop([list, n](std::size_t s) -> std::uint16_t { return sparse_contains(list, n, s) ? 1 : 0; });
      break;
    }
    case Storage::Generic: {
      const TableAccess* table = generic_table;
      const std::size_t column = generic_column;
      loop([table, column](std::size_t s) -> std::uint16_t { return table->binned_value(column, s); });
      break;
    }
  }
}

inline double TargetView::at(std::size_t row) const {
  const std::size_t s = row_map != nullptr ? row_map[row] : row;
  return values != nullptr ? values[s] : generic_table->target_value(s);
}

}  // namespace gravelwick_data
