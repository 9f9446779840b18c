/*
 * Pins the message text of the prediction, IR, introspection, optimizer and compiled-artifact
 * errors. Each error is built through its static factory, its text is copied into a table, and one
 * helper compares the pairs. Further checks read back the kind and the stored fields, and confirm
 * that wrapping an error keeps both its text and its kind. The wording is compared in full, so any
 * change to a message must be made here as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gravelwick/core/ir/ir_error.hpp"
#include "gravelwick/core/model/model_errors.hpp"

namespace gc = gravelwick_core;
using gc::CompiledArtifactError;
using gc::IntrospectionError;
using gc::IrError;
using gc::OptimizeError;
using gc::PredictError;

namespace {
// The actual text is a std::string so that it is copied out of what() while the temporary error
// still exists. A stored pointer would dangle once the table had been built.
struct MessageCase {
  std::string actual;
  std::string expected;
};

// Uses EXPECT rather than ASSERT, so one wrong message does not hide later ones. The printed case
// number counts from zero in table order.
void expect_messages(const std::vector<MessageCase>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].actual, cases[i].expected) << "case " << i;
  }
}
}  // namespace

TEST(PredictErrorText, EveryVariantPrintsItsMessage) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Factories that take two counts want the expected one first, whatever order the sentence uses:
  // feature_count_mismatch(4, 3) prints 3 found and 4 expected. invalid_binary_value takes the
  // feature, then the row, then the value. That value is written without an exponent or a trailing
  // ".0", so 2.0 prints as 2, 1.5e-7 as 0.00000015 and 1e21 with all its digits. Negative zero
  // keeps its sign.
  expect_messages({
      {PredictError::probability_prediction_requires_classification().what(),
       "predict_proba is only available for classification models."},
      {PredictError::ragged_rows(0, 2, 3).what(),
       "Ragged inference row at index 0: expected 2 columns, found 3."},
      // actual first, then expected
      {PredictError::feature_count_mismatch(4, 3).what(),
       "Inference input has 3 features, but the model expects 4."},
      // feature, actual, expected
      {PredictError::column_length_mismatch("f1", 2, 1).what(),
       "Feature 'f1' has 1 values, expected 2."},
      {PredictError::missing_feature("f1").what(), "Missing required feature 'f1'."},
      {PredictError::unexpected_feature("x").what(), "Unexpected feature 'x'."},
      {PredictError::invalid_binary_value(0, 2, -0.0).what(),
       "Feature 0 at row 2 must be binary for inference, found -0."},
      {PredictError::invalid_binary_value(3, 1, 0.5).what(),
       "Feature 3 at row 1 must be binary for inference, found 0.5."},
      {PredictError::invalid_binary_value(1, 0, 2.0).what(),
       "Feature 1 at row 0 must be binary for inference, found 2."},
      {PredictError::invalid_binary_value(1, 0, nan).what(),
       "Feature 1 at row 0 must be binary for inference, found NaN."},
      {PredictError::invalid_binary_value(1, 0, -INFINITY).what(),
       "Feature 1 at row 0 must be binary for inference, found -inf."},
      {PredictError::invalid_binary_value(1, 0, 1e21).what(),
       "Feature 1 at row 0 must be binary for inference, found 1000000000000000000000."},
      {PredictError::invalid_binary_value(1, 0, 1.5e-7).what(),
       "Feature 1 at row 0 must be binary for inference, found 0.00000015."},
      {PredictError::null_value("f2", 7).what(), "Feature 'f2' contains a null value at row 7."},
      {PredictError::unsupported_feature_type("f0", "str").what(),
       "Feature 'f0' has unsupported dtype 'str'."},
      {PredictError::polars("boom").what(), "Polars inference failed: boom."},
  });
}

TEST(PredictErrorText, KindsAndFieldsAreKept) {
  // The two counts differ here, so swapped fields would show up. The feature name is read back
  // through the general text() accessor.
  auto e = PredictError::column_length_mismatch("f1", 5, 6);
  EXPECT_EQ(e.kind(), PredictError::Kind::ColumnLengthMismatch);
  EXPECT_EQ(e.text(), "f1");
  EXPECT_EQ(e.expected(), 5u);
  EXPECT_EQ(e.actual(), 6u);
  EXPECT_EQ(e.debug_string(), "ColumnLengthMismatch { feature: \"f1\", expected: 5, actual: 6 }");
  auto b = PredictError::invalid_binary_value(1, 0, 1.0);
  // The debug text writes the value 1.0 as 1, the same form the message uses.
  EXPECT_EQ(b.debug_string(), "InvalidBinaryValue { feature_index: 1, row_index: 0, value: 1 }");
  // A PredictError is a data-library Error, so callers catch one base type.
  const gravelwick_data::Error& base = b;
  EXPECT_STREQ(base.what(), "Feature 1 at row 0 must be binary for inference, found 1.");
}

TEST(IrErrorText, EveryVariantPrintsItsMessage) {
  // Most variants put the given detail after a fixed prefix and close with a full stop, so the
  // details passed in carry no full stop of their own.
  expect_messages({
      {IrError::unsupported_ir_version("1.0").what(), "Unsupported IR version: 1.0."},
      {IrError::unsupported_ir_format("onnx").what(), "Unsupported IR format: onnx."},
      {IrError::unsupported_algorithm("xgb").what(), "Unsupported algorithm: xgb."},
      {IrError::unsupported_task("ranking").what(), "Unsupported task: ranking."},
      {IrError::unsupported_tree_type("auto").what(), "Unsupported tree type: auto."},
      {IrError::invalid_tree_count(2).what(), "Expected exactly one tree in the IR, found 2."},
      {IrError::unsupported_tree_representation("node_tree").what(),
       "Unsupported tree representation: node_tree."},
      {IrError::invalid_feature_count(3, 6).what(),
       "Input schema declares 3 features, but preprocessing declares 6."},
      {IrError::missing_class_labels().what(), "Classification IR requires explicit class labels."},
      {IrError::invalid_leaf_payload("expected class_index leaf").what(),
       "Invalid leaf payload: expected class_index leaf."},
      {IrError::invalid_tree_node("duplicate node index 3").what(),
       "Invalid tree node: duplicate node index 3."},
      {IrError::invalid_preprocessing("every feature must have a preprocessing entry").what(),
       "Invalid preprocessing section: every feature must have a preprocessing entry."},
      {IrError::invalid_inference_options("unsupported criterion 'gain'").what(),
       "Invalid inference options: unsupported criterion 'gain'."},
      {IrError::invalid_json("trailing characters at line 1 column 5").what(),
       "Invalid JSON: trailing characters at line 1 column 5."},
  });
  // The counts have neutral accessor names, so their order carries the meaning: first the number
  // in the input schema, then the number in preprocessing.
  auto e = IrError::invalid_feature_count(3, 6);
  EXPECT_EQ(e.kind(), IrError::Kind::InvalidFeatureCount);
  EXPECT_EQ(e.first_count(), 3u);
  EXPECT_EQ(e.second_count(), 6u);
  // The largest 64-bit count must print in full, which a signed or narrower type on the way would
  // spoil.
  EXPECT_EQ(IrError::invalid_tree_count(18446744073709551615ull).what(),
            std::string("Expected exactly one tree in the IR, found 18446744073709551615."));
}

TEST(IntrospectionErrorText, EveryVariantPrintsItsMessage) {
  // The index comes first and the size second. Several cases use an index equal to the size, which
  // is the first invalid one because valid indexes end at size minus one. The noun stays plural
  // even for a size of 1. The last two errors concern a question that does not fit the tree's
  // shape, so they carry no numbers.
  expect_messages({
      {IntrospectionError::tree_index_out_of_bounds(1, 1).what(),
       "Tree index 1 is out of bounds for model with 1 trees."},
      {IntrospectionError::node_index_out_of_bounds(9, 3).what(),
       "Node index 9 is out of bounds for tree with 3 nodes."},
      {IntrospectionError::level_index_out_of_bounds(4, 2).what(),
       "Level index 4 is out of bounds for tree with 2 levels."},
      {IntrospectionError::leaf_index_out_of_bounds(2, 2).what(),
       "Leaf index 2 is out of bounds for tree with 2 leaves."},
      {IntrospectionError::oblivious_tree_has_no_nodes().what(),
       "This tree uses oblivious-level representation; inspect levels or leaves instead."},
      {IntrospectionError::node_tree_has_no_levels().what(),
       "This tree uses node-tree representation; inspect nodes instead."},
  });
}

TEST(OptimizeAndArtifactErrorText, EveryVariantPrintsItsMessage) {
  // These two errors are kept in variables because each is also wrapped in a CompiledArtifactError
  // below. The wrapped text can then be compared with the text of the error itself. The first
  // factory takes the requested core count, then the available one.
  auto optimize = OptimizeError::invalid_physical_core_count(0, 8);
  auto ir = IrError::unsupported_ir_version("2.0.0");
  // The magic bytes are printed as decimal numbers in a bracketed list, so 255 appears as 255 and
  // not as a character or a negative value.
  expect_messages({
      {optimize.what(),
       "Requested 0 physical cores, but the available physical core count is 8."},
      {OptimizeError::thread_pool_build_failed("no threads").what(),
       "Failed to build inference thread pool: no threads."},
      {OptimizeError::unsupported_model_type("svm").what(),
       "Optimized inference is not supported for model type 'svm'."},
      {CompiledArtifactError::too_short(8, 3).what(),
       "Compiled artifact is too short: expected at least 8 bytes, found 3."},
      {CompiledArtifactError::invalid_magic({1, 2, 3, 255}).what(),
       "Compiled artifact has invalid magic bytes: [1, 2, 3, 255]."},
      {CompiledArtifactError::unsupported_version(2).what(),
       "Unsupported compiled artifact version: 2."},
      {CompiledArtifactError::unsupported_backend(65535).what(),
       "Unsupported compiled artifact backend: 65535."},
      {CompiledArtifactError::encode("x").what(), "Failed to encode compiled artifact: x."},
      {CompiledArtifactError::decode("y").what(), "Failed to decode compiled artifact: y."},
      // Wrapped errors print their own text unchanged.
      {CompiledArtifactError::ir(ir).what(), "Unsupported IR version: 2.0.0."},
      {CompiledArtifactError::optimize(optimize).what(),
       "Requested 0 physical cores, but the available physical core count is 8."},
  });
  auto wrapped = CompiledArtifactError::ir(ir);
  // This has to be an ASSERT because the next line dereferences the pointer. Only the accessor
  // that matches the wrapped error gives a pointer, and the other one gives null.
  ASSERT_NE(wrapped.ir_error(), nullptr);
  EXPECT_EQ(wrapped.ir_error()->kind(), IrError::Kind::UnsupportedIrVersion);
  EXPECT_EQ(wrapped.optimize_error(), nullptr);
}
