// The Python class Model. Its instances come from train (and from loading a
// serialized model); it cannot be instantiated or subclassed.
#include <span>
#include <string_view>

#include "gravelwick/core/inference_table.hpp"
#include "gravelwick/core/model.hpp"
#include "gravelwick/core/model_errors.hpp"
#include "gravelwick_py/args.hpp"
#include "gravelwick_py/classes.hpp"
#include "gravelwick_py/model.hpp"
#include "gravelwick_py/model_methods.hpp"
#include "gravelwick_py/predict.hpp"

namespace gravelwick_py {

using gravelwick_core::Criterion;
using gravelwick_core::InferenceTable;
using gravelwick_core::Model;
using gravelwick_core::Task;
using gravelwick_core::TreeType;

namespace {

// ---------------------------------------------------------------------------
// Reading the model

std::span<const gravelwick_core::FeaturePreprocessing> preprocessing_of(const Model& model) {
  return model.feature_preprocessing();
}

std::string_view algorithm_name(const Model& model) {
  switch (model.kind()) {
    case Model::Kind::DecisionTreeClassifier:
    case Model::Kind::DecisionTreeRegressor:
      return "dt";
    case Model::Kind::RandomForest:
      return "rf";
    case Model::Kind::GradientBoostedTrees:
      return "gbm";
  }
  return "dt";
}

std::string_view task_name(const Model& model) {
  if (const auto* forest = model.random_forest()) {
    return forest->task == Task::Classification ? "classification" : "regression";
  }
  if (const auto* booster = model.gradient_boosted_trees()) {
    return booster->task == Task::Classification ? "classification" : "regression";
  }
  return model.classifier() != nullptr ? "classification" : "regression";
}

std::string_view criterion_name(const Model& model) {
  if (const auto* tree = model.classifier()) return gravelwick_core::lower_name(tree->criterion);
  if (const auto* tree = model.regressor()) return gravelwick_core::lower_name(tree->criterion);
  if (const auto* forest = model.random_forest()) return gravelwick_core::lower_name(forest->criterion);
  return "second_order";
}

std::string_view tree_type_name(const Model& model) {
  if (const auto* tree = model.classifier()) return gravelwick_core::lower_name(tree->tree_type);
  if (const auto* tree = model.regressor()) {
    switch (static_cast<std::uint8_t>(tree->tree_type)) {
      case 0: return "cart";
      case 1: return "randomized";
      case 2: return "oblivious";
    }
    return "cart";
  }
  if (const auto* forest = model.random_forest()) return gravelwick_core::lower_name(forest->tree_type);
  return gravelwick_core::lower_name(model.gradient_boosted_trees()->tree_type);
}


// ---------------------------------------------------------------------------
// Prediction

// ---------------------------------------------------------------------------
// Python entries

Instance<PyModel>* self_model(PyObject* self) { return instance_of<PyModel>(self, model_type(), "Model"); }

const char* const kPredictParams[] = {"x"};
const Signature kPredictSignature{"Model.predict()", kPredictParams, 1, 1};
const Signature kPredictProbaSignature{"Model.predict_proba()", kPredictParams, 1, 1};

PyObject* model_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    bind_fastcall(kPredictSignature, args, nargs, kwnames, a);
    Borrowed<PyModel> model(self_model(self));
    std::vector<double> values = predict_over_input<double>(a[0], [&](InferenceInput&& input) {
      const InferenceTable table = inference_table_from_input(std::move(input), preprocessing_of(model->model));
      return model->model.predict_table(table);
    });
    return decoded_predictions(std::move(values), model->labels).release();
  });
}

PyObject* model_predict_proba(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    bind_fastcall(kPredictProbaSignature, args, nargs, kwnames, a);
    Borrowed<PyModel> model(self_model(self));
    std::vector<std::vector<double>> rows =
        predict_over_input<std::vector<double>>(a[0], [&](InferenceInput&& input) {
          const InferenceTable table = inference_table_from_input(std::move(input), preprocessing_of(model->model));
          return model->model.predict_proba_table(table);
        });
    return probability_array(rows).release();
  });
}

const char* const kDeserializeParams[] = {"serialized"};
const Signature kDeserializeSignature{"Model.deserialize()", kDeserializeParams, 1, 1};

