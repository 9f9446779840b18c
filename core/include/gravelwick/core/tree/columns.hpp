#pragma once
// How the learners read a table's binned columns: one view per column, the
// canary flags, and a row-major byte copy of the bins for thin nodes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "gravelwick/data/table.hpp"

namespace gravelwick_core::tree {

// One view per binned column of `table` (one virtual call each).
std::vector<gravelwick_data::BinnedColumnView> column_views(const gravelwick_data::TableAccess& table);

// Whether each binned column is a canary column.
std::vector<std::uint8_t> canary_columns(const gravelwick_data::TableAccess& table);

// A row-major copy of a table's binned columns, one byte per bin: the bins of
// row r are row(r)[0 .. n_columns - 1]. Rows are padded to a power of two
// bytes when that costs at most a quarter more (28 columns take 32 bytes), so
// that no row straddles two cache lines. Histograms of a small node read its
// rows' bins from one or two cache lines per row instead of one line per
// column, which is what keeps deep nodes cheap on large tables. Built once
// per growth (in row blocks, in parallel when asked); it is left empty when a
// column has more than 256 bins or the copy would exceed the budget, and the
// learner then reads the column views.
//
// A copy can also be split into column groups (columns [g * group_width,
// (g + 1) * group_width) form group g), each stored as a row-major block of
// its own: a histogram pass over one group then streams only that group's
// bytes. Every group's rows take the same padded number of bytes
// (row_stride()). row(r) serves copies of one group only; column_data() and
// group_data() serve every layout.
//
// A gathered copy can also keep its bins column by column (column_bins()),
// for the partitions: they read one column over a node's rows, one byte a
// row there instead of a row's share of a cache line.
class RowMajorBins {
 public:
  static constexpr std::size_t kDefaultBudgetBytes = std::size_t{1} << 28;

  RowMajorBins() = default;
  RowMajorBins(const RowMajorBins&) = default;
  RowMajorBins& operator=(const RowMajorBins&) = default;
  // A moved-from copy is empty.
  RowMajorBins(RowMajorBins&& other) noexcept { take(std::move(other)); }
  RowMajorBins& operator=(RowMajorBins&& other) noexcept {
    if (this != &other) {
      recycle();
      take(std::move(other));
    }
    return *this;
  }
  ~RowMajorBins() { recycle(); }

  // `n_bins[c]` bounds column c's bins (checked while copying). With a
  // `group_width` below the column count (and above 0), the copy is stored
  // in column groups of that many columns; otherwise in one group.
  static RowMajorBins build(std::span<const gravelwick_data::BinnedColumnView> views,
                            std::span<const std::size_t> n_bins, std::size_t n_rows, bool parallel,
                            std::size_t budget_bytes = kDefaultBudgetBytes, std::size_t group_width = 0);

  // The copy of a row-sampled view of `base`'s table, where view row i is
  // base row rows[i]: rows are copied whole from `base` instead of gathering
  // every column through the row list, which is what makes the copy cheap for
  // ensembles that grow many trees over samples of one table. The result is
  // exactly what `build` makes from the view's columns with limits `n_bins`;
  // it is empty when `build` would leave it empty or when `base` cannot serve
  // (empty, other columns, or looser limits), and callers then use `build`.
  // A gathered copy hands its storage back to `base` when it is destroyed,
  // and the next gather from `base` reuses it: one copy per boosting round
  // then costs no fresh pages (which the system would clear first).
  // `base` must be of one group; the copy is grouped by `group_width` as in
  // `build`. With `by_column`, the gather also keeps the sample's bins column
  // by column (see column_bins), transposed from the rows it has just copied
  // while they are in cache; it costs one more byte per row and column, and
  // is left out when the two copies together would exceed the budget. Given
  // `column_storage` (storage the caller lends for the copy's lifetime), the
  // bins column by column go there instead, as many columns as fit from the
  // first on (column_bins is null for the others), whatever the budget.
  static RowMajorBins gather(const RowMajorBins& base, std::span<const std::size_t> rows,
                             std::span<const std::size_t> n_bins, bool parallel,
                             std::size_t budget_bytes = kDefaultBudgetBytes, std::size_t group_width = 0,
                             bool by_column = false, std::span<std::byte> column_storage = {});

  bool empty() const { return n_rows_ == 0; }
  std::size_t n_columns() const { return n_columns_; }
  std::size_t n_rows() const { return n_rows_; }
  // Bytes from one row's bins to the next row's (within a group).
  std::size_t row_stride() const { return row_bytes_; }
  // Whether every row lies within one cache line (rows of a power of two
  // bytes up to a line; each group starts on a line).
  bool rows_within_lines() const { return row_bytes_ <= kLine && (row_bytes_ & (row_bytes_ - 1)) == 0; }
  // The bins of row r, for copies of one group.
  const std::uint8_t* row(std::size_t r) const { return data_.data() + r * row_bytes_; }
  // Every bin of column c is below this (the limit it was copied with).
  std::size_t bin_limit(std::size_t c) const { return limits_[c]; }

