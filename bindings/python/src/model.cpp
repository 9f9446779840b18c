// The Python class Model. Its instances come from train and Model.deserialize;
// it cannot be instantiated or subclassed.
#include "gravelwick_py/classes.hpp"
#include "gravelwick_py/instance.hpp"

namespace gravelwick_py {

PyTypeObject* model_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    PyType_Slot slots[] = {
        {0, nullptr},
    };
    type = build_class("builtins.Model", static_cast<int>(sizeof(PyObject)), slots,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION);
  }
  return type;
}

}  // namespace gravelwick_py