// Model.deserialize(serialized): a str holding the model document's JSON
// text; the rebuilt model carries no string labels.
PyObject* model_deserialize(PyObject* /*cls*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    bind_fastcall(kDeserializeSignature, args, nargs, kwnames, a);
    if (!PyUnicode_Check(a[0])) to_string(a[0], "serialized");  // raises the TypeError
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(a[0], &size);
    if (data == nullptr) throw_python_error();
    Model model = Model::deserialize(std::string_view(data, static_cast<std::size_t>(size)));
    return create_instance(model_type(), PyModel{std::move(model), Labels{}}).release();
  });
}

template <class Read>
PyObject* model_getter(PyObject* self, Read&& read) {
  return guarded([&]() -> PyObject* {
    Borrowed<PyModel> model(self_model(self));
    return read(model->model);
  });
}

PyObject* py_optional_u64(const std::optional<std::uint64_t>& value) {
  if (!value) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*value);
}

PyObject* py_optional_f64(const std::optional<double>& value) {
  if (!value) Py_RETURN_NONE;
  return PyFloat_FromDouble(*value);
}

PyObject* py_str(std::string_view text) { return make_str(text).release(); }

#define GW_METADATA_GETTER(name, convert)                                                           \
  PyObject* get_##name(PyObject* self, void*) {                                                     \
    return model_getter(self, [](const Model& m) { return convert(m.name()); });                   \
  }

PyObject* py_u64(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
PyObject* py_bool(bool value) { return PyBool_FromLong(value ? 1 : 0); }

GW_METADATA_GETTER(canaries, py_u64)
GW_METADATA_GETTER(max_depth, py_optional_u64)
GW_METADATA_GETTER(min_samples_split, py_optional_u64)
GW_METADATA_GETTER(min_samples_leaf, py_optional_u64)
GW_METADATA_GETTER(n_trees, py_optional_u64)
GW_METADATA_GETTER(max_features, py_optional_u64)
GW_METADATA_GETTER(seed, py_optional_u64)
GW_METADATA_GETTER(compute_oob, py_bool)
GW_METADATA_GETTER(oob_score, py_optional_f64)
GW_METADATA_GETTER(learning_rate, py_optional_f64)
GW_METADATA_GETTER(bootstrap, py_bool)
GW_METADATA_GETTER(top_gradient_fraction, py_optional_f64)
GW_METADATA_GETTER(other_gradient_fraction, py_optional_f64)

#undef GW_METADATA_GETTER

PyObject* get_tree_count(PyObject* self, void*) {
  return model_getter(self, [](const Model& m) { return PyLong_FromSize_t(m.tree_count()); });
}
PyObject* get_algorithm(PyObject* self, void*) {
  return model_getter(self, [](const Model& m) { return py_str(algorithm_name(m)); });
}
PyObject* get_task(PyObject* self, void*) {
  return model_getter(self, [](const Model& m) { return py_str(task_name(m)); });
}
PyObject* get_criterion(PyObject* self, void*) {
  return model_getter(self, [](const Model& m) { return py_str(criterion_name(m)); });
}
PyObject* get_tree_type(PyObject* self, void*) {
  return model_getter(self, [](const Model& m) { return py_str(tree_type_name(m)); });
}

#define GW_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef model_methods[] = {
    {"predict", GW_FASTCALL(model_predict), kFast, "predict($self, x)\n--\n\n"},
    {"predict_proba", GW_FASTCALL(model_predict_proba), kFast, "predict_proba($self, x)\n--\n\n"},
    shared_method_def<ModelAccess, SharedMethod::TreeStructure>(),
    shared_method_def<ModelAccess, SharedMethod::TreePredictionStats>(),
    shared_method_def<ModelAccess, SharedMethod::TreeNode>(),
    shared_method_def<ModelAccess, SharedMethod::TreeLevel>(),
    shared_method_def<ModelAccess, SharedMethod::TreeLeaf>(),
    shared_method_def<ModelAccess, SharedMethod::ToDataframe>(),
    shared_method_def<ModelAccess, SharedMethod::ToIrJson>(),
    shared_method_def<ModelAccess, SharedMethod::Serialize>(),
    {"deserialize", GW_FASTCALL(model_deserialize), kFast | METH_CLASS, "deserialize(serialized)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef model_getset[] = {
    {"tree_count", get_tree_count, nullptr, nullptr, nullptr},
    {"algorithm", get_algorithm, nullptr, nullptr, nullptr},
    {"task", get_task, nullptr, nullptr, nullptr},
    {"criterion", get_criterion, nullptr, nullptr, nullptr},
    {"tree_type", get_tree_type, nullptr, nullptr, nullptr},
    {"canaries", get_canaries, nullptr, nullptr, nullptr},
    {"max_depth", get_max_depth, nullptr, nullptr, nullptr},
    {"min_samples_split", get_min_samples_split, nullptr, nullptr, nullptr},
    {"min_samples_leaf", get_min_samples_leaf, nullptr, nullptr, nullptr},
    {"n_trees", get_n_trees, nullptr, nullptr, nullptr},
    {"max_features", get_max_features, nullptr, nullptr, nullptr},
    {"seed", get_seed, nullptr, nullptr, nullptr},
    {"compute_oob", get_compute_oob, nullptr, nullptr, nullptr},
    {"oob_score", get_oob_score, nullptr, nullptr, nullptr},
    {"learning_rate", get_learning_rate, nullptr, nullptr, nullptr},
    {"bootstrap", get_bootstrap, nullptr, nullptr, nullptr},
    {"top_gradient_fraction", get_top_gradient_fraction, nullptr, nullptr, nullptr},
    {"other_gradient_fraction", get_other_gradient_fraction, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject* model_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(instance_dealloc<PyModel>)},
        {Py_tp_methods, model_methods},
        {Py_tp_getset, model_getset},
        {0, nullptr},
    };
    type = build_class("builtins.Model", static_cast<int>(sizeof(Instance<PyModel>)), slots,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION);
  }
  return type;
}

}  // namespace gravelwick_py
