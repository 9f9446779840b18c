/*
 * Checks how rows, columns, named columns and sparse lists become a binned inference table, and
 * which error each kind of bad input raises. The helpers at the top build short preprocessing
 * lists, one entry per feature, and the tests pass these to the from_ functions as the model's
 * side of the contract. Valid input is then read back through the raw and the binned accessors,
 * which have to agree. Bad input is described in one table of cases that pins the error kind, the
 * exact message and, where two faults meet, which one is reported.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gravelwick/core/model/inference_table.hpp"
#include "gravelwick/core/model/model_errors.hpp"
#include "error_cases.hpp"

namespace gc = gravelwick_core;
namespace gd = gravelwick_data;
using gc::FeaturePreprocessing;
using gc::InferenceTable;
using gc::PredictError;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each boundary pairs a bin number with its inclusive upper bound. With {0, 3.0} and {1, 5.0}, the
// value 3.0 falls in bin 0 and 4.0 in bin 1.
FeaturePreprocessing numeric(std::vector<gc::NumericBinBoundary> boundaries) {
  return FeaturePreprocessing::Numeric{std::move(boundaries)};
}
FeaturePreprocessing binary() { return FeaturePreprocessing::Binary{}; }

// Feature 0 numeric with the captured boundaries of 1..10 (auto bins), feature 1 binary.
std::vector<FeaturePreprocessing> mixed() {
  return {numeric({{0, 3.0}, {1, 5.0}, {2, 8.0}, {3, 10.0}}), binary()};
}
// Both features are numeric, so no value can be refused as non-binary. That leaves the count,
// length and name checks as the only source of errors in the cases that use this list.
std::vector<FeaturePreprocessing> two_numeric() {
  return {numeric({{0, 1.0}, {1, 2.0}}), numeric({{0, 0.5}})};
}

// The parameter has a concrete element type, so a caller can pass a nested braced list; a template
// parameter could not be deduced from one.
void expect_errors(const std::vector<error_cases::ErrorCase<PredictError>>& cases) { error_cases::expect_errors(cases); }

}  // namespace

TEST(InferenceTable, BinsRowsWithTheModelBoundaries) {
  auto pre = mixed();
  // The six values of feature 0 cover a value equal to the first bound, one between bounds, one
  // equal to the last bound, one above every bound, NaN and one far below. Feature 1 alternates 0
  // and 1, so its expected bin is the row number modulo 2.
  auto table = InferenceTable::from_rows(
      {{3.0, 0.0}, {4.0, 1.0}, {10.0, 0.0}, {11.0, 1.0}, {kNaN, 0.0}, {-1e300, 1.0}}, pre);
  ASSERT_EQ(table.n_rows(), 6u);
  EXPECT_EQ(table.n_features(), 2u);
  // With no canaries, the binned features are exactly the model's two features.
  EXPECT_EQ(table.binned_feature_count(), 2u);
  EXPECT_EQ(table.canaries(), 0u);
  EXPECT_EQ(table.numeric_bin_cap(), 128u);
  // 3.0 equals the first bound and stays in bin 0, while 4.0 passes it and lands in bin 1. 10.0
  // equals the last bound, and both 11.0 and NaN also end in the last bin, 3. -1e300 is below
  // everything and gets bin 0.
  const std::vector<std::uint16_t> bins = {0, 1, 3, 3, 3, 0};
  // The column views are a second way to the same bins, so the loop compares both against one
  // expected list.
  const gd::BinnedColumnView numeric_view = table.binned_column_view(0);
  const gd::BinnedColumnView binary_view = table.binned_column_view(1);
  for (std::size_t row = 0; row < 6; ++row) {
    EXPECT_EQ(table.binned_value(0, row), bins[row]) << row;
    EXPECT_EQ(numeric_view.bin(row), bins[row]) << row;
    EXPECT_EQ(table.binned_value(1, row), row % 2) << row;
    EXPECT_EQ(binary_view.bin(row), row % 2) << row;
    EXPECT_EQ(table.binned_boolean_value(1, row), std::optional<bool>(row % 2 == 1));
    // A numeric feature has no boolean reading, even in rows where its bin happens to be 0 or 1.
    EXPECT_EQ(table.binned_boolean_value(0, row), std::nullopt);
    EXPECT_EQ(table.feature_value(1, row), row % 2 ? 1.0 : 0.0);
    EXPECT_EQ(table.target_value(row), 0.0);
  }
  // Binning leaves the raw value readable: row 4 is still NaN although its bin is 3.
  EXPECT_TRUE(std::isnan(table.feature_value(0, 4)));
  EXPECT_EQ(table.feature_value(0, 1), 4.0);
  EXPECT_FALSE(table.is_binary_feature(0));
  EXPECT_TRUE(table.is_binary_feature(1));
  EXPECT_TRUE(table.is_binary_binned_feature(1));
  EXPECT_TRUE(binary_view.binary);
  EXPECT_FALSE(numeric_view.binary);
  EXPECT_EQ(table.binned_column_kind(1), gd::BinnedColumnKind::Real(1));
  EXPECT_FALSE(table.is_canary_binned_feature(1));
  // Indexes outside the table are broken invariants, not silent reads.
  EXPECT_THROW(table.binned_value(2, 0), gd::InternalError);
  // Rows run from 0 to 5, so 6 is the first index past the end.
  EXPECT_THROW(table.binned_value(0, 6), gd::InternalError);
  EXPECT_THROW(table.feature_value(0, 6), gd::InternalError);
}

TEST(InferenceTable, EmptyBoundaryListAndEmptyInput) {
  // Without bounds there is a single bin, so even NaN and 1e9 read as bin 0.
  std::vector<FeaturePreprocessing> pre = {numeric({})};
  auto table = InferenceTable::from_columns({{-5.0, 0.0, 1e9, kNaN}}, pre);
  for (std::size_t row = 0; row < 4; ++row) EXPECT_EQ(table.binned_value(0, row), 0);
  // No rows is valid input for a model that has features; no width is checked because there is no
  // row to check.
  EXPECT_EQ(InferenceTable::from_rows({}, pre).n_rows(), 0u);

  // A model without features: a table of 0 rows whatever the input's row count.
  std::vector<FeaturePreprocessing> none;
  // The three rows have width 0, which matches the model, so this is not a ragged input. The
  // sparse call below likewise drops its declared 7 rows.
  EXPECT_EQ(InferenceTable::from_rows({{}, {}, {}}, none).n_rows(), 0u);
  EXPECT_EQ(InferenceTable::from_columns({}, none).n_rows(), 0u);
  EXPECT_EQ(InferenceTable::from_sparse_binary_columns(7, 0, {}, none).n_rows(), 0u);
  EXPECT_EQ(InferenceTable::from_named_columns({}, none).n_rows(), 0u);
}

TEST(InferenceTable, NamedColumnsInFeatureOrder) {
  auto pre = two_numeric();
  // Map order is by name; columns land by index whatever the order given.
  gc::NamedColumns columns;
  // f1 is filled before f0, so a table that followed insertion order would swap the two features
  // and fail the reads below.
  columns["f1"] = {0.4, 0.6};
  columns["f0"] = {1.5, 0.5};
  auto table = InferenceTable::from_named_columns(std::move(columns), pre);
  EXPECT_EQ(table.feature_value(0, 0), 1.5);
  EXPECT_EQ(table.feature_value(1, 0), 0.4);
  // 1.5 lies above the bound 1.0 and not above 2.0, hence bin 1.
  EXPECT_EQ(table.binned_value(0, 0), 1);
  EXPECT_EQ(table.binned_value(1, 1), 0);  // above every bound: the last bin
  // An extra entry that names a feature (f01, f+1) passes the name check; its
  // length, first in name order, is the expected row count.
  gc::NamedColumns extra;
  // '+' sorts before '0', so "f+1" comes first and its single value sets the expected length to 1,
  // which f0 and f1 then meet.
  extra["f+1"] = {9.0};
  extra["f0"] = {1.0};
  extra["f1"] = {0.1};
  EXPECT_EQ(InferenceTable::from_named_columns(std::move(extra), pre).n_rows(), 1u);
}

TEST(InferenceTable, SparseColumns) {
  std::vector<FeaturePreprocessing> pre = {binary(), binary()};
  // Each inner list holds the row indexes where that feature is 1, and rows not listed are 0. The
  // list {3, 0, 3} shows that order does not matter and that a repeated row is accepted; the empty
  // list gives a column of zeros.
  auto table = InferenceTable::from_sparse_binary_columns(4, 2, {{3, 0, 3}, {}}, pre);
  ASSERT_EQ(table.n_rows(), 4u);
  EXPECT_EQ(table.binned_value(0, 0), 1);
  EXPECT_EQ(table.binned_value(0, 1), 0);
  EXPECT_EQ(table.binned_value(0, 3), 1);
  EXPECT_EQ(table.feature_value(0, 3), 1.0);
  EXPECT_EQ(table.binned_value(1, 3), 0);
  // More lists than features break the caller's contract.
  EXPECT_THROW(InferenceTable::from_sparse_binary_columns(4, 2, {{}, {}, {}}, pre),
               gd::InternalError);
}

TEST(InferenceTable, InputErrorsAndTheirOrder) {
  auto mixed_pre = mixed();
  auto numeric_pre = two_numeric();
  // Builds the map from a braced list of pairs. A name given twice would keep only its last
  // values, so a case cannot express duplicate names this way.
  auto named = [](std::vector<std::pair<std::string, std::vector<double>>> entries) {
    gc::NamedColumns columns;
    for (auto& [name, values] : entries) columns[name] = values;
    return columns;
  };
  // The lambdas hold references to the preprocessing lists and to the helper above, so the table
  // has to be run while these locals are alive.
  expect_errors({
      // Rows: width checked against the model, row by row, before any value.
      {"ragged first row", [&] { InferenceTable::from_rows({{1.0, 0.0, 2.0}, {1.0}}, numeric_pre); },
       PredictError::Kind::RaggedRows, "Ragged inference row at index 0: expected 2 columns, found 3."},
      {"ragged before binary", [&] { InferenceTable::from_rows({{1.0, 0.5}, {1.0}}, mixed_pre); },
       PredictError::Kind::RaggedRows, "Ragged inference row at index 1: expected 2 columns, found 1."},
      {"binary -0", [&] { InferenceTable::from_rows({{1, 0}, {1, 1}, {1, -0.0}}, mixed_pre); },
       PredictError::Kind::InvalidBinaryValue,
       "Feature 1 at row 2 must be binary for inference, found -0."},
      {"binary 0.5", [&] { InferenceTable::from_rows({{1, 0.5}}, mixed_pre); },
       PredictError::Kind::InvalidBinaryValue,
       "Feature 1 at row 0 must be binary for inference, found 0.5."},
      {"binary NaN", [&] { InferenceTable::from_rows({{1, kNaN}}, mixed_pre); },
       PredictError::Kind::InvalidBinaryValue,
       "Feature 1 at row 0 must be binary for inference, found NaN."},
      // Columns: count, then each column's length and values before the next.
      {"column count", [&] { InferenceTable::from_columns({{1.0}}, numeric_pre); },
       PredictError::Kind::FeatureCountMismatch, "Inference input has 1 features, but the model expects 2."},
      {"column length", [&] { InferenceTable::from_columns({{1, 2}, {1}}, numeric_pre); },
       PredictError::Kind::ColumnLengthMismatch, "Feature 'f1' has 1 values, expected 2."},
      {"binary before later length",
       [&] {
         // The second column is also too short, with 1 value against 2, but the 2.0 in the first
         // column is met earlier and decides the error.
         std::vector<FeaturePreprocessing> pre = {binary(), numeric({})};
         InferenceTable::from_columns({{2.0, 1.0}, {1.0}}, pre);
       },
       PredictError::Kind::InvalidBinaryValue, "Feature 0 at row 0 must be binary for inference, found 2."},
      // Named columns.
      {"unexpected", [&] { InferenceTable::from_named_columns(named({{"f0", {1}}, {"f1", {1}}, {"x", {1}}}), numeric_pre); },
       PredictError::Kind::UnexpectedFeature, "Unexpected feature 'x'."},
      {"missing", [&] { InferenceTable::from_named_columns(named({{"f0", {1}}, {"f2", {1}}}), numeric_pre); },
       PredictError::Kind::MissingFeature, "Missing required feature 'f1'."},
      {"index not below n", [&] { InferenceTable::from_named_columns(named({{"f0", {1}}, {"f1", {1}}, {"f10", {1}}}), numeric_pre); },
       PredictError::Kind::UnexpectedFeature, "Unexpected feature 'f10'."},
      {"missing before unexpected", [&] { InferenceTable::from_named_columns(named({{"f0", {1}}, {"zz", {1}}, {"yy", {1}}}), numeric_pre); },
       PredictError::Kind::MissingFeature, "Missing required feature 'f1'."},
      {"overflowing index", [&] { InferenceTable::from_named_columns(named({{"f0", {1}}, {"f1", {1}}, {"f99999999999999999999", {1}}}), numeric_pre); },
       PredictError::Kind::UnexpectedFeature, "Unexpected feature 'f99999999999999999999'."},
      {"bare f", [&] { InferenceTable::from_named_columns(named({{"f", {1}}, {"f0", {1}}, {"f1", {1}}}), numeric_pre); },
       PredictError::Kind::UnexpectedFeature, "Unexpected feature 'f'."},
      {"named length", [&] { InferenceTable::from_named_columns(named({{"f0", {1, 2, 3}}, {"f1", {1, 2}}}), numeric_pre); },
       PredictError::Kind::ColumnLengthMismatch, "Feature 'f1' has 2 values, expected 3."},
      {"no features, any entry", [&] { InferenceTable::from_named_columns(named({{"f0", {}}}), {}); },
       PredictError::Kind::UnexpectedFeature, "Unexpected feature 'f0'."},
      // Sparse columns.
      {"sparse count", [&] {
         // The declared feature count, 2, is compared with the model's 1, although only one list
         // is passed.
         std::vector<FeaturePreprocessing> pre = {binary()};
         InferenceTable::from_sparse_binary_columns(5, 2, {{0}}, pre);
       },
       PredictError::Kind::FeatureCountMismatch, "Inference input has 2 features, but the model expects 1."},
      {"sparse row beyond", [&] {
         // Five rows allow indexes 0 to 4. Index 5 would need 6 rows, which is where the 6 in the
         // message comes from.
         std::vector<FeaturePreprocessing> pre = {binary()};
         InferenceTable::from_sparse_binary_columns(5, 1, {{0, 5}}, pre);
       },
       PredictError::Kind::ColumnLengthMismatch, "Feature 'f0' has 6 values, expected 5."},
      {"sparse numeric feature", [&] { InferenceTable::from_sparse_binary_columns(3, 2, {{0}, {}}, mixed_pre); },
       PredictError::Kind::InvalidBinaryValue, "Feature 0 at row 0 must be binary for inference, found 1."},
      {"sparse numeric even when empty", [&] {
         // A numeric feature is refused for its type alone. Its list is empty, yet the message
         // still names row 0 and the value 1.
         std::vector<FeaturePreprocessing> pre = {binary(), numeric({{0, 1.0}})};
         InferenceTable::from_sparse_binary_columns(3, 2, {{0}, {}}, pre);
       },
       PredictError::Kind::InvalidBinaryValue, "Feature 1 at row 0 must be binary for inference, found 1."},
      {"sparse fewer lists", [&] {
         // The declared count matches the model, so it is the number of lists, 1, that is
         // reported. Too few lists is an input error, unlike too many, which raises InternalError.
         std::vector<FeaturePreprocessing> pre = {binary(), binary()};
         InferenceTable::from_sparse_binary_columns(3, 2, {{0}}, pre);
       },
       PredictError::Kind::FeatureCountMismatch, "Inference input has 1 features, but the model expects 2."},
  });
}
