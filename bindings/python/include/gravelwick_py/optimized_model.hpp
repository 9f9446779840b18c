#pragma once
// The value behind a Python OptimizedModel.
#include "gravelwick/core/runtime/optimized_model.hpp"
#include "gravelwick_py/instance.hpp"
#include "gravelwick_py/table.hpp"

namespace gravelwick_py {

struct PyOptimizedModel {
  gravelwick_core::OptimizedModel model;
  // The string class labels of the model it was made from, if any.
  Labels labels;
};

}  // namespace gravelwick_py
