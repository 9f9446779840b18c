// The Python class OptimizedModel. Its instances come from Model.optimize_inference
// (and from loading a compiled artifact); it cannot be instantiated or subclassed.
// Prediction goes through the compiled layouts; every other entry reads the
// model copy inside, exactly as Model does.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gravelwick/core/model/inference_table.hpp"
#include "gravelwick/core/runtime/optimized_model.hpp"
#include "gravelwick_py/args.hpp"
#include "gravelwick_py/classes.hpp"
#include "gravelwick_py/model_methods.hpp"
#include "gravelwick_py/numpy_api.hpp"
#include "gravelwick_py/optimized_model.hpp"
#include "gravelwick_py/predict.hpp"

namespace gravelwick_py {

using gravelwick_core::InferenceTable;

namespace {

Instance<PyOptimizedModel>* self_optimized(PyObject* self) {
  return instance_of<PyOptimizedModel>(self, optimized_model_type(), "OptimizedModel");
}

// The result is a view and owns nothing, so a caller must keep its borrow of the model for as long
// as it uses the span.
std::span<const gravelwick_core::FeaturePreprocessing> preprocessing_of(const PyOptimizedModel& value) {
  return value.model.model().feature_preprocessing();
}

// In the signatures that use this list, the two numbers are the count of parameters and how many
// of them are required. With 1 and 1, x must be given, which is why the methods can leave their
// slot array uninitialised before binding.
const char* const kPredictParams[] = {"x"};
const Signature kPredictSignature{"OptimizedModel.predict()", kPredictParams, 1, 1};
const Signature kPredictProbaSignature{"OptimizedModel.predict_proba()", kPredictParams, 1, 1};

// Two routes lead to the same kind of result. A plain two-dimensional float64 array is read in
// place through its strides, while any other input is first converted and turned into an
// InferenceTable using the model's preprocessing. Both routes end in decoded_predictions, which
// applies string labels if the model has them.
PyObject* optimized_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    bind_fastcall(kPredictSignature, args, nargs, kwnames, a);
    Borrowed<PyOptimizedModel> model(self_optimized(self));
    // A float32 array, a one-dimensional array or an ndarray subclass gives no value here and
    // takes the general route below.
    if (const auto rows = float64_rows(a[0])) {
      // The lambda runs without the interpreter lock, so it must not touch Python objects. The
      // array's memory stays alive because the caller holds the arguments during the call, and the
      // borrow keeps the model in place. The row count and member count describe the size of the
      // work, for example 1000 rows over 50 trees.
      std::vector<double> values =
          without_gil([&] { return model->model.predict_strided_rows(*rows); },
                      interruptible_prediction(rows->n_rows, member_count(model->model.model())));
      // This creates Python objects, so it has to stay outside the section that runs without the
      // lock.
      return decoded_predictions(std::move(values), model->labels).release();
    }
    // The lambda takes the input by rvalue and moves it on, so each converted input can be used
    // for one table only.
    std::vector<double> values = predict_over_input(a[0], member_count(model->model.model()), [&](InferenceInput&& input) {
      const InferenceTable table = inference_table_from_input(std::move(input), preprocessing_of(*model));
      return model->model.predict_inference_table(table);
    });
    return decoded_predictions(std::move(values), model->labels).release();
  });
}

// Follows the same two routes as optimized_predict, but the result carries a width as well and
// becomes a two-dimensional array. The labels are not consulted: string class labels change what
// predict returns, not this.
PyObject* optimized_predict_proba(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    bind_fastcall(kPredictProbaSignature, args, nargs, kwnames, a);
    Borrowed<PyOptimizedModel> model(self_optimized(self));
    if (const auto strided = float64_rows(a[0])) {
      gravelwick_core::ProbabilityRows rows =
          without_gil([&] { return model->model.predict_proba_strided_rows(*strided); },
                      interruptible_prediction(strided->n_rows, member_count(model->model.model())));
      return probability_array(std::move(rows)).release();
    }
    gravelwick_core::ProbabilityRows rows =
        predict_over_input(a[0], member_count(model->model.model()), [&](InferenceInput&& input) {
          const InferenceTable table = inference_table_from_input(std::move(input), preprocessing_of(*model));
          return model->model.predict_proba_inference_table(table);
        });
    return probability_array(std::move(rows)).release();
  });
}

// ---------------------------------------------------------------------------
// Compiled artifact

const char* const kDeserializeCompiledParams[] = {"serialized", "physical_cores"};
// Two parameters, of which the first is required.
const Signature kDeserializeCompiledSignature{"OptimizedModel.deserialize_compiled()", kDeserializeCompiledParams, 2,
                                              1};

