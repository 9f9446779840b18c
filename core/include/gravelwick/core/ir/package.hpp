/*
 * Holds a whole trained model as nested value records, with ModelPackageIr at the root.
 * model_to_ir fills the tree from a Model, the JSON and CBOR readers fill it from a document, and
 * model_from_ir consumes it to rebuild the model. Because sections are held by value, each record
 * is defined before the one that contains it. Related facts, such as feature counts and class
 * labels, are stored in more than one section, and nothing here keeps them in step. The JSON
 * readers also accept a record as an array in declaration order, so reordering members changes
 * what such an array means.
 */
#pragma once
// The model document: `ModelPackageIr` and its sections.
//
// Plain values like the tree records (see tree.hpp): members in written
// order, no validation. `FeatureBinning` and `PostprocessingStep` are tagged
// records in the same style as the tagged tree records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gravelwick/core/ir/training_metadata.hpp"
#include "gravelwick/core/ir/tree.hpp"

namespace gravelwick_core::ir {

struct ProducerMetadata {
  std::string library{};
  std::string library_version{};
  std::string language{};
  std::string platform{};

  bool operator==(const ProducerMetadata&) const = default;
};

// How the outputs of the trees combine.
struct Aggregation {
  std::string kind{};
  std::vector<double> tree_weights{};
  bool normalize_by_weight_sum = false;
  // Absent and 0.0 are different states: they compare unequal, and only the absent one is omitted
  // from the document.
  std::optional<double> base_score{};  // left out when absent

  bool operator==(const Aggregation&) const = default;
};

struct ModelSection {
  std::string algorithm{};
  std::string task{};
  std::string tree_type{};
  // Stored apart from the alternative each entry of `trees` holds, so replacing the trees does not
  // update it.
  std::string representation{};  // a TreeDefinition tag value
  std::uint64_t num_features = 0;
  std::uint64_t num_outputs = 0;
  bool supports_missing = false;
  bool supports_categorical = false;
  bool is_ensemble = false;
  std::vector<TreeDefinition> trees{};
  Aggregation aggregation{};

  bool operator==(const ModelSection&) const = default;
};

struct InputFeature {
  std::uint64_t index = 0;
  std::string name{};
  std::string dtype{};
  std::string logical_type{};
  bool nullable = false;

  bool operator==(const InputFeature&) const = default;
};

struct InputSchema {
  // A separate number from `features.size()` and from the model section's `num_features`; adding a
  // feature means updating each of them.
  std::uint64_t feature_count = 0;
  std::vector<InputFeature> features{};
  std::string ordering{};
  std::string input_tensor_layout{};
  bool accepts_feature_names = false;

  bool operator==(const InputSchema&) const = default;
};

struct OutputField {
  std::string name{};
  std::string kind{};
  std::vector<std::uint64_t> shape{};  // empty for a scalar
  std::string dtype{};

  bool operator==(const OutputField&) const = default;
};

struct OutputSchema {
  std::vector<OutputField> raw_outputs{};
  std::vector<OutputField> final_outputs{};
  // When present, this wins over training_metadata.class_labels in classification_labels. An empty
  // list still counts as present, so use nullopt to mean that there are no labels here.
  std::optional<std::vector<double>> class_order{};  // left out when absent

  bool operator==(const OutputSchema&) const = default;
};

struct BoolEncoding {
  std::vector<std::string> false_values{};
  std::vector<std::string> true_values{};

  bool operator==(const BoolEncoding&) const = default;
};

struct TieBreaking {
  std::string classification{};
  std::string argmax{};

  bool operator==(const TieBreaking&) const = default;
};

struct Determinism {
  bool guaranteed = false;
  std::string notes{};

  bool operator==(const Determinism&) const = default;
};

struct InferenceOptions {
  std::string numeric_precision{};
  std::string threshold_comparison{};
  std::string nan_policy{};
  BoolEncoding bool_encoding{};
  TieBreaking tie_breaking{};
  Determinism determinism{};

