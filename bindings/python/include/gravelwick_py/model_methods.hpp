#pragma once
// Methods that Model and OptimizedModel share: the model document as JSON
// text (serialize, to_ir_json), the introspection results (tree_structure,
// tree_prediction_stats, tree_node, tree_level, tree_leaf) and the tree
// dataframe (to_dataframe).
//
// The bodies read a core model and the optional string labels. A class plugs
// them into its method table through an access description:
//
//   struct Access {
//     using Value = PyModel;                         // the object behind the class
//     static constexpr ModelClass kind = ModelClass::Model;
//     static constexpr const char* name = "Model";   // for conversion errors
//     static PyTypeObject* type();
//     static ModelSource source(const Value& value); // model and labels
//   };
//
//   PyMethodDef methods[] = {..., shared_method_def<Access, SharedMethod::TreeNode>(), ...};
#include <cstdint>
#include <optional>
#include <string_view>

#include "gravelwick/core/model/model.hpp"
#include "gravelwick_py/common.hpp"
#include "gravelwick_py/classes.hpp"
#include "gravelwick_py/instance.hpp"
#include "gravelwick_py/model.hpp"
#include "gravelwick_py/optimized_model.hpp"
#include "gravelwick_py/table.hpp"

namespace gravelwick_py {

// Which class a call was made on; chooses how signature errors name the method
// ("Model.tree_node()" or "OptimizedModel.tree_node()").
enum class ModelClass : unsigned char { Model = 0, OptimizedModel = 1 };

// What the shared methods read: the core model (for an OptimizedModel, the
// model it holds) and the string class labels, if any. Both are borrowed for
// the duration of one call.
struct ModelSource {
  const gravelwick_core::Model& model;
  const Labels& labels;
};

// Body of one shared method: binds and converts the arguments, calls the core
// and returns the new Python result. Raises through the error funnel.
using SharedMethodBody = Ref (*)(ModelClass cls, const ModelSource& source, PyObject* const* args,
                                 Py_ssize_t nargs, PyObject* kwnames);

Ref tree_structure_body(ModelClass cls, const ModelSource& source, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);
Ref tree_prediction_stats_body(ModelClass cls, const ModelSource& source, PyObject* const* args,
                               Py_ssize_t nargs, PyObject* kwnames);
Ref tree_node_body(ModelClass cls, const ModelSource& source, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames);
Ref tree_level_body(ModelClass cls, const ModelSource& source, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames);
Ref tree_leaf_body(ModelClass cls, const ModelSource& source, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames);
Ref to_dataframe_body(ModelClass cls, const ModelSource& source, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames);
Ref to_ir_json_body(ModelClass cls, const ModelSource& source, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames);
Ref serialize_body(ModelClass cls, const ModelSource& source, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames);

// Parses JSON text with the standard library's json.loads.
Ref python_json_value(std::string_view text);

// The tree dataframe of the given trees (all of them when `tree_index` is
// absent): rows as a list of dicts, then polars.DataFrame, or
// pyarrow.Table.from_pylist when polars cannot be imported.
Ref tree_dataframe(const ModelSource& source, const std::optional<std::uint64_t>& tree_index);

enum class SharedMethod : unsigned char {
  TreeStructure,
  TreePredictionStats,
  TreeNode,
  TreeLevel,
  TreeLeaf,
  ToDataframe,
  ToIrJson,
  Serialize,
};

namespace detail {

struct SharedMethodInfo {
  const char* name;
  const char* doc;  // text signature only
  SharedMethodBody body;
};

constexpr SharedMethodInfo shared_method_info(SharedMethod method) {
  switch (method) {
    case SharedMethod::TreeStructure:
      return {"tree_structure", "tree_structure($self, tree_index=0)\n--\n\n", &tree_structure_body};
    case SharedMethod::TreePredictionStats:
      return {"tree_prediction_stats", "tree_prediction_stats($self, tree_index=0)\n--\n\n",
              &tree_prediction_stats_body};
    case SharedMethod::TreeNode:
      return {"tree_node", "tree_node($self, node_index, tree_index=0)\n--\n\n", &tree_node_body};
    case SharedMethod::TreeLevel:
      return {"tree_level", "tree_level($self, level_index, tree_index=0)\n--\n\n", &tree_level_body};
    case SharedMethod::TreeLeaf:
      return {"tree_leaf", "tree_leaf($self, leaf_index, tree_index=0)\n--\n\n", &tree_leaf_body};
    case SharedMethod::ToDataframe:
      return {"to_dataframe", "to_dataframe($self, tree_index=None)\n--\n\n", &to_dataframe_body};
    case SharedMethod::ToIrJson:
      return {"to_ir_json", "to_ir_json($self, pretty=False)\n--\n\n", &to_ir_json_body};
    case SharedMethod::Serialize:
      return {"serialize", "serialize($self, pretty=False)\n--\n\n", &serialize_body};
  }
  return {nullptr, nullptr, nullptr};
}

template <class Access, SharedMethod Method>
PyObject* shared_method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    using Value = typename Access::Value;
    Borrowed<Value> value(instance_of<Value>(self, Access::type(), Access::name));
    const ModelSource source = Access::source(*value);
    return shared_method_info(Method).body(Access::kind, source, args, nargs, kwnames).release();
  });
}

}  // namespace detail

// The method-table entry of one shared method for the class described by
// `Access` (fast call with keywords, text signature as documentation).
template <class Access, SharedMethod Method>
PyMethodDef shared_method_def() {
  constexpr detail::SharedMethodInfo info = detail::shared_method_info(Method);
  return PyMethodDef{info.name,
                     reinterpret_cast<PyCFunction>(
                         reinterpret_cast<void (*)()>(&detail::shared_method_entry<Access, Method>)),
                     METH_FASTCALL | METH_KEYWORDS, info.doc};
}

// Access description of the class Model.
struct ModelAccess {
  using Value = PyModel;
  static constexpr ModelClass kind = ModelClass::Model;
  static constexpr const char* name = "Model";
  static PyTypeObject* type() { return model_type(); }
  static ModelSource source(const PyModel& value) { return ModelSource{value.model, value.labels}; }
};

// Access description of the class OptimizedModel (its calls other than
// prediction read the model copy inside).
struct OptimizedModelAccess {
  using Value = PyOptimizedModel;
  static constexpr ModelClass kind = ModelClass::OptimizedModel;
  static constexpr const char* name = "OptimizedModel";
  static PyTypeObject* type() { return optimized_model_type(); }
  static ModelSource source(const PyOptimizedModel& value) { return ModelSource{value.model.model(), value.labels}; }
};

// The read-only model properties (tree_count, algorithm, task, criterion,
// tree_type, then the training settings), in class order, NULL-terminated.
template <class Access>
PyGetSetDef* model_properties();

}  // namespace gravelwick_py
