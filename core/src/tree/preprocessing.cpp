/*
 * Works out, for each feature of a table, whether it is binary or which numeric bin boundaries it
 * has. Boundaries kept by a dense training table are reused; otherwise the feature's values are
 * read out and binned again. One lambda handles one feature, and a serial or a TBB loop runs it
 * over them all, so the result is in feature order either way.
 */
#include "gravelwick/core/tree/preprocessing.hpp"

#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "gravelwick/data/binning.hpp"
#include "gravelwick/data/table.hpp"

namespace gravelwick_core {

std::vector<FeaturePreprocessing> build_feature_preprocessing(const gravelwick_data::TableAccess& table,
                                                             bool parallel) {
  const std::size_t n_features = table.n_features();
  const std::size_t n_rows = table.n_rows();
  const std::optional<std::size_t> bins = table.explicit_bins();
  // A dense training table keeps the boundaries its binning found, from all
  // of its values; views (row samples) rebin the values they present, which
  // takes the general path.
  const auto* training_table = dynamic_cast<const gravelwick_data::Table*>(&table);
  // The kept list is used only when it has one entry per feature, since capture indexes it by
  // feature; a list of another size falls back to rebinning.
  const std::vector<std::vector<gravelwick_data::NumericBinBoundary>>* kept =
      training_table != nullptr && training_table->is_dense() &&
              training_table->dense().feature_boundaries.size() == n_features
          ? &training_table->dense().feature_boundaries
          : nullptr;
  std::vector<FeaturePreprocessing> out(n_features);
  // Each call writes out[feature] alone and only reads what is shared, so calls for different
  // features can overlap without a lock.
  auto capture = [&](std::size_t feature) {
    if (table.is_binary_feature(feature)) {
      out[feature] = FeaturePreprocessing::Binary{};
      return;
    }
    FeaturePreprocessing::Numeric numeric;
    std::vector<gravelwick_data::NumericBinBoundary> found;
    if (kept == nullptr) {
      std::vector<double> values(n_rows);
      for (std::size_t row = 0; row < n_rows; ++row) values[row] = table.feature_value(feature, row);
      found = gravelwick_data::numeric_bin_boundaries(values, bins);
    }
    const auto& pairs = kept != nullptr ? (*kept)[feature] : found;
    numeric.boundaries.reserve(pairs.size());
    for (const auto& pair : pairs) numeric.boundaries.push_back(NumericBinBoundary{pair.bin, pair.upper_bound});
    out[feature] = std::move(numeric);
  };
  if (parallel && n_features > 1) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_features, 1), [&](const auto& range) {
      for (std::size_t f = range.begin(); f != range.end(); ++f) capture(f);
    });
  } else {
    for (std::size_t f = 0; f < n_features; ++f) capture(f);
  }
  return out;
}

}  // namespace gravelwick_core
