#pragma once
// The error of reading an IR document and of rebuilding a model from it.
#include <cstdint>
#include <string>
#include <utility>

#include "gravelwick/data/errors.hpp"

namespace gravelwick_core::ir {

class IrError : public gravelwick_data::Error {
 public:
  enum class Kind : std::uint8_t {
    UnsupportedIrVersion = 0,
    UnsupportedIrFormat = 1,
    UnsupportedAlgorithm = 2,
    UnsupportedTask = 3,
    UnsupportedTreeType = 4,
    InvalidTreeCount = 5,
    UnsupportedTreeRepresentation = 6,
    InvalidFeatureCount = 7,
    MissingClassLabels = 8,
    InvalidLeafPayload = 9,
    InvalidTreeNode = 10,
    InvalidPreprocessing = 11,
    InvalidInferenceOptions = 12,
    InvalidJson = 13,
  };

  static IrError unsupported_ir_version(std::string version);
  static IrError unsupported_ir_format(std::string format);
  static IrError unsupported_algorithm(std::string algorithm);
  static IrError unsupported_task(std::string task);
  static IrError unsupported_tree_type(std::string tree_type);
  static IrError invalid_tree_count(std::uint64_t found);
  static IrError unsupported_tree_representation(std::string representation);
  static IrError invalid_feature_count(std::uint64_t input_schema_count,
                                       std::uint64_t preprocessing_count);
  static IrError missing_class_labels();
  static IrError invalid_leaf_payload(std::string detail);
  static IrError invalid_tree_node(std::string detail);
  static IrError invalid_preprocessing(std::string detail);
  static IrError invalid_inference_options(std::string detail);
  static IrError invalid_json(std::string reader_message);

  Kind kind() const { return kind_; }
  // The text that fills the message (empty for the count-only kinds).
  const std::string& detail() const { return detail_; }
  // InvalidTreeCount: the count found. InvalidFeatureCount: the input schema's count.
  std::uint64_t first_count() const { return first_count_; }
  // InvalidFeatureCount: the count the preprocessing section implies.
  std::uint64_t second_count() const { return second_count_; }

 private:
  IrError(Kind kind, std::string message, std::string detail)
      : Error(message), kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::uint64_t first_count_ = 0;
  std::uint64_t second_count_ = 0;
};

}  // namespace gravelwick_core::ir

namespace gravelwick_core {
using ir::IrError;
}  // namespace gravelwick_core
