/*
 * Scores candidate splits of regression nodes by squared error around the mean or absolute
 * deviation around the median, and computes the matching losses and centres. The mean path turns
 * running left-side counts, sums and sums of squares into gains. The median path ranks a node's
 * targets once, then finds both side medians of each threshold through a counting tree. Oblivious
 * levels share one threshold among many leaves: LevelValues::prepare has to run before
 * score_level_column, which adds up the leaves' gains. Scratch objects keep their buffers between
 * calls, so a span they return is overwritten by the next evaluation.
 */
#include "gravelwick/core/tree/regression_scoring.hpp"

#include <algorithm>
#include <cstdlib>
#include <bit>
#include <cmath>
#include <limits>

#include "detail/finite_mean.hpp"
#include "gravelwick/core/tree/common.hpp"
#include "gravelwick/data/errors.hpp"
#include "histogram_columns.hpp"
#include "histogram_builders.hpp"
#include "oblivious_scoring.hpp"

namespace gravelwick_core::tree {

namespace detail {
void fail_bin_out_of_range() {
  // The condition is constant false, so reaching this function is itself the failure; the abort
  // below keeps control from ever going back to the caller.
  GW_CHECK(false, "bin index at or above numeric_bin_cap");
  std::abort();
}
}  // namespace detail

namespace regressor {

using gravelwick_core::detail::midpoint;

namespace {

double absolute_deviation_sum(std::span<const std::size_t> rows, std::span<const double> targets,
                              double center) {
  double total = 0.0;
  for (std::size_t row : rows) total += std::fabs(targets[row] - center);
  return total;
}

// The sum of squared deviations of `values` from their mean, both in order.
double squared_error(std::span<const double> values) {
  // Returning here keeps an empty slice from dividing zero by zero, which would make the loss NaN.
  if (values.empty()) return 0.0;
  double sum = 0.0;
  for (const double v : values) sum += v;
  const double mean = sum / static_cast<double>(values.size());
  double loss = 0.0;
  for (const double v : values) loss += (v - mean) * (v - mean);
  return loss;
}

// The median of values already in ascending order.
double median_of_sorted(std::span<const double> sorted) {
  const std::size_t n = sorted.size();
  if (n == 0) return 0.0;
  // Five values give index 2; four values give the midpoint of indexes 1 and 2.
  if (n % 2 == 1) return sorted[n / 2];
  return midpoint(sorted[n / 2 - 1], sorted[n / 2]);
}

// Ascending by the IEEE total order, as every float sort of the learners:
// -0.0 sorts before +0.0, and values equal in that order are identical, so the
// sort needs no stability of its own.
void sort_total_order(std::vector<double>& values) {
  std::sort(values.begin(), values.end(),
            [](double a, double b) { return total_order_key(a) < total_order_key(b); });
}

// The rule of centre_of_sorted from the ranked values it reads: the lower
// quartile, the middle and the upper quartile.
double centre_of_quartiles(double lower, double middle, double upper) {
  const double range = upper - lower;
  // Equal quartiles leave no spread to derive a unit from, so the middle itself is the centre,
  // unrounded.
  if (range == 0.0) return middle;
  // An infinite or NaN range comes from non-finite quartiles or from a difference that overflows.
  // A centre of 0.0 then leaves the targets as they are.
  if (!std::isfinite(range)) return 0.0;
  // u: the smallest power of two at least the range.
  int exponent = 0;
  // frexp gives a fraction in [0.5, 1), and exactly 0.5 means the range is itself a power of two.
  // A range of 5 is 0.625 x 2^3, so the unit is 8; a range of 4 is 0.5 x 2^3, so the exponent
  // drops by one and the unit stays 4.
  const double fraction = std::frexp(range, &exponent);
  const double unit = std::ldexp(1.0, fraction == 0.5 ? exponent - 1 : exponent);
  // A range above 2^1023 needs a unit of 2^1024, which a double cannot hold.
  if (!std::isfinite(unit)) return 0.0;
  const double units = middle / unit;
  // Past 2^53 units the middle is a multiple of u already.
  if (!std::isfinite(units)) return middle;
  // Halves round down, as they do at +0.5 to even: units - floor(units) is
  // exact, so adding a whole number of units to the middle adds it to the
  // rounded one as well.
  double whole = std::floor(units);
  // With a unit of 8, a middle of 20 is 2.5 units and rounds down to 16, while 21 is 2.625 units
  // and rounds up to 24.
  if (units - whole > 0.5) whole += 1.0;
  // + 0.0 keeps a centre of zero positive.
  const double centre = whole * unit + 0.0;
  // Rounding away from zero can overflow near the largest double; truncating towards zero gives a
  // multiple of the unit no larger in magnitude than the middle.
  return std::isfinite(centre) ? centre : std::trunc(units) * unit + 0.0;
}

// Whether (y - centre) + centre gives every target of `rows` back.
template <typename Targets>
bool centring_is_exact(double centre, std::size_t n, Targets&& target) {
  // The flag is accumulated without an early exit, so every target is visited. A NaN target makes
  // the result false, because NaN never equals itself.
  bool exact = true;
  for (std::size_t i = 0; i < n; ++i) {
    const double y = target(i);
    exact &= (y - centre) + centre == y;
  }
  return exact;
}

}  // namespace

double centre_of_sorted(std::span<const double> sorted) {
  const std::size_t m = sorted.size();
  if (m == 0) return 0.0;
  // The ranks are rounded down: 1,025 values read indexes 256, 512 and 768, and 4 values read 0, 1
  // and 2. node_centre uses the same three formulas, and the two have to change together to keep
  // one rule.
  return centre_of_quartiles(sorted[(m - 1) / 4], sorted[(m - 1) / 2], sorted[3 * (m - 1) / 4]);
}

// The centre is estimated from at most 1,025 evenly spaced targets, which bounds the cost of the
// sort, but exactness is then tested on all of them. Empty input returns a default TargetCentre.
TargetCentre target_centre(std::span<const double> targets) {
  const std::size_t n = targets.size();
  TargetCentre centre;
  if (n == 0) return centre;
  constexpr std::size_t kSample = 1025;
  const std::size_t m = std::min(n, kSample);
  std::vector<double> sample(m);
  // i * n stays below 1,025 x n: no overflow for any row count a table holds.
  for (std::size_t i = 0; i < m; ++i) sample[i] = targets[i * n / m];
  std::sort(sample.begin(), sample.end(), total_less);
  centre.value = centre_of_sorted(sample);
  centre.exact = centring_is_exact(centre.value, n, [&](std::size_t i) { return targets[i]; });
  return centre;
}

// Unlike target_centre this reads every row of the node, and it selects the three ranks instead of
// sorting. The caller's scratch is resized and left partly ordered, so nothing may rely on its
// contents afterwards.
TargetCentre node_centre(std::span<const std::size_t> rows, std::span<const double> targets,
                         std::vector<double>& scratch) {
  const std::size_t n = rows.size();
  TargetCentre centre;
  if (n == 0) return centre;
  scratch.resize(n);
  for (std::size_t i = 0; i < n; ++i) scratch[i] = targets[rows[i]];
  // The three ranks the rule reads, as a sort would place them: the middle
  // first, then each quartile within its side.
  const auto at = [&](std::size_t k) { return scratch.begin() + static_cast<std::ptrdiff_t>(k); };
  const std::size_t lower = (n - 1) / 4;
  const std::size_t middle = (n - 1) / 2;
  const std::size_t upper = 3 * (n - 1) / 4;
  std::nth_element(scratch.begin(), at(middle), scratch.end(), total_less);
  // The first selection put nothing greater than the middle before it, so the lower quartile can
  // be sought in that part alone. For n of 1 or 2 the lower and middle ranks are both 0 and this
  // call has an empty range.
  std::nth_element(scratch.begin(), at(lower), at(middle), total_less);
  // For n up to 3 the upper rank equals the middle, which is already in place; without the test
  // the range would start past the element sought. From n = 4 on (ranks 0, 1, 2) the upper
  // quartile lies in the right part.
  if (upper > middle) std::nth_element(at(middle + 1), at(upper), scratch.end(), total_less);
  centre.value = centre_of_quartiles(scratch[lower], scratch[middle], scratch[upper]);
  centre.exact = centring_is_exact(centre.value, n, [&](std::size_t i) { return targets[rows[i]]; });
  return centre;
}

// Tells whether the squared mean is large against the variance, both taken from the sums alone.
// Three values 9, 10 and 11 have sum 30 and sum of squares 302, so 100 is compared with
// kCentredSpread times about 0.67. Sums flagged as equal are never far.
bool CentredSums::far(std::size_t count) const {
  if (equal) return false;
  const double n = static_cast<double>(count);
  const double mean = sum / n;
  const double variance = sum_of_squares / n - mean * mean;
  // The comparison is negated so that a NaN, as from a count of zero or non-finite sums, counts as
  // far.
  return !(mean * mean <= kCentredSpread * variance);
}

// Computes a node's loss straight from its targets, without histograms. The mean case makes two
// passes, since deviations from a known mean avoid the cancellation of subtracting two large sums;
// the median case needs a sort. An empty node has loss zero under both criteria.
double regression_loss(std::span<const std::size_t> rows, std::span<const double> targets,
                       Criterion criterion) {
  if (criterion == Criterion::Mean) {
    if (rows.empty()) return 0.0;
    double sum = 0.0;
    for (std::size_t row : rows) sum += targets[row];
    const double mean = sum / static_cast<double>(rows.size());
    double loss = 0.0;
    for (std::size_t row : rows) {
      const double d = targets[row] - mean;
      loss += d * d;
    }
    return loss;
  }
  if (criterion == Criterion::Median) {
    if (rows.empty()) return 0.0;
    return absolute_deviation_sum(rows, targets, median(rows, targets));
  }
  GW_CHECK(false,
           "internal error: entered unreachable code: regression criterion only supports mean or median");
  return 0.0;
}

double median(std::span<const std::size_t> rows, std::span<const double> targets) {
  if (rows.empty()) return 0.0;
  // The targets are copied because sorting must disturb neither the row list nor the target array.
  std::vector<double> values;
  values.reserve(rows.size());
  for (std::size_t row : rows) values.push_back(targets[row]);
  sort_total_order(values);
  return median_of_sorted(values);
}

// ---------------------------------------------------------------------------
// Mean path.

std::optional<SplitChoice> score_mean_boolean(std::span<const RegressionBin> bins,
                                              std::size_t feature, std::size_t min_leaf) {
  // A boolean column has exactly one possible split: bin 0 goes left and bin 1 goes right, hence
  // the fixed threshold 0 in the result. The span must hold at least these two bins.
  const RegressionBin& f = bins[0];
  const RegressionBin& t = bins[1];
  if (f.count < min_leaf || t.count < min_leaf) return std::nullopt;
  // The parent's sums come from adding the two bins, so no node totals are passed in.
  const double all = sse(static_cast<double>(f.count + t.count), t.sum + f.sum,
                         t.sum_of_squares + f.sum_of_squares);
  const double gain = all - (sse(static_cast<double>(t.count), t.sum, t.sum_of_squares) +
                             sse(static_cast<double>(f.count), f.sum, f.sum_of_squares));
  return SplitChoice{feature, gain, 0};
}

namespace {

// Sum and sum of squares over every bin, in bin order.
detail::BinTotals column_totals(std::span<const RegressionBin> bins) {
  return detail::bin_totals<RegressionBin, &RegressionBin::sum, &RegressionBin::sum_of_squares>(bins);
}

// The parent's squared error minus that of both sides, each written as sum of squares minus
// squared sum over count; the right side is the total minus the left. For targets 1, 1 | 5, 5 the
// parent is 52 - 144/4 = 16, the left 2 - 4/2 = 0 and the right 50 - 100/2 = 0, a gain of 16. Both
// c and n - c must be above zero.
inline double mean_gain(double parent, double n, double total, double total_sq, double c, double a,
                        double b) {
  return parent - ((b - a * a / c) + ((total_sq - b) - (total - a) * (total - a) / (n - c)));
}

}  // namespace

std::optional<SplitChoice> score_mean_cart(std::span<const RegressionBin> bins, std::size_t feature,
                                           std::size_t n, std::size_t min_leaf) {
  // With a single occupied bin every threshold leaves one side empty.
  if (detail::occupied_bins(bins) < 2) return std::nullopt;
  const auto [sum, sum_of_squares] = column_totals(bins);
  const double nf = static_cast<double>(n);
  const double parent = sum_of_squares - sum * sum / nf;
  std::uint64_t c = 0;
  double a = 0.0;
  double b = 0.0;
  double best_gain = -std::numeric_limits<double>::infinity();
  std::optional<std::size_t> best_bin;
  for (std::size_t bin = 0; bin < bins.size(); ++bin) {
    const RegressionBin& h = bins[bin];
    // An empty bin would repeat the partition of the bin before it, so a chosen threshold is
    // always an occupied bin.
    if (h.count == 0) continue;
    c += h.count;
    a += h.sum;
    b += h.sum_of_squares;
    // n must be the total count of the bins, or the unsigned n - c would wrap. With min_leaf at
    // least 1 the last occupied bin is dropped here, as its right side is empty, which keeps
    // mean_gain from dividing by zero.
    if (c < min_leaf || n - c < min_leaf) continue;
    const double gain = mean_gain(parent, nf, sum, sum_of_squares, static_cast<double>(c), a, b);
    // The strict comparison keeps the lowest bin among equal gains, and a NaN gain never wins.
    // Gains of zero or less can still be returned.
    if (gain > best_gain) {
      best_gain = gain;
      best_bin = bin;
    }
  }
  if (!best_bin) return std::nullopt;
  return SplitChoice{feature, best_gain, static_cast<std::uint16_t>(*best_bin)};
}

std::optional<SplitChoice> score_mean_randomized(std::span<const RegressionBin> bins,
                                                 std::size_t feature, std::size_t n,
                                                 std::size_t min_leaf, std::uint64_t draw_seed) {
  const std::size_t observed = detail::occupied_bins(bins);
  if (observed == 0) return std::nullopt;
  // Only this one threshold is tried. If it breaks min_leaf the column yields nothing, with no
  // second draw.
  const std::size_t threshold = detail::randomized_threshold_bin(bins, observed, draw_seed);
  std::uint64_t c = 0;
  double a = 0.0;
  double b = 0.0;
  // The threshold bin itself belongs to the left side, so the loop includes it.
  for (std::size_t bin = 0; bin <= threshold; ++bin) {
    c += bins[bin].count;
    a += bins[bin].sum;
    b += bins[bin].sum_of_squares;
  }
  if (c < min_leaf || n - c < min_leaf) return std::nullopt;
  const auto [sum, sum_of_squares] = column_totals(bins);
  const double nf = static_cast<double>(n);
  const double parent = sum_of_squares - sum * sum / nf;
  const double gain = mean_gain(parent, nf, sum, sum_of_squares, static_cast<double>(c), a, b);
  return SplitChoice{feature, gain, static_cast<std::uint16_t>(threshold)};
}

void subtract_regression_histograms(std::span<RegressionBin> parent, std::span<const RegressionBin> child) {
  detail::subtract_bins<RegressionBin, &RegressionBin::sum, &RegressionBin::sum_of_squares>(parent, child);
}

// ---------------------------------------------------------------------------
// Median path.

void MedianNodeRanks::assign(std::span<const std::size_t> rows, std::span<const double> targets) {
  const std::size_t n = rows.size();
  // Positions and ranks are stored in 32 bits, so larger nodes are refused before anything is
  // filled.
  GW_CHECK(n < std::numeric_limits<std::uint32_t>::max(), "node too large for median ranks");
  values_.resize(n);
  keys_.resize(n);
  positions_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    values_[i] = targets[rows[i]];
    keys_[i] = total_order_key(values_[i]);
    positions_[i] = static_cast<std::uint32_t>(i);
  }
  // Positions ordered by (value in total order, position); a rank is the place
  // of a position in that order.
  std::sort(positions_.begin(), positions_.end(), [this](std::uint32_t a, std::uint32_t b) {
    // Breaking ties by position gives equal targets different ranks, so each row has a tree slot
    // of its own and can be inserted separately.
    return keys_[a] != keys_[b] ? keys_[a] < keys_[b] : a < b;
  });
  sorted_.resize(n);
  ranks_.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    // sorted_ maps a rank to its value and ranks_ maps a position to its rank. Values 7, 3, 7 give
    // positions 1, 0, 2, sorted values 3, 7, 7 and ranks 1, 0, 2.
    sorted_[k] = values_[positions_[k]];
    ranks_[positions_[k]] = static_cast<std::uint32_t>(k);
  }
  median_ = median_of_sorted(sorted_);
  double loss = 0.0;
  // The loss is added in slice order, as evaluate adds its side losses, not in sorted order.
  for (double y : values_) loss += std::fabs(y - median_);
  loss_ = loss;
}