// OptimizedModel.deserialize_compiled(serialized, physical_cores=None): the
// bytes are read in place with the interpreter lock held (the call may start
// the new model's pool); the loaded model carries no string labels.
PyObject* optimized_deserialize_compiled(PyObject* /*cls*/, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // The slots start as null so that an omitted physical_cores can be recognised after binding.
    // It then becomes an empty optional without reaching the converter.
    PyObject* a[2] = {nullptr, nullptr};
    bind_fastcall(kDeserializeCompiledSignature, args, nargs, kwnames, a);
    // A view into the caller's object, not a copy. It must not be kept beyond this call, after
    // which the object may be freed.
    const std::span<const std::uint8_t> bytes = to_bytes_view(a[0], "serialized");
    const std::optional<std::uint64_t> physical_cores =
        a[1] == nullptr ? std::nullopt : to_optional_u64(a[1], "physical_cores");
    gravelwick_core::OptimizedModel model = gravelwick_core::OptimizedModel::deserialize_compiled(bytes, physical_cores);
    // With empty labels, predict on the loaded model returns the numeric values as they are. This
    // loses nothing for artifacts written by serialize_compiled, which refuses labelled models.
    return create_instance(optimized_model_type(), PyOptimizedModel{std::move(model), Labels{}}).release();
  });
}

// OptimizedModel.serialize_compiled(): the artifact as bytes. Models trained
// on string class labels are refused: the labels have no place in the artifact.
PyObject* optimized_serialize_compiled(PyObject* self, PyObject* /*unused*/) {
  return guarded([&]() -> PyObject* {
    Borrowed<PyOptimizedModel> model(self_optimized(self));
    if (model->labels) {
      raise_value_error("Compiled serialization is not supported for models trained with string class labels.");
    }
    const std::vector<std::uint8_t> bytes = model->model.serialize_compiled();
    // Python copies the data into the new bytes object, so the vector may be destroyed on return.
    PyObject* out = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<Py_ssize_t>(bytes.size()));
    if (out == nullptr) throw_python_error();
    return out;
  });
}

// The detour through void (*)() avoids the compiler's warning about casting between unlike
// function types. The cast also hides a wrong parameter list from the compiler, so the function
// must match its flags in the table.
#define GW_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// With these flags Python passes self, an argument array, the positional count and a tuple of
// keyword names, which is the parameter list that bind_fastcall works from.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// The text before "--" in a docstring is what Python shows as the method's signature, so it must
// agree with the parameter names bound above. METH_CLASS passes the class as first argument
// instead of an instance. The type keeps pointers into this table, so it needs static lifetime.
PyMethodDef optimized_model_methods[] = {
    {"deserialize_compiled", GW_FASTCALL(optimized_deserialize_compiled), kFast | METH_CLASS,
     "deserialize_compiled($cls, serialized, physical_cores=None)\n--\n\n"},
    {"predict", GW_FASTCALL(optimized_predict), kFast, "predict($self, x)\n--\n\n"},
    {"predict_proba", GW_FASTCALL(optimized_predict_proba), kFast, "predict_proba($self, x)\n--\n\n"},
    shared_method_def<OptimizedModelAccess, SharedMethod::TreeStructure>(),
    shared_method_def<OptimizedModelAccess, SharedMethod::TreePredictionStats>(),
    shared_method_def<OptimizedModelAccess, SharedMethod::TreeNode>(),
    shared_method_def<OptimizedModelAccess, SharedMethod::TreeLevel>(),
    shared_method_def<OptimizedModelAccess, SharedMethod::TreeLeaf>(),
    shared_method_def<OptimizedModelAccess, SharedMethod::ToDataframe>(),
    shared_method_def<OptimizedModelAccess, SharedMethod::ToIrJson>(),
    shared_method_def<OptimizedModelAccess, SharedMethod::Serialize>(),
    {"serialize_compiled", optimized_serialize_compiled, METH_NOARGS, "serialize_compiled($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

#undef GW_FASTCALL

}  // namespace

// The class is built on the first call and kept for the rest of the process. If build_class
// throws, the pointer stays null and the next call tries again. The check has no lock of its own,
// so callers must hold the interpreter lock.
PyTypeObject* optimized_model_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(instance_dealloc<PyOptimizedModel>)},
        {Py_tp_methods, optimized_model_methods},
        {Py_tp_getset, model_properties<OptimizedModelAccess>()},
        {0, nullptr},
    };
    // The part before the last dot becomes the class's __module__. The flag makes calling the
    // class raise TypeError, and leaving out Py_TPFLAGS_BASETYPE is what forbids subclassing.
    type = build_class("builtins.OptimizedModel", static_cast<int>(sizeof(Instance<PyOptimizedModel>)), slots,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION);
  }
  return type;
}

}  // namespace gravelwick_py
