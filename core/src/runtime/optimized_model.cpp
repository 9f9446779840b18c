// The optimized model: construction, the choice between the row path and the
// column path, and optimize_inference.
#include "gravelwick/core/runtime/optimized_model.hpp"

#include <algorithm>
#include <utility>

#include "column_predict.hpp"
#include "gravelwick/core/model/model_errors.hpp"
#include "gravelwick/core/runtime/binned_matrix.hpp"
#include "gravelwick/core/runtime/compile.hpp"
#include "gravelwick/data/cancellation.hpp"
#include "gravelwick/data/parallel.hpp"
#include "input_binning.hpp"
#include "prepared.hpp"
#include "row_walk.hpp"
#include "stop_labels.hpp"

namespace gravelwick_core {

namespace {

// Rows handed to one task of the parallel row path.
constexpr std::size_t kRowTask = 64;

// Picks the row path for an empty or single-row input and for the standard classifier at any size,
// because preparation keeps no kernel data for that kind.
bool row_path(const OptimizedRuntime& runtime, std::size_t n_rows) {
  return n_rows < 2 || runtime.kind() == OptimizedRuntime::Kind::StandardClassifier;
}

// The row path of value prediction: every row walked on its own, on the pool
// from 256 rows when the executor has 2 or more workers. A single-tree
// classifier with the model's stop labels answers them.
template <typename Bins>
std::vector<double> row_values(const OptimizedRuntime& runtime, const runtime::PreparedLayout& prepared,
                               const InferenceExecutor& executor, const Bins& bins, std::size_t n) {
  std::vector<double> out(n);
  gravelwick_data::Pool* pool = nullptr;
  // 256 rows are four tasks of kRowTask rows. A smaller input or a one-thread executor never asks
  // for the pool.
  if (n >= 256 && executor.threads() != 1) {
    pool = executor.pool();
    GW_CHECK(pool != nullptr || !gravelwick_data::pools_usable(),
             "thread pool exists when parallel inference is enabled outside a forked child");
  }
  // Each task writes only its own range of the output, so the rows need no lock. Cancellation is
  // tested once per task, so a task that has begun still finishes its rows.
  gravelwick_data::parallel_for_chunks(pool, n, kRowTask, [&](std::size_t begin, std::size_t end) {
    gravelwick_data::throw_if_cancelled();
    for (std::size_t row = begin; row < end; ++row) {
      out[row] = prepared.stop_labels.empty() ? runtime::row_value(runtime, bins, row)
                                              : runtime::stop_label(runtime, prepared.stop_labels, bins, row);
    }
  });
  return out;
}

// The row path of probabilities, on the calling thread; a cancelled call
// stops between blocks of rows.
template <typename Bins>
ProbabilityRows all_row_probabilities(const OptimizedRuntime& runtime, const Bins& bins, std::size_t n) {
  // Stop labels play no part here: they change which label a stop answers, not its probability
  // row.
  return runtime::collect_probability_rows(
      n, [&](std::size_t row, auto&& put) { runtime::with_row_probabilities(runtime, bins, row, put); });
}

// Raw rows are binned on the pool from 256 rows.
gravelwick_data::Pool* binning_pool(const InferenceExecutor& executor, std::size_t n) {
  // A null pool from the executor is passed on as it is, where row_values checks the reason for
  // it.
  return n >= 256 && executor.threads() != 1 ? executor.pool() : nullptr;
}

}  // namespace

// Passes nullopt and not an empty list. Nullopt makes the constructor below look the labels up
// from the model and the runtime, while an empty list counts as given and leaves the layout with
// argmax labels.
OptimizedModel::OptimizedModel(Model model, OptimizedRuntime runtime, InferenceExecutor executor)
    : OptimizedModel(std::move(model), std::move(runtime), std::move(executor), std::nullopt) {}

// Members are initialized in the order the class declares them, so the model and the runtime must
// be declared ahead of the prepared layout and the binner, which read the members and not the
// moved-from parameters.
OptimizedModel::OptimizedModel(Model model, OptimizedRuntime runtime, InferenceExecutor executor,
                               std::optional<std::vector<double>> stop_labels)
    : model_(std::move(model)),
      runtime_(std::move(runtime)),
      executor_(std::move(executor)),
      prepared_(std::make_shared<const runtime::PreparedLayout>(runtime::prepare_layout(
          runtime_, stop_labels ? std::move(*stop_labels) : runtime::stored_stop_labels(model_, runtime_)))),
      binner_(std::make_shared<const runtime::InputBinner>(model_.feature_preprocessing())) {}

bool OptimizedModel::layout_valid() const { return runtime_layout_is_valid(runtime_); }

// Works on a copy, so the trained model stays as it was and the result owns its own.
OptimizedModel Model::optimize_inference(std::optional<std::uint64_t> physical_cores) const {
  Model copy = *this;
  // Raised to at least 1, so the zero test below can only be met by an explicit request for 0
  // cores.
  const std::uint64_t available = std::max<std::size_t>(gravelwick_data::physical_core_count(), 1);
  const std::uint64_t requested = physical_cores.value_or(available);
  if (requested == 0) throw OptimizeError::invalid_physical_core_count(0, available);
  // A single classification tree's stop labels come from its compile.
  std::vector<double> stop_labels;
  // Points into the copy, so compiling has to be done before the copy is moved into the result.
  const tree::DecisionTreeClassifier* classifier = copy.classifier();
  OptimizedRuntime runtime =
      classifier != nullptr ? compile_tree(*classifier, &stop_labels) : OptimizedRuntime::from_model(copy);
  // A request is capped, not refused: asking for 16 on 8 available cores gives 8, and asking for 4
  // gives 4.
  InferenceExecutor executor = InferenceExecutor::create(static_cast<std::size_t>(std::min(available, requested)));
  // For models other than a single classification tree the list is still empty here. It is passed
  // as given, so the constructor does not look for stored labels.
  return OptimizedModel(std::move(copy), std::move(runtime), std::move(executor), std::move(stop_labels));
}

TreeType OptimizedModel::tree_type() const {
  if (const auto* tree = model_.classifier()) return tree->tree_type;
  // Regression trees have an enumeration of their own, whose value v becomes TreeType v + 2, so 0
  // maps to 2. Reordering either enumeration breaks this mapping.
  if (const auto* tree = model_.regressor()) return static_cast<TreeType>(static_cast<std::uint8_t>(tree->tree_type) + 2);
  if (const auto* forest = model_.random_forest()) return forest->tree_type;
  return model_.gradient_boosted_trees()->tree_type;
}

// ---- Prediction ----

namespace {

// Compares with what the tests read, not with the model's width: if the model has 8 features and
// the layout needs 5, a table of 6 passes. A table of 3 is refused, and the error names 8 as
// expected, the larger of the two counts.
void refuse_short_table(const gravelwick_data::TableAccess& table, std::uint64_t needed, std::size_t expected) {
  if (table.n_features() < needed) {
    throw PredictError::feature_count_mismatch(std::max<std::uint64_t>(expected, needed), table.n_features());
  }
}

}  // namespace

std::vector<double> OptimizedModel::predict_table(const gravelwick_data::TableAccess& table) const {
  // Has to come before either path, since the fast kernels do not check feature indexes
  // themselves.
  refuse_short_table(table, prepared_->features_needed, model_.n_features());
  if (!row_path(runtime_, table.n_rows())) {
    return runtime::table_values(runtime_, *prepared_, table, &executor_);
  }
  return row_values(runtime_, *prepared_, executor_, runtime::TableBins{table}, table.n_rows());
}

// An input table has exactly the model's features; a layout that reads
// others does not belong to the model (only stored bytes can pair them).
std::vector<double> OptimizedModel::predict_inference_table(const InferenceTable& table) const {
  GW_CHECK(table.n_features() >= prepared_->features_needed, "feature index inside the input table");
  if (row_path(runtime_, table.n_rows())) {
    return row_values(runtime_, *prepared_, executor_, runtime::TableBins{table}, table.n_rows());
  }
  return runtime::table_values(runtime_, *prepared_, table, &executor_);
}

std::vector<double> OptimizedModel::predict_strided_rows(const StridedRows& rows) const {
  // Both paths read this one matrix, so the raw rows are binned once whichever is taken.
  const ColumnMajorBinnedMatrix matrix = binner_->bin(rows, binning_pool(executor_, rows.n_rows));
  GW_CHECK(matrix.columns.size() >= prepared_->features_needed, "feature index inside the input table");
  if (row_path(runtime_, matrix.n_rows)) {
    return row_values(runtime_, *prepared_, executor_, runtime::MatrixBins{matrix}, matrix.n_rows);
  }
  return runtime::matrix_values(runtime_, *prepared_, matrix, &executor_);
}

std::vector<double> OptimizedModel::predict_rows(std::vector<std::vector<double>> rows) const {
  // The table is built with the model's own preprocessing because the layout's tests compare bin
  // numbers. Bins cut at other boundaries would send rows down the wrong branches.
  return predict_inference_table(InferenceTable::from_rows(std::move(rows), model_.feature_preprocessing()));
}

std::vector<double> OptimizedModel::predict_named_columns(NamedColumns columns) const {
  return predict_inference_table(
      InferenceTable::from_named_columns(std::move(columns), model_.feature_preprocessing()));
}

std::vector<double> OptimizedModel::predict_sparse_binary_columns(std::size_t n_rows, std::size_t n_features,
                                                                  std::vector<std::vector<std::size_t>> columns) const {
  return predict_inference_table(InferenceTable::from_sparse_binary_columns(n_rows, n_features, std::move(columns),
                                                                            model_.feature_preprocessing()));
}

ProbabilityRows OptimizedModel::predict_proba_table(const gravelwick_data::TableAccess& table) const {
  // Tested before the width, so a regression model gets this error even when the table is also too
  // short.
  if (!runtime_.is_classifier()) throw PredictError::probability_prediction_requires_classification();
  refuse_short_table(table, prepared_->features_needed, model_.n_features());
  if (!row_path(runtime_, table.n_rows())) {
    return runtime::table_probabilities(runtime_, *prepared_, table, &executor_);
  }
  return all_row_probabilities(runtime_, runtime::TableBins{table}, table.n_rows());
}

ProbabilityRows OptimizedModel::predict_proba_inference_table(const InferenceTable& table) const {
  if (!runtime_.is_classifier()) throw PredictError::probability_prediction_requires_classification();
  GW_CHECK(table.n_features() >= prepared_->features_needed, "feature index inside the input table");
  // The stop needs no pool here: this path stays on the calling thread at any row count, unlike
  // row_values.
  if (row_path(runtime_, table.n_rows())) return all_row_probabilities(runtime_, runtime::TableBins{table}, table.n_rows());
  return runtime::table_probabilities(runtime_, *prepared_, table, &executor_);
}

ProbabilityRows OptimizedModel::predict_proba_strided_rows(const StridedRows& rows) const {
  // Binning comes first, so an error it raises is reported ahead of the refusal of a regression
  // model.
  const ColumnMajorBinnedMatrix matrix = binner_->bin(rows, binning_pool(executor_, rows.n_rows));
  if (!runtime_.is_classifier()) throw PredictError::probability_prediction_requires_classification();
  GW_CHECK(matrix.columns.size() >= prepared_->features_needed, "feature index inside the input table");
  if (row_path(runtime_, matrix.n_rows)) return all_row_probabilities(runtime_, runtime::MatrixBins{matrix}, matrix.n_rows);
  return runtime::matrix_probabilities(runtime_, *prepared_, matrix, &executor_);
}

ProbabilityRows OptimizedModel::predict_proba_rows(std::vector<std::vector<double>> rows) const {
  // The table is built before the call checks for a classifier, so input that cannot be turned
  // into a table fails first.
  return predict_proba_inference_table(InferenceTable::from_rows(std::move(rows), model_.feature_preprocessing()));
}

ProbabilityRows OptimizedModel::predict_proba_named_columns(NamedColumns columns) const {
  return predict_proba_inference_table(
      InferenceTable::from_named_columns(std::move(columns), model_.feature_preprocessing()));
}

ProbabilityRows OptimizedModel::predict_proba_sparse_binary_columns(
    std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns) const {
  return predict_proba_inference_table(InferenceTable::from_sparse_binary_columns(
      n_rows, n_features, std::move(columns), model_.feature_preprocessing()));
}

}  // namespace gravelwick_core