void MedianColumnScratch::insert(std::uint32_t rank) {
  const std::size_t size = tree_.size() - 1;
  // A Fenwick tree update, 1-based: i & (~i + 1) is the lowest set bit of i, and adding it moves
  // to the next node covering this rank. In a tree of 8, rank 4 increments nodes 5, 6 and 8.
  for (std::size_t i = static_cast<std::size_t>(rank) + 1; i <= size; i += i & (~i + 1)) ++tree_[i];
}

// Walks down the tree from the largest power of two, skipping a block whenever it holds too few
// inserted ranks. With ranks 2 and 5 inserted among 8 and k = 1, block 4 holds one and is skipped,
// block 6 is not, block 5 holds none and is skipped, giving rank 5. k must be below the number
// inserted, or the result is past the last rank.
std::uint32_t MedianColumnScratch::kth_inserted(std::uint32_t k) const {
  // Smallest rank whose inserted prefix count exceeds k.
  const std::size_t size = tree_.size() - 1;
  std::size_t pos = 0;
  std::uint32_t remaining = k + 1;
  for (std::size_t step = top_bit_; step != 0; step >>= 1) {
    const std::size_t next = pos + step;
    if (next <= size && tree_[next] < remaining) {
      pos = next;
      remaining -= tree_[next];
    }
  }
  return static_cast<std::uint32_t>(pos);  // 0-based rank
}

