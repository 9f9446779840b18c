// Split scoring of second-order node trees from a column's histogram bins.
#include "second_order_scoring.hpp"

#include <optional>
#include <span>

#include "gravelwick/core/tree/common.hpp"

namespace gravelwick_core::tree::second_order {

namespace {

// Sums of all bins in bin order, from -0.0.
struct BinTotals {
  double gradient;
  double hessian;
};

BinTotals bin_totals(std::span<const SecondOrderBin> bins) {
  double g = -0.0;
  double h = -0.0;
  for (const SecondOrderBin& b : bins) {
    g += b.gradient;
    h += b.hessian;
  }
  return {g, h};
}

}  // namespace

bool split_allowed(std::uint64_t n_left, std::uint64_t n_right, double h_left, double h_right,
                   const SecondOrderTreeOptions& options) {
  // A NaN hessian sum fails the comparisons.
  return h_right >= options.min_sum_hessian_in_leaf && n_left >= options.min_samples_leaf &&
         n_right >= options.min_samples_leaf && h_left >= options.min_sum_hessian_in_leaf;
}

std::optional<SplitChoice> score_boolean_bins(std::span<const SecondOrderBin> bins, std::size_t feature,
                                              const SecondOrderTreeOptions& options) {
  const SecondOrderBin& f = bins[0];
  const SecondOrderBin& t = bins[1];
  if (!split_allowed(f.count, t.count, f.hessian, t.hessian, options)) return std::nullopt;
  const double lambda = options.l2_regularization;
  const double gain = score(f.gradient, f.hessian, lambda) + score(t.gradient, t.hessian, lambda) -
                      score(f.gradient + t.gradient, f.hessian + t.hessian, lambda);
  return SplitChoice{feature, gain, 0};
}

std::optional<SplitChoice> score_cart_bins(std::span<const SecondOrderBin> bins, std::size_t feature,
                                           std::size_t n, const SecondOrderTreeOptions& options) {
  std::size_t observed = 0;
  for (const SecondOrderBin& b : bins) observed += b.count != 0 ? 1 : 0;
  if (observed < 2) return std::nullopt;
  const double lambda = options.l2_regularization;
  const BinTotals totals = bin_totals(bins);
  const double parent = score(totals.gradient, totals.hessian, lambda);
  double gl = 0.0;
  double hl = 0.0;
  std::uint64_t nl = 0;
  double best_gain = -std::numeric_limits<double>::infinity();
  std::optional<std::size_t> best_bin;
  for (std::size_t bin = 0; bin < bins.size(); ++bin) {
    const SecondOrderBin& b = bins[bin];
    if (b.count == 0) continue;
    gl += b.gradient;
    hl += b.hessian;
    nl += b.count;
    const double hr = totals.hessian - hl;
    const std::uint64_t nr = n - nl;
    if (!split_allowed(nl, nr, hl, hr, options)) continue;
    const double gain = score(gl, hl, lambda) + score(totals.gradient - gl, hr, lambda) - parent;
    if (gain > best_gain) {
      best_gain = gain;
      best_bin = bin;
    }
  }
  if (!best_bin) return std::nullopt;
  return SplitChoice{feature, best_gain, static_cast<std::uint16_t>(*best_bin)};
}

std::optional<SplitChoice> score_randomized_bins(std::span<const SecondOrderBin> bins, std::size_t feature,
                                                 std::size_t n, const SecondOrderTreeOptions& options,
                                                 std::uint64_t draw_seed) {
  std::size_t observed = 0;
  for (const SecondOrderBin& b : bins) observed += b.count != 0 ? 1 : 0;
  if (observed == 0) return std::nullopt;
  const std::size_t index = draw_randomized_index(draw_seed, observed);
  std::size_t threshold = 0;
  for (std::size_t bin = 0, seen = 0; bin < bins.size(); ++bin) {
    if (bins[bin].count == 0) continue;
    if (seen++ == index) {
      threshold = bin;
      break;
    }
  }
  double gl = 0.0;
  double hl = 0.0;
  std::uint64_t nl = 0;
  for (std::size_t bin = 0; bin <= threshold; ++bin) {
    gl += bins[bin].gradient;
    hl += bins[bin].hessian;
    nl += bins[bin].count;
  }
  const double lambda = options.l2_regularization;
  const BinTotals totals = bin_totals(bins);
  const double hr = totals.hessian - hl;
  if (!split_allowed(nl, n - nl, hl, hr, options)) return std::nullopt;
  const double gain = score(gl, hl, lambda) + score(totals.gradient - gl, hr, lambda) -
                      score(totals.gradient, totals.hessian, lambda);
  return SplitChoice{feature, gain, static_cast<std::uint16_t>(threshold)};
}

}  // namespace gravelwick_core::tree::second_order
