// Binning raw rows into the compact bin matrix.
#include "input_binning.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "gravelwick/core/model/model_errors.hpp"
#include "gravelwick/core/model/numeric_binning.hpp"
#include "gravelwick/data/parallel.hpp"
#include "gravelwick/data/table.hpp"
#include "simd_kernels.hpp"

namespace gravelwick_core::runtime {

namespace {

// Rows per block: a block's values are gathered into a small feature-major
// buffer (in the first-level cache) and binned from there.
constexpr std::size_t kBinBlock = 128;
// Four times kBinBlock, so a full span splits into whole blocks.
constexpr std::size_t kGridSpan = 512;
// Values searched side by side in bin_feature; the remaining rows of a range go one by one.
constexpr std::size_t kLanes = 8;

// Strides count bytes and the indexes are cast to a signed type, so a stride may be negative.
// memcpy is used because the address need not be aligned for a double.
inline double value_at(const StridedRows& rows, std::size_t r, std::size_t c) {
  double v;
  std::memcpy(&v, rows.data + static_cast<std::ptrdiff_t>(r) * rows.row_stride +
                      static_cast<std::ptrdiff_t>(c) * rows.col_stride,
              sizeof(double));
  return v;
}

}  // namespace

// Prepares, per feature, the tables the binning paths read. Binary features need none. Unordered
// bounds fall back to the reference scan, and features with ordered bounds get the padded search
// tables, plus the grid and the wide tables where their limits allow.
InputBinner::InputBinner(std::span<const FeaturePreprocessing> preprocessing) {
  features_.reserve(preprocessing.size());
  for (const FeaturePreprocessing& p : preprocessing) {
    Feature feature;
    if (p.is_binary()) {
      feature.binary = true;
      features_.push_back(std::move(feature));
      continue;
    }
    const auto& boundaries = p.boundaries();
    feature.boundaries = boundaries;
    for (const auto& b : boundaries) {
      // One bin of 256 or more moves the whole column to 16 bits.
      if (b.bin >= 256) feature.narrow = false;
    }
    // The searched prefix: ascending and NaN-free; what follows must be NaN
    // bounds only (which never qualify), else the reference scan answers.
    std::size_t searchable = 0;
    // Equal neighbours are allowed. Bounds 1, 3, NaN give a prefix of 2 and stay searchable;
    // bounds 1, 3, 2 also stop at 2, but the remaining 2 is a real bound, so the loop below turns
    // the search off.
    while (searchable < boundaries.size() && !std::isnan(boundaries[searchable].upper_bound) &&
           (searchable == 0 || boundaries[searchable - 1].upper_bound <= boundaries[searchable].upper_bound)) {
      ++searchable;
    }
    for (std::size_t j = searchable; j < boundaries.size(); ++j) {
      if (!std::isnan(boundaries[j].upper_bound)) feature.searched = false;
    }
    // No value exceeds the single +inf bound, so the search gives index 0, and NaN takes last,
    // also 0.
    if (boundaries.empty()) {
      // Every value reads as bin 0.
      feature.bounds = {std::numeric_limits<double>::infinity()};
      feature.bins = {0, 0};
      feature.last = 0;
      features_.push_back(std::move(feature));
      continue;
    }
    // Five searched bounds give padded 8 and steps 3; zero or one give padded 1 and steps 0.
    std::size_t padded = 1;
    while (padded < searchable) {
      padded *= 2;
      ++feature.steps;
    }
    feature.bounds.assign(padded, std::numeric_limits<double>::infinity());
    for (std::size_t j = 0; j < searchable; ++j) feature.bounds[j] = boundaries[j].upper_bound;
    // Taken from the last boundary even when its bound is NaN and so lies outside the searched
    // prefix.
    feature.last = boundaries.back().bin;
    // A search index counts the bounds below the value, so it can equal padded, hence the extra
    // entry. Entries from searchable on keep last, the bin for values above every bound.
    feature.bins.assign(padded + 1, feature.last);
    for (std::size_t j = 0; j < searchable; ++j) feature.bins[j] = boundaries[j].bin;
    if (feature.searched && feature.narrow) {
      std::vector<double> searched_bounds(searchable);
      std::vector<std::uint8_t> searched_bins(searchable + 1, static_cast<std::uint8_t>(feature.last));
      for (std::size_t j = 0; j < searchable; ++j) {
        searched_bounds[j] = boundaries[j].upper_bound;
        searched_bins[j] = static_cast<std::uint8_t>(boundaries[j].bin);
      }
      feature.grid = simd::BinGrid::build(searched_bounds, searched_bins);
    }
    // The 128 limit comes from the table size. wide_bins has 129 entries because the count of
    // bounds below a value runs from 0 to 128.
    if (feature.searched && feature.narrow && searchable <= 128) {
      feature.wide_bounds.assign(256, std::numeric_limits<double>::infinity());
      feature.wide_bins.assign(129, static_cast<std::uint8_t>(feature.last));
      for (std::size_t j = 0; j < searchable; ++j) {
        feature.wide_bounds[j] = boundaries[j].upper_bound;
        feature.wide_bins[j] = static_cast<std::uint8_t>(boundaries[j].bin);
      }
      // The second half regroups the first: row k of 16 entries holds the k-th bound of each group
      // of eight. Bound 0 goes to 128, bound 1 to 144, bound 8 to 129 and bound 9 to 145.
      for (std::size_t j = 0; j < 128; ++j) feature.wide_bounds[128 + 16 * (j % 8) + j / 8] = feature.wide_bounds[j];
    }
    features_.push_back(std::move(feature));
  }
}

template <typename Bin>
bool InputBinner::bin_feature(const Feature& feature, const StridedRows& rows, std::size_t f, std::size_t begin,
                              std::size_t end, const simd::Kernels& kernels, Bin* out) const {
  if (feature.binary) {
    // The loop runs to the end even after a bad value; the caller only learns that one exists and
    // looks for it later.
    bool ok = true;
    for (std::size_t r = begin; r < end; ++r) {
      const double v = value_at(rows, r, f);
      ok &= gravelwick_data::is_binary_value(v);
      out[r] = v == 1.0 ? 1 : 0;
    }
    return ok;
  }
  if (!feature.searched) {
    for (std::size_t r = begin; r < end; ++r) out[r] = static_cast<Bin>(bin_by_scan(feature.boundaries, value_at(rows, r, f)));
    return true;
  }
  if constexpr (std::is_same_v<Bin, std::uint8_t>) {
    // The kernel reads consecutive doubles, so it needs rows exactly one double apart. The block
    // buffer filled in bin() has that layout.
    if (!feature.wide_bounds.empty() && rows.row_stride == sizeof(double)) {
      const char* first = rows.data + static_cast<std::ptrdiff_t>(begin) * rows.row_stride +
                          static_cast<std::ptrdiff_t>(f) * rows.col_stride;
      kernels.bin_values_u8(feature.wide_bounds.data(), feature.wide_bins.data(),
                            static_cast<std::uint8_t>(feature.last), reinterpret_cast<const double*>(first),
                            end - begin, out + begin);
      return true;
    }
  }
  const double* bounds = feature.bounds.data();
  const std::uint16_t* bins = feature.bins.data();
  // Equals the padded bound count, so every index below stays inside bounds.
  const std::size_t top = std::size_t{1} << feature.steps;
  std::size_t r = begin;
  for (; r + kLanes <= end; r += kLanes) {
    double v[kLanes];
    std::size_t base[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
      v[l] = value_at(rows, r + l, f);
      base[l] = 0;
    }
    // With bounds 1, 2, 3, 4 and value 2.5, step 2 sees 2 < 2.5 and moves base to 2; step 1 sees 3
    // and stays. The first bound at least the value is at index 2.
    for (std::size_t step = top / 2; step > 0; step /= 2) {
      for (std::size_t l = 0; l < kLanes; ++l) base[l] += bounds[base[l] + step - 1] < v[l] ? step : 0;
    }
    for (std::size_t l = 0; l < kLanes; ++l) {
      // The halving steps reach at most the last bound, so one more comparison is needed to count
      // that bound too. With bounds 1 to 4, value 5 ends at base 3 and index 4.
      const std::size_t index = base[l] + (bounds[base[l]] < v[l] ? 1 : 0);
      // NaN compares false with every bound and would land on index 0, so it is picked out here.
      out[r + l] = static_cast<Bin>(v[l] != v[l] ? feature.last : bins[index]);
    }
  }
  for (; r < end; ++r) {
    const double v = value_at(rows, r, f);
    std::size_t base = 0;
    for (std::size_t step = top / 2; step > 0; step /= 2) base += bounds[base + step - 1] < v ? step : 0;
    const std::size_t index = base + (bounds[base] < v ? 1 : 0);
    out[r] = static_cast<Bin>(v != v ? feature.last : bins[index]);
  }
  return true;
}

ColumnMajorBinnedMatrix InputBinner::bin(const StridedRows& rows, gravelwick_data::Pool* pool,
                                         simd::Level level) const {
  const simd::Kernels& kernels = simd::kernels(level);
  const std::size_t n_features = features_.size();
  const std::size_t n = rows.n_rows;
  // With no rows the column count is not checked, and the result has one empty column per feature.
  if (n > 0 && rows.n_cols != n_features) throw PredictError::ragged_rows(0, n_features, rows.n_cols);
  ColumnMajorBinnedMatrix matrix;
  matrix.n_rows = n;
  matrix.columns.reserve(n_features);
  // Untyped because columns differ in width; each use casts back by the same binary-or-narrow test
  // that chose the column type. Chunks write separate row ranges through these pointers.
  std::vector<void*> outputs(n_features);
  for (std::size_t f = 0; f < n_features; ++f) {
    if (features_[f].binary || features_[f].narrow) {
      matrix.columns.emplace_back(CompactBinnedColumn::U8(n));
      outputs[f] = std::get<CompactBinnedColumn::U8>(matrix.columns.back()).data();
    } else {
      matrix.columns.emplace_back(CompactBinnedColumn::U16(n));
      outputs[f] = std::get<CompactBinnedColumn::U16>(matrix.columns.back()).data();
    }
  }
  // Features binned by their grid read the input where it is, kGridSpan
  // rows of one feature at a time (its grid stays in the first-level cache
  // while the span's rows stay in the second). The others are copied block by
  // block, feature by feature, into `block` (reading the input in its own
  // order), then binned from there.
  std::vector<std::size_t> gridded;
  std::vector<std::size_t> copied;
  // A grid is built only for narrow features, so the gridded ones can be written as bytes without
  // a further test.
  for (std::size_t f = 0; f < n_features; ++f) (features_[f].grid ? gridded : copied).push_back(f);
  // Workers only raise this flag. The value to report is found afterwards by a fresh scan, so the
  // error does not depend on which chunk ran first.
  std::atomic<bool> refused{false};
  gravelwick_data::parallel_for_chunks(pool, n, kGridSpan * 64, [&](std::size_t chunk_begin, std::size_t chunk_end) {
    // Each chunk has its own buffer. It has room for every feature, so a copied feature keeps its
    // own number f as its column index.
    std::vector<double> block(copied.empty() ? 0 : kBinBlock * n_features);
    const StridedRows local{reinterpret_cast<const char*>(block.data()), kBinBlock, n_features, sizeof(double),
                            static_cast<std::ptrdiff_t>(kBinBlock * sizeof(double))};
    for (std::size_t span = chunk_begin; span < chunk_end; span += kGridSpan) {
      const std::size_t span_end = std::min(chunk_end, span + kGridSpan);
      for (const std::size_t f : gridded) {
        const char* first = rows.data + static_cast<std::ptrdiff_t>(span) * rows.row_stride +
                            static_cast<std::ptrdiff_t>(f) * rows.col_stride;
        // No refusal to collect here: binary features have no grid and are always in the copied
        // list.
        kernels.bin_values_grid_u8(*features_[f].grid, first, rows.row_stride, span_end - span,
                                   static_cast<std::uint8_t*>(outputs[f]) + span);
      }
      for (std::size_t begin = span; begin < span_end && !copied.empty(); begin += kBinBlock) {
        const std::size_t end = std::min(span_end, begin + kBinBlock);
        const std::size_t count = end - begin;
        for (std::size_t r = begin; r < end; ++r) {
          for (const std::size_t f : copied) block[f * kBinBlock + (r - begin)] = value_at(rows, r, f);
        }
        for (const std::size_t f : copied) {
          const Feature& feature = features_[f];
          // Rows of the block are rows 0 .. count of `local`; the output
          // pointer is moved to match.
          const bool ok =
              feature.binary || feature.narrow
                  ? bin_feature(feature, local, f, 0, count, kernels, static_cast<std::uint8_t*>(outputs[f]) + begin)
                  : bin_feature(feature, local, f, 0, count, kernels,
                                static_cast<std::uint16_t*>(outputs[f]) + begin);
          if (!ok) refused.store(true, std::memory_order_relaxed);
        }
      }
    }
  });
  if (refused.load()) {
    // The first refused value in feature order, then row order.
    for (std::size_t f = 0; f < n_features; ++f) {
      if (!features_[f].binary) continue;
      for (std::size_t r = 0; r < n; ++r) {
        const double v = value_at(rows, r, f);
        if (!gravelwick_data::is_binary_value(v)) throw PredictError::invalid_binary_value(f, r, v);
      }
    }
  }
  return matrix;
}

}  // namespace gravelwick_core::runtime