std::uint32_t MedianColumnScratch::kth_missing(std::uint32_t k) const {
  // Same descent over the complement: a node at `next` covers `step` ranks.
  const std::size_t size = tree_.size() - 1;
  std::size_t pos = 0;
  std::uint32_t remaining = k + 1;
  for (std::size_t step = top_bit_; step != 0; step >>= 1) {
    const std::size_t next = pos + step;
    if (next <= size) {
      // The node covers exactly `step` ranks, because pos is a multiple of twice the step; those
      // not inserted are the rest. With ranks 2 and 5 inserted among 8, k = 1 finds rank 1. The
      // right side's order is thus read from the left side's tree, without a second one.
      const auto missing = static_cast<std::uint32_t>(step) - tree_[next];
      if (missing < remaining) {
        pos = next;
        remaining -= missing;
      }
    }
  }
  return static_cast<std::uint32_t>(pos);
}

// Groups the slice positions by bin with a counting sort, so that evaluate can add whole bins to
// the left side. The node and the bins are kept by reference, not copied, and must stay alive and
// unchanged until the evaluations are done.
void MedianColumnScratch::prepare(const MedianNodeRanks& node, std::span<const std::uint16_t> bins) {
  node_ = &node;
  bins_ = bins;
  const std::size_t n = bins.size();
  std::size_t max_bin = 0;
  for (std::uint16_t b : bins) max_bin = std::max<std::size_t>(max_bin, b);
  // The count of bin b goes to entry b + 1, so that after the prefix sums entry b is where its
  // bucket starts and b + 1 where it ends. Bins 2, 0, 2 count as 0, 1, 0, 2 and become 0, 1, 1, 3.
  bucket_start_.assign(max_bin + 2, 0);
  for (std::uint16_t b : bins) ++bucket_start_[static_cast<std::size_t>(b) + 1];
  // The distinct bins must be collected now: the prefix sums below overwrite the counts that tell
  // an occupied bin. They come out in ascending order, as evaluate needs them.
  distinct_.clear();
  for (std::size_t b = 0; b <= max_bin && n != 0; ++b) {
    if (bucket_start_[b + 1] != 0) distinct_.push_back(static_cast<std::uint16_t>(b));
  }
  for (std::size_t b = 1; b < bucket_start_.size(); ++b) bucket_start_[b] += bucket_start_[b - 1];
  bucket_cursor_.assign(bucket_start_.begin(), bucket_start_.end() - 1);
  bucket_positions_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    bucket_positions_[bucket_cursor_[bins[i]]++] = static_cast<std::uint32_t>(i);
  }
}

