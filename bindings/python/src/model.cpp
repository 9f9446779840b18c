// The Python class Model. Its instances come from train (and from loading a
// serialized model); it cannot be instantiated or subclassed.
#include <span>
#include <string_view>

#include "gravelwick/core/model/inference_table.hpp"
#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/model/model_errors.hpp"
#include "gravelwick_py/args.hpp"
#include "gravelwick_py/classes.hpp"
#include "gravelwick_py/model.hpp"
#include "gravelwick_py/model_methods.hpp"
#include "gravelwick_py/optimized_model.hpp"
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

// ---------------------------------------------------------------------------
// Prediction

// ---------------------------------------------------------------------------
// Python entries

Instance<PyModel>* self_model(PyObject* self) { return instance_of<PyModel>(self, model_type(), "Model"); }

// Shared by both prediction signatures, which differ only in the method name shown in errors.
const char* const kPredictParams[] = {"x"};
const Signature kPredictSignature{"Model.predict()", kPredictParams, 1, 1};
const Signature kPredictProbaSignature{"Model.predict_proba()", kPredictParams, 1, 1};

// Input that float64_rows accepts is predicted straight from its strided memory; all other input
// is first turned into an InferenceTable. Both paths end in decoded_predictions with the model's
// labels, so the route taken does not change the kind of result.
PyObject* model_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    bind_fastcall(kPredictSignature, args, nargs, kwnames, a);
    Borrowed<PyModel> model(self_model(self));
    if (const auto rows = float64_rows(a[0])) {
      // The lambda runs without the interpreter lock and must not touch Python objects. The
      // caller's reference to the argument keeps the array alive meanwhile.
      std::vector<double> values = without_gil([&] { return model->model.predict_strided_rows(*rows); },
                                               interruptible_prediction(rows->n_rows, member_count(model->model)));
      return decoded_predictions(std::move(values), model->labels).release();
    }
    std::vector<double> values = predict_over_input(a[0], member_count(model->model), [&](InferenceInput&& input) {
      // The table is built with the model's own feature preprocessing, so raw input is encoded in
      // the way this model expects before predict_table sees it.
      const InferenceTable table = inference_table_from_input(std::move(input), preprocessing_of(model->model));
      return model->model.predict_table(table);
    });
    return decoded_predictions(std::move(values), model->labels).release();
  });
}

// Takes the same two routes as model_predict, but the model's string labels are not applied: the
// result is the bare probability array.
PyObject* model_predict_proba(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    bind_fastcall(kPredictProbaSignature, args, nargs, kwnames, a);
    Borrowed<PyModel> model(self_model(self));
    if (const auto strided = float64_rows(a[0])) {
      gravelwick_core::ProbabilityRows rows =
          without_gil([&] { return model->model.predict_proba_strided_rows(*strided); },
                      interruptible_prediction(strided->n_rows, member_count(model->model)));
      return probability_array(std::move(rows)).release();
    }
    gravelwick_core::ProbabilityRows rows =
        predict_over_input(a[0], member_count(model->model), [&](InferenceInput&& input) {
          // Must use the same preprocessing as model_predict, or the two methods could disagree
          // about the same row.
          const InferenceTable table = inference_table_from_input(std::move(input), preprocessing_of(model->model));
          return model->model.predict_proba_table(table);
        });
    return probability_array(std::move(rows)).release();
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
    // The UTF-8 buffer belongs to the str object and lives as long as it does, so the view below
    // needs no copy. Text with lone surrogates has no UTF-8 form and fails here.
    const char* data = PyUnicode_AsUTF8AndSize(a[0], &size);
    if (data == nullptr) throw_python_error();
    // The length is passed explicitly, so a NUL character inside the text does not cut it short.
    Model model = Model::deserialize(std::string_view(data, static_cast<std::size_t>(size)));
    return create_instance(model_type(), PyModel{std::move(model), Labels{}}).release();
  });
}

const char* const kOptimizeParams[] = {"physical_cores"};
const Signature kOptimizeSignature{"Model.optimize_inference()", kOptimizeParams, 1, 0};

// Compiles the model with the interpreter lock released; the new object gets
// a copy of the string labels.
PyObject* model_optimize_inference(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // Null marks an omitted argument and is tested below, so the slot needs this initial value.
    PyObject* a[1] = {nullptr};
    bind_fastcall(kOptimizeSignature, args, nargs, kwnames, a);
    Borrowed<PyModel> model(self_model(self));
    // Converted before the lock is released, because reading the argument needs the interpreter.
    // An omitted argument becomes nullopt directly; a passed one, None included, goes through
    // to_optional_u64.
    const std::optional<std::uint64_t> physical_cores =
        a[0] == nullptr ? std::nullopt : to_optional_u64(a[0], "physical_cores");
    gravelwick_core::OptimizedModel optimized =
        without_gil([&] { return model->model.optimize_inference(physical_cores); });
    // Copied rather than moved because the source model stays usable and still needs its labels
    // for predict.
    Labels labels = model->labels;
    return create_instance(optimized_model_type(), PyOptimizedModel{std::move(optimized), std::move(labels)})
        .release();
  });
}

// These handlers take more arguments than a PyCFunction, so the cast goes through a neutral
// function pointer type. It hides any mismatch from the compiler: the handler's parameters must
// agree with the flags in its table row.
#define GW_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// Tells CPython to call with an argument array, a count and a tuple of keyword names, which is the
// parameter list of the handlers above.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// The text before the "--" line becomes __text_signature__, which inspect.signature reads, and
// nothing is left as documentation. The table must have static lifetime because the class's method
// descriptors point into it, and the null row marks its end.
PyMethodDef model_methods[] = {
    {"deserialize", GW_FASTCALL(model_deserialize), kFast | METH_CLASS, "deserialize($cls, serialized)\n--\n\n"},
    {"predict", GW_FASTCALL(model_predict), kFast, "predict($self, x)\n--\n\n"},
    {"predict_proba", GW_FASTCALL(model_predict_proba), kFast, "predict_proba($self, x)\n--\n\n"},
    shared_method_def<ModelAccess, SharedMethod::TreeStructure>(),
    shared_method_def<ModelAccess, SharedMethod::TreePredictionStats>(),
    shared_method_def<ModelAccess, SharedMethod::TreeNode>(),
    shared_method_def<ModelAccess, SharedMethod::TreeLevel>(),
    shared_method_def<ModelAccess, SharedMethod::TreeLeaf>(),
    shared_method_def<ModelAccess, SharedMethod::ToDataframe>(),
    {"optimize_inference", GW_FASTCALL(model_optimize_inference), kFast,
     "optimize_inference($self, physical_cores=None)\n--\n\n"},
    shared_method_def<ModelAccess, SharedMethod::ToIrJson>(),
    shared_method_def<ModelAccess, SharedMethod::Serialize>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Creates the class on first use and keeps it for the life of the process, so the type checks on
// self and the creation of instances see one and the same class. If build_class throws, the
// pointer stays null and the next call tries again.
PyTypeObject* model_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(instance_dealloc<PyModel>)},
        {Py_tp_methods, model_methods},
        {Py_tp_getset, model_properties<ModelAccess>()},
        {0, nullptr},
    };
    // The part before the last dot becomes __module__ and the rest the class name. Leaving out
    // Py_TPFLAGS_BASETYPE is what prevents subclassing, and the second flag makes calling Model()
    // a TypeError.
    type = build_class("builtins.Model", static_cast<int>(sizeof(Instance<PyModel>)), slots,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION);
  }
  return type;
}

}  // namespace gravelwick_py
