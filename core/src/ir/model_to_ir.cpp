/*
 * Turns a trained model into a model document, the reverse of model_from_ir. The model's kind is
 * settled once, at the top: that branch collects a few facts, the trees and the aggregation, and
 * the sections after it are filled from these without asking the kind again. The version, format,
 * threshold rule and NaN policy written here are the ones model_from_ir insists on, so the two
 * must change together. The facts borrow the preprocessing from the model and do not outlive the
 * call.
 */
#include <string>
#include <utility>
#include <vector>

#include "gravelwick/core/ir/model_conversion.hpp"
#include "gravelwick/core/model/model.hpp"

namespace gravelwick_core::ir {

namespace {

#if defined(__x86_64__) || defined(_M_X64)
// Chosen while compiling from the target's predefined macros, in both the GCC/Clang and the MSVC
// spelling. It names the machine the library was built for and is recorded in the producer section
// only.
constexpr const char* kPlatform = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* kPlatform = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr const char* kPlatform = "x86";
#elif defined(__arm__)
constexpr const char* kPlatform = "arm";
#elif defined(__powerpc64__)
constexpr const char* kPlatform = "powerpc64";
#elif defined(__s390x__)
constexpr const char* kPlatform = "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr const char* kPlatform = "riscv64";
#else
// A 32-bit RISC-V target ends up here too, since the branch above asks for a register width of 64.
constexpr const char* kPlatform = "unknown";
#endif

constexpr const char* kDeterminismNotes =
    "Inference is deterministic when the serialized preprocessing artifacts are applied before "
    "split evaluation.";
constexpr const char* kPreprocessingNotes =
    "Numeric features use serialized training-time rank bins. Binary features are serialized as "
    "booleans. Missing values and categorical encodings are not implemented in IR v1.";

// What the sections need to know of a model, whatever its kind.
struct ModelFacts {
  // Must be a name that model_from_ir can parse back: "dt", "rf" or "gbm".
  const char* algorithm = "dt";
  Task task = Task::Regression;
  std::string tree_type;
  // Only selects the split capability listed at the end of model_to_ir.
  bool multiway_tree_type = false;
  // Consulted only when there are no trees to show which representation they use.
  bool oblivious_tree_type = false;
  bool is_ensemble = false;
  std::size_t n_features = 0;
  // Borrowed from the model, not owned. Every branch of model_to_ir sets it before it is
  // dereferenced.
  const std::vector<FeaturePreprocessing>* preprocessing = nullptr;
};

// An ensemble member has to be a single tree. A member that is itself a forest or booster fails
// the check, since the document holds one flat list of trees.
TreeDefinition member_tree(const Model& member) {
  if (const auto* classifier = member.classifier()) return classifier->to_ir_tree();
  const auto* regressor = member.regressor();
  GW_CHECK(regressor != nullptr, "ensemble IR expands into member trees");
  return regressor->to_ir_tree();
}

bool is_multiway(TreeType type) { return type == TreeType::Id3 || type == TreeType::C45; }

// The shape is left empty, so the field is written with no dimensions.
OutputField output_field(const char* name, const char* kind, const char* dtype) {
  return OutputField{name, kind, {}, dtype};
}

}  // namespace

ModelPackageIr model_to_ir(const Model& model) {
  ModelPackageIr document;
  ModelFacts facts;
  std::vector<TreeDefinition> trees;
  Aggregation aggregation;

  if (const auto* classifier = model.classifier()) {
    // The values follow the declaration order of ModelFacts. Three bools stand next to each other,
    // so swapping fields there would still compile and quietly mix them up.
    facts = {"dt", Task::Classification, std::string(lower_name(classifier->tree_type)),
             is_multiway(classifier->tree_type), classifier->tree_type == TreeType::Oblivious,
             false, classifier->n_features, &classifier->feature_preprocessing};
    trees.push_back(classifier->to_ir_tree());
    // One weight of 1.0 with normalization leaves the tree's output as it is: 1.0 times the value,
    // divided by 1.0.
    aggregation = {"identity_single_tree", {1.0}, true, std::nullopt};
  } else if (const auto* regressor = model.regressor()) {
    // Regression trees have a kind enum of their own, so both lower_name and the oblivious test
    // use the tree namespace, and the multiway flag is fixed at false.
    facts = {"dt", Task::Regression, std::string(tree::lower_name(regressor->tree_type)), false,
             regressor->tree_type == tree::RegressionTreeKind::Oblivious, false,
             regressor->n_features, &regressor->feature_preprocessing};
    trees.push_back(regressor->to_ir_tree());
    aggregation = {"identity_single_tree", {1.0}, true, std::nullopt};
  } else if (const auto* forest = model.random_forest()) {
    facts = {"rf", forest->task, std::string(lower_name(forest->tree_type)),
             is_multiway(forest->tree_type), forest->tree_type == TreeType::Oblivious, true,
             forest->n_features, &forest->feature_preprocessing};
    trees.reserve(forest->trees.size());
    for (const Model& member : forest->trees) trees.push_back(member_tree(member));
    aggregation.kind =
        forest->task == Task::Classification ? "average_class_probabilities" : "average";
    // Equal weights divided by their sum give a plain mean: three trees get 1.0 each, and the
    // total is divided by 3.0.
    aggregation.tree_weights.assign(forest->trees.size(), 1.0);
    aggregation.normalize_by_weight_sum = true;
  } else {
    // The last kind left after the three tests above, so the pointer is dereferenced directly.
    const GradientBoostedTrees& booster = *model.gradient_boosted_trees();
    facts = {"gbm", booster.task, std::string(lower_name(booster.tree_type)), false,
             booster.tree_type == TreeType::Oblivious, true, booster.n_features,
             &booster.feature_preprocessing};
    trees.reserve(booster.trees.size());
    for (const Model& member : booster.trees) trees.push_back(member_tree(member));
    aggregation.kind = booster.task == Task::Classification ? "sum_tree_outputs_then_sigmoid"
                                                            : "sum_tree_outputs";
    aggregation.tree_weights = booster.tree_weights;
    // The weights are scales on each tree's output, not shares. Dividing by the sum of two weights
    // of 0.1, which is 0.2, would turn the boosted sum into an average.
    aggregation.normalize_by_weight_sum = false;
    aggregation.base_score = booster.base_score;
  }
  const bool classification = facts.task == Task::Classification;
  const std::vector<FeaturePreprocessing>& preprocessing = *facts.preprocessing;

  std::string representation;
  // Taken from the first tree and written once for the whole document. It has to happen before the
  // trees are moved into the section below. An ensemble without trees falls back on its tree type.
  if (!trees.empty()) {
    representation = std::holds_alternative<TreeDefinition::ObliviousLevels>(trees.front())
                         ? TreeDefinition::ObliviousLevels::tag
                         : TreeDefinition::NodeTree::tag;
  } else {
    representation = facts.oblivious_tree_type ? TreeDefinition::ObliviousLevels::tag
                                               : TreeDefinition::NodeTree::tag;
  }

  std::optional<std::vector<double>> labels = model.class_labels();
  // The labels are dereferenced further down for the postprocessing step, so a classification
  // model without them must stop here.
  if (classification) GW_CHECK(labels.has_value(), "classification IR requires class labels");

  document.ir_version = kIrVersion;
  document.format_name = kFormatName;
  document.producer = {kLibraryName, kLibraryVersion, "cpp", kPlatform};

  ModelSection& section = document.model;
  section.algorithm = facts.algorithm;
  section.task = std::string(lower_name(facts.task));
  section.tree_type = facts.tree_type;
  section.representation = representation;
  section.num_features = facts.n_features;
  section.num_outputs = 1;
  section.supports_missing = false;
  section.supports_categorical = false;
  section.is_ensemble = facts.is_ensemble;
  section.trees = std::move(trees);
  section.aggregation = std::move(aggregation);

  InputSchema& input = document.input_schema;
  input.feature_count = facts.n_features;
  input.features.reserve(preprocessing.size());
  bool any_binary = false;
  for (std::size_t i = 0; i < preprocessing.size(); ++i) {
    // Once true, any_binary stays true; it adds the "boolean_features" capability at the end.
    const bool binary = preprocessing[i].is_binary();
    any_binary = any_binary || binary;
    // Names are made from the position: the first feature is f0 and the thirteenth f12.
    std::string name(1, 'f');
    name += std::to_string(i);
    input.features.push_back(InputFeature{i, std::move(name), binary ? "bool" : "float64",
                                          binary ? "boolean" : "numeric", false});
  }
  input.ordering = "strict_index_order";
  input.input_tensor_layout = "row_major";
  input.accepts_feature_names = false;

  OutputSchema& output = document.output_schema;
  // A classifier's raw output is a class index and its final output the label at that index, so
  // class_order has to keep the model's label order. The labels are copied because the
  // postprocessing step needs them too.
  if (classification) {
    output.raw_outputs.push_back(output_field("class_index", "class_index", "uint64"));
    output.final_outputs.push_back(output_field("predicted_class", "class_label", "float64"));
    output.class_order = labels;
  } else {
    output.raw_outputs.push_back(output_field("value", "regression_value", "float64"));
    output.final_outputs.push_back(output_field("prediction", "value", "float64"));
  }

  InferenceOptions& options = document.inference_options;
  options.numeric_precision = "float64";
  // This and the NaN policy are compared word for word by model_from_ir; a new spelling here would
  // make it refuse the document.
  options.threshold_comparison = "leq_left_gt_right";
  options.nan_policy = "not_supported";
  options.bool_encoding = {{"0", "false"}, {"1", "true"}};
  options.tie_breaking = {"lowest_class_index", "first_max_index"};
  options.determinism = {true, kDeterminismNotes};

  PreprocessingSection& pre = document.preprocessing;
  pre.included_in_model = true;
  pre.numeric_binning.kind = "rank_bin_128";
  pre.numeric_binning.features.reserve(preprocessing.size());
  // Writes one entry for each feature, holding its own index. feature_preprocessing_from_ir needs
  // this, as it fails on any feature without an entry.
  for (std::size_t i = 0; i < preprocessing.size(); ++i) {
    if (preprocessing[i].is_binary()) {
      pre.numeric_binning.features.push_back(FeatureBinning::Binary{i});
    } else {
      pre.numeric_binning.features.push_back(
          FeatureBinning::Numeric{i, preprocessing[i].boundaries()});
    }
  }
  pre.notes = kPreprocessingNotes;

  if (classification) {
    document.postprocessing.raw_output_kind = "class_index";
    // The position in the list is the class index: with labels 3 and 7, index 1 becomes 7.
    document.postprocessing.steps.push_back(PostprocessingStep::MapClassIndexToLabel{*labels});
  } else {
    document.postprocessing.raw_output_kind = "regression_value";
    document.postprocessing.steps.push_back(PostprocessingStep::Identity{});
  }

  // More than a record: model_from_ir takes the criterion, the growth limits and the booster rates
  // from this section.
  document.training_metadata = model.training_metadata();

  IntegritySection& integrity = document.integrity;
  integrity.serialization = "json";
  integrity.canonical_json = true;
  integrity.compatibility.minimum_runtime_version = "1.0.0";
  auto& capabilities = integrity.compatibility.required_capabilities;
  // Lists four entries, or five when a binary feature is present.
  capabilities.push_back(representation);
  capabilities.push_back("training_rank_bin_128");
  capabilities.push_back(facts.multiway_tree_type ? "binned_multiway_splits"
                                                  : "numeric_bin_threshold_splits");
  if (any_binary) capabilities.push_back("boolean_features");
  capabilities.push_back(classification ? "class_index_leaves" : "regression_value_leaves");
  return document;
}

}  // namespace gravelwick_core::ir
