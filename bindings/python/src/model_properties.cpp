// The read-only properties that Model and OptimizedModel share. Both read the
// core model (an OptimizedModel the copy it holds), so they give the same
// values.
#include <optional>
#include <string_view>

#include "gravelwick/core/model/model.hpp"
#include "gravelwick_py/model_methods.hpp"

namespace gravelwick_py {

using gravelwick_core::Model;
using gravelwick_core::Task;

namespace {

// The two single-tree kinds share "dt", so this name alone does not tell a classifier from a
// regressor; task_name does that.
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
  // Reached only if kind() holds a value outside the enumerators above. It keeps the function
  // returning a valid name in that case.
  return "dt";
}

// A forest and a booster store their task, so it is read from them. A single tree has no such
// field here: its task follows from which accessor gives a pointer, so a non-null classifier()
// means "classification" and what remains is a regression tree.
std::string_view task_name(const Model& model) {
  if (const auto* forest = model.random_forest()) {
    return forest->task == Task::Classification ? "classification" : "regression";
  }
  if (const auto* booster = model.gradient_boosted_trees()) {
    return booster->task == Task::Classification ? "classification" : "regression";
  }
  return model.classifier() != nullptr ? "classification" : "regression";
}

// The accessors are tried in turn, and the first non-null one supplies the criterion. A boosted
// model matches none of them and gets the fixed name. The result is a view that py_str turns into
// a Python string after this function has returned, so it must point at text that outlives the
// call, as a literal does.
std::string_view criterion_name(const Model& model) {
  if (const auto* tree = model.classifier()) return gravelwick_core::lower_name(tree->criterion);
  if (const auto* tree = model.regressor()) return gravelwick_core::lower_name(tree->criterion);
  if (const auto* forest = model.random_forest()) return gravelwick_core::lower_name(forest->criterion);
  return "second_order";
}

// A Model names a regression tree by its kind; an OptimizedModel reports the
// TreeType code (the kind plus 2), which has the same name.
std::string_view tree_type_name(const PyModel& value) {
  const Model& model = value.model;
  if (const auto* tree = model.classifier()) return gravelwick_core::lower_name(tree->tree_type);
  if (const auto* tree = model.regressor()) {
    // The switch works on the numeric code, so the names here must stay in step with the enum's
    // values. By the rule above, code 1 in a Model is code 3 in an OptimizedModel, and both must
    // read "randomized".
    switch (static_cast<std::uint8_t>(tree->tree_type)) {
      case 0: return "cart";
      case 1: return "randomized";
      case 2: return "oblivious";
    }
    // Any other code is reported as "cart".
    return "cart";
  }
  if (const auto* forest = model.random_forest()) return gravelwick_core::lower_name(forest->tree_type);
  // The pointer is used without a test because the three other forms have been ruled out by now. A
  // new kind of model needs its own branch above this line, or this would read through null.
  return gravelwick_core::lower_name(model.gradient_boosted_trees()->tree_type);
}

// The overload for the other wrapper. The tree_type getter passes its wrapper value, and the
// argument's type selects between the two functions.
std::string_view tree_type_name(const PyOptimizedModel& value) {
  return gravelwick_core::lower_name(value.model.tree_type());
}

// An empty optional becomes None, so Python can tell "not set" from 0. Either way the caller gets
// a new reference, or null with a Python error set if the integer could not be created.
PyObject* py_optional_u64(const std::optional<std::uint64_t>& value) {
  if (!value) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*value);
}
PyObject* py_optional_f64(const std::optional<double>& value) {
  if (!value) Py_RETURN_NONE;
  return PyFloat_FromDouble(*value);
}
// release() gives up the reference without dropping it, since a getter must hand its caller a
// reference the caller owns.
PyObject* py_str(std::string_view text) { return make_str(text).release(); }
PyObject* py_u64(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
PyObject* py_bool(bool value) { return PyBool_FromLong(value ? 1 : 0); }

// read(model, value) under a shared borrow of the instance.
template <class Access, class Read>
PyObject* read_property(PyObject* self, Read&& read) {
  // The borrow lasts until read has built the Python object, so names viewed inside the model stay
  // valid while they are copied. The getters return plain pointers and rely on guarded as the
  // boundary between C++ exceptions and Python's error state.
  return guarded([&]() -> PyObject* {
    using Value = typename Access::Value;
    Borrowed<Value> value(instance_of<Value>(self, Access::type(), Access::name));
    return read(Access::source(*value).model, *value);
  });
}

// Defines one getter template per property. The lambda takes v as const auto&, so the same
// expression compiles for both wrapper types. The casts to void silence unused-parameter warnings,
// as an expression may use just m or just v. A comma in expr must sit inside parentheses, or the
// preprocessor splits the argument.
#define GW_PROPERTY(name, expr)                                                              \
  template <class Access>                                                                   \
  PyObject* get_##name(PyObject* self, void*) {                                             \
    return read_property<Access>(self, [](const Model& m, const auto& v) -> PyObject* {     \
      (void)m;                                                                              \
      (void)v;                                                                              \
      return expr;                                                                          \
    });                                                                                     \
  }