  std::size_t n_groups() const { return n_groups_; }
  // Columns per group (the last group may hold fewer).
  std::size_t group_width() const { return group_width_; }
  // Row 0 of group g: the bins of its row r start at group_data(g) + r * row_stride().
  const std::uint8_t* group_data(std::size_t g) const { return data_.data() + g * group_bytes_; }
  // Column c's bin of row 0: the bin of row r is column_data(c)[r * row_stride()].
  const std::uint8_t* column_data(std::size_t c) const { return data_.data() + column_offset(c); }
  // Column c's bin of row r (for checks; loops read through column_data).
  std::uint8_t bin(std::size_t r, std::size_t c) const { return column_data(c)[r * row_bytes_]; }

  // Whether the copy also keeps bins column by column (of some columns at
  // least).
  bool has_column_bins() const { return kept_columns_ != 0; }
  // Column c's bins one byte a row, the bin of row r at column_bins(c)[r]
  // (a split column read over a node's rows then streams one byte a row
  // instead of a row's line); null for a column the copy does not keep so.
  const std::uint8_t* column_bins(std::size_t c) const {
    if (c >= kept_columns_) return nullptr;
    return (lent_columns_ != nullptr ? lent_columns_ : by_column_.data()) + c * column_bytes_;
  }

 private:
  // Bytes past the last row, so that rows can be read and written in whole
  // 16-byte pieces.
  static constexpr std::size_t kTail = 64;
  static constexpr std::size_t kLine = 64;

  // Storage of bytes that are all written before they are read: resizing
  // leaves them uninitialised instead of clearing them first. Storage starts
  // on a cache line; large copies
  // are read at scattered rows, so they ask for huge pages (one TLB entry
  // per 2 MiB instead of per 4 KiB) where the system offers them.
  struct ByteAllocator : std::allocator<std::uint8_t> {
    template <typename U>
    struct rebind {
      using other = ByteAllocator;
    };
    std::uint8_t* allocate(std::size_t n);
    void deallocate(std::uint8_t* p, std::size_t n) noexcept;
    void construct(std::uint8_t* p) noexcept { static_cast<void>(p); }
    void construct(std::uint8_t* p, std::uint8_t v) noexcept { *p = v; }
  };

  using Bytes = std::vector<std::uint8_t, ByteAllocator>;

 public:
  // Storage of the kind a copy keeps its bins in.
  using Storage = Bytes;

  // The storage the next gather from this copy reuses, lent out between
  // gathers to a caller that needs row-sized scratch while no gathered copy
  // is alive (a booster's sort of each round's rows): `take_spare` hands it
  // over (empty when there is none), `give_spare` takes storage for the
  // next gather and returns what it does not keep (the smaller of the two,
  // or all of it from a copy that keeps no spare, as a gathered one).
  Storage take_spare() const;
  Storage give_spare(Storage storage) const;

 private:
  // The storage of a destroyed gathered copy, kept for the next gather.
  struct Spare {
    std::mutex mutex;
    Bytes bytes;
    Bytes by_column;
  };

  // Lays out n_rows x n_columns in groups of `group_width` columns (0: one
  // group) and sizes the storage for it.
  void allocate(std::size_t n_rows, std::size_t n_columns, std::size_t group_width);
  // From the start of the storage to column c's bin of row 0.
  std::size_t column_offset(std::size_t c) const {
    const std::size_t g = c / group_width_;
    return g * group_bytes_ + (c - g * group_width_);
  }
  // Sizes the column-by-column storage for the copy's rows and columns.
  void allocate_column_bins();
  // Lays out as many columns column by column in `storage` as fit there.
  void lend_column_bins(std::span<std::byte> storage);
  // Hands a gathered copy's storage back to its base.
  void recycle() noexcept;
  void take(RowMajorBins&& other) noexcept {
    data_ = std::move(other.data_);
    by_column_ = std::move(other.by_column_);
    limits_ = std::move(other.limits_);
    spare_ = std::move(other.spare_);
    return_to_ = std::move(other.return_to_);
    n_columns_ = std::exchange(other.n_columns_, 0);
    row_bytes_ = std::exchange(other.row_bytes_, 0);
    n_rows_ = std::exchange(other.n_rows_, 0);
    n_groups_ = std::exchange(other.n_groups_, 0);
    group_width_ = std::exchange(other.group_width_, 0);
    group_bytes_ = std::exchange(other.group_bytes_, 0);
    column_bytes_ = std::exchange(other.column_bytes_, 0);
    kept_columns_ = std::exchange(other.kept_columns_, 0);
    lent_columns_ = std::exchange(other.lent_columns_, nullptr);
    other.data_.clear();
    other.by_column_.clear();
  }

  Bytes data_;
  Bytes by_column_;  // the bins column by column, when kept (else empty)
  std::shared_ptr<Spare> spare_;      // of a built copy: its gathers' storage
  std::shared_ptr<Spare> return_to_;  // of a gathered copy: where its storage goes
  std::vector<std::size_t> limits_;  // the bin limit of each column the copy was checked against
  std::size_t n_columns_ = 0;
  std::size_t row_bytes_ = 0;
  std::size_t n_rows_ = 0;
  std::size_t n_groups_ = 0;
  std::size_t group_width_ = 0;  // columns per group
  std::size_t group_bytes_ = 0;  // from one group's row 0 to the next group's
  std::size_t column_bytes_ = 0;  // from one column's bins to the next one's
  std::size_t kept_columns_ = 0;  // columns 0 .. kept_columns_ - 1 are kept column by column
  std::uint8_t* lent_columns_ = nullptr;  // where they are when lent (else in by_column_)
};

}  // namespace gravelwick_core::tree