// Gives both side losses for each threshold that leaves min_leaf rows on either side. Thresholds
// must ascend, because bins only ever join the left side and are never taken out. The returned
// span views results_, which the next call clears.
std::span<const MedianSplitLoss> MedianColumnScratch::evaluate(
    std::span<const std::uint16_t> thresholds, std::size_t min_leaf) {
  results_.clear();
  GW_CHECK(node_ != nullptr, "median column scratch used before prepare");
  const MedianNodeRanks& node = *node_;
  const std::size_t n = node.size();
  GW_CHECK(bins_.size() == n, "median column bins must cover the node");
  if (n == 0 || thresholds.empty()) return results_;

  tree_.assign(n + 1, 0);
  // The largest power of two not above n is the first step of both tree descents.
  top_bit_ = std::bit_floor(n);
  const std::size_t bucket_count = bucket_start_.size() - 1;
  const std::span<const double> values = node.values();
  const std::span<const double> sorted = node.sorted();
  const std::span<const std::uint32_t> ranks = node.ranks();
  // Pass 1: the medians of both sides of every valid threshold, from the
  // order-statistics tree as the thresholds' bins join the left side.
  std::size_t next_bin = 0;  // bins below this have been inserted
  std::size_t left_count = 0;
  for (std::uint16_t t : thresholds) {
    for (; next_bin <= t && next_bin < bucket_count; ++next_bin) {
      for (std::uint32_t p = bucket_start_[next_bin]; p < bucket_start_[next_bin + 1]; ++p) {
        insert(ranks[bucket_positions_[p]]);
        ++left_count;
      }
    }
    const std::size_t right_count = n - left_count;
    // A rejected threshold leaves no entry, so the results can be shorter than the thresholds and
    // have to be matched by their threshold field. With min_leaf at least 1, both sides have a row
    // for the median lookups below.
    if (left_count < min_leaf || right_count < min_leaf) continue;
    const auto lc = static_cast<std::uint32_t>(left_count);
    const auto rc = static_cast<std::uint32_t>(right_count);
    // Four rows on the left average the inserted ranks 1 and 2; five read rank 2 alone.
    const double left_median =
        lc % 2 == 0 ? midpoint(sorted[kth_inserted(lc / 2 - 1)], sorted[kth_inserted(lc / 2)])
                    : sorted[kth_inserted(lc / 2)];
    const double right_median =
        rc % 2 == 0 ? midpoint(sorted[kth_missing(rc / 2 - 1)], sorted[kth_missing(rc / 2)])
                    : sorted[kth_missing(rc / 2)];
    // The medians wait in the loss fields until pass 2 replaces them.
    results_.push_back({t, left_median, right_median});
  }
  // Pass 2: the sums of |y - median| of both sides, in slice order, for a
  // batch of thresholds per pass over the slice (independent sums, so the
  // additions of different thresholds overlap). The side a row does not
  // belong to adds -0.0, which leaves a sum exactly as it is.
  constexpr std::size_t kBatch = 8;
  const std::uint16_t* bins = bins_.data();
  for (std::size_t first = 0; first < results_.size(); first += kBatch) {
    const std::size_t width = std::min(kBatch, results_.size() - first);
    std::uint16_t t[kBatch];
    double left_median[kBatch];
    double right_median[kBatch];
    double left_loss[kBatch];
    double right_loss[kBatch];
    for (std::size_t k = 0; k < kBatch; ++k) {
      // Lanes past the end repeat the last result, so the inner loop has a fixed width of 8. Ten
      // results make a second batch of width 2, whose other six lanes are computed and then
      // dropped.
      const MedianSplitLoss& r = results_[first + std::min(k, width - 1)];
      t[k] = r.threshold;
      left_median[k] = r.left_loss;
      right_median[k] = r.right_loss;
      left_loss[k] = 0.0;
      right_loss[k] = 0.0;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double y = values[i];
      const std::uint16_t b = bins[i];
      for (std::size_t k = 0; k < kBatch; ++k) {
        const bool left = b <= t[k];
        const double d = std::fabs(y - (left ? left_median[k] : right_median[k]));
        left_loss[k] += left ? d : -0.0;
        right_loss[k] += left ? -0.0 : d;
      }
    }
    for (std::size_t k = 0; k < width; ++k) {
      results_[first + k].left_loss = left_loss[k];
      results_[first + k].right_loss = right_loss[k];
    }
  }
  return results_;
}

