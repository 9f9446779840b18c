#pragma once
// Split arithmetic of the regression tree learners: node losses, the median,
// per-node regression histograms and the per-column split scorers.
//
// Histograms are flat: one node's histograms are a single buffer of
// `columns x cap` bins (cap = the table's numeric bin cap), column after
// column. A boolean column uses bin 0 for its false rows and bin 1 for its
// true rows; its other bins stay zero. Subtraction runs over every element,
// empty bins included, so residues left in the sums of an emptied bin stay
// visible to the scorers that sum over all bins.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gravelwick/core/tree/common.hpp"
#include "gravelwick/core/types.hpp"

namespace gravelwick_core::tree::regressor {

// One bin of a regression histogram: the row count and the sums of the
// targets and of their squares, accumulated in row order from 0.0.
struct RegressionBin {
  double sum = 0.0;
  double sum_of_squares = 0.0;
  std::uint64_t count = 0;
};

// sse(c, s, q) = q - s^2 / c: the squared error of c targets with sum s and
// sum of squares q.
inline double sse(double count, double sum, double sum_of_squares) {
  return sum_of_squares - sum * sum / count;
}

// The centres the regression learners take their sums of squares about:
// every sum of targets and of squared targets that feeds a variance, a
// squared error, a gain or a level impurity is summed over the differences
// d = y - centre, each node (or oblivious leaf) about a centre of its own.
// About a centre within its targets' spread those sums cancel no more than
// the targets' own spread calls for, however far from zero, and from other
// nodes' targets, they sit.
//
// The rule (centre_of_sorted), over values ranked by the IEEE total order:
// their middle value (the lower one of an even count) rounded to a multiple
// of u, the smallest power of two at least their interquartile range
// (positions (m - 1) / 4 and 3 (m - 1) / 4), halves rounding down. Values whose
// middle lies within u / 2 of zero thus keep the centre 0, and their sums
// are those of the values themselves. The centre is the middle itself when
// the range is 0, and 0 when the range or u is not finite; a multiple that
// would overflow is rounded toward zero instead, so the centre of finite
// values is finite.
//
// A constant that is a multiple of u, added to values that stay exact, moves
// the centre by that constant (odd multiples too) and leaves every
// difference as it was.
struct TargetCentre {
  double value = 0.0;
  // Whether (y - value) + value gives every target y back: its difference
  // then stands for the target itself (equal differences, equal targets).
  bool exact = true;
};
double centre_of_sorted(std::span<const double> sorted);
// A tree's first centre: the rule over up to 1,025 targets at evenly spaced
// rows (row i * n / m of m).
TargetCentre target_centre(std::span<const double> targets);
// A node's own centre: the rule over the targets of all its rows. `scratch`
// is reused.
TargetCentre node_centre(std::span<const std::size_t> rows, std::span<const double> targets,
                         std::vector<double>& scratch);

// How far sums may sit from their centre, as a ratio of squares: a mean
// difference squared, or the squares a sum carries, above this many times
// the squared error of their own targets would lose more than about this
// many ulp of it to cancellation.
inline constexpr double kCentredSpread = 0x1.0p16;

// One pass over a node's differences from its centre, in slice order from
// 0.0: their sum and sum of squares, the first one, and whether every one
// equals the first.
struct CentredSums {
  double sum = 0.0;
  double sum_of_squares = 0.0;
  double first = 0.0;
  bool equal = true;

  CentredSums() = default;
  explicit CentredSums(double first_difference) : first(first_difference) {}

