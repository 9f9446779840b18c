// Split scoring of second-order trees: nodes from a column's histogram bins,
// oblivious levels from per-leaf histograms.
#include "second_order_scoring.hpp"

#include <algorithm>
#include <optional>
#include <span>

#include "gravelwick/core/tree/common.hpp"
#include "histogram_builders.hpp"
#include "oblivious_scoring.hpp"

namespace gravelwick_core::tree::second_order {

namespace {

// Gradient and hessian sums over every bin, in bin order.
detail::BinTotals bin_totals(std::span<const SecondOrderBin> bins) {
  return detail::bin_totals<SecondOrderBin, &SecondOrderBin::gradient, &SecondOrderBin::hessian>(bins);
}

}  // namespace

// Both limits are inclusive: with min_samples_leaf 5, a side of exactly 5 rows passes.
bool split_allowed(std::uint64_t n_left, std::uint64_t n_right, double h_left, double h_right,
                   const SecondOrderTreeOptions& options) {
  // A NaN hessian sum fails the comparisons.
  return h_right >= options.min_sum_hessian_in_leaf && n_left >= options.min_samples_leaf &&
         n_right >= options.min_samples_leaf && h_left >= options.min_sum_hessian_in_leaf;
}

// Needs at least two bins, since bins 0 and 1 are read unchecked. The single candidate puts bin 0
// on the left and bin 1 on the right, hence the constant threshold 0 in the result.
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

// Scans the bins once, keeping running sums of the left side and taking the right side as total
// minus left. With counts {3, 0, 2} and n = 5, bin 0 is tried as 3 against 2, bin 1 is skipped,
// and bin 2 would leave 0 rows on the right, which any min_samples_leaf above 0 rejects.
std::optional<SplitChoice> score_cart_bins(std::span<const SecondOrderBin> bins, std::size_t feature,
                                           std::size_t n, const SecondOrderTreeOptions& options) {
  if (detail::occupied_bins(bins) < 2) return std::nullopt;
  const double lambda = options.l2_regularization;
  const auto [gradient, hessian] = bin_totals(bins);
  const double parent = score(gradient, hessian, lambda);
  double gl = 0.0;
  double hl = 0.0;
  std::uint64_t nl = 0;
  double best_gain = -std::numeric_limits<double>::infinity();
  std::optional<std::size_t> best_bin;
  for (std::size_t bin = 0; bin < bins.size(); ++bin) {
    const SecondOrderBin& b = bins[bin];
    // An empty bin moves no row across, so its threshold would repeat the partition already tried
    // at the previous occupied bin.
    if (b.count == 0) continue;
    gl += b.gradient;
    hl += b.hessian;
    nl += b.count;
    const double hr = hessian - hl;
    // Unsigned subtraction: n must be the row count the bins were filled from, or this wraps to a
    // huge count that passes the row minimum.
    const std::uint64_t nr = n - nl;
    if (!split_allowed(nl, nr, hl, hr, options)) continue;
    const double gain = score(gl, hl, lambda) + score(gradient - gl, hr, lambda) - parent;
    // The strict comparison keeps the lowest bin among equal gains. A NaN gain never wins, so a
    // column whose gains are all NaN ends without a split.
    if (gain > best_gain) {
      best_gain = gain;
      best_bin = bin;
    }
  }
  if (!best_bin) return std::nullopt;
  return SplitChoice{feature, best_gain, static_cast<std::uint16_t>(*best_bin)};
}

// Tries one threshold, drawn from draw_seed, instead of searching for the best one. If that
// threshold breaks a leaf minimum the column gives no split; there is no second draw.
std::optional<SplitChoice> score_randomized_bins(std::span<const SecondOrderBin> bins, std::size_t feature,
                                                 std::size_t n, const SecondOrderTreeOptions& options,
                                                 std::uint64_t draw_seed) {
  const std::size_t observed = detail::occupied_bins(bins);
  if (observed == 0) return std::nullopt;
  const std::size_t threshold = detail::randomized_threshold_bin(bins, observed, draw_seed);
  double gl = 0.0;
  double hl = 0.0;
  std::uint64_t nl = 0;
  // The threshold bin itself belongs to the left side, as in the scan of score_cart_bins.
  for (std::size_t bin = 0; bin <= threshold; ++bin) {
    gl += bins[bin].gradient;
    hl += bins[bin].hessian;
    nl += bins[bin].count;
  }
  const double lambda = options.l2_regularization;
  const auto [gradient, hessian] = bin_totals(bins);
  const double hr = hessian - hl;
  if (!split_allowed(nl, n - nl, hl, hr, options)) return std::nullopt;
  const double gain = score(gl, hl, lambda) + score(gradient - gl, hr, lambda) - score(gradient, hessian, lambda);
  return SplitChoice{feature, gain, static_cast<std::uint16_t>(threshold)};
}

// ---------------------------------------------------------------------------
// Oblivious levels

void LevelValues::prepare(std::span<const std::size_t> rows, std::span<const double> all_gradients,
                          std::span<const double> all_hessians) {
  // Values are stored by position in rows, not by row number: for rows {7, 2}, gradients[0] is row
  // 7's. Leaves are ranges of positions, so a leaf's values lie next to each other, and they must
  // be prepared again whenever rows is reordered.
  gradients.resize(rows.size());
  hessians.resize(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    gradients[k] = all_gradients[rows[k]];
    hessians[k] = all_hessians[rows[k]];
  }
}

namespace {

// The left side of one leaf: gradient, hessian and row count.
class LevelSides {
 public:
  // Apart from the rows span, the arguments are held by reference and must outlive this object.
  LevelSides(const detail::HistogramColumn& column, std::span<const std::size_t> rows, const LevelValues& values,
             const SecondOrderTreeOptions& options, std::vector<SecondOrderBin>& bins)
      : column_(column), rows_(rows), values_(values), options_(options), bins_(bins) {}

