#pragma once
// A trained model made ready for fast prediction: its own copy of the model,
// the compiled layouts and the executor. Predictions go through the layouts;
// every other call is answered by the model copy exactly as the model itself
// answers it. Immutable after construction.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gravelwick/core/model/inference_table.hpp"
#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/probability_rows.hpp"
#include "gravelwick/core/runtime/binned_matrix.hpp"
#include "gravelwick/core/runtime/executor.hpp"
#include "gravelwick/core/runtime/layouts.hpp"
#include "gravelwick/core/types.hpp"

namespace gravelwick_core {

namespace runtime {
struct PreparedLayout;
class InputBinner;
}  // namespace runtime

class OptimizedModel {
 public:
  // Takes the three parts as they are; the runtime may come from stored bytes
  // and is checked once here (`runtime_layout_is_valid`): a valid layout is
  // evaluated by the unchecked kernels, any other one by checked walks whose
  // broken step is an internal error. A single classification tree's layout
  // that is exactly the tree's compiled form answers the class the tree
  // stores at each stop, as the model does; any other layout answers the
  // argmax of its stop's row.
  OptimizedModel(Model model, OptimizedRuntime runtime, InferenceExecutor executor);

  const Model& model() const { return model_; }
  const OptimizedRuntime& runtime() const { return runtime_; }
  const InferenceExecutor& executor() const { return executor_; }
  // Whether the runtime passed the layout check.
  bool layout_valid() const;

  // ---- Prediction ----

  // One value per row (a predicted value or class label). Refuses, with
  // PredictError::FeatureCountMismatch, a table whose real features do not
  // cover every feature the layouts read.
  std::vector<double> predict_table(const gravelwick_data::TableAccess& table) const;
  // Throw PredictError for input the model's preprocessing refuses.
  std::vector<double> predict_rows(std::vector<std::vector<double>> rows) const;
  std::vector<double> predict_named_columns(NamedColumns columns) const;
  std::vector<double> predict_sparse_binary_columns(std::size_t n_rows, std::size_t n_features,
                                                    std::vector<std::vector<std::size_t>> columns) const;
  // Prediction of an input table already binned with the model's
  // preprocessing (what the raw-input operations build).
  std::vector<double> predict_inference_table(const InferenceTable& table) const;
  // Raw float64 rows (a NumPy array, say) binned straight into the compact
  // bin matrix with the model's preprocessing, on the executor's pool for
  // large inputs; the same results and errors as predict_rows of the same
  // values.
  std::vector<double> predict_strided_rows(const StridedRows& rows) const;

  // One probability row per row, in one flat buffer; PredictError for a
  // regression model (after the input's own checks).
  ProbabilityRows predict_proba_table(const gravelwick_data::TableAccess& table) const;
  ProbabilityRows predict_proba_rows(std::vector<std::vector<double>> rows) const;
  ProbabilityRows predict_proba_named_columns(NamedColumns columns) const;
  ProbabilityRows predict_proba_sparse_binary_columns(
      std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns) const;
  ProbabilityRows predict_proba_inference_table(const InferenceTable& table) const;
  ProbabilityRows predict_proba_strided_rows(const StridedRows& rows) const;

  // ---- Answered by the model copy ----

  std::string serialize() const { return model_.to_ir_json(); }
  std::string serialize_pretty() const { return model_.to_ir_json_pretty(); }
  std::size_t tree_count() const { return model_.tree_count(); }
  TreeStructureSummary tree_structure(std::size_t tree_index) const { return model_.tree_structure(tree_index); }
  PredictionValueStats tree_prediction_stats(std::size_t tree_index) const {
    return model_.tree_prediction_stats(tree_index);
  }
  ir::NodeTreeNode tree_node(std::size_t tree_index, std::size_t node_index) const {
    return model_.tree_node(tree_index, node_index);
  }
  ir::ObliviousLevel tree_level(std::size_t tree_index, std::size_t level_index) const {
    return model_.tree_level(tree_index, level_index);
  }
  ir::IndexedLeaf tree_leaf(std::size_t tree_index, std::size_t leaf_index) const {
    return model_.tree_leaf(tree_index, leaf_index);
  }
  std::uint64_t canaries() const { return model_.canaries(); }
  bool compute_oob() const { return model_.compute_oob(); }
  bool bootstrap() const { return model_.bootstrap(); }
  std::optional<std::uint64_t> seed() const { return model_.seed(); }
  std::optional<std::uint64_t> n_trees() const { return model_.n_trees(); }
  std::optional<std::uint64_t> max_depth() const { return model_.max_depth(); }
  std::optional<std::uint64_t> max_features() const { return model_.max_features(); }
  std::optional<std::uint64_t> min_samples_split() const { return model_.min_samples_split(); }
  std::optional<std::uint64_t> min_samples_leaf() const { return model_.min_samples_leaf(); }
  std::optional<double> learning_rate() const { return model_.learning_rate(); }
  std::optional<double> top_gradient_fraction() const { return model_.top_gradient_fraction(); }
  std::optional<double> other_gradient_fraction() const { return model_.other_gradient_fraction(); }
  std::optional<double> oob_score() const { return model_.oob_score(); }
  // The model's tree type as a TreeType code; a regression tree's kind
  // (Cart 0, Randomized 1, Oblivious 2) plus 2.
  TreeType tree_type() const;

  // ---- Compiled artifact ----

  // The artifact bytes: header, then the payload map with the model document
  // and the stored layouts. Throws CompiledArtifactError::Encode should the
  // encoder fail.
  std::vector<std::uint8_t> serialize_compiled() const;
  // Rebuilds an optimized model from artifact bytes: header checks, the
  // payload, the model from its document, then an executor of
  // min(requested, available) workers. The layouts are taken as stored.
  // Throws CompiledArtifactError.
  static OptimizedModel deserialize_compiled(std::span<const std::uint8_t> bytes,
                                             std::optional<std::uint64_t> physical_cores);

 private:
  friend class Model;
  // `stop_labels`: those of a layout Model::optimize_inference has just
  // compiled from the model (empty for other models); without them the layout
  // is checked against the model (runtime/stop_labels.hpp).
  OptimizedModel(Model model, OptimizedRuntime runtime, InferenceExecutor executor,
                 std::optional<std::vector<double>> stop_labels);

  Model model_;
  OptimizedRuntime runtime_;
  InferenceExecutor executor_;
  // The evaluation form of runtime_, built once (shared by copies).
  std::shared_ptr<const runtime::PreparedLayout> prepared_;
  // Search tables of the model's preprocessing for raw rows.
  std::shared_ptr<const runtime::InputBinner> binner_;
};

}  // namespace gravelwick_core
