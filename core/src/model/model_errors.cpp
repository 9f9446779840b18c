/*
 * Builds the errors raised by prediction, tree inspection, inference optimisation and compiled
 * artifacts. Each factory puts together the full message, passes it on with a kind, and keeps the
 * facts behind it in fields where there are any, so that code can react to an error without
 * parsing its text. PredictError can also print itself in a structured debug form, rebuilt from
 * the kind and those fields. An artifact error that wraps another error takes over its message and
 * holds a shared copy of it.
 */
#include "gravelwick/core/model/model_errors.hpp"

#include <string>
#include <utility>

#include "gravelwick/data/float_text.hpp"

namespace gravelwick_core {

using gravelwick_data::float_text;

namespace {
// Sizes, 16-bit codes and single bytes all widen to 64 bits here, so one helper prints them as
// decimal numbers.
std::string num(std::uint64_t value) { return std::to_string(value); }
// The text goes between the quotes unchanged, with no escaping of quotes inside it.
std::string quoted(const std::string& text) { return "'" + text + "'"; }
}  // namespace

// ---- PredictError ----

PredictError PredictError::probability_prediction_requires_classification() {
  // The kind and the fixed sentence say everything, so no field is filled.
  return PredictError(Kind::ProbabilityPredictionRequiresClassification,
                      "predict_proba is only available for classification models.");
}

// from_rows passes a zero-based row index. Row 2 with 4 expected and 3 found reads "Ragged
// inference row at index 2: expected 4 columns, found 3."
PredictError PredictError::ragged_rows(std::size_t row, std::size_t expected, std::size_t actual) {
  PredictError error(Kind::RaggedRows, "Ragged inference row at index " + num(row) +
                                           ": expected " + num(expected) + " columns, found " +
                                           num(actual) + ".");
  error.row_ = row;
  error.expected_ = expected;
  error.actual_ = actual;
  return error;
}

// The expected count is the first argument but comes last in the message. Both have the same type,
// so swapped arguments would compile and give a misleading error.
PredictError PredictError::feature_count_mismatch(std::size_t expected, std::size_t actual) {
  PredictError error(Kind::FeatureCountMismatch, "Inference input has " + num(actual) +
                                                     " features, but the model expects " +
                                                     num(expected) + ".");
  error.expected_ = expected;
  error.actual_ = actual;
  return error;
}

PredictError PredictError::column_length_mismatch(std::string feature, std::size_t expected,
                                                  std::size_t actual) {
  // The message is built before feature is moved into text_ below; the other way round it could
  // show an empty name. The later factories that move a string keep the same order.
  PredictError error(Kind::ColumnLengthMismatch, "Feature " + quoted(feature) + " has " +
                                                     num(actual) + " values, expected " +
                                                     num(expected) + ".");
  error.text_ = std::move(feature);
  error.expected_ = expected;
  error.actual_ = actual;
  return error;
}

// from_named_columns passes the name it looked up, such as "f1", not one taken from the input.
PredictError PredictError::missing_feature(std::string name) {
  PredictError error(Kind::MissingFeature, "Missing required feature " + quoted(name) + ".");
  error.text_ = std::move(name);
  return error;
}

// Here the name is the caller's own, copied from the input column that matched no model feature.
PredictError PredictError::unexpected_feature(std::string name) {
  PredictError error(Kind::UnexpectedFeature, "Unexpected feature " + quoted(name) + ".");
  error.text_ = std::move(name);
  return error;
}

PredictError PredictError::invalid_binary_value(std::size_t feature_index, std::size_t row_index,
                                                double value) {
  // Identifies the feature by position instead of by name, and formats the value with float_text,
  // as debug_string does, so both forms show the same number.
  PredictError error(Kind::InvalidBinaryValue,
                     "Feature " + num(feature_index) + " at row " + num(row_index) +
                         " must be binary for inference, found " + float_text(value) + ".");
  error.feature_index_ = feature_index;
  error.row_ = row_index;
  error.value_ = value;
  return error;
}

PredictError PredictError::null_value(std::string feature, std::size_t row_index) {
  PredictError error(Kind::NullValue, "Feature " + quoted(feature) +
                                          " contains a null value at row " + num(row_index) + ".");
  error.text_ = std::move(feature);
  // Shares row_ with the ragged-row and binary-value errors; kind_ tells which meaning applies.
  error.row_ = row_index;
  return error;
}

PredictError PredictError::unsupported_feature_type(std::string feature, std::string dtype) {
  PredictError error(Kind::UnsupportedFeatureType,
                     "Feature " + quoted(feature) + " has unsupported dtype " + quoted(dtype) + ".");
  // Both strings are already in the message, so they can be moved. The feature name goes to the
  // shared text_ field and the type name to dtype_.
  error.text_ = std::move(feature);
  error.dtype_ = std::move(dtype);
  return error;
}

PredictError PredictError::polars(std::string text) {
  // The closing period is added here, so text reads best as a phrase without one.
  PredictError error(Kind::Polars, "Polars inference failed: " + text + ".");
  error.text_ = std::move(text);
  return error;
}

// Each case reads just the fields that its factory filled. The labels are not the member names:
// text_ prints as feature and row_ may print as row_index. The ragged-row example above becomes
// "RaggedRows { row: 2, expected: 4, actual: 3 }".
std::string PredictError::debug_string() const {
  // Adds double quotes but does not escape the content, so the result is meant for reading and not
  // for parsing back.
  auto text = [](const std::string& s) { return "\"" + s + "\""; };
  // Without a default label, compilers that warn about unhandled enumerators can point out a new
  // kind that has no case here.
  switch (kind_) {
    case Kind::ProbabilityPredictionRequiresClassification:
      return "ProbabilityPredictionRequiresClassification";
    case Kind::RaggedRows:
      return "RaggedRows { row: " + num(row_) + ", expected: " + num(expected_) +
             ", actual: " + num(actual_) + " }";
    case Kind::FeatureCountMismatch:
      return "FeatureCountMismatch { expected: " + num(expected_) + ", actual: " + num(actual_) +
             " }";
    case Kind::ColumnLengthMismatch:
      return "ColumnLengthMismatch { feature: " + text(text_) + ", expected: " + num(expected_) +
             ", actual: " + num(actual_) + " }";
    case Kind::MissingFeature:
      return "MissingFeature(" + text(text_) + ")";
    case Kind::UnexpectedFeature:
      return "UnexpectedFeature(" + text(text_) + ")";
    case Kind::InvalidBinaryValue:
      return "InvalidBinaryValue { feature_index: " + num(feature_index_) +
             ", row_index: " + num(row_) + ", value: " + float_text(value_) + " }";
    case Kind::NullValue:
      return "NullValue { feature: " + text(text_) + ", row_index: " + num(row_) + " }";
    case Kind::UnsupportedFeatureType:
      return "UnsupportedFeatureType { feature: " + text(text_) + ", dtype: " + text(dtype_) +
             " }";
    case Kind::Polars:
      return "Polars(" + text(text_) + ")";
  }
  // Reached only if kind_ holds a value that none of the cases match; it also gives the function a
  // return on that path.
  return "PredictError";
}

// ---- IntrospectionError ----

IntrospectionError IntrospectionError::tree_index_out_of_bounds(std::uint64_t index,
                                                                std::uint64_t available) {
  // Unlike the PredictError factories, index and available go straight to the constructor. Indexes
  // start at zero, so index 3 in a model with 3 trees is already out of bounds.
  return IntrospectionError(Kind::TreeIndexOutOfBounds,
                            "Tree index " + num(index) + " is out of bounds for model with " +
                                num(available) + " trees.",
                            index, available);
}

// The index has two sources: tree_node_of passes a position in the node list, while
// collect_leaf_depths passes a node id that was not found.
IntrospectionError IntrospectionError::node_index_out_of_bounds(std::uint64_t index,
                                                                std::uint64_t available) {
  return IntrospectionError(Kind::NodeIndexOutOfBounds,
                            "Node index " + num(index) + " is out of bounds for tree with " +
                                num(available) + " nodes.",
                            index, available);
}

// tree_level_of passes the number of stored levels as available, so 0 there means that no index
// could have worked.
IntrospectionError IntrospectionError::level_index_out_of_bounds(std::uint64_t index,
                                                                 std::uint64_t available) {
  return IntrospectionError(Kind::LevelIndexOutOfBounds,
                            "Level index " + num(index) + " is out of bounds for tree with " +
                                num(available) + " levels.",
                            index, available);
}

// For a node tree, available is the number of Leaf nodes counted during the search, not the size
// of the node list.
IntrospectionError IntrospectionError::leaf_index_out_of_bounds(std::uint64_t index,
                                                                std::uint64_t available) {
  return IntrospectionError(Kind::LeafIndexOutOfBounds,
                            "Leaf index " + num(index) + " is out of bounds for tree with " +
                                num(available) + " leaves.",
                            index, available);
}

IntrospectionError IntrospectionError::oblivious_tree_has_no_nodes() {
  // No index is involved, so the two zeros merely fill the constructor's arguments and should not
  // be read as a position or a count.
  return IntrospectionError(
      Kind::ObliviousTreeHasNoNodes,
      "This tree uses oblivious-level representation; inspect levels or leaves instead.", 0, 0);
}

IntrospectionError IntrospectionError::node_tree_has_no_levels() {
  // Mirrors the error above for the opposite mismatch, again with zeros as fillers.
  return IntrospectionError(Kind::NodeTreeHasNoLevels,
                            "This tree uses node-tree representation; inspect nodes instead.", 0,
                            0);
}

// ---- OptimizeError ----

OptimizeError OptimizeError::invalid_physical_core_count(std::uint64_t requested,
                                                         std::uint64_t available) {
  // The requested and available counts are kept in fields as well, so a caller could retry with
  // the available number without reading the message.
  OptimizeError error(Kind::InvalidPhysicalCoreCount,
                      "Requested " + num(requested) +
                          " physical cores, but the available physical core count is " +
                          num(available) + ".");
  error.requested_ = requested;
  error.available_ = available;
  return error;
}

OptimizeError OptimizeError::thread_pool_build_failed(std::string text) {
  // Only the cause's text is kept, not an error object, unlike the artifact errors below that wrap
  // another error.
  OptimizeError error(Kind::ThreadPoolBuildFailed,
                      "Failed to build inference thread pool: " + text + ".");
  error.text_ = std::move(text);
  return error;
}

OptimizeError OptimizeError::unsupported_model_type(std::string model_type) {
  // The model type is quoted in the message, while text_ receives it without quotes.
  OptimizeError error(Kind::UnsupportedModelType,
                      "Optimized inference is not supported for model type " + quoted(model_type) +
                          ".");
  error.text_ = std::move(model_type);
  return error;
}

// ---- CompiledArtifactError ----

CompiledArtifactError CompiledArtifactError::too_short(std::size_t minimum, std::size_t found) {
  // minimum is the least number of bytes required and found is the number present; a minimum of 8
  // and 5 found reads "expected at least 8 bytes, found 5."
  CompiledArtifactError error(Kind::TooShort, "Compiled artifact is too short: expected at least " +
                                                  num(minimum) + " bytes, found " + num(found) +
                                                  ".");
  error.minimum_ = minimum;
  error.found_ = found;
  return error;
}

CompiledArtifactError CompiledArtifactError::invalid_magic(std::array<std::uint8_t, 4> bytes) {
  std::string list = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The separator goes before each element except the first, so bytes 1, 2, 3, 4 print as "[1,
    // 2, 3, 4]" with no trailing comma.
    if (i > 0) list += ", ";
    list += num(bytes[i]);
  }
  list += "]";
  CompiledArtifactError error(Kind::InvalidMagic,
                              "Compiled artifact has invalid magic bytes: " + list + ".");
  error.magic_ = bytes;
  return error;
}

