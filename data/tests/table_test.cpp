/*
 * Checks the dense and sparse tables behind Table: how they are built, how they answer single-cell
 * queries, and how their column views read the same data in bulk. Small builders supply one table
 * of each storage, and many checks run on both because callers are meant to see the same
 * numbering, kinds and errors. Binned columns are laid out as the real features followed by one
 * full block of canary columns per copy, an order that much of the index arithmetic here relies
 * on. Expected columns are often rebuilt with the standalone binning and shuffling functions, so
 * construction is compared with those rather than with stored data.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "gravelwick/data/binning.hpp"
#include "gravelwick/data/parallel.hpp"
#include "gravelwick/data/table.hpp"

using namespace gravelwick_data;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
using Rows = std::vector<std::vector<double>>;

// Three features: numeric, binary, numeric with many distinct values.
Table mixed_table(std::size_t canaries, std::optional<std::size_t> bins = std::nullopt, Pool* pool = nullptr) {
  // Feature 0 cycles through seven values from -2.5 to 3.5, feature 1 is 1 in every third row from
  // row 0, and feature 2 has 40 distinct values up to 29.25. Row 3 is thus 0.5, 1.0 and 2.25 with
  // target 0.3; later tests rely on such numbers.
  Rows rows;
  std::vector<double> targets;
  for (std::size_t r = 0; r < 40; ++r) {
    rows.push_back({static_cast<double>(r % 7) - 2.5, r % 3 == 0 ? 1.0 : 0.0, static_cast<double>(r) * 0.75});
    targets.push_back(static_cast<double>(r) / 10.0);
  }
  return Table::with_options(std::move(rows), std::move(targets), canaries, bins, pool);
}

Table sparse_table(std::size_t canaries) {
  // Ten rows and three features. The lists include an empty one and an unsorted one on purpose,
  // since construction has to accept both.
  return Table(SparseTable::from_sparse_binary_columns_with_options(10, 3, {{1, 4, 7}, {}, {0, 9, 2}},
                                                                    std::vector<double>(10, 1.5), canaries,
                                                                    std::nullopt));
}

std::string error_text(const std::function<void()>& build) {
  // Only DenseTableError is turned into text. An InternalError passes through and fails the
  // calling test.
  try {
    build();
  } catch (const DenseTableError& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(TableAccess, ColumnNumberingAndKinds) {
  for (const Table& table : {mixed_table(2), sparse_table(2)}) {
    ASSERT_EQ(table.n_features(), 3u);
    EXPECT_EQ(table.canaries(), 2u);
    // Three features times one real block plus two canary blocks.
    EXPECT_EQ(table.binned_feature_count(), 9u);
    // Canary takes the source feature first and the copy second. Column 5 is 3 * 1 + 2, so feature
    // 2 in copy 0; column 7 is 3 * 2 + 1, so feature 1 in copy 1.
    EXPECT_EQ(table.binned_column_kind(5), BinnedColumnKind::Canary(2, 0));
    EXPECT_EQ(table.binned_column_kind(7), BinnedColumnKind::Canary(1, 1));
    for (std::size_t c = 0; c < 9; ++c) {
      EXPECT_EQ(table.is_canary_binned_feature(c), c >= 3) << c;
      if (c < 3) {
        EXPECT_EQ(table.binned_column_kind(c), BinnedColumnKind::Real(c));
      }
    }
  }
  const Table none = mixed_table(0);
  EXPECT_EQ(none.binned_feature_count(), 3u);
  for (std::size_t c = 0; c < 3; ++c) EXPECT_FALSE(none.is_canary_binned_feature(c));
}

TEST(TableAccess, NumericBinCapFollowsTheBinsOption) {
  EXPECT_EQ(mixed_table(1).numeric_bin_cap(), 128u);
  EXPECT_EQ(mixed_table(1, 16).numeric_bin_cap(), 16u);
  // Sparse tables answer the same way although they have no numeric column.
  EXPECT_EQ(Table::with_options({{1.0}, {0.0}}, {0, 1}, 0, 16).numeric_bin_cap(), 16u);
  // No bins option means a cap of 128, even with no numeric column to apply it to.
  EXPECT_EQ(sparse_table(0).numeric_bin_cap(), 128u);
  // The bin option itself tells auto from an explicit 128.
  EXPECT_EQ(mixed_table(1).explicit_bins(), std::nullopt);
  EXPECT_EQ(mixed_table(1, 128).explicit_bins(), std::optional<std::size_t>(128));
  EXPECT_EQ(mixed_table(1, 128).numeric_bin_cap(), 128u);
}

TEST(TableAccess, DenseAnswers) {
  const Table table = mixed_table(1);
  ASSERT_TRUE(table.is_dense());
  EXPECT_EQ(table.n_rows(), 40u);
  EXPECT_FALSE(table.is_binary_feature(0));
  EXPECT_TRUE(table.is_binary_feature(1));
  EXPECT_EQ(table.feature_value(0, 3), 0.5);
  EXPECT_EQ(table.feature_value(1, 3), 1.0);
  EXPECT_EQ(table.feature_value(1, 4), 0.0);
  EXPECT_EQ(table.target_value(12), 1.2);
  // A numeric column has no boolean reading, so the answer is an empty optional rather than false.
  EXPECT_EQ(table.binned_boolean_value(0, 3), std::nullopt);
  EXPECT_EQ(table.binned_boolean_value(1, 3), std::optional<bool>(true));
  EXPECT_EQ(table.binned_boolean_value(1, 4), std::optional<bool>(false));
  // Column 4 is the canary of feature 1. Its value in row 0 depends on the shuffle, so only the
  // presence of a value is checked.
  EXPECT_EQ(table.binned_boolean_value(4, 0).has_value(), true) << "canary of a binary feature is binary";
  EXPECT_TRUE(table.is_binary_binned_feature(4));
  EXPECT_FALSE(table.is_binary_binned_feature(5));
  EXPECT_EQ(table.binned_value(1, 3), 1);
  const auto& dense = table.dense();
  EXPECT_EQ(dense.feature_columns[1].kind(), FeatureColumn::Kind::Binary);
  EXPECT_EQ(dense.binned_columns[1].kind(), BinnedFeatureColumn::Kind::Binary);
  EXPECT_EQ(dense.feature_columns[0].kind(), FeatureColumn::Kind::Numeric);
  // Seven distinct values need far fewer than 256 bins, so one byte per row is enough.
  EXPECT_EQ(dense.binned_columns[0].kind(), BinnedFeatureColumn::Kind::U8);
}

TEST(TableAccess, SparseAnswers) {
  const Table table = sparse_table(1);
  ASSERT_TRUE(table.is_sparse());
  for (std::size_t f = 0; f < 3; ++f) EXPECT_TRUE(table.is_binary_feature(f));
  for (std::size_t c = 0; c < 6; ++c) EXPECT_TRUE(table.is_binary_binned_feature(c));
  EXPECT_EQ(table.feature_value(0, 4), 1.0);
  EXPECT_EQ(table.feature_value(0, 5), 0.0);
  // Row 9 came second in the unsorted input list 0, 9, 2, so this lookup also depends on how
  // construction ordered the list.
  EXPECT_EQ(table.binned_value(2, 9), 1);
  EXPECT_EQ(table.binned_value(2, 8), 0);
  EXPECT_EQ(table.binned_value(1, 0), 0) << "empty list holds no row";
  EXPECT_EQ(table.binned_boolean_value(0, 7), std::optional<bool>(true));
  EXPECT_EQ(table.binned_boolean_value(0, 8), std::optional<bool>(false));
  EXPECT_EQ(table.target_value(9), 1.5);
}

TEST(TableAccess, OutOfRangeIndexesAreInternalErrors) {
  for (const Table& table : {mixed_table(1), sparse_table(1)}) {
    // Each index used here is the first one past the end: 3 features, 6 binned columns with one
    // canary copy, and n_rows for the rows.
    EXPECT_THROW(table.feature_value(3, 0), InternalError);
    EXPECT_THROW(table.feature_value(0, table.n_rows()), InternalError);
    EXPECT_THROW(table.is_binary_feature(3), InternalError);
    EXPECT_THROW(table.binned_value(6, 0), InternalError);
    EXPECT_THROW(table.binned_value(0, table.n_rows()), InternalError);
    EXPECT_THROW(table.binned_boolean_value(6, 0), InternalError);
    EXPECT_THROW(table.binned_column_kind(6), InternalError);
    EXPECT_THROW(table.is_canary_binned_feature(6), InternalError);
    EXPECT_THROW(table.is_binary_binned_feature(6), InternalError);
    EXPECT_THROW(table.target_value(table.n_rows()), InternalError);
    EXPECT_THROW(table.binned_column_view(6), InternalError);
  }
}

// ---------------------------------------------------------------------------
// Construction

TEST(TableConstruction, SparseOnlyWhenEveryValueIsBitExactlyBinary) {
  // Negative zero compares equal to 0.0, so a plain comparison would accept it and a sparse table
  // would lose its sign. Comparing bits sends it to the dense form. One such value anywhere makes
  // the whole table dense.
  const struct {
    const char* name;
    Rows rows;
    bool sparse;
  } cases[] = {
      {"zeros and ones", {{0, 1}, {1, 1}}, true},
      {"negative zero", {{0, 1}, {-0.0, 1}}, false},
      {"NaN", {{0, 1}, {kNaN, 1}}, false},
      {"two", {{0, 2}, {1, 1}}, false},
  };
  for (const auto& c : cases) {
    const Table table = Table::with_options(c.rows, {0.0, 1.0}, 1, std::nullopt);
    EXPECT_EQ(table.is_sparse(), c.sparse) << c.name;
    EXPECT_EQ(table.n_rows(), 2u);
    EXPECT_EQ(table.n_features(), 2u);
  }
  // With no values at all nothing contradicts binary, so the table is sparse. Canaries multiply
  // the feature count, and zero features stay zero columns.
  const Table empty = Table::with_options({}, {}, 2, std::nullopt);
  EXPECT_TRUE(empty.is_sparse());
  EXPECT_EQ(empty.n_rows(), 0u);
  EXPECT_EQ(empty.n_features(), 0u);
  EXPECT_EQ(empty.binned_feature_count(), 0u);
  const Table no_features = Table::with_options({{}, {}}, {1.0, 2.0}, 2, std::nullopt);
  EXPECT_TRUE(no_features.is_sparse());
  // The row count has to come from the rows themselves, since there is no column to take it from.
  EXPECT_EQ(no_features.n_rows(), 2u);
  EXPECT_EQ(no_features.binned_feature_count(), 0u);
}

TEST(TableConstruction, SparseFromZeroOneRowsListsTheOnes) {
  const Table table = Table::with_options({{0, 1}, {1, 1}, {0, 0}}, {1, 2, 3}, 0, std::nullopt);
  ASSERT_TRUE(table.is_sparse());
  // Each list names the rows that hold a 1 in that column: column 0 has only row 1, column 1 has
  // rows 0 and 1, and row 2 appears nowhere.
  EXPECT_EQ(table.sparse().feature_columns, (std::vector<SparseBinaryColumn>{{1}, {0, 1}}));
  EXPECT_EQ(table.sparse().binned_columns, table.sparse().feature_columns);
  EXPECT_EQ(table.sparse().targets, (std::vector<double>{1, 2, 3}));
}

// Fixes the order of the checks as well as the texts: target length first, then row widths or the
// number of column lists, and row numbers last. Inputs with two faults show which is reported. For
// a wrong list count, the reported index is the number of lists given, so two lists where three
// are declared give index 2.
TEST(TableConstruction, ErrorTextsAndWhichErrorWins) {
  const struct {
    const char* name;
    std::function<void()> build;
    DenseTableError::Kind kind;
    const char* text;
  } cases[] = {
      {"mismatched", [] { Table::with_options({{1, 2}, {3, 4}, {5, 6}}, {1, 2}, 0, std::nullopt); },
       DenseTableError::Kind::MismatchedLengths, "Mismatched lengths: X has 3 rows while y has 2 values."},
      {"mismatched beats ragged", [] { Table::with_options({{1, 2}, {3}, {5, 6}}, {1, 2}, 0, std::nullopt); },
       DenseTableError::Kind::MismatchedLengths, "Mismatched lengths: X has 3 rows while y has 2 values."},
      {"ragged", [] { Table::with_options({{1, 2}, {3}}, {1, 2}, 0, std::nullopt); }, DenseTableError::Kind::RaggedRow,
       "Ragged row at index 1: expected 2 columns, found 1."},
      {"first ragged row wins", [] { Table::with_options({{1}, {2, 3}, {}}, {1, 2, 3}, 0, std::nullopt); },
       DenseTableError::Kind::RaggedRow, "Ragged row at index 1: expected 1 columns, found 2."},
      {"sparse mismatched",
       [] { SparseTable::from_sparse_binary_columns_with_options(4, 3, {{9}}, {1, 2}, 0, std::nullopt); },
       DenseTableError::Kind::MismatchedLengths, "Mismatched lengths: X has 4 rows while y has 2 values."},
      {"sparse list count",
       [] { SparseTable::from_sparse_binary_columns_with_options(4, 3, {{1}, {9}}, {1, 2, 3, 4}, 0, std::nullopt); },
       DenseTableError::Kind::RaggedRow, "Ragged row at index 2: expected 3 columns, found 2."},
      {"sparse mismatched beats list count",
       [] { SparseTable::from_sparse_binary_columns_with_options(4, 3, {{1}}, {1, 2}, 0, std::nullopt); },
       DenseTableError::Kind::MismatchedLengths, "Mismatched lengths: X has 4 rows while y has 2 values."},
      {"sparse list count beats row range",
       [] { SparseTable::from_sparse_binary_columns_with_options(4, 3, {{9}, {9}}, {1, 2, 3, 4}, 0, std::nullopt); },
       DenseTableError::Kind::RaggedRow, "Ragged row at index 2: expected 3 columns, found 2."},
      {"first out-of-range list wins",
       [] { SparseTable::from_sparse_binary_columns_with_options(4, 2, {{5}, {6}}, {1, 2, 3, 4}, 0, std::nullopt); },
       DenseTableError::Kind::NonBinarySparseColumn,
       "SparseTable requires binary features, but column 0 contains non-binary values."},
      {"sparse row out of range",
       [] {
         // Column 0 repeats a row and is out of order, which is allowed. Column 1 names row 4 when
         // the rows are 0 to 3, so it is reported ahead of column 2.
         SparseTable::from_sparse_binary_columns_with_options(4, 3, {{3, 1, 3}, {4}, {7}}, {1, 2, 3, 4}, 0,
                                                              std::nullopt);
       },
       DenseTableError::Kind::NonBinarySparseColumn,
       "SparseTable requires binary features, but column 1 contains non-binary values."},
  };
  for (const auto& c : cases) {
    try {
      c.build();
      // Reached only when the build succeeds. ADD_FAILURE records that and lets the remaining
      // cases run.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const DenseTableError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name;
      EXPECT_STREQ(e.what(), c.text) << c.name;
    }
  }
  const DenseTableError invalid = DenseTableError::InvalidBins(0);
  EXPECT_EQ(invalid.kind(), DenseTableError::Kind::InvalidBins);
  EXPECT_STREQ(invalid.what(), "Invalid bins value 0. Expected 'auto' or an integer between 1 and 128.");
  EXPECT_EQ(error_text([] { throw DenseTableError::InvalidBins(129); }),
            "Invalid bins value 129. Expected 'auto' or an integer between 1 and 128.");
  const DenseTableError ragged = DenseTableError::RaggedRow(1, 2, 1);
  EXPECT_EQ(ragged.row, 1u);
  EXPECT_EQ(ragged.expected, 2u);
  EXPECT_EQ(ragged.found, 1u);
}

TEST(TableConstruction, SparseListsAreSortedAndDeduplicated) {
  const SparseTable table =
      SparseTable::from_sparse_binary_columns_with_options(4, 2, {{3, 1, 3}, {}}, {1, 2, 3, 4}, 1, std::nullopt);
  EXPECT_EQ(table.feature_columns, (std::vector<SparseBinaryColumn>{{1, 3}, {}}));
  // Two features with one canary copy give 2 * (1 + 1) = 4 columns: 0 and 1 are real, 2 and 3 are
  // their canaries.
  ASSERT_EQ(table.binned_columns.size(), 4u);
  EXPECT_EQ(table.binned_columns[0], (SparseBinaryColumn{1, 3}));
  EXPECT_EQ(table.binned_columns[2], shuffle_sparse_binary_column({1, 3}, 4, 0, 0));
  // Shuffling moves ones between rows without changing how many there are, so the canary of an
  // empty list is empty.
  EXPECT_TRUE(table.binned_columns[3].empty());
  EXPECT_EQ(table.binned_column_kinds[3], BinnedColumnKind::Canary(1, 0));
}

TEST(TableConstruction, DenseColumnsBinsAndCanaries) {
  const Table table = mixed_table(2);
  const DenseTable& dense = table.dense();
  ASSERT_EQ(dense.binned_columns.size(), 9u);
  EXPECT_EQ(dense.bins, std::nullopt);
  for (std::size_t f = 0; f < 3; ++f) {
    std::vector<double> values;
    for (std::size_t r = 0; r < 40; ++r) values.push_back(table.feature_value(f, r));
    EXPECT_EQ(dense.binned_columns[f], build_binned_feature_column(values, std::nullopt)) << f;
    // The binning's boundaries are kept for the numeric features.
    const std::vector<NumericBinBoundary> none;
    // Feature 1 is binary and keeps an empty boundary list, so boundaries stay indexed by feature
    // number with no gaps.
    EXPECT_EQ(dense.feature_boundaries.at(f), f == 1 ? none : numeric_bin_boundaries(values, std::nullopt)) << f;
    for (std::size_t c = 0; c < 2; ++c) {
      // Canaries are shuffled from the binned column, not from raw values. The copy number comes
      // before the feature here, the reverse of BinnedColumnKind::Canary.
      EXPECT_EQ(dense.binned_columns[3 * (1 + c) + f], shuffle_canary_column(dense.binned_columns[f], c, f));
    }
  }
  // The numeric raw values are kept unchanged.
  EXPECT_EQ(dense.feature_columns[2].numeric()[39], 39 * 0.75);
}

TEST(TableConstruction, BinaryCanaryIsTheSameInSparseAndDenseTables) {
  // Feature 1 is binary in both; the dense table also has a numeric feature.
  Rows sparse_rows, dense_rows;
  std::vector<double> targets;
  for (std::size_t r = 0; r < 60; ++r) {
    const double flag = (r * 7) % 5 < 2 ? 1.0 : 0.0;
    // A constant zero column keeps the flag at feature index 1 in both tables. The shuffle takes
    // the feature index and the copy number, so a different position could give a different
    // canary.
    sparse_rows.push_back({0.0, flag});
    dense_rows.push_back({static_cast<double>(r) * 1.5, flag});
    targets.push_back(0);
  }
  const Table sparse = Table::with_options(sparse_rows, targets, 3, std::nullopt);
  const Table dense = Table::with_options(dense_rows, targets, 3, std::nullopt);
  ASSERT_TRUE(sparse.is_sparse());
  ASSERT_TRUE(dense.is_dense());
  for (std::size_t c = 0; c < 3; ++c) {
    // The flag's canaries are columns 3, 5 and 7.
    const std::size_t column = 2 * (1 + c) + 1;
    for (std::size_t r = 0; r < 60; ++r) {
      ASSERT_EQ(sparse.binned_boolean_value(column, r), dense.binned_boolean_value(column, r)) << c << " " << r;
    }
  }
}

TEST(TableConstruction, OneRowCanariesEqualTheirSources) {
  const Table table = Table::with_options({{2.5, 1.0, -3.0}}, {1.0}, 2, std::nullopt);
  // One row has only one possible order, so every canary equals the real column it came from,
  // found by c % 3.
  for (std::size_t c = 3; c < 9; ++c) EXPECT_EQ(table.binned_value(c, 0), table.binned_value(c % 3, 0));
}

TEST(TableConstruction, PoolGivesTheSameTable) {
  auto pool = Pool::create(4);
  const Table a = mixed_table(3, 5);
  const Table b = mixed_table(3, 5, pool.get());
  EXPECT_EQ(a.dense().binned_columns, b.dense().binned_columns);
  EXPECT_EQ(a.dense().binned_column_kinds, b.dense().binned_column_kinds);
  EXPECT_EQ(a.dense().targets, b.dense().targets);
}

TEST(TableConstruction, LongColumnsGiveTheSameTableWithAPool) {
  // Long enough for the columns to be binned one at a time with the workers
  // inside each.
  constexpr std::size_t n = 150000;
  // Column 0 has 100003 distinct values, each from a whole number times 0.01, and some occur twice
  // in the 150000 rows. Column 1 is binary, and column 2 has nine values, fewer than the 128 bins.
  std::vector<std::vector<double>> columns(3, std::vector<double>(n));
  for (std::size_t r = 0; r < n; ++r) {
    columns[0][r] = static_cast<double>((r * 7919) % 100003) * 0.01 - 400.0;
    columns[1][r] = r % 5 == 0 ? 1.0 : 0.0;
    columns[2][r] = static_cast<double>(r % 9);
  }
  auto pool = Pool::create(4);
  const DenseTable sequential = DenseTable::from_columns(columns, std::vector<double>(n, 1.0), n, 3, 1, 128);
  // A copy is moved into the parallel build, so the original columns remain available for the
  // comparisons below.
  std::vector<std::vector<double>> owned = columns;
  const DenseTable parallel =
      DenseTable::from_columns(std::move(owned), std::vector<double>(n, 1.0), n, 3, 1, 128, pool.get());
  EXPECT_EQ(parallel.binned_columns, sequential.binned_columns);
  EXPECT_EQ(parallel.binned_column_kinds, sequential.binned_column_kinds);
  ASSERT_EQ(parallel.feature_columns.size(), 3u);
  EXPECT_EQ(parallel.feature_columns[0].numeric(), columns[0]);
  // Every fifth row is 1, which makes 30000 ones.
  EXPECT_EQ(parallel.feature_columns[1].binary().count(), n / 5);
  EXPECT_EQ(parallel.feature_columns[2].numeric(), columns[2]);
  EXPECT_EQ(parallel.feature_boundaries, sequential.feature_boundaries);
  for (std::size_t f = 0; f < 3; ++f) {
    EXPECT_EQ(parallel.binned_columns[f], build_binned_feature_column(columns[f], 128)) << f;
    const std::vector<NumericBinBoundary> none;
    EXPECT_EQ(parallel.feature_boundaries.at(f), f == 1 ? none : numeric_bin_boundaries(columns[f], 128)) << f;
  }
}

TEST(TableConstruction, BinsAndCanaryCountsOutsideTheLibraryRangeAreInternalErrors) {
  // Accepted bin counts run from 1 to 65536, as many as a std::uint16_t bin index can tell apart.
  // The narrower range of 1 to 128 in the InvalidBins text is not enforced by these constructors.
  for (const std::size_t bad : {std::size_t{0}, std::size_t{65537}}) {
    EXPECT_THROW(Table::with_options({{1.5}, {2.5}}, {0, 1}, 0, bad), InternalError) << bad;
    // This input is all zeros and ones and takes the sparse path, which has to refuse the same
    // values although it bins nothing numeric.
    EXPECT_THROW(Table::with_options({{1.0}, {0.0}}, {0, 1}, 0, bad), InternalError) << bad;
    EXPECT_THROW(SparseTable::from_sparse_binary_columns_with_options(2, 1, {{1}}, {0, 1}, 0, bad), InternalError);
  }
  EXPECT_EQ(Table::with_options({{1.5}, {2.5}}, {0, 1}, 0, 65536).numeric_bin_cap(), 65536u);
  const std::size_t huge = std::numeric_limits<std::size_t>::max();
  // One plus the largest size_t wraps to 0, so an unchecked column count would come out as 0
  // instead of failing.
  EXPECT_THROW(Table::with_options({{1.5, 2.0}, {2.5, 3.0}}, {0, 1}, huge, std::nullopt), InternalError);
  EXPECT_THROW(SparseTable::from_sparse_binary_columns_with_options(2, 2, {{1}, {0}}, {0, 1}, huge, std::nullopt),
               InternalError);
  // With a 64-bit size_t this asks for 2 * 2^62 = 2^63 columns. That product does not wrap, so
  // checking for overflow alone would not reject it.
  EXPECT_THROW(Table::with_options({{1.5, 2.0}, {2.5, 3.0}}, {0, 1}, huge / 4, std::nullopt), InternalError);
}

// ---------------------------------------------------------------------------
// Column views

namespace {

// Implements only the 13 operations, so it gets the default (generic) views.
class ForwardingTable final : public TableAccess {
 public:
  explicit ForwardingTable(const TableAccess& base) : base_(base) {}
  std::size_t n_rows() const override { return base_.n_rows(); }
  std::size_t n_features() const override { return base_.n_features(); }
  std::size_t canaries() const override { return base_.canaries(); }
  std::size_t numeric_bin_cap() const override { return base_.numeric_bin_cap(); }
  std::size_t binned_feature_count() const override { return base_.binned_feature_count(); }
  double feature_value(std::size_t f, std::size_t r) const override { return base_.feature_value(f, r); }
  bool is_binary_feature(std::size_t f) const override { return base_.is_binary_feature(f); }
  std::uint16_t binned_value(std::size_t c, std::size_t r) const override { return base_.binned_value(c, r); }
  std::optional<bool> binned_boolean_value(std::size_t c, std::size_t r) const override {
    return base_.binned_boolean_value(c, r);
  }
  BinnedColumnKind binned_column_kind(std::size_t c) const override { return base_.binned_column_kind(c); }
  bool is_binary_binned_feature(std::size_t c) const override { return base_.is_binary_binned_feature(c); }
  double target_value(std::size_t r) const override { return base_.target_value(r); }

 private:
  // Borrowed, not copied: the wrapped table has to outlive this object.
  const TableAccess& base_;
};

void expect_views_match_operations(const TableAccess& table, const std::string& name) {
  SCOPED_TRACE(name);
  const std::size_t n = table.n_rows();
  // A sampled row list with repeats, as a row-sampled view would hold it.
  std::vector<std::size_t> sample;
  // For the sizes used here, 10 and 300, the step of 7 shares no factor with n, so this visits
  // every row once in a scattered order. The extra 0 then adds a repeat and makes the list longer
  // than the table.
  for (std::size_t i = 0; i < n; ++i) sample.push_back((i * 7 + 3) % n);
  sample.push_back(0);
  const TargetView targets = table.target_view();
  ASSERT_EQ(targets.n_rows, n);
  for (std::size_t r = 0; r < n; ++r) ASSERT_EQ(targets.at(r), table.target_value(r));
  const TargetView sampled_targets = targets.with_row_map(sample.data(), sample.size());
  for (std::size_t i = 0; i < sample.size(); ++i) ASSERT_EQ(sampled_targets.at(i), table.target_value(sample[i]));

  for (std::size_t c = 0; c < table.binned_feature_count(); ++c) {
    const BinnedColumnView view = table.binned_column_view(c);
    ASSERT_EQ(view.n_rows, n);
    ASSERT_EQ(view.binary, table.is_binary_binned_feature(c)) << c;
    for (std::size_t r = 0; r < n; ++r) {
      ASSERT_EQ(view.bin(r), table.binned_value(c, r)) << c << " " << r;
      ASSERT_EQ(view.boolean(r), table.binned_boolean_value(c, r)) << c << " " << r;
    }
    // for_each_bin over a row list, over all rows, and through a row map.
    std::vector<std::uint16_t> seen;
    view.for_each_bin(sample.data(), sample.size(), [&](std::size_t i, std::uint16_t bin) {
      // The callback receives the position in the list, not the row number, and positions must
      // arrive in ascending order.
      EXPECT_EQ(i, seen.size());
      seen.push_back(bin);
    });
    for (std::size_t i = 0; i < sample.size(); ++i) ASSERT_EQ(seen[i], table.binned_value(c, sample[i]));
    seen.clear();
    // A null row list stands for rows 0 to n - 1.
    view.for_each_bin(nullptr, n, [&](std::size_t, std::uint16_t bin) { seen.push_back(bin); });
    for (std::size_t r = 0; r < n; ++r) ASSERT_EQ(seen[r], table.binned_value(c, r));
    const BinnedColumnView sampled = view.with_row_map(sample.data(), sample.size());
    ASSERT_EQ(sampled.n_rows, sample.size());
    // These go through two lookups, from position to sampled row to bin. With 10 rows, positions
    // 10, 0 and 2 lead to rows 0, 3 and 7. A view that skipped the row map would read the wrong
    // rows.
    std::vector<std::size_t> positions = {sample.size() - 1, 0, 2};
    seen.clear();
    sampled.for_each_bin(positions.data(), positions.size(), [&](std::size_t, std::uint16_t bin) { seen.push_back(bin); });
    for (std::size_t i = 0; i < positions.size(); ++i) {
      ASSERT_EQ(seen[i], table.binned_value(c, sample[positions[i]]));
      ASSERT_EQ(sampled.bin(positions[i]), table.binned_value(c, sample[positions[i]]));
    }
    seen.clear();
    // On a mapped view a null list means every sampled position, repeats included, rather than
    // every row of the table.
    sampled.for_each_bin(nullptr, sample.size(), [&](std::size_t, std::uint16_t bin) { seen.push_back(bin); });
    for (std::size_t i = 0; i < sample.size(); ++i) ASSERT_EQ(seen[i], table.binned_value(c, sample[i]));
    // A view that already has a row map refuses another one, so callers have to combine the lists
    // themselves.
    EXPECT_THROW(sampled.with_row_map(sample.data(), 1), InternalError) << "row maps are not stacked";
  }
}

}  // namespace

TEST(ColumnView, AgreesWithTheOperationsOnEveryStorage) {
  // U8, Binary and U16 columns (300 distinct values with 300 bins).
  Rows rows;
  std::vector<double> targets;
  for (std::size_t r = 0; r < 300; ++r) {
    // Since 13 and 300 share no factor, the first column takes each value from 0 to 299 once. With
    // 300 bins allowed, its indexes do not fit in one byte, which forces the U16 storage.
    rows.push_back({static_cast<double>((r * 13) % 300), r % 4 == 1 ? 1.0 : 0.0, static_cast<double>(r % 9)});
    targets.push_back(static_cast<double>(r) - 0.5);
  }
  const Table dense = Table::with_options(rows, targets, 2, 300);
  ASSERT_EQ(dense.dense().binned_columns[0].kind(), BinnedFeatureColumn::Kind::U16);
  ASSERT_EQ(dense.dense().binned_columns[1].kind(), BinnedFeatureColumn::Kind::Binary);
  ASSERT_EQ(dense.dense().binned_columns[2].kind(), BinnedFeatureColumn::Kind::U8);
  EXPECT_EQ(dense.binned_column_view(0).storage, BinnedColumnView::Storage::U16);
  EXPECT_EQ(dense.binned_column_view(1).storage, BinnedColumnView::Storage::Bits);
  EXPECT_EQ(dense.binned_column_view(2).storage, BinnedColumnView::Storage::U8);
  expect_views_match_operations(dense, "dense");

  const Table sparse = sparse_table(2);
  EXPECT_EQ(sparse.binned_column_view(0).storage, BinnedColumnView::Storage::SparseRows);
  expect_views_match_operations(sparse, "sparse");

  // Wraps the dense table so that the same data is read through the default views, which have to
  // agree with the specialised ones.
  const ForwardingTable generic(dense);
  EXPECT_EQ(generic.binned_column_view(0).storage, BinnedColumnView::Storage::Generic);
  // The default target view has no array to point to, yet at() must still return the right values.
  EXPECT_EQ(generic.target_view().values, nullptr);
  expect_views_match_operations(generic, "generic");
}

TEST(TableCopy, IsDeepAndIndependent) {
  Table original = mixed_table(1);
  Table copy = original;
  EXPECT_NE(copy.dense().binned_columns[0].u8().data(), original.dense().binned_columns[0].u8().data());
  EXPECT_EQ(copy.dense().binned_columns, original.dense().binned_columns);
  // Replaces the source with a table of the other storage kind; a copy that shared state with it
  // would change too.
  original = sparse_table(0);
  EXPECT_TRUE(copy.is_dense());
  EXPECT_EQ(copy.n_rows(), 40u);
}

TEST(TableConstruction, FromColumnsAssemblesTheSameTableAsRows) {
  // The same table as the rows below, stored by column: row 0 is 1.5 and 1.0.
  const std::vector<std::vector<double>> columns = {{1.5, -2.0, 3.0, 1.5}, {1.0, 0.0, 0.0, 1.0}};
  const Table from_rows =
      Table::with_options({{1.5, 1.0}, {-2.0, 0.0}, {3.0, 0.0}, {1.5, 1.0}}, {1, 2, 3, 4}, 2, std::nullopt);
  const DenseTable dense = DenseTable::from_columns(columns, {1, 2, 3, 4}, 4, 2, 2, std::nullopt);
  EXPECT_EQ(dense.binned_columns, from_rows.dense().binned_columns);
  EXPECT_EQ(dense.binned_column_kinds, from_rows.dense().binned_column_kinds);
  EXPECT_EQ(dense.feature_columns[0].numeric(), columns[0]);
  EXPECT_EQ(dense.feature_columns[1].binary().count(), 2u);
  std::vector<std::vector<double>> owned = columns;
  // Passing the columns as an rvalue must not change the result; the comparison uses the untouched
  // original.
  const DenseTable moved = DenseTable::from_columns(std::move(owned), {1, 2, 3, 4}, 4, 2, 2, std::nullopt);
  EXPECT_EQ(moved.binned_columns, dense.binned_columns);
  EXPECT_EQ(moved.feature_columns[0].numeric(), columns[0]);

  const std::vector<std::vector<double>> binary = {{0, 1, 1}, {1, 0, 0}};
  const SparseTable sparse = SparseTable::from_columns(binary, {0, 0, 0}, 3, 2, 1, 8);
  EXPECT_EQ(sparse.feature_columns, (std::vector<SparseBinaryColumn>{{1, 2}, {0}}));
  // The option is stored even though no numeric column uses it.
  EXPECT_EQ(sparse.bins, std::optional<std::size_t>(8));
  EXPECT_EQ(sparse.binned_columns.size(), 4u);
  // Columns that do not fit the declared shape are a caller bug.
  EXPECT_THROW(DenseTable::from_columns(columns, {1, 2, 3}, 4, 2, 0, std::nullopt), InternalError);
  // Here the shape fits, but values such as 1.5 are not binary. From ready-made columns that is an
  // InternalError, whereas row lists with bad row numbers give a DenseTableError.
  EXPECT_THROW(SparseTable::from_columns(columns, {1, 2, 3, 4}, 4, 2, 0, std::nullopt), InternalError);
}
