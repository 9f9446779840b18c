// libFuzzer target: whole compiled artifacts, header included. A loaded model
// writes itself back and predicts one row (the row path) and two rows (the
// column path); every failure must be one of the system's own errors.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gravelwick/core/model_errors.hpp"
#include "gravelwick/core/runtime/optimized_model.hpp"
#include "gravelwick/data/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace gravelwick_core;
  try {
    const OptimizedModel model = OptimizedModel::deserialize_compiled(std::span<const std::uint8_t>(data, size), 1);
    const std::vector<std::uint8_t> written = model.serialize_compiled();
    const std::size_t features = model.model().feature_preprocessing().size();
    for (const std::size_t rows : {std::size_t{1}, std::size_t{2}}) {
      std::vector<std::vector<double>> input(rows, std::vector<double>(features));
      for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t f = 0; f < features; ++f) input[r][f] = static_cast<double>((r + 1) * (f + 1) % 7) - 3.0;
      }
      try {
        (void)model.predict_rows(input);
        if (model.runtime().is_classifier()) (void)model.predict_proba_rows(input);
      } catch (const PredictError&) {
      } catch (const gravelwick_data::InternalError&) {
        // A stored layout that breaks the layout invariants stops here.
      }
    }
  } catch (const CompiledArtifactError&) {
  }
  return 0;
}
