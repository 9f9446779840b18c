#pragma once
// Binning raw float64 rows straight into the compact bin matrix, with the
// binning rule of the input table (bin_by_scan): the bin of the first
// boundary whose upper bound is at least the value, else (above every bound,
// or NaN) the last boundary's bin.
//
// Features whose bins all fit a byte are written as u8 columns; most of them
// are binned through a uniform grid of cells over their bounds (see
// simd::BinGrid), reading the input where it is. The others are copied block
// by block and searched: their ascending bounds are padded with +inf to a
// power of two, so the search takes the same log2 steps for every value
// without a branch on the data, and eight values are searched side by side.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gravelwick/core/tree/preprocessing.hpp"
#include "gravelwick/core/runtime/binned_matrix.hpp"
#include "simd_kernels.hpp"

namespace gravelwick_data {
class Pool;
}  // namespace gravelwick_data

namespace gravelwick_core::runtime {

class InputBinner {
 public:
  explicit InputBinner(std::span<const FeaturePreprocessing> preprocessing);

  // The bin matrix of `rows`, with one column per feature. Throws
  // PredictError: RaggedRows (at row 0) when the rows do not hold one value
  // per feature, InvalidBinaryValue for the first value (by feature, then
  // row) of a binary feature that is not exactly +0.0 or 1.0. Rows are binned
  // in blocks on `pool` when one is given.
  ColumnMajorBinnedMatrix bin(const StridedRows& rows, gravelwick_data::Pool* pool) const {
    return bin(rows, pool, simd::level());
  }
  // The same with the kernels of `level` (at most simd::supported_level()).
  ColumnMajorBinnedMatrix bin(const StridedRows& rows, gravelwick_data::Pool* pool, simd::Level level) const;

 private:
  struct Feature {
    bool binary = false;
    bool narrow = true;     // every bin below 256
    bool searched = true;   // the padded search applies (else the reference scan)
    std::size_t steps = 0;  // log2 of the padded bound count
    std::vector<double> bounds;        // padded with +inf
    std::vector<std::uint16_t> bins;   // bin of each search index (padded count + 1 entries)
    std::uint16_t last = 0;            // bin of NaN values
    std::vector<NumericBinBoundary> boundaries;  // for the reference scan
    // The vector search (at most 128 searched bounds, bins below 256): the
    // bounds padded with +inf to 128 entries, again by position in their
    // group of 8, and the bin of each count.
    std::vector<double> wide_bounds;
    std::vector<std::uint8_t> wide_bins;
    // The grid of the searched bounds where one fits (bins below 256): no
    // search at all.
    std::optional<simd::BinGrid> grid;
  };

  // Bins rows [begin, end) of feature f into out[begin..end); returns false
  // when a binary feature holds another value there.
  template <typename Bin>
  bool bin_feature(const Feature& feature, const StridedRows& rows, std::size_t f, std::size_t begin,
                   std::size_t end, const simd::Kernels& kernels, Bin* out) const;

  std::vector<Feature> features_;
};

}  // namespace gravelwick_core::runtime
