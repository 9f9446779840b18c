#pragma once
// Errors users see from the model: prediction input, introspection,
// optimization and the compiled artifact. Each error's what() is its fixed
// one-line message; the kind and the values it prints stay readable.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "gravelwick/core/ir/ir_error.hpp"
#include "gravelwick/data/errors.hpp"

namespace gravelwick_core {

// Error of prediction input (and of asking a regression model for probabilities).
class PredictError : public gravelwick_data::Error {
 public:
  enum class Kind : std::uint8_t {
    ProbabilityPredictionRequiresClassification = 0,
    RaggedRows = 1,
    FeatureCountMismatch = 2,
    ColumnLengthMismatch = 3,
    MissingFeature = 4,
    UnexpectedFeature = 5,
    InvalidBinaryValue = 6,
    NullValue = 7,
    UnsupportedFeatureType = 8,
    Polars = 9,
  };

  static PredictError probability_prediction_requires_classification();
  static PredictError ragged_rows(std::size_t row, std::size_t expected, std::size_t actual);
  static PredictError feature_count_mismatch(std::size_t expected, std::size_t actual);
  static PredictError column_length_mismatch(std::string feature, std::size_t expected,
                                             std::size_t actual);
  static PredictError missing_feature(std::string name);
  static PredictError unexpected_feature(std::string name);
  static PredictError invalid_binary_value(std::size_t feature_index, std::size_t row_index,
                                           double value);
  static PredictError null_value(std::string feature, std::size_t row_index);
  static PredictError unsupported_feature_type(std::string feature, std::string dtype);
  static PredictError polars(std::string text);

  Kind kind() const { return kind_; }
  // Row-like counts: `row` (RaggedRows), `row_index` (InvalidBinaryValue, NullValue).
  std::size_t row() const { return row_; }
  std::size_t expected() const { return expected_; }
  std::size_t actual() const { return actual_; }
  std::size_t feature_index() const { return feature_index_; }
  double value() const { return value_; }
  // Feature name, missing/unexpected name, or polars text.
  const std::string& text() const { return text_; }
  const std::string& dtype() const { return dtype_; }

  // Variant name followed by the fields in declaration order, for diagnostics.
  std::string debug_string() const;

 private:
  PredictError(Kind kind, std::string message) : Error(message), kind_(kind) {}

  Kind kind_;
  std::size_t row_ = 0;
  std::size_t expected_ = 0;
  std::size_t actual_ = 0;
  std::size_t feature_index_ = 0;
  double value_ = 0.0;
  std::string text_;
  std::string dtype_;
};

// Error of the per-tree introspection operations.
class IntrospectionError : public gravelwick_data::Error {
 public:
  enum class Kind : std::uint8_t {
    TreeIndexOutOfBounds = 0,
    NodeIndexOutOfBounds = 1,
    LevelIndexOutOfBounds = 2,
    LeafIndexOutOfBounds = 3,
    ObliviousTreeHasNoNodes = 4,
    NodeTreeHasNoLevels = 5,
  };

  static IntrospectionError tree_index_out_of_bounds(std::uint64_t index, std::uint64_t available);
  static IntrospectionError node_index_out_of_bounds(std::uint64_t index, std::uint64_t available);
  static IntrospectionError level_index_out_of_bounds(std::uint64_t index, std::uint64_t available);
  static IntrospectionError leaf_index_out_of_bounds(std::uint64_t index, std::uint64_t available);
  static IntrospectionError oblivious_tree_has_no_nodes();
  static IntrospectionError node_tree_has_no_levels();

  Kind kind() const { return kind_; }
  std::uint64_t index() const { return index_; }
  std::uint64_t available() const { return available_; }

 private:
  IntrospectionError(Kind kind, std::string message, std::uint64_t index, std::uint64_t available)
      : Error(message), kind_(kind), index_(index), available_(available) {}

  Kind kind_;
  std::uint64_t index_;
  std::uint64_t available_;
};

// Error of building an optimized model.
class OptimizeError : public gravelwick_data::Error {
 public:
  enum class Kind : std::uint8_t {
    InvalidPhysicalCoreCount = 0,
    ThreadPoolBuildFailed = 1,
    // Kept for the error's full variant list; nothing produces it.
    UnsupportedModelType = 2,
  };

  static OptimizeError invalid_physical_core_count(std::uint64_t requested, std::uint64_t available);
  static OptimizeError thread_pool_build_failed(std::string text);
  static OptimizeError unsupported_model_type(std::string model_type);

  Kind kind() const { return kind_; }
  std::uint64_t requested() const { return requested_; }
  std::uint64_t available() const { return available_; }
  const std::string& text() const { return text_; }

 private:
  OptimizeError(Kind kind, std::string message) : Error(message), kind_(kind) {}

  Kind kind_;
  std::uint64_t requested_ = 0;
  std::uint64_t available_ = 0;
  std::string text_;
};

// Error of writing and reading a compiled artifact. The Ir and Optimize kinds
// carry the wrapped error and print its message unchanged.
class CompiledArtifactError : public gravelwick_data::Error {
 public:
  enum class Kind : std::uint8_t {
    TooShort = 0,
    InvalidMagic = 1,
    UnsupportedVersion = 2,
    UnsupportedBackend = 3,
    Encode = 4,
    Decode = 5,
    Ir = 6,
    Optimize = 7,
  };

  static CompiledArtifactError too_short(std::size_t minimum, std::size_t found);
  static CompiledArtifactError invalid_magic(std::array<std::uint8_t, 4> bytes);
  static CompiledArtifactError unsupported_version(std::uint16_t version);
  static CompiledArtifactError unsupported_backend(std::uint16_t backend);
  static CompiledArtifactError encode(std::string text);
  static CompiledArtifactError decode(std::string text);
  static CompiledArtifactError ir(const ir::IrError& error);
  static CompiledArtifactError optimize(const OptimizeError& error);

  Kind kind() const { return kind_; }
  std::size_t minimum() const { return minimum_; }
  std::size_t found() const { return found_; }
  const std::array<std::uint8_t, 4>& magic() const { return magic_; }
  std::uint16_t code() const { return code_; }
  const std::string& text() const { return text_; }
  // The wrapped error of the Ir and Optimize kinds, else null.
  const ir::IrError* ir_error() const { return ir_error_.get(); }
  const OptimizeError* optimize_error() const { return optimize_error_.get(); }

 private:
  CompiledArtifactError(Kind kind, std::string message) : Error(message), kind_(kind) {}

  Kind kind_;
  std::size_t minimum_ = 0;
  std::size_t found_ = 0;
  std::array<std::uint8_t, 4> magic_{};
  std::uint16_t code_ = 0;
  std::string text_;
  std::shared_ptr<const ir::IrError> ir_error_;
  std::shared_ptr<const OptimizeError> optimize_error_;
};

}  // namespace gravelwick_core
