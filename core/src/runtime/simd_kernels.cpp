// Choosing the kernel level once per process.
#include "simd_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "gravelwick/data/errors.hpp"

namespace gravelwick_core::runtime::simd {

Level supported_level() {
  static const Level best = [] {
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return Level::Avx512;
    if (__builtin_cpu_supports("avx2")) return Level::Avx2;
    return Level::Portable;
  }();
  return best;
}

std::optional<Level> parse_level(std::string_view value) {
  if (value.empty()) return std::nullopt;
  if (value == "avx512") return Level::Avx512;
  if (value == "avx2") return Level::Avx2;
  // "portable", and any value not understood: the level every processor runs.
  return Level::Portable;
}

Level level() {
  static const Level chosen = [] {
    const Level best = supported_level();
    const char* cap_value = std::getenv("GRAVELWICK_SIMD");
    const std::optional<Level> cap = parse_level(cap_value == nullptr ? std::string_view{} : cap_value);
    return cap && *cap < best ? *cap : best;
  }();
  return chosen;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Avx512:
      return "avx512";
    case Level::Avx2:
      return "avx2";
    case Level::Portable:
      break;
  }
  return "portable";
}

const Kernels& kernels(Level level) {
  GW_CHECK(level <= supported_level(), "kernel level runs on this processor");
  switch (level) {
    case Level::Avx512:
      return avx512_kernels();
    case Level::Avx2:
      return avx2_kernels();
    case Level::Portable:
      break;
  }
  return portable_kernels();
}

std::optional<BinGrid> BinGrid::build(std::span<const double> bounds, std::span<const std::uint8_t> bins) {
  GW_CHECK(bins.size() == bounds.size() + 1, "a grid has the bin of each count of bounds below a value");
  if (bounds.empty() || bounds.size() > 255) return std::nullopt;
  // The cells span the finite bounds (any finite low will do).
  const auto finite = [](double b) { return std::isfinite(b); };
  const auto lowest = std::find_if(bounds.begin(), bounds.end(), finite);
  const double low = lowest == bounds.end() ? 0.0 : *lowest;
  const double high = lowest == bounds.end() ? 0.0 : *std::find_if(bounds.rbegin(), bounds.rend(), finite);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Single grids first (one bound a cell at most), then the smallest grid
  // that spans.
  for (std::size_t attempt = 0; attempt < 9; ++attempt) {
    const bool single = attempt < 4;
    const std::size_t cells = std::size_t{256} << (single ? attempt : attempt - 4);
    const std::size_t most = single ? 1 : kSpan;
    BinGrid grid;
    grid.low = low;
    grid.top = static_cast<double>(cells - 1);
    grid.nan_cell = static_cast<std::uint32_t>(cells);
    // Any finite positive scale keeps the cell monotone; only how evenly
    // the bounds spread over the cells depends on it.
    const double scale = static_cast<double>(cells) / (high - low);
    grid.scale = scale > 0.0 && scale < kInf ? scale : 1.0;
    std::vector<std::uint32_t> in_cell(cells + 1, 0);
    for (const double b : bounds) ++in_cell[grid_cell(grid, b)];
    if (*std::max_element(in_cell.begin(), in_cell.end()) > most) continue;
    // Every bound is below no NaN: its count is that of the cell after the
    // top one, all of them.
    grid.first.resize(cells + 1);
    std::uint32_t before = 0;
    for (std::size_t c = 0; c <= cells; ++c) {
      grid.first[c] = static_cast<std::uint8_t>(before);
      before += in_cell[c];
    }
    grid.bounds.assign(bounds.begin(), bounds.end());
    grid.bounds.resize(bounds.size() + kSpan, kInf);
    grid.bins.assign(bins.begin(), bins.end());
    if (single) {
      grid.single = true;
      grid.split.assign(cells + 1, kInf);
      grid.pair.resize(2 * (cells + 1));
      for (std::size_t c = 0; c <= cells; ++c) {
        const std::uint32_t at = grid.first[c];
        if (in_cell[c] == 1) grid.split[c] = bounds[at];
        grid.pair[2 * c] = bins[at];
        grid.pair[2 * c + 1] = bins[in_cell[c] == 1 ? at + 1 : at];
      }
    }
    return grid;
  }
  return std::nullopt;
}

const Kernels& kernels() {
  static const Kernels& chosen = kernels(level());
  return chosen;
}

}  // namespace gravelwick_core::runtime::simd