CompiledArtifactError CompiledArtifactError::unsupported_version(std::uint16_t version) {
  CompiledArtifactError error(Kind::UnsupportedVersion,
                              "Unsupported compiled artifact version: " + num(version) + ".");
  // Version and backend errors both store their number in code_, so check the kind before
  // interpreting it.
  error.code_ = version;
  return error;
}

CompiledArtifactError CompiledArtifactError::unsupported_backend(std::uint16_t backend) {
  CompiledArtifactError error(Kind::UnsupportedBackend,
                              "Unsupported compiled artifact backend: " + num(backend) + ".");
  error.code_ = backend;
  return error;
}

CompiledArtifactError CompiledArtifactError::encode(std::string text) {
  // Encode and decode errors share text_ for the cause, and the kind tells the two directions
  // apart.
  CompiledArtifactError error(Kind::Encode, "Failed to encode compiled artifact: " + text + ".");
  error.text_ = std::move(text);
  return error;
}

CompiledArtifactError CompiledArtifactError::decode(std::string text) {
  CompiledArtifactError error(Kind::Decode, "Failed to decode compiled artifact: " + text + ".");
  error.text_ = std::move(text);
  return error;
}

CompiledArtifactError CompiledArtifactError::ir(const ir::IrError& wrapped) {
  // The wrapped message is used as it is, without a prefix, so just the kind shows that it passed
  // through the artifact code.
  CompiledArtifactError error(Kind::Ir, wrapped.what());
  // Copies the wrapped error, so the caller's object may go away afterwards. Holding it through a
  // shared pointer to const lets copies of this error share one unchanging instance.
  error.ir_error_ = std::make_shared<const ir::IrError>(wrapped);
  return error;
}

// Works like ir() but fills optimize_error_, so the kind tells which of the two pointers was set.
CompiledArtifactError CompiledArtifactError::optimize(const OptimizeError& wrapped) {
  CompiledArtifactError error(Kind::Optimize, wrapped.what());
  error.optimize_error_ = std::make_shared<const OptimizeError>(wrapped);
  return error;
}

}  // namespace gravelwick_core
