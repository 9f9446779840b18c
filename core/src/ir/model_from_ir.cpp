/*
 * Rebuilds a usable model from a parsed model document. model_from_ir first refuses versions,
 * formats and inference options it cannot honour, then maps the stored names to enums, puts the
 * feature entries in index order and turns each stored tree into a model of its own. The result is
 * that one tree, or a forest or booster that owns the rebuilt trees as members. The document is
 * taken by value and emptied piece by piece, so a part may be moved out only once no later step
 * reads it. Faults found in the document are raised as IrError.
 */
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gravelwick/core/ir/model_conversion.hpp"
#include "gravelwick/core/ir/tree_rebuild.hpp"
#include "gravelwick/core/model/model.hpp"

namespace gravelwick_core::ir {

namespace {

std::string num(std::uint64_t value) { return std::to_string(value); }

// Tries the listed values in turn and returns the one whose lower_name equals the text exactly;
// the text is neither trimmed nor case-folded. An unknown name gives nullopt instead of an error,
// so that each caller can raise the error that fits its field.
template <class Enum, std::size_t N>
std::optional<Enum> parse_name(std::string_view text, const Enum (&values)[N]) {
  for (Enum value : values) {
    if (lower_name(value) == text) return value;
  }
  return std::nullopt;
}

// These lists decide what a document may name: an enumerator left out of its list is refused as
// unsupported, even though the enum has it.
constexpr TrainAlgorithm kAlgorithms[] = {TrainAlgorithm::Dt, TrainAlgorithm::Rf,
                                          TrainAlgorithm::Gbm};
constexpr Task kTasks[] = {Task::Regression, Task::Classification};
// Tree type "auto" is not a tree a document can hold.
constexpr TreeType kTreeTypes[] = {TreeType::Id3, TreeType::C45, TreeType::Cart,
                                   TreeType::Randomized, TreeType::Oblivious};
// Auto is a legal value here, unlike in kTreeTypes, so a document may keep it as its criterion.
constexpr Criterion kCriteria[] = {Criterion::Auto,   Criterion::Gini,   Criterion::Entropy,
                                   Criterion::Mean,   Criterion::Median, Criterion::SecondOrder};

// The count a feature index implies (index + 1), saturating at the largest u64.
std::uint64_t implied_count(std::uint64_t index) {
  // Without the test, the largest index would wrap round to a count of 0 in the error. Index 7
  // gives 8.
  return index == std::numeric_limits<std::uint64_t>::max() ? index : index + 1;
}

// A stored value is taken as it stands. Without one, all features count, but never fewer than 1,
// so a model with no features still gets 1.
std::size_t ensemble_max_features(const TrainingMetadata& metadata, std::size_t n_features) {
  if (metadata.max_features) return *metadata.max_features;
  return n_features == 0 ? 1 : n_features;
}

}  // namespace

// The output schema wins over the training metadata when both hold labels. Throws when neither
// does; model_from_ir catches that, because a regression document may have none.
std::vector<double> classification_labels(const ModelPackageIr& document) {
  if (document.output_schema.class_order) return *document.output_schema.class_order;
  if (document.training_metadata.class_labels) return *document.training_metadata.class_labels;
  throw IrError::missing_class_labels();
}

// Returns one entry per feature, ordered by feature index, whatever the order of the document's
// entries: entries for features 1 and 0 come back as 0, 1. Afterwards the result has exactly
// feature_count elements, which the callers rely on. A count of 0 with no entries gives an empty
// vector.
std::vector<FeaturePreprocessing> feature_preprocessing_from_ir(const ModelPackageIr& document) {
  const std::uint64_t count = document.input_schema.feature_count;
  const auto& entries = document.preprocessing.numeric_binning.features;
  // Every slot must be filled by an entry, so a count above the number of
  // entries fails below; checking it first keeps a declared count from sizing
  // an allocation the document cannot back.
  if (count > entries.size()) {
    // Too few entries is already an error; this loop only picks the more telling one. With a count
    // of 3 and entries for features 0 and 5, it reports that index 5 implies 6 features, and the
    // message about a missing entry is used only if each index is in range.
    for (const FeatureBinning& entry : entries) {
      const std::uint64_t index = std::visit([](const auto& e) { return e.feature_index; }, entry);
      if (index >= count) throw IrError::invalid_feature_count(count, implied_count(index));
    }
    throw IrError::invalid_preprocessing("every feature must have a preprocessing entry");
  }
  // Optional slots let the last loop tell a feature that no entry named from one that was filled.
  std::vector<std::optional<FeaturePreprocessing>> slots(count);
  for (const FeatureBinning& entry : entries) {
    const std::uint64_t index = std::visit([](const auto& e) { return e.feature_index; }, entry);
    // Must come before the slot is written, since the index is read from the document and is used
    // unchecked below.
    if (index >= count) throw IrError::invalid_feature_count(count, implied_count(index));
    if (const auto* numeric = std::get_if<FeatureBinning::Numeric>(&entry)) {
      slots[index] = FeaturePreprocessing::Numeric{numeric->boundaries};
    } else {
      slots[index] = FeaturePreprocessing::Binary{};
    }
  }
  std::vector<FeaturePreprocessing> result;
  result.reserve(count);
  for (auto& slot : slots) {
    // Reached when entries repeat an index: with a count of 2 and two entries for feature 0, the
    // second overwrites the first and slot 1 stays empty.
    if (!slot) throw IrError::invalid_preprocessing("every feature must have a preprocessing entry");
    result.push_back(std::move(*slot));
  }
  return result;
}

// Wraps the tree that rebuild_single_tree returns as a Model, going by the alternative the variant
// holds. The bulky arguments are taken by value, so a caller may move in its last copy, as the
// single-tree case does, or pass a copy, as the ensembles do.
Model single_model_from_ir_parts(Task task, TreeType tree_type, Criterion criterion,
                                 std::vector<FeaturePreprocessing> preprocessing,
                                 std::size_t n_features, tree::TreeTrainingOptions options,
                                 std::size_t canaries, std::optional<std::vector<double>> labels,
                                 TreeDefinition definition) {
  RebuiltTree rebuilt =
      rebuild_single_tree(task, tree_type, criterion, std::move(preprocessing), n_features, options,
                          canaries, std::move(labels), std::move(definition));
  if (auto* classifier = std::get_if<tree::DecisionTreeClassifier>(&rebuilt)) {
    return Model(std::move(*classifier));
  }
  return Model(std::move(std::get<tree::DecisionTreeRegressor>(rebuilt)));
}

// Rebuilds the trees in their stored order, which keeps the booster's weights lined up by
// position. Each member gets its own copy of the preprocessing and labels, while the definitions
// are moved. An empty list gives an empty result and no error; each caller decides what that
// means.
std::vector<Model> rebuild_ensemble_members(std::vector<TreeDefinition> trees, Task task,
                                            TreeType tree_type, Criterion criterion,
                                            const std::vector<FeaturePreprocessing>& preprocessing,
                                            std::size_t n_features,
                                            const tree::TreeTrainingOptions& options,
                                            std::size_t canaries,
                                            const std::optional<std::vector<double>>& labels) {
  std::vector<Model> members;
  members.reserve(trees.size());
  for (TreeDefinition& definition : trees) {
    members.push_back(single_model_from_ir_parts(task, tree_type, criterion, preprocessing,
                                                 n_features, options, canaries, labels,
                                                 std::move(definition)));
  }
  return members;
}

Model model_from_ir(ModelPackageIr document) {
  if (document.ir_version != kIrVersion) {
    throw IrError::unsupported_ir_version(std::move(document.ir_version));
  }
  if (document.format_name != kFormatName) {
    throw IrError::unsupported_ir_format(std::move(document.format_name));
  }
  ModelSection& section = document.model;
  // A document claiming either capability is refused here, before its trees are looked at.
  // model_to_ir writes both flags as false.
  if (section.supports_missing) {
    throw IrError::invalid_inference_options("missing values are not supported in IR v1");
  }
  if (section.supports_categorical) {
    throw IrError::invalid_inference_options("categorical features are not supported in IR v1");
  }
  const InferenceOptions& inference = document.inference_options;
  // The rule for a value equal to the threshold is part of what the trees mean. Loading a document
  // with another rule would send such values down a different branch, so any other name is
  // refused.
  if (inference.threshold_comparison != "leq_left_gt_right") {
    throw IrError::invalid_inference_options("unsupported threshold comparison '" +
                                             inference.threshold_comparison + "'");
  }
  if (inference.nan_policy != "not_supported") {
    throw IrError::invalid_inference_options("unsupported nan policy '" + inference.nan_policy +
                                             "'");
  }
  // The task, algorithm and tree type come from the model section. The training metadata has
  // fields of the same names, but they are not consulted here.
  const auto algorithm = parse_name(section.algorithm, kAlgorithms);
  if (!algorithm) throw IrError::unsupported_algorithm(std::move(section.algorithm));
  const auto task = parse_name(section.task, kTasks);
  if (!task) throw IrError::unsupported_task(std::move(section.task));
  const auto tree_type = parse_name(section.tree_type, kTreeTypes);
  if (!tree_type) throw IrError::unsupported_tree_type(std::move(section.tree_type));
  const TrainingMetadata& metadata = document.training_metadata;
  // The criterion is the one name that comes from the training metadata, which makes that section
  // necessary for loading and more than a record of the training run.
  const auto criterion = parse_name(metadata.criterion, kCriteria);
  if (!criterion) {
    throw IrError::invalid_inference_options("unsupported criterion '" + metadata.criterion + "'");
  }

  std::vector<FeaturePreprocessing> preprocessing = feature_preprocessing_from_ir(document);
  // Equals preprocessing.size(), because the call above returned one entry per feature or threw.
  const std::size_t n_features = document.input_schema.feature_count;
  tree::TreeTrainingOptions options;
  // Rebuilt trees carry no feature limit and a seed of 0. The document's max_features and seed are
  // set on the forest or booster object below, and are not used for a single tree.
  options.max_features = std::nullopt;
  // Limits the document leaves out fall back to the library defaults and do not fail the load.
  options.max_depth = metadata.max_depth.value_or(defaults::kMaxDepth);
  options.min_samples_split = metadata.min_samples_split.value_or(defaults::kMinSamplesSplit);
  options.min_samples_leaf = metadata.min_samples_leaf.value_or(defaults::kMinSamplesLeaf);
  options.seed = 0;
  const std::size_t canaries = metadata.canaries;

  // Empty labels are not yet an error. The booster case has to test them again itself, because its
  // trees are rebuilt as regression trees.
  std::optional<std::vector<double>> labels;
  try {
    labels = classification_labels(document);
  } catch (const IrError&) {
    // Absent labels are reported by the tree that needs them.
  }

  switch (*algorithm) {
    case TrainAlgorithm::Dt: {
      // Also guarantees that front() below has an element.
      if (section.trees.size() != 1) throw IrError::invalid_tree_count(section.trees.size());
      return single_model_from_ir_parts(*task, *tree_type, *criterion, std::move(preprocessing),
                                        n_features, options, canaries, std::move(labels),
                                        std::move(section.trees.front()));
    }
    case TrainAlgorithm::Rf: {
      RandomForest forest;
      // The preprocessing is passed without a move because the forest keeps it as well, a few
      // lines further down.
      forest.trees = rebuild_ensemble_members(std::move(section.trees), *task, *tree_type,
                                              *criterion, preprocessing, n_features, options,
                                              canaries, labels);
      // A forest answers through its first member; one without members could
      // neither predict nor name its labels.
      if (forest.trees.empty()) {
        throw IrError::invalid_tree_node("a random forest needs at least one tree");
      }
      forest.feature_preprocessing = std::move(preprocessing);
      forest.max_features = ensemble_max_features(metadata, n_features);
      forest.n_features = n_features;
      forest.task = *task;
      forest.tree_type = *tree_type;
      forest.criterion = *criterion;
      forest.compute_oob = metadata.compute_oob;
      forest.seed = metadata.seed;
      forest.oob_score = metadata.oob_score;
      return Model(std::move(forest));
    }
    case TrainAlgorithm::Gbm: {
      GradientBoostedTrees booster;
      // Must be read before section.trees is moved from on the next statement; the weight check
      // below needs the original count.
      const std::size_t n_trees = section.trees.size();
      // Members are rebuilt as regression trees even for a classification booster, since their
      // outputs are numbers to be summed. The real task is kept on the booster.
      booster.trees = rebuild_ensemble_members(std::move(section.trees), Task::Regression,
                                               *tree_type, *criterion, preprocessing, n_features,
                                               options, canaries, labels);
      // Every member tree has passed the representation check; without
      // members the tree type itself must be one a booster grows.
      if (*tree_type != TreeType::Cart && *tree_type != TreeType::Randomized &&
          *tree_type != TreeType::Oblivious) {
        throw IrError::unsupported_tree_type(std::move(section.tree_type));
      }
      if (*task == Task::Classification) {
        if (!labels) throw IrError::missing_class_labels();
        // Prediction picks the first or the second label.
        if (labels->size() < 2) {
          throw IrError::invalid_leaf_payload(
              "gradient boosting classification needs two class labels, found " +
              num(labels->size()));
        }
      }
      // Each tree is scaled by its own weight.
      if (section.aggregation.tree_weights.size() != n_trees) {
        throw IrError::invalid_tree_node("gradient boosting has " + num(n_trees) + " trees but " +
                                         num(section.aggregation.tree_weights.size()) +
                                         " tree weights");
      }
      booster.tree_weights = std::move(section.aggregation.tree_weights);
      // Absent values get fixed fallbacks; a base score of 0.0 adds nothing to the sum of the
      // trees.
      booster.base_score = section.aggregation.base_score.value_or(0.0);
      booster.learning_rate = metadata.learning_rate.value_or(0.1);
      booster.top_gradient_fraction = metadata.top_gradient_fraction.value_or(0.2);
      booster.other_gradient_fraction = metadata.other_gradient_fraction.value_or(0.1);
      booster.max_features = ensemble_max_features(metadata, n_features);
      booster.n_features = n_features;
      booster.canaries = canaries;
      booster.task = *task;
      booster.tree_type = *tree_type;
      booster.bootstrap = metadata.bootstrap.value_or(false);
      // Only classification takes the labels, which were checked above to hold at least two. A
      // regression booster leaves class_labels unset, even if the document has some.
      if (*task == Task::Classification) booster.class_labels = std::move(labels);
      booster.seed = metadata.seed;
      booster.feature_preprocessing = std::move(preprocessing);
      return Model(std::move(booster));
    }
  }
  // Not reached for a parsed name: parse_name returns only members of kAlgorithms, and each of
  // those three has a case above that returns or throws. The return gives the function a value on
  // this path too.
  GW_CHECK(false, "algorithm parsed from the document");
  return Model(tree::DecisionTreeRegressor{});
}

}  // namespace gravelwick_core::ir
