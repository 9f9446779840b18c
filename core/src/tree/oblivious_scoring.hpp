#pragma once
// Split scoring of oblivious levels: one column is scored across every
// current leaf, and a threshold's level gain is the sum, in leaf order, of
// the gains of the leaves that may split there.
//
// The level passes are written once; each statistic (second order, mean and
// median, class counts) supplies the left side of one leaf:
//   void start(const Leaf& leaf);            // an empty left side
//   void add_false_rows(const Leaf& leaf);   // boolean columns: the leaf's rows in bin 0, in row order
//   bool accumulate(const Leaf& leaf);       // numeric columns: the leaf's rows into its bins, in row
//                                            // order; false (bins cleared) at a bin out of range
//   bool occupied(std::size_t bin) const;
//   void add_bin(std::size_t bin);           // one occupied bin onto the left side
//   std::optional<double> gain(const Leaf& leaf) const;  // none when a side may not be a leaf
//   void clear(const Leaf& leaf);            // the bins the leaf's rows touched back to zero
// The scorers of each statistic follow the passes; they live with the node
// scorers of their statistic.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gravelwick/core/tree/classifier.hpp"
#include "gravelwick/core/tree/common.hpp"
#include "gravelwick/core/tree/regression_scoring.hpp"
#include "gravelwick/core/tree/second_order.hpp"
#include "histogram_columns.hpp"

namespace gravelwick_core::tree {

namespace detail {

// Resets the bins a leaf's rows (`count` rows from `rows`) touched: through
// the rows when there are fewer rows than bins, else the whole array.
template <typename Bin>
void clear_leaf_bins(const gravelwick_data::BinnedColumnView& view, const std::size_t* rows, std::size_t count,
                     std::vector<Bin>& bins) {
  if (count >= bins.size()) {
    std::fill(bins.begin(), bins.end(), Bin{});
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t bin = view.bin(rows[i]);
    if (bin < bins.size()) bins[bin] = Bin{};
  }
}

// A boolean column: every leaf splits its bin-0 rows from the rest. The
// column wins a level gain above `min_gain` when at least one leaf may split.
template <typename Sides, typename Leaf>
std::optional<SplitChoice> score_level_boolean(Sides& sides, std::size_t feature, std::span<const Leaf> leaves,
                                               double min_gain) {
  double total = 0.0;
  bool contributed = false;
  for (const Leaf& leaf : leaves) {
    sides.start(leaf);
    sides.add_false_rows(leaf);
    if (const std::optional<double> gain = sides.gain(leaf)) {
      total += *gain;
      contributed = true;
    }
  }
  if (contributed && total > min_gain) return SplitChoice{feature, total, 0};
  return std::nullopt;
}

// A numeric column from per-leaf histograms of `cap` bins: every leaf with at
// least `min_leaf_rows` rows and two occupied bins adds its gain at each of
// its occupied bins where it may split; the threshold is the bin of the
// largest level gain above `min_gain` (equal gains to the higher bin).
// `totals` is scratch. None when a bin lies out of range, when no leaf holds
// two occupied bins, or when no level gain exceeds `min_gain`.
template <typename Sides, typename Leaf>
std::optional<SplitChoice> score_level_histograms(Sides& sides, std::size_t feature, std::span<const Leaf> leaves,
                                                  std::size_t cap, std::size_t min_leaf_rows, double min_gain,
                                                  std::vector<double>& totals) {
  if (cap == 0) return std::nullopt;
  totals.assign(cap, 0.0);
  bool any_leaf = false;
  for (const Leaf& leaf : leaves) {
    if (leaf.end - leaf.start < min_leaf_rows) continue;
    if (!sides.accumulate(leaf)) return std::nullopt;
    std::size_t observed = 0;
    for (std::size_t bin = 0; bin < cap && observed < 2; ++bin) observed += sides.occupied(bin) ? 1 : 0;
    if (observed >= 2) {
      any_leaf = true;
      sides.start(leaf);
      for (std::size_t bin = 0; bin < cap; ++bin) {
        if (!sides.occupied(bin)) continue;
        sides.add_bin(bin);
        if (const std::optional<double> gain = sides.gain(leaf)) totals[bin] += *gain;
      }
    }
    sides.clear(leaf);
  }
  if (!any_leaf) return std::nullopt;
  const auto best = select_best_positive_level_split(totals, min_gain);
  if (!best) return std::nullopt;
  return SplitChoice{feature, best->second, static_cast<std::uint16_t>(best->first)};
}

}  // namespace detail

namespace second_order {

// One current leaf of a second-order oblivious growth: a range of the shared
// row array and the sums of its rows' gradients and hessians in row order.
struct ObliviousLeaf {
  std::size_t start = 0;
  std::size_t end = 0;
  double gradient_sum = 0.0;
  double hessian_sum = 0.0;
};

// Per-level facts of a second-order level: gradients and hessians by
// position in the row array.
struct LevelValues {
  std::vector<double> gradients;
  std::vector<double> hessians;

