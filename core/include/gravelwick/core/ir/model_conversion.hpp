#pragma once
// Conversion between a trained `Model` and its model document.
//
// `model_to_ir` is the only producer of documents: every section is filled
// from the model or with the fixed values of format 1.0.0. `model_from_ir`
// checks the header, the settings the system depends on and every tree, and
// rebuilds the model; each tree goes through `single_model_from_ir_parts`.
#include <cstddef>
#include <optional>
#include <vector>

#include "gravelwick/core/ir/ir_error.hpp"
#include "gravelwick/core/ir/package.hpp"
#include "gravelwick/core/tree/preprocessing.hpp"
#include "gravelwick/core/tree/common.hpp"
#include "gravelwick/core/types.hpp"

namespace gravelwick_core {
class Model;
}  // namespace gravelwick_core

namespace gravelwick_core::ir {

inline constexpr const char* kIrVersion = "1.0.0";
inline constexpr const char* kFormatName = "gravelwick-ir";
inline constexpr const char* kLibraryName = "gravelwick-core";
inline constexpr const char* kLibraryVersion = "0.1.0";

// The complete document of `model`; owns copies of everything it holds.
ModelPackageIr model_to_ir(const Model& model);

// Rebuilds the model a document describes. Throws IrError for the first check
// that fails; the document is consumed either way.
Model model_from_ir(ModelPackageIr document);

// The document's class labels: output_schema.class_order when present, else
// training_metadata.class_labels; IrError::MissingClassLabels otherwise.
std::vector<double> classification_labels(const ModelPackageIr& document);

// One preprocessing entry per input feature, in feature order.
std::vector<FeaturePreprocessing> feature_preprocessing_from_ir(const ModelPackageIr& document);

// Rebuilds one tree of a document into a single-tree model.
Model single_model_from_ir_parts(Task task, TreeType tree_type, Criterion criterion,
                                 std::vector<FeaturePreprocessing> preprocessing,
                                 std::size_t n_features, tree::TreeTrainingOptions options,
                                 std::size_t canaries, std::optional<std::vector<double>> labels,
                                 TreeDefinition definition);

// Rebuilds every tree definition, in order, as members of an ensemble; each
// member gets its own copy of the preprocessing list and of the labels.
std::vector<Model> rebuild_ensemble_members(std::vector<TreeDefinition> trees, Task task,
                                            TreeType tree_type, Criterion criterion,
                                            const std::vector<FeaturePreprocessing>& preprocessing,
                                            std::size_t n_features,
                                            const tree::TreeTrainingOptions& options,
                                            std::size_t canaries,
                                            const std::optional<std::vector<double>>& labels);

}  // namespace gravelwick_core::ir