  // Must run before a leaf's rows or bins are added: it drops the previous leaf's left side and
  // fixes the parent score that gain subtracts.
  void start(const ObliviousLeaf& leaf) {
    gradient_ = 0.0;
    hessian_ = 0.0;
    count_ = 0;
    parent_ = score(leaf.gradient_sum, leaf.hessian_sum, options_.l2_regularization);
  }
  // Builds the left side straight from the rows, without touching the histogram. The callback's i
  // counts from the leaf's start, so a leaf starting at 10 reads its third value at position 12.
  void add_false_rows(const ObliviousLeaf& leaf) {
    detail::for_each_row_bin(column_.view, rows_.data() + leaf.start, leaf.end - leaf.start,
                             [&](std::size_t i, std::uint16_t bin) {
                               if (bin == 0) {
                                 gradient_ += values_.gradients[leaf.start + i];
                                 hessian_ += values_.hessians[leaf.start + i];
                                 ++count_;
                               }
                             });
  }
  // Rows, gradients and hessians are all shifted by leaf.start, which keeps them aligned. The
  // histogram buffer is shared by all leaves, so it has to be cleared between them.
  bool accumulate(const ObliviousLeaf& leaf) {
    detail::accumulate_bins_checked<SecondOrderBin, &SecondOrderBin::gradient, &SecondOrderBin::hessian>(
        column_.view, rows_.data() + leaf.start, leaf.end - leaf.start, bins_.size(), bins_.data(),
        values_.gradients.data() + leaf.start, values_.hessians.data() + leaf.start);
    return true;
  }
  // Tests the count, because the gradients of a bin that holds rows can cancel to zero.
  bool occupied(std::size_t bin) const { return bins_[bin].count != 0; }
  void add_bin(std::size_t bin) {
    const SecondOrderBin& b = bins_[bin];
    gradient_ += b.gradient;
    hessian_ += b.hessian;
    count_ += b.count;
  }
  // The right side is the leaf's stored totals minus the left side, so those totals must cover
  // exactly the rows from start to end. For a leaf spanning 10 to 18 with 3 rows on the left, the
  // right side has 5. An empty result means a forbidden split, which differs from a gain of zero.
  std::optional<double> gain(const ObliviousLeaf& leaf) const {
    const double right_hessian = leaf.hessian_sum - hessian_;
    const std::uint64_t leaf_rows = leaf.end - leaf.start;
    if (!split_allowed(count_, leaf_rows - count_, hessian_, right_hessian, options_)) return std::nullopt;
    const double lambda = options_.l2_regularization;
    return score(gradient_, hessian_, lambda) + score(leaf.gradient_sum - gradient_, right_hessian, lambda) -
           parent_;
  }
  // Takes the same leaf that was accumulated, since the rows passed on here are that leaf's.
  void clear(const ObliviousLeaf& leaf) {
    detail::clear_leaf_bins(column_.view, rows_.data() + leaf.start, leaf.end - leaf.start, bins_);
  }

 private:
  const detail::HistogramColumn& column_;
  std::span<const std::size_t> rows_;
  const LevelValues& values_;
  const SecondOrderTreeOptions& options_;
  std::vector<SecondOrderBin>& bins_;
  double gradient_ = 0.0;
  double hessian_ = 0.0;
  std::uint64_t count_ = 0;
  // Score of the undivided leaf, kept because it is the same for every threshold tried in that
  // leaf.
  double parent_ = 0.0;
};

}  // namespace

std::optional<SplitChoice> score_level_column(const detail::HistogramColumn& column, std::size_t feature,
                                              std::span<const std::size_t> rows,
                                              std::span<const ObliviousLeaf> leaves, const LevelValues& values,
                                              const SecondOrderTreeOptions& options, LevelScratch& scratch) {
  // Sizes the histogram to this column and zeroes it, so nothing stays from the column scored
  // before with the same scratch.
  scratch.bins.assign(column.bins, SecondOrderBin{});
  LevelSides sides(column, rows, values, options, scratch.bins);
  if (column.binary) return detail::score_level_boolean(sides, feature, leaves, options.min_gain_to_split);
  // A leaf of one row holds one bin: it is skipped.
  return detail::score_level_histograms(sides, feature, leaves, column.bins, 2, options.min_gain_to_split,
                                        scratch.totals);
}

}  // namespace gravelwick_core::tree::second_order
