/*
 * Turns whatever Python passes as x into something the core can predict on, and turns the core's
 * results back into NumPy arrays. build_inference_input picks one of four forms (a shared Table, a
 * row matrix, named columns or sparse columns), and inference_table_from_input then consumes that
 * form to build an InferenceTable. float64_rows is a shortcut past both steps for plain float64
 * arrays. On the way out, decoded_predictions applies string labels and probability_array shapes
 * class probabilities.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "gravelwick/core/model/model_errors.hpp"
#include "gravelwick_py/args.hpp"
#include "gravelwick_py/numpy_api.hpp"
#include "gravelwick_py/predict.hpp"

namespace gravelwick_py {

// Recognises the type by its attributes, class name and module, so polars need not be imported. A
// class named LazyFrame in the module "polars.lazyframe.frame" passes, while one of the same name
// from another package does not. A missing attribute gives false, not an error.
bool is_polars_lazyframe(PyObject* x) {
  if (!has_attr(x, "collect") || !has_attr(x, "slice")) return false;
  Ref cls = probe_attr(x, "__class__");
  if (!cls) return false;
  Ref name = probe_attr(cls.get(), "__name__");
  if (!name) return false;
  if (to_string(name.get()) != "LazyFrame") return false;
  Ref module = probe_attr(cls.get(), "__module__");
  if (!module) return false;
  const std::string module_name = to_string(module.get());
  return module_name.size() > 5 && module_name.rfind("polars", 0) == 0;
}

// Tries height, then the first entry of shape, then len(). A shape of (100, 4) gives 100, and an
// empty shape gives 0.
std::size_t row_count(PyObject* batch) {
  if (Ref height = probe_attr(batch, "height")) return static_cast<std::size_t>(to_u64(height.get()));
  if (Ref shape = probe_attr(batch, "shape")) {
    const auto dims = sequence_of_u64(shape.get());
    return dims.empty() ? 0 : static_cast<std::size_t>(dims.front());
  }
  const Py_ssize_t length = PyObject_Length(batch);
  // A negative length means Python has already set an error, which is passed on.
  if (length < 0) throw_python_error();
  return static_cast<std::size_t>(length);
}

// An object with a collect method is collected first and its result read in its place. That result
// may have a collect method too, so the recursion is guarded.
NamedColumnMap extract_named_columns(PyObject* x) {
  RecursionGuard guard;
  if (Ref collected = call_if_present(x, "collect")) return extract_named_columns(collected.get());
  if (!PyDict_Check(x)) raise_type_error("Input is not a named-column mapping.");
  NamedColumnMap columns;
  // Hold the items: converting a value may run code that edits the dict.
  Ref items = Ref::check(PyDict_Items(x));
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  if (n == 0) return columns;
  // The first value decides how all of them are read. If it can be iterated, each value is a whole
  // column. Otherwise each value is a single number, and the mapping describes one row: {"a": 1.0,
  // "b": 2.0} becomes two columns of length 1.
  bool as_columns = true;
  {
    PyObject* first = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), 0), 1);
    Ref iterator(PyObject_GetIter(first));
    if (!iterator) {
      // Failing to iterate is an expected answer here, so its error is cleared before further
      // Python calls are made.
      discard_or_rethrow();
      as_columns = false;
    }
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    PyObject* value = PyTuple_GET_ITEM(item, 1);
    std::string name = to_string(key);
    std::vector<double> column;
    if (as_columns) {
      column = extract_vector(value);
    } else {
      column.push_back(extract_numeric_item(value));
    }
    // If two keys convert to the same name, the later one replaces the earlier.
    columns.insert_or_assign(std::move(name), std::move(column));
  }
  return columns;
}

// The order of the checks matters, because one object may fit several readings. Tables and sparse
// input are recognised first and not tried as anything else; the general readings follow.
InferenceInput build_inference_input(PyObject* x) {
  if (auto* instance = as_table_instance(x)) return InferenceInput{Shared<PyTable>(instance)};
  if (looks_sparse(x)) return InferenceInput{extract_sparse_binary_columns(x)};
  // The readings below are tried in turn; an ordinary failure of one is
  // dropped and the next is tried. Errors that must not be swallowed
  // (KeyboardInterrupt, MemoryError, RecursionError, ...) pass through.
  try {
    // Only PythonErrorSet is caught, so any other C++ exception leaves the function at once.
    return InferenceInput{extract_matrix(x)};
  } catch (const PythonErrorSet&) {
    discard_or_rethrow();
  }
  // A flat sequence is one row, not one column: [1, 2, 3] is a single sample with three features.
  try {
    Matrix single;
    single.push_row(extract_vector(x));
    return InferenceInput{std::move(single)};
  } catch (const PythonErrorSet&) {
    discard_or_rethrow();
  }
  try {
    return InferenceInput{extract_named_columns(x)};
  } catch (const PythonErrorSet&) {
    discard_or_rethrow();
  }
  raise_type_error("Input could not be interpreted as rows or named columns.");
}

namespace {

// The raw feature values of a training or prediction Table, one column per
// feature.
std::vector<std::vector<double>> raw_columns(const gravelwick_data::Table& table) {
  const std::size_t n_rows = table.n_rows();
  std::vector<std::vector<double>> columns(table.n_features());
  for (std::size_t f = 0; f < columns.size(); ++f) {
    std::vector<double>& out = columns[f];
    if (table.is_dense()) {
      const auto& column = table.dense().feature_columns[f];
      // The table may be in use elsewhere, so its values are copied and never moved out. Binary
      // columns are widened to 1.0 and 0.0.
      if (column.is_binary()) {
        out.resize(n_rows);
        const auto& bits = column.binary();
        for (std::size_t row = 0; row < n_rows; ++row) out[row] = bits[row] ? 1.0 : 0.0;
      } else {
        out = column.numeric();
      }
    } else {
      // A sparse column lists just the rows that hold a one. With four rows and the list 1, 3 the
      // result is 0, 1, 0, 1.
      out.assign(n_rows, 0.0);
      for (std::size_t row : table.sparse().feature_columns[f]) out[row] = 1.0;
    }
  }
  return columns;
}

}  // namespace

// Consumes the input, so anything still needed from it, such as input_rows, must be read before.
// The order of preprocessing is the model's feature order, and unnamed columns are matched to it
// by position.
gravelwick_core::InferenceTable inference_table_from_input(
    InferenceInput&& input, std::span<const gravelwick_core::FeaturePreprocessing> preprocessing) {
  using gravelwick_core::InferenceTable;
  using gravelwick_core::PredictError;
  const std::size_t n = preprocessing.size();
  if (auto* shared = std::get_if<Shared<PyTable>>(&input.value)) {
    const gravelwick_data::Table& table = (*shared)->table;
    if (table.n_features() != n) throw PredictError::feature_count_mismatch(n, table.n_features());
    return InferenceTable::from_columns(raw_columns(table), preprocessing);
  }
  if (auto* rows = std::get_if<Matrix>(&input.value)) {
    // Every row is checked before take_columns(n), which relies on a common width. For a model
    // with 3 features, a row 2 of length 4 is reported with the numbers 2, 3 and 4. A matrix
    // without rows passes.
    for (std::size_t r = 0; r < rows->n_rows(); ++r) {
      if (rows->row_length(r) != n) throw PredictError::ragged_rows(r, n, rows->row_length(r));
    }
    return InferenceTable::from_columns(rows->take_columns(n), preprocessing);
  }
  if (auto* named = std::get_if<NamedColumnMap>(&input.value)) {
    return InferenceTable::from_named_columns(std::move(*named), preprocessing);
  }
  // The last alternative is taken without a test; std::get would throw if a further one were added
  // to the variant and not handled above.
  auto& sparse = std::get<SparseColumns>(input.value);
  return InferenceTable::from_sparse_binary_columns(sparse.n_rows, sparse.n_features, std::move(sparse.columns),
                                                    preprocessing);
}

// Copies no data: the result points into x and is valid only while x is alive. NumPy strides are
// in bytes and may be negative or larger than an element, so slices and transposed arrays work
// without conversion.
std::optional<gravelwick_core::StridedRows> float64_rows(PyObject* x) {
  const auto array = numpy_view(x, NumpyDtype::Float64, 2, ArrayClass::ExactNdarray);
  if (!array) return std::nullopt;
  gravelwick_core::StridedRows rows;
  rows.data = array->data;
  rows.n_rows = array->shape[0];
  rows.n_cols = array->shape[1];
  rows.row_stride = array->strides[0];
  rows.col_stride = array->strides[1];
  return rows;
}

// Turns a predicted value into a label index by dropping the fraction, so 2.7 gives 2. The test is
// written as a negation because every comparison with NaN is false, which sends NaN to 0.
std::uint64_t class_index_of(double value) noexcept {
  if (!(value >= 1.0)) return 0;  // NaN, negatives and fractions below 1
  // The constant is 2 to the power 64, the first value that no longer fits; converting it or
  // anything larger would be undefined behaviour. The maximum returned instead fails the range
  // check in decoded_predictions.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Without labels the vector's buffer becomes the array's memory, with no copy. With labels each
// value is looked up, and numpy.array builds the result from a list of strings.
Ref decoded_predictions(std::vector<double>&& values, const Labels& labels) {
  if (!labels) return numpy_array_from_vector(std::move(values));
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint64_t index = class_index_of(values[i]);
    // Throwing with the list half filled is fine: its remaining slots are null, and Python skips
    // those when it frees the list.
    if (index >= labels->size()) raise_value_error("Prediction referenced an unknown string class label.");
    Ref label = make_str((*labels)[index]);
    // PyList_SET_ITEM takes over the reference, so the Ref must give it up or it would be dropped
    // twice.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), label.release());
  }
  Ref numpy = Ref::check(PyImport_ImportModule("numpy"));
  Ref array_fn = Ref::check(PyObject_GetAttrString(numpy.get(), "array"));
  return Ref::check(PyObject_CallOneArg(array_fn.get(), list.get()));
}

Ref probability_array(gravelwick_core::ProbabilityRows&& rows) {
  const std::size_t n_rows = rows.size();
  // With no rows the width is not asked for, and the result has shape (0, 0). Both sizes are read
  // before take_values empties the rows.
  const std::size_t n_cols = n_rows == 0 ? 0 : rows.width();
  return numpy_array_from_vector(std::move(rows).take_values(), n_rows, n_cols);
}

// Never less than 1, so that work estimated as rows times members does not drop to zero for a
// model without trees.
std::size_t member_count(const gravelwick_core::Model& model) noexcept {
  if (const auto* forest = model.random_forest()) return std::max<std::size_t>(forest->trees.size(), 1);
  if (const auto* booster = model.gradient_boosted_trees()) return std::max<std::size_t>(booster->trees.size(), 1);
  return 1;
}

std::size_t input_rows(const InferenceInput& input) noexcept {
  struct Rows {
    std::size_t operator()(const Shared<PyTable>& table) const noexcept { return table->table.n_rows(); }
    std::size_t operator()(const Matrix& matrix) const noexcept { return matrix.n_rows(); }
    std::size_t operator()(const NamedColumnMap& columns) const noexcept {
      // The first column stands for all of them, since columns of one table share a length.
      return columns.empty() ? 0 : columns.begin()->second.size();
    }
    std::size_t operator()(const SparseColumns& sparse) const noexcept { return sparse.n_rows; }
  };
  return std::visit(Rows{}, input.value);
}

}  // namespace gravelwick_py
