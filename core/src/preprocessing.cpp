#include "gravelwick/core/preprocessing.hpp"

#include <optional>

#include "gravelwick/data/binning.hpp"
#include "gravelwick/data/table.hpp"

namespace gravelwick_core {

std::vector<FeaturePreprocessing> build_feature_preprocessing(const gravelwick_data::TableAccess& table) {
  const std::size_t n_features = table.n_features();
  const std::size_t n_rows = table.n_rows();
  const std::optional<std::size_t> bins = table.explicit_bins();
  std::vector<FeaturePreprocessing> out;
  out.reserve(n_features);
  std::vector<double> values;
  for (std::size_t feature = 0; feature < n_features; ++feature) {
    if (table.is_binary_feature(feature)) {
      out.emplace_back(FeaturePreprocessing::Binary{});
      continue;
    }
    values.resize(n_rows);
    for (std::size_t row = 0; row < n_rows; ++row) values[row] = table.feature_value(feature, row);
    const auto pairs = gravelwick_data::numeric_bin_boundaries(values, bins);
    FeaturePreprocessing::Numeric numeric;
    numeric.boundaries.reserve(pairs.size());
    for (const auto& pair : pairs) numeric.boundaries.push_back(NumericBinBoundary{pair.bin, pair.upper_bound});
    out.emplace_back(std::move(numeric));
  }
  return out;
}

}  // namespace gravelwick_core
