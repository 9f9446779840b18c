/*
 * Builds the IrError values that report why an IR document was rejected. A factory that takes text
 * joins it to a fixed prefix through `wrap`, then hands the kind, the finished message and the raw
 * text to the IrError constructor. The two count factories put the numbers into the sentence, pass
 * an empty detail and store the numbers in the count fields afterwards, so a caller can read them
 * without parsing the message.
 */
#include "gravelwick/core/ir/ir_error.hpp"

#include <string>
#include <utility>

namespace gravelwick_core::ir {

namespace {
// Adds the closing period itself, so a detail should come without one: "Unsupported task: " and
// "ranking" give "Unsupported task: ranking."
std::string wrap(const char* prefix, const std::string& detail) {
  return std::string(prefix) + detail + ".";
}
}  // namespace

IrError IrError::unsupported_ir_version(std::string version) {
  // The message has to be built before the return statement, which moves `version` away. `wrap`
  // takes the text by const reference and leaves it intact for that move. The factories below keep
  // the same order.
  std::string message = wrap("Unsupported IR version: ", version);
  return IrError(Kind::UnsupportedIrVersion, std::move(message), std::move(version));
}

IrError IrError::unsupported_ir_format(std::string format) {
  std::string message = wrap("Unsupported IR format: ", format);
  return IrError(Kind::UnsupportedIrFormat, std::move(message), std::move(format));
}

IrError IrError::unsupported_algorithm(std::string algorithm) {
  std::string message = wrap("Unsupported algorithm: ", algorithm);
  return IrError(Kind::UnsupportedAlgorithm, std::move(message), std::move(algorithm));
}

IrError IrError::unsupported_task(std::string task) {
  std::string message = wrap("Unsupported task: ", task);
  return IrError(Kind::UnsupportedTask, std::move(message), std::move(task));
}

IrError IrError::unsupported_tree_type(std::string tree_type) {
  std::string message = wrap("Unsupported tree type: ", tree_type);
  return IrError(Kind::UnsupportedTreeType, std::move(message), std::move(tree_type));
}

IrError IrError::invalid_tree_count(std::uint64_t found) {
  IrError error(Kind::InvalidTreeCount,
                "Expected exactly one tree in the IR, found " + std::to_string(found) + ".", "");
  // The constructor arguments carry no number, so the count is set on the finished object. With
  // `found` = 3 the message ends in "found 3." and `first_count_` is 3.
  error.first_count_ = found;
  return error;
}

IrError IrError::unsupported_tree_representation(std::string representation) {
  std::string message = wrap("Unsupported tree representation: ", representation);
  return IrError(Kind::UnsupportedTreeRepresentation, std::move(message),
                 std::move(representation));
}

IrError IrError::invalid_feature_count(std::uint64_t input_schema_count,
                                       std::uint64_t preprocessing_count) {
  IrError error(Kind::InvalidFeatureCount,
                "Input schema declares " + std::to_string(input_schema_count) +
                    " features, but preprocessing declares " +
                    std::to_string(preprocessing_count) + ".",
                "");
  // The order matters to readers of the error: first is the input schema's count, second is the
  // preprocessing count, matching their order in the message.
  error.first_count_ = input_schema_count;
  error.second_count_ = preprocessing_count;
  return error;
}

IrError IrError::missing_class_labels() {
  return IrError(Kind::MissingClassLabels, "Classification IR requires explicit class labels.", "");
}

IrError IrError::invalid_leaf_payload(std::string detail) {
  std::string message = wrap("Invalid leaf payload: ", detail);
  return IrError(Kind::InvalidLeafPayload, std::move(message), std::move(detail));
}

IrError IrError::invalid_tree_node(std::string detail) {
  std::string message = wrap("Invalid tree node: ", detail);
  return IrError(Kind::InvalidTreeNode, std::move(message), std::move(detail));
}

IrError IrError::invalid_preprocessing(std::string detail) {
  std::string message = wrap("Invalid preprocessing section: ", detail);
  return IrError(Kind::InvalidPreprocessing, std::move(message), std::move(detail));
}

IrError IrError::invalid_inference_options(std::string detail) {
  std::string message = wrap("Invalid inference options: ", detail);
  return IrError(Kind::InvalidInferenceOptions, std::move(message), std::move(detail));
}

IrError IrError::invalid_json(std::string reader_message) {
  std::string message = wrap("Invalid JSON: ", reader_message);
  return IrError(Kind::InvalidJson, std::move(message), std::move(reader_message));
}

}  // namespace gravelwick_core::ir
