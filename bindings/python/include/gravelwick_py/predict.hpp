#pragma once
// Prediction input recognition and result conversion, shared by Model and
// OptimizedModel.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "gravelwick/core/model/inference_table.hpp"
#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/probability_rows.hpp"
#include "gravelwick/core/tree/preprocessing.hpp"
#include "gravelwick_py/common.hpp"
#include "gravelwick_py/extract.hpp"
#include "gravelwick_py/table.hpp"

namespace gravelwick_py {

using NamedColumnMap = std::map<std::string, std::vector<double>>;

// The recognised prediction input. A Table argument's table is shared for the
// call (it never changes once built); the model predicts it from the table's
// raw feature values. Dropped with the interpreter lock held.
struct InferenceInput {
  std::variant<Shared<PyTable>, Matrix, NamedColumnMap, SparseColumns> value;
};

bool is_polars_lazyframe(PyObject* x);
std::size_t row_count(PyObject* batch);
InferenceInput build_inference_input(PyObject* x);
NamedColumnMap extract_named_columns(PyObject* x);

// The prediction input as a model's binned input table, built with the model's
// feature preprocessing (no interpreter lock needed). Every kind goes through
// that preprocessing: a Table argument is predicted from its raw feature
// values, not from the bins it was built with, and a Table with another
// feature count gets the feature-count error. Rows get the ragged-row check
// of row input. Throws PredictError.
gravelwick_core::InferenceTable inference_table_from_input(
    InferenceInput&& input, std::span<const gravelwick_core::FeaturePreprocessing> preprocessing);

// A 2-D float64 ndarray (exactly that type): its rows read straight from its
// buffer, which the caller's reference keeps alive while the lock is
// released. Absent for any other input (which takes the general recognition
// of prediction input).
std::optional<gravelwick_core::StridedRows> float64_rows(PyObject* x);

// Class index of a predicted value, with truncation toward zero and
// saturation (NaN and negatives give 0, values beyond the range the largest
// index); never an undefined conversion.
std::uint64_t class_index_of(double value) noexcept;

// The Python result of predict: a float64 array over the moved values, or a
// NumPy array of label strings.
Ref decoded_predictions(std::vector<double>&& values, const Labels& labels);

// A C-contiguous 2-D float64 array over the probability rows' own buffer (no
// copy); shape (0, 0) without rows.
Ref probability_array(gravelwick_core::ProbabilityRows&& rows);

// Trees of a model (1 for a single tree), at least 1.
std::size_t member_count(const gravelwick_core::Model& model) noexcept;

// Rows of a prediction input.
std::size_t input_rows(const InferenceInput& input) noexcept;

// Whether a prediction of `rows` rows over `members` trees is long enough for
// Ctrl-C to stop it (see SigintWatch); a shorter one ends within
// milliseconds anyway.
inline bool interruptible_prediction(std::size_t rows, std::size_t members) noexcept {
  constexpr std::size_t kRowTrees = std::size_t{1} << 14;
  return rows * members >= kRowTrees;
}

// Appends the results of one batch of a prediction.
inline void append_batch(std::vector<double>& results, std::vector<double>&& part) {
  if (results.empty()) {
    results = std::move(part);
  } else {
    results.insert(results.end(), part.begin(), part.end());
  }
}
inline void append_batch(gravelwick_core::ProbabilityRows& results, gravelwick_core::ProbabilityRows&& part) {
  results.append(std::move(part));
}

// Runs `predict_batch(InferenceInput&&)` (called with the interpreter lock
// released, returning the batch's results: values or probability rows) over
// `x`, reading polars lazy frames in slices of 10,000 rows, and appends every
// batch's results. `members` is the model's tree count.
template <class PredictBatch>
auto predict_over_input(PyObject* x, std::size_t members, PredictBatch&& predict_batch) {
  using Results = std::invoke_result_t<PredictBatch&, InferenceInput&&>;
  auto run = [&](InferenceInput&& input) {
    const bool interruptible = interruptible_prediction(input_rows(input), members);
    return without_gil([&] { return predict_batch(std::move(input)); }, interruptible);
  };
  if (!is_polars_lazyframe(x)) return run(build_inference_input(x));
  constexpr long kSliceRows = 10000;
  Results results;
  long long offset = 0;
  Ref slice_method = Ref::check(PyObject_GetAttrString(x, "slice"));
  while (true) {
    Ref slice = Ref::check(PyObject_CallFunction(slice_method.get(), "Ll", offset, kSliceRows));
    Ref collect = Ref::check(PyObject_GetAttrString(slice.get(), "collect"));
    Ref batch = call_no_args(collect.get());
    const std::size_t n = row_count(batch.get());
    if (n == 0) break;
    append_batch(results, run(build_inference_input(batch.get())));
    if (n < static_cast<std::size_t>(kSliceRows)) break;
    offset += static_cast<long long>(n);
  }
  return results;
}

}  // namespace gravelwick_py
