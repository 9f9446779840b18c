#pragma once
// The value behind a Python Model.
#include "gravelwick/core/model/model.hpp"
#include "gravelwick_py/instance.hpp"
#include "gravelwick_py/table.hpp"

namespace gravelwick_py {

struct PyModel {
  gravelwick_core::Model model;
  // Label i names class index i; present only for classifiers trained on
  // string targets.
  Labels labels;
};

}  // namespace gravelwick_py
