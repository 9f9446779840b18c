// Builds prediction input tables from raw rows: 1,000,000 rows x 28 numeric
// features with 128 bin boundaries each, binned by binary search, and the same
// values binned by a plain scan of the boundaries for comparison.
//
//   inference_input [rows] [features]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gravelwick/core/model/inference_table.hpp"
#include "gravelwick/core/model/numeric_binning.hpp"
#include "gravelwick/data/rng.hpp"

using namespace gravelwick_core;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t n_features = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 28;

  // 128 equal-width bins over [-1, 1) per feature.
  std::vector<FeaturePreprocessing> preprocessing;
  // Each boundary is the upper edge of its bin: -0.984375 for bin 0, 0.0 for bin 63 and 1.0 for
  // bin 127, so the last bin reaches past every generated value.
  for (std::size_t f = 0; f < n_features; ++f) {
    std::vector<NumericBinBoundary> boundaries;
    for (std::uint16_t b = 0; b < 128; ++b) boundaries.push_back({b, -1.0 + (b + 1) / 64.0});
    preprocessing.push_back(FeaturePreprocessing::Numeric{std::move(boundaries)});
  }
  auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(7);
  std::vector<std::vector<double>> rows(n_rows, std::vector<double>(n_features));
  for (auto& row : rows) {
    // 53 random bits times 2^-52 give [0, 2), and subtracting 1 gives [-1, 1), the range the
    // boundaries cover.
    for (double& v : row) v = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-52 - 1.0;
  }

  // Transposed before the clock starts, so the from_columns time holds no transposing; from_rows
  // does that within its own time.
  std::vector<std::vector<double>> columns(n_features, std::vector<double>(n_rows));
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t f = 0; f < n_features; ++f) columns[f][r] = rows[r][f];
  }
  auto start = std::chrono::steady_clock::now();
  const InferenceTable from_columns = InferenceTable::from_columns(std::move(columns), preprocessing);
  const double binning = seconds_since(start);

  // from_rows is given its rows by move, while the scan below still needs them, so the copy is
  // made first and left out of the timing.
  std::vector<std::vector<double>> copy = rows;
  start = std::chrono::steady_clock::now();
  const InferenceTable table = InferenceTable::from_rows(std::move(copy), preprocessing);
  const double build = seconds_since(start);

  // The same binning by scanning, for comparison only.
  start = std::chrono::steady_clock::now();
  // Summing the bins keeps the scan from being optimized away and gives a value to compare. It is
  // a cheap check: errors that cancel out, such as one bin too high and another too low by one,
  // leave the sum equal.
  std::uint64_t checksum = 0;
  for (std::size_t f = 0; f < n_features; ++f) {
    const auto& boundaries = preprocessing[f].boundaries();
    for (std::size_t r = 0; r < n_rows; ++r) checksum += bin_by_scan(boundaries, rows[r][f]);
  }
  const double scan = seconds_since(start);
  // Summed after the scan time is taken, and from the from_rows table; the from_columns table is
  // only timed.
  std::uint64_t table_sum = 0;
  for (std::size_t f = 0; f < n_features; ++f) {
    for (std::size_t r = 0; r < n_rows; ++r) table_sum += table.binned_value(f, r);
  }
  std::printf("rows %zu features %zu: from_columns (binary-search binning) %.3f s; from_rows "
              "(transpose + binning) %.3f s; scan binning for comparison %.3f s; bins agree: %s\n",
              n_rows, n_features, binning, build, scan, checksum == table_sum ? "yes" : "NO");
  (void)from_columns;
  // A mismatch also sets exit status 1, so a script can notice it without reading the output.
  return checksum == table_sum ? 0 : 1;
}
