#pragma once
// What every input to artifact loading must satisfy, shared by the fuzz target
// and the regression test that replays kept inputs: loading either succeeds or
// fails with CompiledArtifactError; a loaded model predicts one row (the row
// path) and two rows (the column path) or stops with one of the system's own
// errors (a stored layout that breaks the layout rules stops with the
// internal error); and what it writes loads again and writes the same bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gravelwick/core/model/model_errors.hpp"
#include "gravelwick/core/runtime/optimized_model.hpp"
#include "gravelwick/data/errors.hpp"

namespace gravelwick_fuzz {

// Returns false when the input broke a property; refusals are fine.
inline bool check_compiled_artifact(std::span<const std::uint8_t> bytes) {
  namespace gc = gravelwick_core;
  std::optional<gc::OptimizedModel> model;
  try {
    model.emplace(gc::OptimizedModel::deserialize_compiled(bytes, 1));
  } catch (const gc::CompiledArtifactError& e) {
    return e.what()[0] != '\0';
  }
  const std::size_t features = model->model().feature_preprocessing().size();
  for (const std::size_t rows : {std::size_t{1}, std::size_t{2}}) {
    std::vector<std::vector<double>> input(rows, std::vector<double>(features));
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t f = 0; f < features; ++f) input[r][f] = static_cast<double>((r + 1) * (f + 1) % 7) - 3.0;
    }
    try {
      (void)model->predict_rows(input);
      if (model->runtime().is_classifier()) (void)model->predict_proba_rows(input);
    } catch (const gc::PredictError&) {
    } catch (const gravelwick_data::InternalError&) {
    }
  }
  const std::vector<std::uint8_t> written = model->serialize_compiled();
  try {
    return gc::OptimizedModel::deserialize_compiled(written, 1).serialize_compiled() == written;
  } catch (const gc::CompiledArtifactError&) {
    return false;
  }
}

}  // namespace gravelwick_fuzz
