#include "gravelwick/core/preprocessing.hpp"

#include <bit>
#include <algorithm>
#include <limits>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "gravelwick/data/binning.hpp"
#include "gravelwick/data/table.hpp"

namespace gravelwick_core {

namespace {

std::int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Boundaries of a training table's numeric feature read off its binned
// column: each bin that occurs with the largest value (IEEE total order) of
// its rows. The column was binned from exactly these values with the table's
// bin option, and rank binning keeps bins monotone in the values, so this is
// the list numeric_bin_boundaries returns, in one pass and without a sort.
std::vector<NumericBinBoundary> boundaries_from_binned_column(std::span<const double> values,
                                                              const gravelwick_data::BinnedColumnView& view,
                                                              std::size_t n_bins) {
  // Largest key per bin; the minimum key doubles as "no row yet" and is
  // resolved by the row counts.
  std::vector<std::int64_t> largest(n_bins, std::numeric_limits<std::int64_t>::min());
  std::vector<std::uint32_t> rows_in_bin(n_bins, 0);
  bool out_of_range = false;
  auto visit = [&](std::size_t row, std::size_t bin) {
    if (bin >= n_bins) {
      out_of_range = true;
      return;
    }
    largest[bin] = std::max(largest[bin], total_order_key(values[row]));
    ++rows_in_bin[bin];
  };
  if (view.storage == gravelwick_data::BinnedColumnView::Storage::U8 && view.row_map == nullptr) {
    const std::uint8_t* bins = view.u8;
    for (std::size_t row = 0; row < values.size(); ++row) visit(row, bins[row]);
  } else {
    view.for_each_bin(nullptr, values.size(), [&](std::size_t row, std::uint16_t bin) { visit(row, bin); });
  }
  GW_CHECK(!out_of_range, "binned value below the bin count");
  std::vector<NumericBinBoundary> out;
  for (std::size_t b = 0; b < n_bins; ++b) {
    if (rows_in_bin[b] == 0) continue;
    const std::int64_t key = largest[b];
    const double value = std::bit_cast<double>(key ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(key >> 63) >> 1));
    out.push_back(NumericBinBoundary{static_cast<std::uint16_t>(b), value});
  }
  return out;
}

}  // namespace

std::vector<FeaturePreprocessing> build_feature_preprocessing(const gravelwick_data::TableAccess& table,
                                                             bool parallel) {
  const std::size_t n_features = table.n_features();
  const std::size_t n_rows = table.n_rows();
  const std::optional<std::size_t> bins = table.explicit_bins();
  // A training table's own binned columns were made from all of its values:
  // their boundaries come without sorting. Views (row samples) rebin the
  // values they present, which takes the general path.
  const auto* training_table = dynamic_cast<const gravelwick_data::Table*>(&table);
  const bool read_bins = training_table != nullptr && training_table->is_dense();
  std::vector<FeaturePreprocessing> out(n_features);
  auto capture = [&](std::size_t feature) {
    if (table.is_binary_feature(feature)) {
      out[feature] = FeaturePreprocessing::Binary{};
      return;
    }
    FeaturePreprocessing::Numeric numeric;
    if (read_bins) {
      const auto& column = training_table->dense().feature_columns[feature];
      numeric.boundaries =
          boundaries_from_binned_column(column.numeric(), table.binned_column_view(feature), table.numeric_bin_cap());
    } else {
      std::vector<double> values(n_rows);
      for (std::size_t row = 0; row < n_rows; ++row) values[row] = table.feature_value(feature, row);
      const auto pairs = gravelwick_data::numeric_bin_boundaries(values, bins);
      numeric.boundaries.reserve(pairs.size());
      for (const auto& pair : pairs) numeric.boundaries.push_back(NumericBinBoundary{pair.bin, pair.upper_bound});
    }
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
