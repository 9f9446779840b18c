// The extension module gravelwick: start-up and registration of its public names.
#include <atomic>
#include <cstdint>

#include "gravelwick_py/classes.hpp"
#include "gravelwick_py/common.hpp"
#include "gravelwick_py/instance.hpp"

namespace gravelwick_py {

// Returns a new reference to the class or throws with a Python exception set. A creation failure
// surfaces as a RuntimeError naming the class, with the original exception as its __cause__.
PyTypeObject* build_class(const char* qualified_name, int basicsize, PyType_Slot* slots, unsigned flags) {
  PyType_Spec class_spec{qualified_name, basicsize, 0, flags, slots};
  PyObject* type = PyType_FromSpec(&class_spec);
  if (type == nullptr) {
    // Report which class could not be made, keeping the cause chained.
    PyObject* cause_type = nullptr;
    PyObject* cause = nullptr;
    PyObject* traceback = nullptr;
    // Fetching also clears the error indicator, which frees it for the RuntimeError set below.
    PyErr_Fetch(&cause_type, &cause, &traceback);
    PyErr_NormalizeException(&cause_type, &cause, &traceback);
    PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", qualified_name);
    if (cause != nullptr) {
      PyObject* type2 = nullptr;
      PyObject* value2 = nullptr;
      PyObject* traceback2 = nullptr;
      PyErr_Fetch(&type2, &value2, &traceback2);
      // Setting a cause needs a real exception instance, and a fetched error may still be only a
      // type and a message.
      PyErr_NormalizeException(&type2, &value2, &traceback2);
      PyException_SetCause(value2, cause);  // steals cause
      PyErr_Restore(type2, value2, traceback2);
    }
    // `cause` is missing from the releases because its reference was handed over above.
    Py_XDECREF(cause_type);
    Py_XDECREF(traceback);
    throw_python_error();
  }
  // The documentation slot holds only the text signature, so the class has no
  // documentation text of its own.
  if (PyObject_SetAttrString(type, "__doc__", Py_None) < 0) {
    Py_DECREF(type);
    throw_python_error();
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "gravelwick", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Identifier of the first interpreter that imported the module (-1: unset).
std::atomic<std::int64_t> first_interpreter{-1};
// The module object, created at most once.
PyObject* module_object = nullptr;

// Adds a reference of the module's own, so the one kept by the class's accessor stays valid.
void add_class(PyObject* module, const char* name, PyTypeObject* type) {
  if (PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) < 0) throw_python_error();
}

void initialise(PyObject* module) {
  add_class(module, "Model", model_type());
  add_class(module, "OptimizedModel", optimized_model_type());
  add_class(module, "Table", table_type());
  Ref module_name = Ref::check(PyUnicode_FromString("gravelwick"));
  Ref train = Ref::check(PyCFunction_NewEx(train_method_def(), module, module_name.get()));
  if (PyModule_AddObjectRef(module, "train", train.get()) < 0) throw_python_error();
  // Has to list the same names as are registered above, because a star import takes its names from
  // here.
  Ref all = Ref::check(Py_BuildValue("[ssss]", "Model", "OptimizedModel", "Table", "train"));
  if (PyModule_AddObjectRef(module, "__all__", all.get()) < 0) throw_python_error();
}

PyObject* create_module() {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  const std::int64_t id = PyInterpreterState_GetID(interpreter);
  // -1 can signal an error here, and it is also the unset marker of first_interpreter, so it must
  // not be stored.
  if (id == -1 && PyErr_Occurred()) return nullptr;
  std::int64_t expected = -1;
  // The first import swaps -1 for its id. Later the exchange fails and loads the stored id into
  // `expected`: with 0 stored, a repeat from interpreter 0 passes, while interpreter 1 sees 0 != 1
  // and gets the ImportError.
  if (!first_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "gravelwick does not support sub-interpreters: it can only be imported in the first "
                    "interpreter that loaded it");
    return nullptr;
  }
  if (module_object != nullptr) return Py_NewRef(module_object);
  return guarded([&]() -> PyObject* {
    Ref module = Ref::check(PyModule_Create2(&module_def, 1013));
    initialise(module.get());
    // Stored only once initialise has succeeded, so a failed import leaves nothing behind and can
    // be tried again. The extra reference keeps the module alive for later imports.
    module_object = Py_NewRef(module.get());
    return module.release();
  });
}

}  // namespace

}  // namespace gravelwick_py

PyMODINIT_FUNC PyInit_gravelwick(void) { return gravelwick_py::create_module(); }