std::optional<SplitChoice> score_median_column(const MedianNodeRanks& node, std::span<const std::uint16_t> bins,
                                               bool boolean, std::size_t feature, std::size_t min_leaf,
                                               std::optional<std::uint64_t> draw_seed, MedianColumnScratch& scratch) {
  // The buckets belong to one column, so they are rebuilt before each column is evaluated, while
  // the node's ranks are shared by all its columns.
  scratch.prepare(node, bins);
  const double parent = node.loss();
  if (boolean) {
    const std::uint16_t zero = 0;
    const auto results = scratch.evaluate(std::span<const std::uint16_t>(&zero, 1), min_leaf);
    if (results.empty()) return std::nullopt;
    return SplitChoice{feature, parent - (results[0].left_loss + results[0].right_loss), 0};
  }
  const std::span<const std::uint16_t> distinct = scratch.distinct();
  if (draw_seed) {
    if (distinct.empty()) return std::nullopt;
    // The draw is over the occupied bins, the highest included. That one sends every row left, and
    // with min_leaf at least 1 evaluate rejects it, so the column gives no split.
    const std::uint16_t t = distinct[draw_randomized_index(*draw_seed, distinct.size())];
    const auto results = scratch.evaluate(std::span<const std::uint16_t>(&t, 1), min_leaf);
    if (results.empty()) return std::nullopt;
    return SplitChoice{feature, parent - (results[0].left_loss + results[0].right_loss), t};
  }
  std::optional<SplitChoice> best;
  for (const MedianSplitLoss& r : scratch.evaluate(distinct, min_leaf)) {
    const double gain = parent - (r.left_loss + r.right_loss);
    // Of equal gains the later, higher threshold wins.
    if (!best || !total_greater(best->gain, gain)) best = SplitChoice{feature, gain, r.threshold};
  }
  return best;
}