  void add(double d) {
    sum += d;
    sum_of_squares += d * d;
    equal = equal && d == first;
  }
  // Whether these sums, of `count` differences, sit too far from their
  // centre against their own spread: their mean squared above
  // kCentredSpread times their variance (or a variance that cancelled to
  // nothing or NaN). Equal differences are never far (their spread is 0
  // whatever the centre).
  bool far(std::size_t count) const;
  // Whether their squares overflowed (their sum may not have): a variance
  // from them is no figure of the rows' own.
  bool overflows() const { return !std::isfinite(sum_of_squares); }
};

// Whether a node or leaf summed about the centre it started from (`sums`,
// of `count` rows) takes the centre of its own targets instead.
enum class OwnCentre : std::uint8_t {
  Keep,
  // Its sums cannot stand for its rows: they sit far from that centre, or
  // its differences are all equal where its targets may differ (the
  // centring rounded them together).
  Take,
  // Its squares overflow about that centre: it takes its own where the
  // squares about that one stay finite.
  TakeIfFinite,
};
// `equal_holds`: whether equal differences, should these be equal, stand
// for the rows as they are (equal targets, summed about a centre they may
// keep).
inline OwnCentre own_centre_rule(const CentredSums& sums, std::size_t count, bool equal_holds) {
  if (sums.far(count) || (sums.equal && !equal_holds)) return OwnCentre::Take;
  return sums.overflows() ? OwnCentre::TakeIfFinite : OwnCentre::Keep;
}

// The variance of `count` values from the sum and the sum of squares of their
// differences from a centre (one pass, in row order): never negative, and 0
// when the differences are all equal (`equal`).
inline double centred_variance(double sum, double sum_of_squares, std::size_t count, bool equal) {
  if (equal) return 0.0;
  const double n = static_cast<double>(count);
  const double mean = sum / n;
  const double variance = sum_of_squares / n - mean * mean;
  return variance < 0.0 ? 0.0 : variance;
}

// The node loss of `rows` under `criterion` (Mean: sum of squared deviations
// from the mean; Median: sum of absolute deviations from the median). Both
// sums run over the rows in the given order. Empty rows give 0.
double regression_loss(std::span<const std::size_t> rows, std::span<const double> targets,
                       Criterion criterion);

// The median of the targets of `rows` (0.0 for no rows): the targets sorted
// ascending by the IEEE total order (-0.0 before +0.0), then the middle value,
// or the mean of the two middle values for an even count.
double median(std::span<const std::size_t> rows, std::span<const double> targets);

// Mean-path scorers of one column from its histogram bins (`bins` holds the
// column's cap bins); `n` is the node's row count, `min_leaf` the smallest
// side a split may leave.
std::optional<SplitChoice> score_mean_boolean(std::span<const RegressionBin> bins,
                                              std::size_t feature, std::size_t min_leaf);
std::optional<SplitChoice> score_mean_cart(std::span<const RegressionBin> bins, std::size_t feature,
                                           std::size_t n, std::size_t min_leaf);
// Randomized: `draw_seed` is the column's threshold-draw seed at this node.
std::optional<SplitChoice> score_mean_randomized(std::span<const RegressionBin> bins,
                                                 std::size_t feature, std::size_t n,
                                                 std::size_t min_leaf, std::uint64_t draw_seed);

// Subtracts `child` from `parent` element by element (all bins of all
// columns); the result is written into `parent`, which then holds the sibling.
void subtract_regression_histograms(std::span<RegressionBin> parent, std::span<const RegressionBin> child);

// ---------------------------------------------------------------------------
// Median path without histograms.
//
// The node's targets are ranked once (`MedianNodeRanks`); a column is then
// scored with an order-statistics tree over those ranks, so each candidate
// threshold costs one pass over the node's rows for the two absolute-deviation
// sums (kept in row order) and O(log n) per median, never a sort.

// The node's targets in slice order, their ascending total order, and the rank
// of every slice position in that order (ties by position).
class MedianNodeRanks {
 public:
  // Ranks the targets of `rows`. Reuses this object's buffers.
  void assign(std::span<const std::size_t> rows, std::span<const double> targets);

  std::size_t size() const { return values_.size(); }
  // Target of slice position i.
  std::span<const double> values() const { return values_; }
  // Targets in ascending total order.
  std::span<const double> sorted() const { return sorted_; }
  // Rank of slice position i in `sorted()`.
  std::span<const std::uint32_t> ranks() const { return ranks_; }
  // Loss of the whole slice: sum in slice order of |y - median|.
  double loss() const { return loss_; }
  double median() const { return median_; }

 private:
  std::vector<double> values_;
  std::vector<double> sorted_;
  std::vector<std::uint32_t> ranks_;
  std::vector<std::int64_t> keys_;
  std::vector<std::uint32_t> positions_;
  double median_ = 0.0;
  double loss_ = 0.0;
};

// The losses of one threshold of a median-path column.
struct MedianSplitLoss {
  std::uint16_t threshold = 0;
  double left_loss = 0.0;
  double right_loss = 0.0;
};

// Scratch of one column scoring task on the median path; reused across calls.
class MedianColumnScratch {
 public:
  // Takes the column's bins over one ranked slice (`bins[i]` is the bin of
  // slice position i) and groups the slice positions by bin.
  void prepare(const MedianNodeRanks& node, std::span<const std::uint16_t> bins);
  // The distinct bins of the prepared slice, ascending.
  std::span<const std::uint16_t> distinct() const { return distinct_; }
  // Evaluates `thresholds` (ascending) on the prepared slice. Returns, in
  // threshold order, the thresholds whose both sides hold at least `min_leaf`
  // rows, each with the sums of |y - median| of its left (bin <= t) and right
  // rows, summed in slice order from 0.0.
  std::span<const MedianSplitLoss> evaluate(std::span<const std::uint16_t> thresholds,
                                            std::size_t min_leaf);

 private:
  void insert(std::uint32_t rank);
  // k-th (0-based) smallest rank inserted so far / not inserted so far.
  std::uint32_t kth_inserted(std::uint32_t k) const;
  std::uint32_t kth_missing(std::uint32_t k) const;

  const MedianNodeRanks* node_ = nullptr;
  std::span<const std::uint16_t> bins_;
  std::vector<std::uint32_t> tree_;  // Fenwick tree over ranks, 1-based
  std::size_t top_bit_ = 0;
  std::vector<std::uint32_t> bucket_start_;
  std::vector<std::uint32_t> bucket_cursor_;
  std::vector<std::uint32_t> bucket_positions_;
  std::vector<std::uint16_t> distinct_;
  std::vector<MedianSplitLoss> results_;
};

// Median-path scorer of one column at a node whose targets are ranked in
// `node`; `bins[i]` is the column's bin of the node's row i. A boolean column
// splits at bin 0; otherwise, with `draw_seed` (randomized trees) at the
// drawn one of the node's distinct bins, else at the best distinct bin, equal
// gains to the higher bin. None when no threshold leaves `min_leaf` rows on
// both sides.
std::optional<SplitChoice> score_median_column(const MedianNodeRanks& node, std::span<const std::uint16_t> bins,
                                               bool boolean, std::size_t feature, std::size_t min_leaf,
                                               std::optional<std::uint64_t> draw_seed, MedianColumnScratch& scratch);

}  // namespace gravelwick_core::tree::regressor