  void prepare(std::span<const std::size_t> rows, std::span<const double> gradients,
               std::span<const double> hessians);
};

// Scratch of one column scoring task; reused across calls.
struct LevelScratch {
  std::vector<SecondOrderBin> bins;
  std::vector<double> totals;
};

// The level split of one column over `leaves`; a bin out of range is an
// internal error.
std::optional<SplitChoice> score_level_column(const detail::HistogramColumn& column, std::size_t feature,
                                              std::span<const std::size_t> rows,
                                              std::span<const ObliviousLeaf> leaves, const LevelValues& values,
                                              const SecondOrderTreeOptions& options, LevelScratch& scratch);

}  // namespace second_order

namespace regressor {

// One current leaf of a regression oblivious growth.
struct ObliviousLeaf {
  std::optional<double> variance;
  std::size_t start = 0;
  std::size_t end = 0;
  double value = 0.0;
  double centre = 0.0;          // the leaf's sums are of its targets' differences from it
  double sum = 0.0;             // those differences over the leaf's rows in row order
  double sum_of_squares = 0.0;  // their squares
  bool equal = true;            // whether they are all equal
};

// Per-level facts of a regression level: each row's difference from its
// leaf's centre and its square, by position in the row array, each leaf's
// loss (the mean's over those differences) and, for the median, each
// leaf's ranked targets.
struct LevelValues {
  std::vector<double> targets;
  std::vector<double> squares;
  std::vector<double> leaf_losses;
  std::vector<MedianNodeRanks> leaf_ranks;

  void prepare(std::span<const std::size_t> rows, std::span<const ObliviousLeaf> leaves,
               std::span<const double> targets, Criterion criterion);
};

// Scratch of one column scoring task; reused across calls.
struct LevelScratch {
  std::vector<RegressionBin> bins;
  std::vector<double> totals;
  MedianColumnScratch median;
  std::vector<std::uint16_t> leaf_bins;
  std::vector<std::size_t> counts;
  std::vector<std::uint8_t> seen;
  std::vector<std::uint16_t> thresholds;
};

// The level split of one column over `leaves`. The mean criterion scores
// from per-leaf histograms and falls back to a scan of the leaves' rows per
// threshold when those cannot decide; the median always scans.
std::optional<SplitChoice> score_level_column(const detail::HistogramColumn& column, std::size_t feature,
                                              std::span<const std::size_t> rows,
                                              std::span<const ObliviousLeaf> leaves, const LevelValues& values,
                                              Criterion criterion, std::size_t min_samples_leaf,
                                              LevelScratch& scratch);

}  // namespace regressor

namespace classifier {

// Scratch of one column scoring task; reused across calls.
struct LevelScratch {
  std::vector<std::uint64_t> counts;  // bins x classes of one leaf
  std::vector<double> totals;         // per bin or threshold
  std::vector<std::uint64_t> left;
  std::vector<std::uint64_t> right;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> pairs;  // (bin, class) of one leaf, exhaustive stage
  std::vector<std::uint16_t> thresholds;
};

// ordered[p] = class of rows[p]: read once per level instead of once per column.
void order_classes(std::span<const std::size_t> rows, std::span<const std::size_t> class_indices,
                   std::vector<std::uint32_t>& ordered);

// The level split of one column over `leaves` (`cap` bins per numeric
// column; `ordered_classes` from order_classes). A numeric column is scored
// from per-leaf class histograms, and exhaustively over every distinct bin
// of the leaves when those cannot decide.
std::optional<SplitChoice> score_level_column(const gravelwick_data::BinnedColumnView& view, std::size_t cap,
                                              std::span<const std::size_t> rows,
                                              const std::uint32_t* ordered_classes, std::size_t feature,
                                              std::span<const ObliviousLeafState> leaves, std::size_t n_classes,
                                              Criterion criterion, std::size_t min_samples_leaf,
                                              LevelScratch& scratch);

}  // namespace classifier

}  // namespace gravelwick_core::tree