// ---------------------------------------------------------------------------
// Oblivious levels.

void LevelValues::prepare(std::span<const std::size_t> rows, std::span<const ObliviousLeaf> leaves,
                          std::span<const double> all_targets, Criterion criterion) {
  // The arrays are indexed by position in the row list, not by row number, so a leaf's values are
  // the contiguous slice from start to end. They are valid only while that list keeps its order.
  targets.resize(rows.size());
  squares.resize(rows.size());
  for (const ObliviousLeaf& leaf : leaves) {
    for (std::size_t k = leaf.start; k < leaf.end; ++k) {
      // Centring on the leaf keeps the squares small when the targets sit far from zero. Target
      // 1,003 with centre 1,000 stores 3 and 9.
      const double d = all_targets[rows[k]] - leaf.centre;
      targets[k] = d;
      squares[k] = d * d;
    }
  }
  leaf_losses.resize(leaves.size());
  if (criterion == Criterion::Median) leaf_ranks.resize(leaves.size());
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    const ObliviousLeaf& leaf = leaves[i];
    if (criterion == Criterion::Median) {
      // The ranks take the original targets, not the centred ones, so median losses are free of
      // the centring's rounding.
      leaf_ranks[i].assign(rows.subspan(leaf.start, leaf.end - leaf.start), all_targets);
      leaf_losses[i] = leaf_ranks[i].loss();
    } else {
      leaf_losses[i] = squared_error(std::span<const double>(targets).subspan(leaf.start, leaf.end - leaf.start));
    }
  }
}

namespace {

// Mean criterion: the left side of one leaf (count, sum and sum of squares).
class MeanLevelSides {
 public:
  // Only references to the column, the values and the bins are held, so all three must outlive
  // this object. The bins are shared by all leaves and have to be zero whenever a new leaf is
  // accumulated.
  MeanLevelSides(const detail::HistogramColumn& column, std::span<const std::size_t> rows, const LevelValues& values,
                 std::size_t min_leaf, std::vector<RegressionBin>& bins)
      : column_(column), rows_(rows), values_(values), min_leaf_(min_leaf), bins_(bins) {}