  bool operator==(const InferenceOptions&) const = default;
};

// One bin of a numeric feature: `upper_bound` is the largest training value
// placed in bin `bin`. Also the in-memory entry of a numeric feature's
// preprocessing, so the document carries a model's boundaries unchanged.
struct NumericBinBoundary {
  std::uint16_t bin = 0;
  // A value goes to the first entry whose bound is at least that value. With bounds 1.5, 3.0 and
  // 7.0, the value 2.0 fails 1.5 and takes the second entry, while 9.0 passes every bound and
  // lands in the last. Bounds must therefore ascend. Non-finite bounds become null in JSON and are
  // restored from their position by place_null_bounds.
  double upper_bound = 0.0;

  // Doubles compare by value here, so a NaN bound makes an entry unequal even to its own copy, and
  // that carries up to the whole package.
  bool operator==(const NumericBinBoundary&) const = default;
};

// FeatureBinning, tagged by "kind".
namespace feature_binning {
struct Numeric {
  // Static, so it takes no part in comparison or storage; the active variant alternative alone
  // decides the tag.
  static constexpr std::string_view tag = "numeric";
  std::uint64_t feature_index = 0;
  std::vector<NumericBinBoundary> boundaries{};

  bool operator==(const Numeric&) const = default;
};

struct Binary {
  static constexpr std::string_view tag = "binary";
  std::uint64_t feature_index = 0;

  bool operator==(const Binary&) const = default;
};
}  // namespace feature_binning

// A default-constructed value holds the first alternative, a Numeric for feature 0 with no
// boundaries, so the order of the alternatives matters.
struct FeatureBinning : std::variant<feature_binning::Numeric, feature_binning::Binary> {
  static constexpr std::string_view tag_key = "kind";
  using Numeric = feature_binning::Numeric;
  using Binary = feature_binning::Binary;
  using variant::variant;

  // Compares the active alternative first, then its contents: a Numeric and a Binary for the same
  // feature are unequal.
  bool operator==(const FeatureBinning&) const = default;
};

struct NumericBinning {
  std::string kind{};
  std::vector<FeatureBinning> features{};

  bool operator==(const NumericBinning&) const = default;
};

struct PreprocessingSection {
  bool included_in_model = false;
  NumericBinning numeric_binning{};
  std::string notes{};

  bool operator==(const PreprocessingSection&) const = default;
};

// PostprocessingStep, tagged by "op".
namespace postprocessing_step {
struct Identity {
  static constexpr std::string_view tag = "identity";

  bool operator==(const Identity&) const = default;
};

struct MapClassIndexToLabel {
  static constexpr std::string_view tag = "map_class_index_to_label";
  // A further copy of the labels, apart from the two places classification_labels looks; changing
  // one leaves the others as they were.
  std::vector<double> labels{};

  bool operator==(const MapClassIndexToLabel&) const = default;
};
}  // namespace postprocessing_step

// Starts as Identity when default-constructed, since that is the first alternative.
struct PostprocessingStep
    : std::variant<postprocessing_step::Identity, postprocessing_step::MapClassIndexToLabel> {
  static constexpr std::string_view tag_key = "op";
  using Identity = postprocessing_step::Identity;
  using MapClassIndexToLabel = postprocessing_step::MapClassIndexToLabel;
  using variant::variant;

  bool operator==(const PostprocessingStep&) const = default;
};

struct PostprocessingSection {
  std::string raw_output_kind{};
  std::vector<PostprocessingStep> steps{};

  bool operator==(const PostprocessingSection&) const = default;
};

struct Compatibility {
  std::string minimum_runtime_version{};
  std::vector<std::string> required_capabilities{};

  bool operator==(const Compatibility&) const = default;
};

struct IntegritySection {
  std::string serialization{};
  bool canonical_json = false;
  Compatibility compatibility{};

  bool operator==(const IntegritySection&) const = default;
};

// The top record of the model document.
struct ModelPackageIr {
  // Empty by default rather than kIrVersion, so a package built by hand needs its header filled in
  // before model_from_ir checks it.
  std::string ir_version{};
  std::string format_name{};
  ProducerMetadata producer{};
  ModelSection model{};
  InputSchema input_schema{};
  OutputSchema output_schema{};
  InferenceOptions inference_options{};
  PreprocessingSection preprocessing{};
  PostprocessingSection postprocessing{};
  TrainingMetadata training_metadata{};
  IntegritySection integrity{};

  bool operator==(const ModelPackageIr&) const = default;
};

}  // namespace gravelwick_core::ir
