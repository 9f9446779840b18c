#pragma once
// The module's classes and functions, each created on first use.
#include "gravelwick_py/common.hpp"

namespace gravelwick_py {

// Class objects (created once per process on first use; raise on failure).
PyTypeObject* model_type();
PyTypeObject* optimized_model_type();
PyTypeObject* table_type();

// The method definition of the module function `train`.
PyMethodDef* train_method_def();

}  // namespace gravelwick_py