  // Resets the left side for a new leaf; what is added afterwards counts towards this leaf's gain.
  // The parent error uses the leaf's stored sums, which must be on the same centred scale as the
  // values added.
  void start(const ObliviousLeaf& leaf) {
    count_ = 0;
    sum_ = 0.0;
    sum_of_squares_ = 0.0;
    parent_ = sse(static_cast<double>(leaf.end - leaf.start), leaf.sum, leaf.sum_of_squares);
  }
  void add_false_rows(const ObliviousLeaf& leaf) {
    detail::for_each_row_bin(column_.view, rows_.data() + leaf.start, leaf.end - leaf.start,
                             [&](std::size_t i, std::uint16_t bin) {
                               if (bin == 0) {
                                 ++count_;
                                 sum_ += values_.targets[leaf.start + i];
                                 sum_of_squares_ += values_.squares[leaf.start + i];
                               }
                             });
  }
  bool accumulate(const ObliviousLeaf& leaf) {
    if (detail::accumulate_bins<RegressionBin, &RegressionBin::sum, &RegressionBin::sum_of_squares>(
            column_.view, rows_.data() + leaf.start, leaf.end - leaf.start, bins_.size(), bins_.data(),
            values_.targets.data() + leaf.start, values_.squares.data() + leaf.start)) {
      return true;
    }
    // A failed accumulation may have filled part of the table, so all of it is zeroed before the
    // next leaf uses it.
    std::fill(bins_.begin(), bins_.end(), RegressionBin{});
    return false;
  }
  bool occupied(std::size_t bin) const { return bins_[bin].count != 0; }
  void add_bin(std::size_t bin) {
    const RegressionBin& h = bins_[bin];
    count_ += h.count;
    sum_ += h.sum;
    sum_of_squares_ += h.sum_of_squares;
  }
  std::optional<double> gain(const ObliviousLeaf& leaf) const {
    const std::size_t count = leaf.end - leaf.start;
    if (count_ < min_leaf_ || count - count_ < min_leaf_) return std::nullopt;
    // The right side is the leaf's sums minus the left's, so its rows are never read.
    return parent_ - (sse(static_cast<double>(count_), sum_, sum_of_squares_) +
                      sse(static_cast<double>(count - count_), leaf.sum - sum_, leaf.sum_of_squares - sum_of_squares_));
  }
  void clear(const ObliviousLeaf& leaf) {
    detail::clear_leaf_bins(column_.view, rows_.data() + leaf.start, leaf.end - leaf.start, bins_);
  }

 private:
  const detail::HistogramColumn& column_;
  std::span<const std::size_t> rows_;
  const LevelValues& values_;
  std::size_t min_leaf_;
  std::vector<RegressionBin>& bins_;
  std::size_t count_ = 0;
  double sum_ = 0.0;
  double sum_of_squares_ = 0.0;
  double parent_ = 0.0;
};

// Mean-criterion losses of the two sides of threshold t over one slice
// (`values[i]`, `bins[i]` of slice position i), both sides in slice order.
struct SideLosses {
  double left = 0.0;
  double right = 0.0;
};

// Takes each side's mean in a first pass and its squared deviations in a second, trading speed for
// less cancellation than the histogram sums. The counts must match the bins at or below t and
// above t, and neither may be zero.
SideLosses mean_side_losses(std::span<const double> values, std::span<const std::uint16_t> bins, std::uint16_t t,
                            std::size_t left_count, std::size_t right_count) {
  double left_sum = 0.0;
  double right_sum = 0.0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (bins[i] <= t) {
      left_sum += values[i];
    } else {
      right_sum += values[i];
    }
  }
  const double left_mean = left_sum / static_cast<double>(left_count);
  const double right_mean = right_sum / static_cast<double>(right_count);
  SideLosses losses;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (bins[i] <= t) {
      const double d = values[i] - left_mean;
      losses.left += d * d;
    } else {
      const double d = values[i] - right_mean;
      losses.right += d * d;
    }
  }
  return losses;
}