// A new property needs a line here and an entry in the table of model_properties; without the
// entry Python does not see it.
GW_PROPERTY(tree_count, PyLong_FromSize_t(m.tree_count()))
GW_PROPERTY(algorithm, py_str(algorithm_name(m)))
GW_PROPERTY(task, py_str(task_name(m)))
GW_PROPERTY(criterion, py_str(criterion_name(m)))
GW_PROPERTY(tree_type, py_str(tree_type_name(v)))
GW_PROPERTY(canaries, py_u64(m.canaries()))
GW_PROPERTY(max_depth, py_optional_u64(m.max_depth()))
GW_PROPERTY(min_samples_split, py_optional_u64(m.min_samples_split()))
GW_PROPERTY(min_samples_leaf, py_optional_u64(m.min_samples_leaf()))
GW_PROPERTY(n_trees, py_optional_u64(m.n_trees()))
GW_PROPERTY(max_features, py_optional_u64(m.max_features()))
GW_PROPERTY(seed, py_optional_u64(m.seed()))
GW_PROPERTY(compute_oob, py_bool(m.compute_oob()))
GW_PROPERTY(oob_score, py_optional_f64(m.oob_score()))
GW_PROPERTY(learning_rate, py_optional_f64(m.learning_rate()))
GW_PROPERTY(bootstrap, py_bool(m.bootstrap()))
GW_PROPERTY(top_gradient_fraction, py_optional_f64(m.top_gradient_fraction()))
GW_PROPERTY(other_gradient_fraction, py_optional_f64(m.other_gradient_fraction()))

#undef GW_PROPERTY

}  // namespace

// Each Access gets its own static table. It has to be static because the type's descriptors keep
// pointing at the entries after the class is built. The null third field means no setter, so
// assigning from Python raises AttributeError, and the all-null entry marks the end.
template <class Access>
PyGetSetDef* model_properties() {
  static PyGetSetDef table[] = {
      {"tree_count", get_tree_count<Access>, nullptr, nullptr, nullptr},
      {"algorithm", get_algorithm<Access>, nullptr, nullptr, nullptr},
      {"task", get_task<Access>, nullptr, nullptr, nullptr},
      {"criterion", get_criterion<Access>, nullptr, nullptr, nullptr},
      {"tree_type", get_tree_type<Access>, nullptr, nullptr, nullptr},
      {"canaries", get_canaries<Access>, nullptr, nullptr, nullptr},
      {"max_depth", get_max_depth<Access>, nullptr, nullptr, nullptr},
      {"min_samples_split", get_min_samples_split<Access>, nullptr, nullptr, nullptr},
      {"min_samples_leaf", get_min_samples_leaf<Access>, nullptr, nullptr, nullptr},
      {"n_trees", get_n_trees<Access>, nullptr, nullptr, nullptr},
      {"max_features", get_max_features<Access>, nullptr, nullptr, nullptr},
      {"seed", get_seed<Access>, nullptr, nullptr, nullptr},
      {"compute_oob", get_compute_oob<Access>, nullptr, nullptr, nullptr},
      {"oob_score", get_oob_score<Access>, nullptr, nullptr, nullptr},
      {"learning_rate", get_learning_rate<Access>, nullptr, nullptr, nullptr},
      {"bootstrap", get_bootstrap<Access>, nullptr, nullptr, nullptr},
      {"top_gradient_fraction", get_top_gradient_fraction<Access>, nullptr, nullptr, nullptr},
      {"other_gradient_fraction", get_other_gradient_fraction<Access>, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  return table;
}

// The template's body is visible in this file alone, so other files link against these two
// instantiations. Another Access type would need a line of its own here.
template PyGetSetDef* model_properties<ModelAccess>();
template PyGetSetDef* model_properties<OptimizedModelAccess>();

}  // namespace gravelwick_py