// The scan of the leaves' rows: scratch.totals[i] for thresholds[i]. Over
// the leaves in order, every leaf with at least min_leaf rows on both sides
// adds total = (total + loss(leaf)) - (loss(left) + loss(right)).
void scan_level_thresholds(const detail::HistogramColumn& column, std::span<const std::size_t> rows,
                           std::span<const ObliviousLeaf> leaves, const LevelValues& values, Criterion criterion,
                           std::size_t min_leaf, std::span<const std::uint16_t> thresholds, LevelScratch& scratch) {
  scratch.totals.assign(thresholds.size(), 0.0);
  std::vector<double>& totals = scratch.totals;
  for (std::size_t li = 0; li < leaves.size(); ++li) {
    const ObliviousLeaf& leaf = leaves[li];
    const std::size_t count = leaf.end - leaf.start;
    // A leaf of 9 rows cannot give 5 to both sides, so it is passed over without reading its bins.
    if (count < 2 * min_leaf) continue;
    detail::gather_column_bins(column, rows.subspan(leaf.start, count), scratch.leaf_bins, /*checked=*/false);
    const double leaf_loss = values.leaf_losses[li];
    if (criterion == Criterion::Median) {
      scratch.median.prepare(values.leaf_ranks[li], scratch.leaf_bins);
      std::size_t ti = 0;
      // Results keep the order of the thresholds but leave out the rejected ones, so ti moves
      // forward until the two agree; a rejected threshold gains nothing from this leaf.
      for (const MedianSplitLoss& r : scratch.median.evaluate(thresholds, min_leaf)) {
        while (thresholds[ti] != r.threshold) ++ti;
        totals[ti] = (totals[ti] + leaf_loss) - (r.left_loss + r.right_loss);
      }
      continue;
    }
    // Mean: left counts per threshold from a bin count table, then two passes per valid threshold.
    const std::span<const double> leaf_values(values.targets.data() + leaf.start, count);
    std::uint16_t max_bin = 0;
    for (const std::uint16_t b : scratch.leaf_bins) max_bin = std::max(max_bin, b);
    scratch.counts.assign(static_cast<std::size_t>(max_bin) + 1, 0);
    for (const std::uint16_t b : scratch.leaf_bins) ++scratch.counts[b];
    std::size_t left = 0;
    std::size_t next_bin = 0;
    for (std::size_t ti = 0; ti < thresholds.size(); ++ti) {
      const std::uint16_t t = thresholds[ti];
      // Running left counts rely on ascending thresholds. One above the leaf's highest bin puts
      // every row left and fails the check below when min_leaf is at least 1.
      for (; next_bin <= t && next_bin < scratch.counts.size(); ++next_bin) left += scratch.counts[next_bin];
      const std::size_t right = count - left;
      if (left < min_leaf || right < min_leaf) continue;
      const SideLosses losses = mean_side_losses(leaf_values, scratch.leaf_bins, t, left, right);
      totals[ti] = (totals[ti] + leaf_loss) - (losses.left + losses.right);
    }
  }
}

}  // namespace

std::optional<SplitChoice> score_level_column(const detail::HistogramColumn& column, std::size_t feature,
                                              std::span<const std::size_t> rows,
                                              std::span<const ObliviousLeaf> leaves, const LevelValues& values,
                                              Criterion criterion, std::size_t min_samples_leaf,
                                              LevelScratch& scratch) {
  // The mean criterion tries the histogram route first. When that gives no choice, control falls
  // through to the row scan below, which is also the only route for the median criterion.
  if (criterion == Criterion::Mean) {
    scratch.bins.assign(column.bins, RegressionBin{});
    MeanLevelSides sides(column, rows, values, min_samples_leaf, scratch.bins);
    if (column.binary) {
      if (auto choice = detail::score_level_boolean(sides, feature, leaves, 0.0)) return choice;
    } else {
      // A leaf of one row holds one bin: it adds nothing.
      if (auto choice = detail::score_level_histograms(sides, feature, leaves, column.bins, 2, 0.0, scratch.totals)) {
        return choice;
      }
    }
  }
  if (column.binary) {
    const std::uint16_t zero = 0;
    scan_level_thresholds(column, rows, leaves, values, criterion, min_samples_leaf,
                          std::span<const std::uint16_t>(&zero, 1), scratch);
    // A level split has to improve the summed loss; a total of zero, as when no leaf could be
    // split, gives no choice.
    if (scratch.totals[0] > 0.0) return SplitChoice{feature, scratch.totals[0], 0};
    return std::nullopt;
  }
  // Every distinct bin of the leaves' rows is a threshold.
  scratch.seen.resize(65536, 0);
  scratch.thresholds.clear();
  std::size_t max_seen = 0;
  for (const ObliviousLeaf& leaf : leaves) {
    detail::for_each_row_bin(column.view, rows.data() + leaf.start, leaf.end - leaf.start,
                             [&](std::size_t, std::uint16_t bin) {
                               // Marking bins in a table indexed by bin removes duplicates across
                               // leaves, and reading it in order yields the ascending thresholds
                               // the scan needs.
                               scratch.seen[bin] = 1;
                               max_seen = std::max<std::size_t>(max_seen, bin);
                             });
  }
  for (std::size_t b = 0; b <= max_seen; ++b) {
    if (scratch.seen[b] != 0) {
      scratch.thresholds.push_back(static_cast<std::uint16_t>(b));
      // The marks are cleared as they are read, since the table is kept for the next column and
      // resizing does not zero existing entries.
      scratch.seen[b] = 0;
    }
  }
  if (scratch.thresholds.empty()) return std::nullopt;
  scan_level_thresholds(column, rows, leaves, values, criterion, min_samples_leaf, scratch.thresholds, scratch);
  std::optional<SplitChoice> best;
  for (std::size_t i = 0; i < scratch.thresholds.size(); ++i) {
    if (!(scratch.totals[i] > 0.0)) continue;
    // Among equal totals the higher threshold wins, as in score_median_column and unlike
    // score_mean_cart.
    if (!best || !total_greater(best->gain, scratch.totals[i])) {
      best = SplitChoice{feature, scratch.totals[i], scratch.thresholds[i]};
    }
  }
  return best;
}

}  // namespace regressor
}  // namespace gravelwick_core::tree
