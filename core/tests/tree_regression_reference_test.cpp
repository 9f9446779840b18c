// Differential checks of the regression and second-order learners against
// small, direct implementations of their growth rules: per-column histogram
// records with subtraction, one loss computation per candidate threshold, one
// sort per median, row-by-row seeds and draws, plain recursion. The learners
// take faster routes (flat histograms, row-major bins, order-statistics
// medians, closed-form seeds, parallel scoring); every tree they grow must be
// bit for bit the tree grown here, -0.0 and +0.0 told apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "gravelwick/core/ensemble/bootstrap.hpp"
#include "gravelwick/core/tree/regression_scoring.hpp"
#include "gravelwick/core/tree/regressor.hpp"
#include "gravelwick/core/tree/second_order.hpp"
#include "gravelwick/data/rng.hpp"
#include "gravelwick/data/table.hpp"
#include "regression_fixture_table.hpp"

namespace {

using gravelwick_core::Criterion;
using gravelwick_core::tree::ObliviousLevelSplit;
using gravelwick_core::tree::RegressionNode;
using gravelwick_core::tree::RegressionTreeKind;
using gravelwick_core::tree::RegressionTreeStructure;
using gravelwick_core::tree::SecondOrderTreeOptions;
using gravelwick_core::tree::TreeTrainingOptions;
using gravelwick_data::ChaCha12Rng;
using gravelwick_data::TableAccess;
using regression_fixture::Column;
using regression_fixture::FixtureTable;

// ---------------------------------------------------------------------------
// Bit-exact description of a tree (doubles as bit patterns)

std::string hex(double x) {
  // Sixteen hex digits and the terminator fit in the buffer. Printing the bit pattern instead of a
  // decimal keeps -0.0 (8000000000000000) apart from 0.0 (0000000000000000) and shows a difference
  // in the last bit.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(x)));
  return buf;
}
// "none" can't be mistaken for a 16-digit pattern, so a missing variance never compares equal to a
// variance of 0.0.
std::string hex(const std::optional<double>& x) { return x ? hex(*x) : std::string("none"); }

// The tests compare these strings instead of the structures. Node indices are part of the text, so
// two trees of the same shape still differ when their nodes were appended in another order.
std::string describe(const RegressionTreeStructure& structure) {
  std::string out;
  if (const auto* s = std::get_if<RegressionTreeStructure::Standard>(&structure)) {
    out += "root " + std::to_string(s->root) + "\n";
    for (std::size_t i = 0; i < s->nodes.size(); ++i) {
      out += std::to_string(i) + ": ";
      if (const auto* leaf = std::get_if<RegressionNode::Leaf>(&s->nodes[i])) {
        out += "leaf value " + hex(leaf->value) + " n " + std::to_string(leaf->sample_count) + " var " +
               hex(leaf->variance) + "\n";
      } else {
        const auto& b = std::get<RegressionNode::Binary>(s->nodes[i]);
        out += "split f " + std::to_string(b.feature) + " t " + std::to_string(b.threshold_bin) + " l " +
               std::to_string(b.left) + " r " + std::to_string(b.right) + " n " + std::to_string(b.sample_count) +
               " imp " + hex(b.impurity) + " gain " + hex(b.gain) + " var " + hex(b.variance) + "\n";
      }
    }
    return out;
  }
  const auto& o = std::get<RegressionTreeStructure::Oblivious>(structure);
  for (const ObliviousLevelSplit& l : o.levels) {
    out += "level f " + std::to_string(l.feature) + " t " + std::to_string(l.threshold_bin) + " n " +
           std::to_string(l.sample_count) + " imp " + hex(l.impurity) + " gain " + hex(l.gain) + "\n";
  }
  // The .at() calls throw if there are fewer counts or variances than leaf values, so a short
  // vector fails the test instead of reading past its end.
  for (std::size_t i = 0; i < o.leaf_values.size(); ++i) {
    out += "leaf " + std::to_string(i) + " value " + hex(o.leaf_values[i]) + " n " +
           std::to_string(o.leaf_sample_counts.at(i)) + " var " + hex(o.leaf_variances.at(i)) + "\n";
  }
  return out;
}

// ---------------------------------------------------------------------------
// Seeds, draws, candidate lists and the best-candidate rule, row by row

std::int64_t order_key(double x) {
  // Read as a signed integer, the pattern of a negative double grows with its magnitude. Flipping
  // the lower 63 bits reverses that, which gives one total order over doubles: -0.0 becomes -1 and
  // 0.0 stays 0, so -0.0 sorts just below 0.0, and NaN has a place too.
  const auto b = std::bit_cast<std::int64_t>(x);
  return b < 0 ? b ^ std::numeric_limits<std::int64_t>::max() : b;
}
// Unlike the built-in >, this ranks 0.0 above -0.0 and gives a definite answer for NaN, so ties
// are broken by bits alone.
bool strictly_greater(double a, double b) { return order_key(a) > order_key(b); }

// The rows are mixed in slice order, so the same set of rows in another order gives another seed.
// The order that partition leaves behind is therefore part of the result. The unsigned arithmetic
// wraps by design of the type.
std::uint64_t node_seed(std::uint64_t seed, std::size_t depth, std::span<const std::size_t> rows) {
  std::uint64_t s = seed ^ std::rotl(static_cast<std::uint64_t>(depth) * 0x9E3779B97F4A7C15ull, 11) ^ 0xA11CE5E1ull;
  for (std::size_t r : rows) s = (static_cast<std::uint64_t>(r) + 0xE7037ED1A0B428DBull) ^ (s * 0xA0761D6478BD642Full);
  return s;
}

// No rows enter here: a level of an oblivious tree picks one feature for its whole set of leaves,
// so they share one candidate list that depends on the tree's seed and the level.
std::uint64_t level_seed(std::uint64_t seed, std::size_t level) {
  return seed ^ 0xB11A10Cull ^ std::rotl(static_cast<std::uint64_t>(level) * 0x9E3779B97F4A7C15ull, 11);
}

// Neither the tree's seed nor the depth enters, just the feature, the row count and the rows in
// slice order. Because the feature is mixed in, a duplicate column can draw another threshold than
// its twin.
std::uint64_t threshold_seed(std::size_t feature, std::span<const std::size_t> rows) {
  std::uint64_t s = ((static_cast<std::uint64_t>(feature) << 32) | 0xA11CE551ull) ^ rows.size();
  for (std::size_t r : rows) s = s * 0x5851F42D4C957F2Dull + r + 1;
  return s;
}

// Uniform index in [0, m) by a widening multiply: a 64-bit draw times m gives 128 bits, whose high
// half is the index and whose low half decides whether the draw is kept. m must be above 0, since
// the shift below would otherwise be by 64; the callers check for an empty list first.
std::size_t draw_index(std::uint64_t seed, std::size_t m) {
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(seed);
  // m shifted until its top bit is set, minus 1. For m = 3 the shift is 62 and the zone
  // 0xBFFFFFFFFFFFFFFF, so about a quarter of the draws are rejected. Rejections use up generator
  // words, so the zone has to match exactly for later draws to agree.
  const std::uint64_t zone = (static_cast<std::uint64_t>(m) << std::countl_zero(static_cast<std::uint64_t>(m))) - 1;
  while (true) {
    // The low word is drawn first. Two separate statements fix that order; swapping the halves
    // would give another index from the same seed.
    const std::uint64_t lo = rng.next_u32();
    const std::uint64_t hi = rng.next_u32();
    const unsigned __int128 p = static_cast<unsigned __int128>(lo | (hi << 32)) * m;
    if (static_cast<std::uint64_t>(p) <= zone) return static_cast<std::size_t>(p >> 64);
  }
}

// A full shuffle from the back, then the first k entries. Without a limit, or with k >= n, the
// features come back in ascending order and no generator is seeded. The order of the list matters
// as well as its content, since fold lets the later of two equal gains win.
std::vector<std::size_t> candidates(std::size_t n, std::optional<std::size_t> k, std::uint64_t seed) {
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  if (!k || *k >= n) return all;
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(seed);
  // Here n > *k >= 0, so n is at least 1 and n - 1 can't wrap. With n = 1 the loop body doesn't
  // run.
  for (std::size_t i = n - 1; i >= 1; --i) {
    const auto r = static_cast<std::uint32_t>(i + 1);
    // The 32-bit form of the rule in draw_index. For r = 5 the shift is 29, and the zone is
    // 0xA0000000 - 1 = 0x9FFFFFFF; products whose low half lies above it are drawn again. One
    // generator word is used per try here, not two.
    const std::uint32_t zone = (r << std::countl_zero(r)) - 1;
    std::size_t j = 0;
    while (true) {
      const std::uint64_t p = static_cast<std::uint64_t>(rng.next_u32()) * r;
      if (static_cast<std::uint32_t>(p) <= zone) {
        j = static_cast<std::size_t>(p >> 32);
        break;
      }
    }
    std::swap(all[i], all[j]);
  }
  // The front positions are settled last, so the shuffle has to run down to i = 1 before the tail
  // is dropped.
  all.resize(*k);
  return all;
}

// A split and its gain. Bins up to and including the threshold go left; for a boolean feature
// false goes left and the threshold is a placeholder 0.
struct Choice {
  std::size_t feature;
  double gain;
  std::uint16_t threshold;
};

// Keeps the old best only when it is strictly greater, so the later candidate wins a tie. If
// features 0 and 3 are duplicates and both gain 2.0, the list 0, 3 yields feature 3 and the list
// 3, 0 yields feature 0.
void fold(std::optional<Choice>& best, const std::optional<Choice>& next) {
  if (next && (!best || !strictly_greater(best->gain, next->gain))) best = next;
}

// Forward-swap partition; returns the left count.
std::size_t partition(const TableAccess& table, std::size_t f, std::uint16_t t, std::span<std::size_t> rows) {
  // Before each step rows[0, k) go left and rows[k, i) go right. Left rows keep their relative
  // order but right rows may not: right, right, left rows 1, 2, 3 become 3, 2, 1. Seeds and
  // floating-point sums follow this order, so a stable partition would grow another tree.
  std::size_t k = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t r = rows[i];
    // For a boolean feature t is ignored, and false takes the left side.
    const bool left = table.is_binary_binned_feature(f) ? !*table.binned_boolean_value(f, r)
                                                        : table.binned_value(f, r) <= t;
    if (left) {
      std::swap(rows[i], rows[k]);
      ++k;
    }
  }
  return k;
}

// ---------------------------------------------------------------------------
// Regression trees (mean and median)

double median_of(std::span<const std::size_t> rows, const std::vector<double>& y) {
  // An empty slice has median 0.0, which also keeps the index arithmetic below away from v[-1].
  if (rows.empty()) return 0.0;
  std::vector<double> v;
  for (std::size_t r : rows) v.push_back(y[r]);
  // This is the same total order as order_key, written out on the bits. With a plain < the two
  // zeros would be equivalent and std::sort could leave them in either order, so the median of
  // {-0.0, 0.0, 1.0} could come out with either sign.
  std::sort(v.begin(), v.end(), [](double a, double b) {
    return std::bit_cast<std::int64_t>(a) < 0 ? (std::bit_cast<std::int64_t>(b) >= 0 ||
                                                  std::bit_cast<std::int64_t>(a) > std::bit_cast<std::int64_t>(b))
                                               : (std::bit_cast<std::int64_t>(b) >= 0 &&
                                                  std::bit_cast<std::int64_t>(a) < std::bit_cast<std::int64_t>(b));
  });
  const std::size_t n = v.size();
  // An odd count takes the middle value itself; an even count averages the two middle ones, so {1,
  // 2, 4, 8} gives (2 + 4) * 0.5 = 3.
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) * 0.5;
}

// For the median this is the sum of absolute deviations: targets 1, 2, 4 have median 2 and loss 1
// + 0 + 2 = 3. The terms are added in slice order, so the result's last bits depend on how the
// rows are arranged.
double loss_of(std::span<const std::size_t> rows, const std::vector<double>& y, Criterion c) {
  if (rows.empty()) return 0.0;
  double total = 0.0;
  if (c == Criterion::Mean) {
    double s = 0.0;
    for (std::size_t r : rows) s += y[r];
    const double m = s / static_cast<double>(rows.size());
    for (std::size_t r : rows) total += (y[r] - m) * (y[r] - m);
  } else {
    const double m = median_of(rows, y);
    for (std::size_t r : rows) total += std::fabs(y[r] - m);
  }
  return total;
}

// Squared error from a count c, a sum s and a sum of squares q, without a second pass over the
// rows. Values 1 and 3 give 10 - 16 / 2 = 2, the same as (1 - 2)^2 + (3 - 2)^2. c must not be 0,
// or the result is NaN.
double sse(double c, double s, double q) { return q - s * s / c; }

// ---------------------------------------------------------------------------
// Centres
//
// The mean's sums of squares (variances, squared errors, gains, level
// impurities) are summed over the differences d = y - c of a node's (or an
// oblivious leaf's) targets from a centre c of its own. centre_of_sorted is
// the rounding rule; which values it is given, and when a node moves to its
// own centre, is written out here.

bool total_less(double a, double b) { return order_key(a) < order_key(b); }

// The rule over every target of `rows`, ranked by the total order.
double own_centre(std::span<const std::size_t> rows, const std::vector<double>& y) {
  // Sorts a copy, so the slice order that the seeds and sums depend on stays as it is.
  std::vector<double> v;
  for (std::size_t r : rows) v.push_back(y[r]);
  std::sort(v.begin(), v.end(), total_less);
  return gravelwick_core::tree::regressor::centre_of_sorted(v);
}

// A tree's first centre: the rule over the targets of rows i * n / m,
// m = min(n, 1,025).
double first_centre(const std::vector<double>& y) {
  const std::size_t n = y.size();
  // Returns before the centre rule is asked about an empty sample.
  if (n == 0) return 0.0;
  const std::size_t m = std::min<std::size_t>(n, 1025);
  std::vector<double> sample;
  // Multiplying before dividing spreads the sample over the whole table. With n = 2,000 the picks
  // are rows 0, 1, 3, ... up to 1,998; with n <= 1,025 m equals n and each row is taken once.
  for (std::size_t i = 0; i < m; ++i) sample.push_back(y[i * n / m]);
  std::sort(sample.begin(), sample.end(), total_less);
  return gravelwick_core::tree::regressor::centre_of_sorted(sample);
}

// A node's centre and its differences' sum, sum of squares and first one,
// summed in slice order from 0.0.
struct Centred {
  double centre = 0.0;
  double sum = 0.0, squares = 0.0, first = 0.0;
  // True while the differences seen so far equal the first one. It stays true for an empty slice,
  // which far and variance_of then treat like a constant one.
  bool equal = true;
  bool moved = false;  // took its own centre instead of the one it started from
  // The sum of squares of the node whose histograms were last filled from rows. A child whose
  // histograms come from subtraction inherits its parent's value, so it measures the rounding
  // error those histograms may carry.
  double scale = 0.0;
};

Centred sums_about(std::span<const std::size_t> rows, const std::vector<double>& y, double centre) {
  Centred s;
  s.centre = centre;
  // Equality is judged on the differences, not on the targets: distinct targets far from the
  // centre can round to the same difference, which centred_sums checks for separately.
  if (!rows.empty()) s.first = y[rows[0]] - centre;
  for (std::size_t r : rows) {
    const double d = y[r] - centre;
    // A NaN difference is unequal even to itself, so it clears the flag. Once cleared, the flag
    // stays false.
    s.sum += d, s.squares += d * d, s.equal = s.equal && d == s.first;
  }
  // Holds for histograms built from these very rows; RegressionReference::grow overwrites it when
  // it subtracts instead.
  s.scale = s.squares;
  return s;
}

// Differences whose mean squared exceeds kCentredSpread times their variance
// (or whose variance is no number); equal differences never are.
bool far(const Centred& s, std::size_t n) {
  if (s.equal) return false;
  const double nf = static_cast<double>(n);
  const double m = s.sum / nf;
  // The negated <= is deliberate in effect: when the squares overflow, inf - inf makes the
  // variance NaN, the comparison is false and the node counts as far. A plain > would call it
  // near.
  return !(m * m <= gravelwick_core::tree::regressor::kCentredSpread * (s.squares / nf - m * m));
}

// The sums of `rows` about `start` (the parent's centre, or the tree's first
// centre). Far sums, and equal differences of targets that are not all
// equal, move the node to its own centre when that differs from `start`; with
// `move_equal` (oblivious leaves) so do equal differences other than 0.
// Squares that overflow about `start` move it where they stay finite about
// its own.
Centred centred_sums(std::span<const std::size_t> rows, const std::vector<double>& y, double start,
                     bool move_equal) {
  // The sums about the starting centre are taken first, because they decide whether a centre of
  // the node's own is needed. An empty slice passes through unchanged and keeps `start`.
  Centred s = sums_about(rows, y, start);
  bool equal_targets = true;
  // == treats -0.0 and 0.0 as the same target. For an empty slice the loop doesn't run, so rows[0]
  // isn't touched.
  for (std::size_t r : rows) equal_targets = equal_targets && y[r] == y[rows[0]];
  // Equal differences can hide unequal targets: about 2^61 the targets 0.1 and 0.3 both give
  // -2^61, and the variance would come out as 0. A standard node of truly equal targets becomes a
  // leaf at once and needs no move, while an oblivious leaf goes on being scored in later levels.
  const bool take = far(s, rows.size()) || (s.equal && (!equal_targets || (move_equal && s.first != 0.0)));
  if (take || !std::isfinite(s.squares)) {
    const double own = own_centre(rows, y);
    const Centred about_own = sums_about(rows, y, own);
    // When overflow is the sole reason, the move happens just if it cures the overflow. If the own
    // centre equals `start`, nothing would change, so the node isn't counted as moved either.
    if (own != start && (take || std::isfinite(about_own.squares))) {
      s = about_own;
      s.moved = true;
    }
  }
  return s;
}

// About centre 10 the targets 11, 12, 16 give differences 1, 2, 6 and the value 10 + 9 / 3 = 13.
// Equal differences take the first target itself, which avoids the rounding of going through the
// centre; adding 0.0 turns -0.0 into 0.0. n must be above 0 when the differences are not equal.
double mean_value(const Centred& s, std::size_t n, double first_target) {
  return s.equal ? first_target + 0.0 : s.centre + s.sum / static_cast<double>(n);
}

// 0 when the differences are all equal, never below 0.
double variance_of(const Centred& s, std::size_t n) {
  if (s.equal) return 0.0;
  const double nf = static_cast<double>(n);
  // Mean of the squares minus the square of the mean. Differences 1, 2, 6 give 41 / 3 - 9 = 4.67
  // or so. For nearly constant differences rounding can push this slightly below 0, hence the
  // clamp; a NaN passes through it.
  const double v = s.squares / nf - (s.sum / nf) * (s.sum / nf);
  return v < 0.0 ? 0.0 : v;
}

// The squared error of the differences of `rows` from `centre`: their sum,
// their mean, then the squared deviations from it, all in slice order.
double loss_about(std::span<const std::size_t> rows, const std::vector<double>& y, double centre) {
  // An empty side has no error, and returning here avoids a mean of 0 / 0.
  if (rows.empty()) return 0.0;
  double s = 0.0;
  for (std::size_t r : rows) s += y[r] - centre;
  const double m = s / static_cast<double>(rows.size());
  double total = 0.0;
  // The centre is subtracted first and the mean of the differences second. Subtracting centre + m
  // in one go would round differently, and so would the shortcut in sse, although the three agree
  // in exact arithmetic.
  for (std::size_t r : rows) total += ((y[r] - centre) - m) * ((y[r] - centre) - m);
  return total;
}

// One feature's record for one node. A boolean feature uses the six scalars, where f stands with
// the false rows and t with the true rows; a numeric one uses the vectors, with one slot per bin.
struct Hist {
  bool binary = false;
  std::size_t fc = 0, tc = 0;
  double fs = 0.0, fq = 0.0, ts = 0.0, tq = 0.0;
  std::vector<std::size_t> counts;
  std::vector<double> sums, squares;
  // The bins with a count above 0, in ascending order. Threshold scans walk this list and random
  // thresholds are drawn from it by position.
  std::vector<std::size_t> observed;
};

// Histograms of the differences of `rows` from `centre`.
std::vector<Hist> build_hists(const TableAccess& table, const std::vector<double>& y, double centre,
                              std::span<const std::size_t> rows) {
  std::vector<Hist> out(table.binned_feature_count());
  // Numeric records get one slot per possible bin, used or not, so a parent's and a child's can be
  // subtracted slot by slot.
  const std::size_t cap = table.numeric_bin_cap();
  for (std::size_t f = 0; f < out.size(); ++f) {
    Hist& h = out[f];
    h.binary = table.is_binary_binned_feature(f);
    if (h.binary) {
      for (std::size_t r : rows) {
        const double d = y[r] - centre;
        if (*table.binned_boolean_value(f, r)) {
          h.tc += 1, h.ts += d, h.tq += d * d;
        } else {
          h.fc += 1, h.fs += d, h.fq += d * d;
        }
      }
      continue;
    }
    h.counts.assign(cap, 0);
    h.sums.assign(cap, 0.0);
    h.squares.assign(cap, 0.0);
    for (std::size_t r : rows) {
      const std::uint16_t b = table.binned_value(f, r);
      const double d = y[r] - centre;
      // .at() checks the bin against the cap, which covers the two unchecked accesses after it.
      h.counts.at(b) += 1;
      h.sums[b] += d;
      h.squares[b] += d * d;
    }
    for (std::size_t b = 0; b < cap; ++b) {
      if (h.counts[b] != 0) h.observed.push_back(b);
    }
  }
  return out;
}
// Records of the sibling: parent minus child. Both must be about the same centre, and the child's
// rows must be part of the parent's, or the sums mean nothing and the unsigned counts wrap.
std::vector<Hist> subtract(const std::vector<Hist>& parent, const std::vector<Hist>& child) {
  std::vector<Hist> out = parent;
  for (std::size_t f = 0; f < out.size(); ++f) {
    Hist& h = out[f];
    const Hist& c = child[f];
    if (h.binary) {
      h.fc -= c.fc, h.fs -= c.fs, h.fq -= c.fq, h.tc -= c.tc, h.ts -= c.ts, h.tq -= c.tq;
      continue;
    }
    // Rebuilt from the counts, which are exact. The sums can't tell an empty bin from a used one,
    // since subtracting values that were added up in another order may leave a tiny remainder
    // instead of 0.
    h.observed.clear();
    for (std::size_t b = 0; b < h.counts.size(); ++b) {
      h.counts[b] -= c.counts[b];
      h.sums[b] -= c.sums[b];
      h.squares[b] -= c.squares[b];
      if (h.counts[b] != 0) h.observed.push_back(b);
    }
  }
  return out;
}

// Grows a standard tree by recursion, with exhaustive or drawn thresholds. The mean is scored from
// histograms and the median from the rows. One instance grows one tree: nodes and counters are
// only added to.
struct RegressionReference {
  const TableAccess& table;
  const std::vector<double>& y;
  Criterion criterion;
  bool randomized;
  TreeTrainingOptions o;
  std::vector<RegressionNode> nodes;
  // Computed from y when the aggregate is initialised, so y has to stay declared before it.
  double first = first_centre(y);
  std::size_t moved = 0;       // nodes that took their own centre
  std::size_t built_both = 0;  // splits whose children's histograms were both built from rows

  // Best or drawn threshold of one feature for the mean, from its histogram alone; the rows serve
  // for their count and the draw's seed. Returns nothing when no threshold leaves at least L rows
  // on both sides.
  std::optional<Choice> score_hist(const Hist& h, std::size_t f, std::span<const std::size_t> rows) const {
    const std::size_t n = rows.size();
    const std::size_t L = o.min_samples_leaf;
    if (h.binary) {
      if (h.fc < L || h.tc < L) return std::nullopt;
      // The parent's totals are formed from the two sides of the record, not from the node's own
      // sums. After a subtraction the two can differ in their last bits.
      const double gain = sse(static_cast<double>(h.fc + h.tc), h.ts + h.fs, h.tq + h.fq) -
                          (sse(static_cast<double>(h.tc), h.ts, h.tq) + sse(static_cast<double>(h.fc), h.fs, h.fq));
      return Choice{f, gain, 0};
    }
    // -0.0 is the neutral start for addition: -0.0 + x has the bits of x even when x is -0.0,
    // while starting from 0.0 would lose that sign. The loop includes bins without rows, because
    // subtraction may have left a remainder in them.
    double T = -0.0, Q = -0.0;
    for (std::size_t b = 0; b < h.sums.size(); ++b) {
      T += h.sums[b];
      Q += h.squares[b];
    }
    const double nf = static_cast<double>(n);
    const double parent = Q - T * T / nf;
    // c, a and b are the left side's count, sum and squares; the right side is what remains.
    // Differences 1, 1 on the left and 5, 5 on the right have T = 12 and Q = 52, so parent = 52 -
    // 36 = 16, both sides have error 0 and the gain is 16.
    auto gain_at = [&](std::size_t c, double a, double b) {
      return parent - ((b - a * a / static_cast<double>(c)) + ((Q - b) - (T - a) * (T - a) / static_cast<double>(n - c)));
    };
    if (!randomized) {
      // With a single used bin no threshold separates any rows.
      if (h.observed.size() < 2) return std::nullopt;
      std::size_t c = 0;
      double a = 0.0, b = 0.0;
      double best = -std::numeric_limits<double>::infinity();
      std::optional<Choice> choice;
      for (std::size_t bin : h.observed) {
        c += h.counts[bin], a += h.sums[bin], b += h.squares[bin];
        // At the last used bin c equals n, so the right side is empty and is skipped for L >= 1.
        // That also keeps gain_at from dividing by 0.
        if (c < L || n - c < L) continue;
        const double g = gain_at(c, a, b);
        // The ordinary > keeps the lowest bin on a tie and never accepts a NaN gain. This differs
        // from fold and score_rows, where the later of two equal gains wins, and the difference
        // shows in the chosen threshold.
        if (g > best) {
          best = g;
          choice = Choice{f, g, static_cast<std::uint16_t>(bin)};
        }
      }
      return choice;
    }
    if (h.observed.empty()) return std::nullopt;
    // The draw is over the used bins, the highest included. Drawing that one sends every row left,
    // so for L >= 1 the feature drops out for this node.
    const std::size_t t = h.observed[draw_index(threshold_seed(f, rows), h.observed.size())];
    std::size_t c = 0;
    double a = 0.0, b = 0.0;
    // Adds up each slot from 0 to t, not just the used bins, so remainders in emptied bins enter
    // the sums. The exhaustive scan above leaves them out.
    for (std::size_t bin = 0; bin <= t; ++bin) c += h.counts[bin], a += h.sums[bin], b += h.squares[bin];
    if (c < L || n - c < L) return std::nullopt;
    return Choice{f, gain_at(c, a, b), static_cast<std::uint16_t>(t)};
  }

  // The path without histograms: every threshold's sides are split and their
  // losses computed from scratch.
  std::optional<Choice> score_rows(std::size_t f, std::span<const std::size_t> rows) const {
    const std::size_t L = o.min_samples_leaf;
    const double parent = loss_of(rows, y, criterion);
    // Fills both sides in slice order and reports whether the split is legal. The order matters to
    // the losses, which are sums over these vectors.
    auto sides = [&](std::uint16_t t, std::vector<std::size_t>& left, std::vector<std::size_t>& right) {
      left.clear();
      right.clear();
      for (std::size_t r : rows) {
        const bool l = table.is_binary_binned_feature(f) ? !*table.binned_boolean_value(f, r)
                                                         : table.binned_value(f, r) <= t;
        (l ? left : right).push_back(r);
      }
      return left.size() >= L && right.size() >= L;
    };
    std::vector<std::size_t> left, right;
    if (table.is_binary_binned_feature(f)) {
      if (!sides(0, left, right)) return std::nullopt;
      return Choice{f, parent - (loss_of(left, y, criterion) + loss_of(right, y, criterion)), 0};
    }
    // Sorted distinct bins are the same list as a histogram's used bins, so a random draw with the
    // same seed means the same threshold on either path.
    std::vector<std::uint16_t> distinct;
    for (std::size_t r : rows) distinct.push_back(table.binned_value(f, r));
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    if (randomized) {
      if (distinct.empty()) return std::nullopt;
      const std::uint16_t t = distinct[draw_index(threshold_seed(f, rows), distinct.size())];
      if (!sides(t, left, right)) return std::nullopt;
      return Choice{f, parent - (loss_of(left, y, criterion) + loss_of(right, y, criterion)), t};
    }
    std::optional<Choice> best;
    for (std::uint16_t t : distinct) {
      if (!sides(t, left, right)) continue;
      const double gain = parent - (loss_of(left, y, criterion) + loss_of(right, y, criterion));
      // A tie goes to the higher bin here, by the same rule as fold, where score_hist would keep
      // the lower one.
      if (!best || !strictly_greater(best->gain, gain)) best = Choice{f, gain, t};
    }
    return best;
  }

  // Sets up the root and hands over to grow, which reorders `rows` in place and appends to
  // `nodes`. The returned structure holds a copy of `nodes`, so a test can still count splits in
  // this object afterwards.
  RegressionTreeStructure::Standard grow_tree() {
    std::vector<std::size_t> rows(table.n_rows());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
    Centred sums;
    // For the mean, grow expects its caller to have taken the node's sums. A median node takes its
    // own, so the root's are left at their defaults.
    if (criterion == Criterion::Mean) {
      sums = centred_sums(rows, y, first, false);
      moved += sums.moved;
    }
    const std::size_t root = grow(rows, 0, sums, std::nullopt);
    return RegressionTreeStructure::Standard{nodes, root};
  }

  // `sums`: the mean's node sums about the node's centre, taken when its
  // parent split. A median node's variance is summed about the tree's first
  // centre, or about its own when that is far.
  std::size_t grow(std::span<std::size_t> rows, std::size_t d, Centred sums, std::optional<std::vector<Hist>> hists) {
    const std::size_t n = rows.size();
    if (criterion == Criterion::Median) {
      // A median node restarts from the tree's first centre each time instead of inheriting its
      // parent's, so its variance doesn't depend on the path that led to it.
      sums = centred_sums(rows, y, first, false);
      moved += sums.moved;
    }
    double value = 0.0;
    // An empty node has value 0.0 and no variance; the check also guards rows[0].
    if (n > 0) value = criterion == Criterion::Mean ? mean_value(sums, n, y[rows[0]]) : median_of(rows, y);
    std::optional<double> variance;
    if (n > 0) variance = variance_of(sums, n);
    auto leaf = [&] {
      nodes.push_back(RegressionNode::Leaf{value, n, variance});
      return nodes.size() - 1;
    };
    // The empty case has to be ruled out before the purity check and the scoring read rows.
    if (n == 0 || d >= o.max_depth || n < o.min_samples_split) return leaf();
    bool pure = true;
    // Targets are compared by ==, so a node holding just 0.0 and -0.0 counts as pure and becomes a
    // leaf.
    for (std::size_t r : rows) pure = pure && y[r] == y[rows[0]];
    if (pure) return leaf();
    // The root arrives without histograms. Children of a mean split are given theirs when the
    // parent splits.
    if (criterion == Criterion::Mean && !hists) hists = build_hists(table, y, sums.centre, rows);
    std::optional<Choice> best;
    // The seed hashes the rows in their present order, so this has to come before the partition
    // below.
    for (std::size_t f : candidates(table.binned_feature_count(), o.max_features, node_seed(o.seed, d, rows))) {
      fold(best, criterion == Criterion::Mean ? score_hist((*hists)[f], f, rows) : score_rows(f, rows));
    }
    // A canary that wins ends growth here instead of splitting, even if a real feature also had a
    // positive gain. The negated > also turns a NaN gain into a leaf.
    if (!best || table.is_canary_binned_feature(best->feature) || !(best->gain > 0.0)) return leaf();
    // Taken before partition reorders the rows: the loss is a floating-point sum in slice order,
    // and afterwards its last bits could differ.
    const double impurity =
        criterion == Criterion::Mean ? loss_about(rows, y, sums.centre) : loss_of(rows, y, criterion);
    const std::size_t k = partition(table, best->feature, best->threshold, rows);
    const std::span<std::size_t> left_rows = rows.subspan(0, k), right_rows = rows.subspan(k);
    Centred left_sums, right_sums;
    std::optional<std::vector<Hist>> lh, rh;
    if (criterion == Criterion::Mean) {
      // Both children start from this node's centre. If neither moves away, their differences are
      // the very ones in this node's histograms, which is what makes the subtraction below valid.
      left_sums = centred_sums(left_rows, y, sums.centre, false);
      right_sums = centred_sums(right_rows, y, sums.centre, false);
      moved += left_sums.moved + right_sums.moved;
      if (left_sums.moved || right_sums.moved) {
        // The parent's histograms are about another centre: no subtraction.
        lh = build_hists(table, y, left_sums.centre, left_rows);
        rh = build_hists(table, y, right_sums.centre, right_rows);
        ++built_both;
      } else {
        // The larger child is the one to derive, so rows are read for the smaller one. On a tie
        // the left child is built and the right one derived.
        Centred& derived = k > n - k ? left_sums : right_sums;
        const std::size_t dn = k > n - k ? k : n - k;
        // Subtraction loses digits when a child's error is tiny next to the squares its histograms
        // descend from. The child's squared error times kCentredSpread must reach the inherited
        // scale, otherwise both children are built anew. The first two tests settle an empty child
        // and one of equal differences without the formula.
        const bool accurate = dn == 0 || derived.equal ||
            sse(static_cast<double>(dn), derived.sum, derived.squares) * gravelwick_core::tree::regressor::kCentredSpread >= sums.scale;
        if (!accurate) {
          lh = build_hists(table, y, left_sums.centre, left_rows);
          rh = build_hists(table, y, right_sums.centre, right_rows);
        } else if (k > n - k) {
          // Keeps the ancestor's scale instead of the child's own squares, since the rounding
          // error comes along with the subtracted histograms. Over several generations of
          // subtraction the test above thus becomes harder to pass.
          derived.scale = sums.scale;
          rh = build_hists(table, y, sums.centre, right_rows);
          lh = subtract(*hists, *rh);
        } else {
          derived.scale = sums.scale;
          lh = build_hists(table, y, sums.centre, left_rows);
          rh = subtract(*hists, *lh);
        }
      }
    }
    // The left subtree is finished before the right one and the parent is appended last, so
    // children have lower indices than their parent. A single split gives leaves 0 and 1 and root
    // 2; growing right first would renumber the tree.
    const std::size_t left = grow(left_rows, d + 1, left_sums, std::move(lh));
    const std::size_t right = grow(right_rows, d + 1, right_sums, std::move(rh));
    nodes.push_back(RegressionNode::Binary{best->feature, best->threshold, left, right, n, impurity, best->gain,
                                           variance});
    return nodes.size() - 1;
  }
};

// One leaf of the current level: the half-open slice [start, end) of the shared row order, with
// its statistics. An empty leaf has no variance.
struct RegLeaf {
  std::optional<double> variance;
  std::size_t start = 0, end = 0;
  double value = 0.0;
  Centred sums;  // about the leaf's centre
};

// Grows an oblivious tree level by level: one split is applied to all leaves at once. The leaves
// are adjacent slices of `rows`, and splitting one rearranges just its own slice.
struct ObliviousRegressionReference {
  const TableAccess& table;
  const std::vector<double>& y;
  Criterion criterion;
  TreeTrainingOptions o;
  std::vector<std::size_t> rows;
  std::size_t moved = 0;  // leaves that took their own centre

  std::span<const std::size_t> slice(std::size_t a, std::size_t b) const {
    return std::span<const std::size_t>(rows).subspan(a, b - a);
  }

  // A leaf starts from its parent's centre (the first centre for the root);
  // an empty leaf keeps the parent's centre and value.
  RegLeaf leaf_of(std::size_t a, std::size_t b, double parent_centre, double parent_value) {
    RegLeaf l;
    l.start = a, l.end = b;
    if (a == b) {
      l.value = parent_value;
      l.sums.centre = parent_centre;
      return l;
    }
    // The last argument is true: a leaf of equal targets away from the centre moves too, so that
    // its differences become 0 and later levels don't compute with large equal ones. The median's
    // leaves go through this as well, for their variance.
    l.sums = centred_sums(slice(a, b), y, parent_centre, true);
    moved += l.sums.moved;
    // The first target is read from the slice as it stands, so the leaf must be made after its
    // parent's slice was partitioned.
    l.value = criterion == Criterion::Mean ? mean_value(l.sums, b - a, y[rows[a]]) : median_of(slice(a, b), y);
    l.variance = variance_of(l.sums, b - a);
    return l;
  }

  // The mean's losses are those of each leaf's differences from its centre;
  // the median's those of the targets.
  double leaf_loss(std::span<const std::size_t> rs, const RegLeaf& l) const {
    return criterion == Criterion::Mean ? loss_about(rs, y, l.sums.centre) : loss_of(rs, y, criterion);
  }

  // total over leaves for threshold t (general form).
  double general_total(std::size_t f, std::uint16_t t, const std::vector<RegLeaf>& leaves) const {
    // Gain of one threshold summed over the leaves, with each loss computed from the rows.
    double total = 0.0;
    for (const RegLeaf& l : leaves) {
      std::vector<std::size_t> left, right;
      for (std::size_t i = l.start; i < l.end; ++i) {
        const std::size_t r = rows[i];
        const bool goes_left = table.is_binary_binned_feature(f) ? !*table.binned_boolean_value(f, r)
                                                                 : table.binned_value(f, r) <= t;
        (goes_left ? left : right).push_back(r);
      }
      // A leaf that this threshold would cut too small adds nothing, but the threshold stays in
      // play for the other leaves. The leaf will still be split if the level is chosen.
      if (left.size() < o.min_samples_leaf || right.size() < o.min_samples_leaf) continue;
      // The parent's loss is added to the running total before the children's are taken off.
      // Writing it as total += parent - children would round in another order.
      total = (total + leaf_loss(slice(l.start, l.end), l)) - (leaf_loss(left, l) + leaf_loss(right, l));
    }
    return total;
  }

  // The mean is first scored from per-leaf sums. If that finds no positive gain, the feature is
  // scored again by general_total, whose different rounding may still give one. The median goes
  // straight to general_total.
  std::optional<Choice> score(std::size_t f, const std::vector<RegLeaf>& leaves) const {
    const std::size_t L = o.min_samples_leaf;
    if (table.is_binary_binned_feature(f)) {
      if (criterion == Criterion::Mean) {
        double total = 0.0;
        bool valid = false;
        for (const RegLeaf& l : leaves) {
          std::size_t c0 = 0;
          double a = 0.0, b = 0.0;
          for (std::size_t i = l.start; i < l.end; ++i) {
            const double d = y[rows[i]] - l.sums.centre;
            // Just the false side is summed; the true side is the leaf's totals minus it.
            if (!*table.binned_boolean_value(f, rows[i])) c0 += 1, a += d, b += d * d;
          }
          const std::size_t c = l.end - l.start;
          if (c0 < L || c - c0 < L) continue;
          const double s = l.sums.sum, q = l.sums.squares;
          total += sse(static_cast<double>(c), s, q) -
                   (sse(static_cast<double>(c0), a, b) + sse(static_cast<double>(c - c0), s - a, q - b));
          valid = true;
        }
        // Otherwise control falls through to the general form below, also when no leaf could
        // legally be split.
        if (valid && total > 0.0) return Choice{f, total, 0};
      }
      const double total = general_total(f, 0, leaves);
      if (total > 0.0) return Choice{f, total, 0};
      return std::nullopt;
    }
    const std::size_t cap = table.numeric_bin_cap();
    if (criterion == Criterion::Mean && cap > 0) {
      // One running gain per bin, added up over the leaves, so thresholds are compared by what
      // they do for the whole level.
      std::vector<double> scores(cap, 0.0);
      bool any = false;
      for (const RegLeaf& l : leaves) {
        std::vector<std::size_t> cnt(cap, 0);
        std::vector<double> s(cap, 0.0), q(cap, 0.0);
        for (std::size_t i = l.start; i < l.end; ++i) {
          const std::uint16_t b = table.binned_value(f, rows[i]);
          const double d = y[rows[i]] - l.sums.centre;
          cnt[b] += 1, s[b] += d, q[b] += d * d;
        }
        std::size_t distinct = 0;
        for (std::size_t b = 0; b < cap; ++b) distinct += cnt[b] != 0;
        // A leaf whose rows share one bin can't be divided by this feature. If that is so for
        // every leaf, `any` stays false and the scores are ignored.
        if (distinct < 2) continue;
        any = true;
        const std::size_t c = l.end - l.start;
        const double ls = l.sums.sum, lq = l.sums.squares;
        std::size_t cl = 0;
        double a = 0.0, b2 = 0.0;
        for (std::size_t b = 0; b < cap; ++b) {
          // A leaf adds to scores[b] just at bins it holds itself. With rows in bins 1 and 4 it
          // contributes nothing to scores[2], even though that threshold would cut it exactly as
          // threshold 1 does.
          if (cnt[b] == 0) continue;
          cl += cnt[b], a += s[b], b2 += q[b];
          // Also skips the leaf's last used bin for L >= 1, where c - cl is 0 and the division
          // below would fail.
          if (cl < L || c - cl < L) continue;
          scores[b] += sse(static_cast<double>(c), ls, lq) -
                       ((b2 - a * a / static_cast<double>(cl)) +
                        ((lq - b2) - (ls - a) * (ls - a) / static_cast<double>(c - cl)));
        }
      }
      if (any) {
        std::optional<Choice> best;
        for (std::size_t b = 0; b < cap; ++b) {
          if (!(scores[b] > 0.0)) continue;
          // A tie goes to the higher bin, as in the general form below but unlike score_hist.
          if (!best || !(best->gain > scores[b])) best = Choice{f, scores[b], static_cast<std::uint16_t>(b)};
        }
        if (best) return best;
      }
    }
    // The general form tries each bin that occurs in any leaf. Sorting them gives ascending
    // thresholds, so the tie rule below again favours the higher one.
    std::vector<std::uint16_t> distinct;
    for (const RegLeaf& l : leaves) {
      for (std::size_t i = l.start; i < l.end; ++i) distinct.push_back(table.binned_value(f, rows[i]));
    }
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::optional<Choice> best;
    for (std::uint16_t t : distinct) {
      const double total = general_total(f, t, leaves);
      if (!(total > 0.0)) continue;
      if (!best || !strictly_greater(best->gain, total)) best = Choice{f, total, t};
    }
    return best;
  }

  // Each round chooses one split for the level, partitions the leaves and records the level.
  // Growth ends at the depth limit, when no leaf is large enough, or when no acceptable split is
  // found.
  RegressionTreeStructure::Oblivious grow() {
    const std::size_t n = table.n_rows();
    rows.resize(n);
    for (std::size_t i = 0; i < n; ++i) rows[i] = i;
    // The value 0.0 passed as the parent's is what the single leaf of an empty table reports.
    std::vector<RegLeaf> leaves{leaf_of(0, n, first_centre(y), 0.0)};
    RegressionTreeStructure::Oblivious out;
    for (std::size_t level = 0; level < o.max_depth; ++level) {
      bool any = false;
      // One leaf of sufficient size keeps the tree growing. Smaller leaves are then split along
      // with it, since a level has no way to leave them out.
      for (const RegLeaf& l : leaves) any = any || l.end - l.start >= o.min_samples_split;
      if (!any) break;
      std::optional<Choice> best;
      for (std::size_t f : candidates(table.binned_feature_count(), o.max_features, level_seed(o.seed, level))) {
        fold(best, score(f, leaves));
      }
      // Nothing has been recorded for this level yet, so stopping here leaves the tree with the
      // levels before it. The negated > also stops on NaN.
      if (!best || !(best->gain > 0.0) || table.is_canary_binned_feature(best->feature)) break;
      std::vector<RegLeaf> next;
      // Leaf i becomes leaves 2i and 2i + 1, left first, so a leaf's index spells its path with
      // the first level as the highest bit: right then left ends in leaf 2. leaf_values relies on
      // this order.
      for (const RegLeaf& l : leaves) {
        const std::size_t k = partition(table, best->feature, best->threshold,
                                        std::span<std::size_t>(rows).subspan(l.start, l.end - l.start));
        next.push_back(leaf_of(l.start, l.start + k, l.sums.centre, l.value));
        next.push_back(leaf_of(l.start + k, l.end, l.sums.centre, l.value));
      }
      leaves = next;
      // An empty leaf and one of equal differences add nothing.
      double impurity = 0.0;
      // The level's impurity is that of the new leaves, after the split, not of the ones it was
      // scored on.
      for (const RegLeaf& l : leaves) {
        if (l.end == l.start) continue;
        if (criterion == Criterion::Mean) {
          if (!l.sums.equal) {
            // Rounding can leave a slightly negative error for an almost constant leaf. With 0.0
            // as the first argument std::max also turns a NaN into 0.0.
            impurity += std::max(0.0, sse(static_cast<double>(l.end - l.start), l.sums.sum, l.sums.squares));
          }
        } else {
          impurity += loss_of(slice(l.start, l.end), y, Criterion::Median);
        }
      }
      // The sample count is the whole table's at each level, because every row passes through
      // every level.
      out.levels.push_back(ObliviousLevelSplit{best->feature, n, impurity, best->gain, best->threshold});
    }
    for (const RegLeaf& l : leaves) {
      out.leaf_values.push_back(l.value);
      out.leaf_sample_counts.push_back(l.end - l.start);
      out.leaf_variances.push_back(l.variance);
    }
    return out;
  }
};

// ---------------------------------------------------------------------------
// Second-order trees

double s_of(double g, double h, double lambda) { return h + lambda > 0.0 ? 0.5 * g * g / (h + lambda) : 0.0; }
// Leaf value -g / (h + lambda), so sums g = -3 and h = 2 with lambda = 1 give 1. Where the
// denominator isn't positive the value is 0.0, which avoids a division by 0. A sum g of 0.0 gives
// -0.0, and the tests do tell the two apart.
double value_of(double g, double h, double lambda) { return h + lambda > 0.0 ? (-g) / (h + lambda) : 0.0; }

// The counterpart of Hist for second-order trees: for each side or bin a row count and the sums of
// g and h. No centre is involved, since g and h are summed as they are.
struct SoHist {
  bool binary = false;
  std::size_t fc = 0, tc = 0;
  double fg = 0.0, fh = 0.0, tg = 0.0, th = 0.0;
  std::vector<std::size_t> counts;
  std::vector<double> gs, hs;
  std::vector<std::size_t> observed;
};

// Direct growth for the three tree kinds from per-row g and h. Standard kinds recurse through
// grow_node and the oblivious one works level by level in grow; both reorder `rows` in place.
struct SecondOrderReference {
  const TableAccess& table;
  const std::vector<double>& g;
  const std::vector<double>& h;
  RegressionTreeKind kind;
  SecondOrderTreeOptions o;
  std::vector<RegressionNode> nodes;
  // Set when a canary wins at the root, or at level 0 of an oblivious tree. The tree is then a
  // single leaf and looks like any other unsplit one, so the flag is compared separately.
  bool canary_root = false;
  std::vector<std::size_t> rows;

  bool allowed(std::size_t nl, std::size_t nr, double hl, double hr) const {
    // Both sides need enough rows and enough h. The >= tests also reject NaN, and with a minimum
    // of 0.0 they reject a right side whose h came out slightly negative from rounding in a
    // subtraction.
    return hr >= o.min_sum_hessian_in_leaf && nl >= o.min_samples_leaf && nr >= o.min_samples_leaf &&
           hl >= o.min_sum_hessian_in_leaf;
  }

  // Used for a node's features by build and for one leaf at a time by score_level, so the two
  // routes sum in the same way.
  SoHist numeric_hist(std::size_t f, std::span<const std::size_t> rs) const {
    SoHist x;
    const std::size_t cap = table.numeric_bin_cap();
    x.counts.assign(cap, 0);
    x.gs.assign(cap, 0.0);
    x.hs.assign(cap, 0.0);
    for (std::size_t r : rs) {
      const std::uint16_t b = table.binned_value(f, r);
      x.counts.at(b) += 1, x.gs[b] += g[r], x.hs[b] += h[r];
    }
    for (std::size_t b = 0; b < cap; ++b) {
      if (x.counts[b] != 0) x.observed.push_back(b);
    }
    return x;
  }

  std::vector<SoHist> build(std::span<const std::size_t> rs) const {
    std::vector<SoHist> out(table.binned_feature_count());
    for (std::size_t f = 0; f < out.size(); ++f) {
      if (!table.is_binary_binned_feature(f)) {
        out[f] = numeric_hist(f, rs);
        continue;
      }
      SoHist& x = out[f];
      x.binary = true;
      for (std::size_t r : rs) {
        if (*table.binned_boolean_value(f, r)) {
          x.tc += 1, x.tg += g[r], x.th += h[r];
        } else {
          x.fc += 1, x.fg += g[r], x.fh += h[r];
        }
      }
    }
    return out;
  }

  // The sibling's records, parent minus child. Counts stay exact while gs and hs may keep a
  // remainder in emptied bins, so the used bins are found again from the counts.
  static std::vector<SoHist> minus(const std::vector<SoHist>& p, const std::vector<SoHist>& c) {
    std::vector<SoHist> out = p;
    for (std::size_t f = 0; f < out.size(); ++f) {
      SoHist& x = out[f];
      if (x.binary) {
        x.fc -= c[f].fc, x.fg -= c[f].fg, x.fh -= c[f].fh, x.tc -= c[f].tc, x.tg -= c[f].tg, x.th -= c[f].th;
        continue;
      }
      x.observed.clear();
      for (std::size_t b = 0; b < x.counts.size(); ++b) {
        x.counts[b] -= c[f].counts[b], x.gs[b] -= c[f].gs[b], x.hs[b] -= c[f].hs[b];
        if (x.counts[b] != 0) x.observed.push_back(b);
      }
    }
    return out;
  }

  // Best or drawn threshold of one feature for a node. The gain is the score of the two sides
  // minus that of their union, with s_of as the score.
  std::optional<Choice> score(const SoHist& x, std::size_t f, std::span<const std::size_t> rs) const {
    const double lambda = o.l2_regularization;
    const std::size_t n = rs.size();
    if (x.binary) {
      if (!(x.th >= o.min_sum_hessian_in_leaf && x.fc >= o.min_samples_leaf && x.tc >= o.min_samples_leaf &&
            x.fh >= o.min_sum_hessian_in_leaf)) {
        return std::nullopt;
      }
      // Sides with g = -2 and g = 2, each with h = 2 and lambda 0, score 0.5 * 4 / 2 = 1 apiece.
      // Together g cancels to 0 and scores 0, so the gain is 2.
      return Choice{f, s_of(x.fg, x.fh, lambda) + s_of(x.tg, x.th, lambda) - s_of(x.fg + x.tg, x.fh + x.th, lambda), 0};
    }
    // As in score_hist, -0.0 keeps the sign of a sum of negative zeros, and bins without rows are
    // included for their remainders. These totals come from the histogram, not from the G and H of
    // grow_node.
    double G = -0.0, H = -0.0;
    for (std::size_t b = 0; b < x.gs.size(); ++b) G += x.gs[b], H += x.hs[b];
    if (kind == RegressionTreeKind::Cart) {
      if (x.observed.size() < 2) return std::nullopt;
      double gl = 0.0, hl = 0.0, best = -std::numeric_limits<double>::infinity();
      std::size_t nl = 0;
      std::optional<Choice> choice;
      for (std::size_t b : x.observed) {
        gl += x.gs[b], hl += x.hs[b], nl += x.counts[b];
        const double hr = H - hl;
        if (!allowed(nl, n - nl, hl, hr)) continue;
        const double gain = s_of(gl, hl, lambda) + s_of(G - gl, hr, lambda) - s_of(G, H, lambda);
        // The strict > keeps the lowest bin on a tie and passes over NaN gains.
        if (gain > best) best = gain, choice = Choice{f, gain, static_cast<std::uint16_t>(b)};
      }
      return choice;
    }
    if (x.observed.empty()) return std::nullopt;
    // Draws among the used bins with the seed rule shared with the regression trees. The highest
    // one leaves no rows on the right and is turned down by `allowed` when min_samples_leaf is at
    // least 1.
    const std::size_t t = x.observed[draw_index(threshold_seed(f, rs), x.observed.size())];
    double gl = 0.0, hl = 0.0;
    std::size_t nl = 0;
    for (std::size_t b = 0; b <= t; ++b) gl += x.gs[b], hl += x.hs[b], nl += x.counts[b];
    const double hr = H - hl;
    if (!allowed(nl, n - nl, hl, hr)) return std::nullopt;
    return Choice{f, s_of(gl, hl, lambda) + s_of(G - gl, hr, lambda) - s_of(G, H, lambda),
                  static_cast<std::uint16_t>(t)};
  }

  std::size_t grow_node(std::span<std::size_t> rs, std::size_t d, std::optional<std::vector<SoHist>> hists) {
    const std::size_t n = rs.size();
    double G = 0.0, H = 0.0;
    // The node's totals are summed afresh from its rows in slice order. Leaf values and recorded
    // impurities therefore carry no rounding error from subtracted histograms.
    for (std::size_t r : rs) G += g[r], H += h[r];
    const double lambda = o.l2_regularization;
    auto leaf = [&] {
      nodes.push_back(RegressionNode::Leaf{value_of(G, H, lambda), n, std::nullopt});
      return nodes.size() - 1;
    };
    // A node without positive H isn't split, but it can still have a nonzero value: with H = 0 and
    // lambda = 1, value_of gives -G.
    if (H <= 0.0 || n == 0 || d >= o.max_depth || n < o.min_samples_split) return leaf();
    if (!hists) hists = build(rs);
    std::optional<Choice> best;
    for (std::size_t f : candidates(table.binned_feature_count(), o.max_features, node_seed(o.seed, d, rs))) {
      fold(best, score((*hists)[f], f, rs));
    }
    // Tested before the canary check, so a canary whose gain is too small doesn't set canary_root.
    if (!best || !(best->gain > o.min_gain_to_split)) return leaf();
    if (table.is_canary_binned_feature(best->feature)) {
      if (d == 0) canary_root = true;
      return leaf();
    }
    const std::size_t k = partition(table, best->feature, best->threshold, rs);
    std::vector<SoHist> lh, rh;
    // The smaller side is built from rows and the other derived; on a tie the left one is built.
    // Unlike the regression reference there is no accuracy test, so the larger side is derived at
    // each split.
    if (n - k < k) {
      rh = build(rs.subspan(k));
      lh = minus(*hists, rh);
    } else {
      lh = build(rs.subspan(0, k));
      rh = minus(*hists, lh);
    }
    // Left subtree, right subtree, then the parent: this fixes the node indices that describe
    // prints.
    const std::size_t left = grow_node(rs.subspan(0, k), d + 1, std::move(lh));
    const std::size_t right = grow_node(rs.subspan(k), d + 1, std::move(rh));
    // For these trees the impurity field holds the node's s_of score, and there is no variance.
    nodes.push_back(RegressionNode::Binary{best->feature, best->threshold, left, right, n, s_of(G, H, lambda),
                                           best->gain, std::nullopt});
    return nodes.size() - 1;
  }

  // A slice of `rows` with its sums of g and h. The sums are taken in slice order, so they belong
  // to the arrangement the rows had when `sums` ran.
  struct Leaf {
    std::size_t start, end;
    double G, H;
  };
  Leaf sums(std::size_t a, std::size_t b) const {
    Leaf l{a, b, 0.0, 0.0};
    for (std::size_t i = a; i < b; ++i) l.G += g[rows[i]], l.H += h[rows[i]];
    return l;
  }

  std::optional<Choice> score_level(std::size_t f, const std::vector<Leaf>& leaves) const {
    const double lambda = o.l2_regularization;
    if (table.is_binary_binned_feature(f)) {
      double total = 0.0;
      bool any = false;
      for (const Leaf& l : leaves) {
        double gl = 0.0, hl = 0.0;
        std::size_t nl = 0;
        for (std::size_t i = l.start; i < l.end; ++i) {
          if (!*table.binned_boolean_value(f, rows[i])) gl += g[rows[i]], hl += h[rows[i]], nl += 1;
        }
        const double hr = l.H - hl;
        // A leaf that can't take the split adds nothing and doesn't veto it for the others.
        if (!allowed(nl, l.end - l.start - nl, hl, hr)) continue;
        total += s_of(gl, hl, lambda) + s_of(l.G - gl, hr, lambda) - s_of(l.G, l.H, lambda);
        any = true;
      }
      // `any` matters when min_gain_to_split is below 0: a total of 0.0 that no leaf contributed
      // to would otherwise pass as a gain.
      if (any && total > o.min_gain_to_split) return Choice{f, total, 0};
      return std::nullopt;
    }
    const std::size_t cap = table.numeric_bin_cap();
    if (cap == 0) return std::nullopt;
    std::vector<double> totals(cap, 0.0);
    // Marks bins at which at least one leaf allowed the split. A total of 0.0 alone couldn't tell
    // an unused bin from one whose gains add up to 0.
    std::vector<bool> valid(cap, false);
    bool any = false;
    for (const Leaf& l : leaves) {
      const SoHist x = numeric_hist(f, std::span<const std::size_t>(rows).subspan(l.start, l.end - l.start));
      if (x.observed.size() < 2) continue;
      any = true;
      double gl = 0.0, hl = 0.0;
      std::size_t nl = 0;
      for (std::size_t b : x.observed) {
        gl += x.gs[b], hl += x.hs[b], nl += x.counts[b];
        // The right side is taken from the leaf's own row sums, whereas `score` uses totals added
        // up from the histogram. The two may differ in the last bits.
        const double hr = l.H - hl;
        if (!allowed(nl, l.end - l.start - nl, hl, hr)) continue;
        valid[b] = true;
        totals[b] += s_of(gl, hl, lambda) + s_of(l.G - gl, hr, lambda) - s_of(l.G, l.H, lambda);
      }
    }
    if (!any) return std::nullopt;
    std::optional<Choice> best;
    for (std::size_t b = 0; b < cap; ++b) {
      if (!valid[b] || !(totals[b] > o.min_gain_to_split)) continue;
      // The higher bin wins a tie here, while the exhaustive scan in `score` keeps the lower one.
      if (!best || !strictly_greater(best->gain, totals[b])) best = Choice{f, totals[b], static_cast<std::uint16_t>(b)};
    }
    return best;
  }

  RegressionTreeStructure grow() {
    const std::size_t n = table.n_rows();
    rows.resize(n);
    for (std::size_t i = 0; i < n; ++i) rows[i] = i;
    if (kind != RegressionTreeKind::Oblivious) {
      const std::size_t root = grow_node(rows, 0, std::nullopt);
      return RegressionTreeStructure::Standard{nodes, root};
    }
    std::vector<Leaf> leaves{sums(0, n)};
    RegressionTreeStructure::Oblivious out;
    for (std::size_t level = 0; level < o.max_depth; ++level) {
      bool any = false;
      for (const Leaf& l : leaves) any = any || l.end - l.start >= o.min_samples_split;
      if (!any) break;
      std::optional<Choice> best;
      for (std::size_t f : candidates(table.binned_feature_count(), o.max_features, level_seed(o.seed, level))) {
        fold(best, score_level(f, leaves));
      }
      if (!best || !(best->gain > o.min_gain_to_split)) break;
      // The split is not recorded and growth stops. Just a win at level 0 is reported; later ones
      // simply end the tree with the levels it already has.
      if (table.is_canary_binned_feature(best->feature)) {
        if (level == 0) canary_root = true;
        break;
      }
      std::vector<Leaf> next;
      for (const Leaf& l : leaves) {
        const std::size_t k = partition(table, best->feature, best->threshold,
                                        std::span<std::size_t>(rows).subspan(l.start, l.end - l.start));
        // The sums must be taken after the partition, since they run over the rearranged slices.
        next.push_back(sums(l.start, l.start + k));
        next.push_back(sums(l.start + k, l.end));
      }
      leaves = next;
      // Starting from -0.0 leaves the first leaf's score unchanged bit for bit.
      double impurity = -0.0;
      for (const Leaf& l : leaves) impurity += s_of(l.G, l.H, o.l2_regularization);
      out.levels.push_back(ObliviousLevelSplit{best->feature, n, impurity, best->gain, best->threshold});
    }
    for (const Leaf& l : leaves) {
      out.leaf_values.push_back(value_of(l.G, l.H, o.l2_regularization));
      out.leaf_sample_counts.push_back(l.end - l.start);
      // One empty entry per leaf is still needed, because describe reads a variance for each leaf
      // value.
      out.leaf_variances.push_back(std::nullopt);
    }
    return out;
  }
};

// ---------------------------------------------------------------------------
// Random tables

// A fixture table with few bins (many ties), a boolean column, a duplicate of
// the first column, and, when asked, a canary copy of column 0 and of the
// boolean column with the rows' bins shuffled.
FixtureTable random_fixture(std::mt19937_64& gen, std::size_t n, std::size_t cap, bool canaries,
                            const std::vector<double>& targets) {
  std::vector<Column> columns;
  const std::size_t numeric_columns = 3;
  for (std::size_t c = 0; c < numeric_columns; ++c) {
    std::vector<std::uint16_t> bins(n);
    // Between 1 and cap bins. A column with a single bin can't be split on, which exercises the
    // branches that return no choice.
    const std::size_t used = 1 + gen() % cap;  // some columns use few bins
    for (auto& b : bins) b = static_cast<std::uint16_t>(gen() % used);
    columns.push_back(regression_fixture::numeric(bins));
  }
  // Columns 0 and 3 give equal gains wherever both are scanned exhaustively, so which of them a
  // tree names shows whether ties are broken alike.
  columns.push_back(regression_fixture::numeric(columns[0].bins));  // duplicate column
  std::vector<std::uint16_t> flags(n);
  for (auto& b : flags) b = static_cast<std::uint16_t>(gen() % 3 == 0);
  columns.push_back(regression_fixture::boolean(flags));
  if (canaries) {
    // Shuffling keeps the number of rows per bin but breaks the link between bins and rows. The
    // canary can still win by chance, which is the case the growth rules must handle.
    std::vector<std::uint16_t> shuffled = columns[0].bins;
    std::shuffle(shuffled.begin(), shuffled.end(), gen);
    columns.push_back(regression_fixture::canary_of(0, shuffled));
    std::vector<std::uint16_t> shuffled_flags = flags;
    std::shuffle(shuffled_flags.begin(), shuffled_flags.end(), gen);
    // Index 4 is the boolean column: three numeric ones, their duplicate at 3, then the flags.
    // Adding a column before it means changing this index.
    columns.push_back(regression_fixture::canary_of(4, shuffled_flags, true));
  }
  return FixtureTable(std::move(columns), targets, cap);
}

std::vector<double> random_values(std::mt19937_64& gen, std::size_t n, int style) {
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> y(n);
  for (double& v : y) {
    switch (style) {
      case 0: v = normal(gen) * 3.7 + 0.1; break;                          // no ties
      case 1: v = static_cast<double>(static_cast<int>(gen() % 5)) - 2.0; break;  // many ties
      case 2: v = gen() % 2 == 0 ? 0.0 : -0.0; break;                      // signed zeros
      case 3: v = gen() % 3 == 0 ? (gen() % 2 == 0 ? 0.0 : -0.0) : normal(gen) * 1e-3; break;
      // Far from zero: a centre other than 0, every difference from it exact.
      case 4: v = 3e6 + normal(gen) * 2.5; break;
      // The same with a few targets of the other sign, whose differences round.
      default: v = gen() % 7 == 0 ? -normal(gen) * 1e-3 - 0.1 : 3e6 + normal(gen) * 2.5; break;
    }
  }
  // Style 1 produces its zeros as 2.0 - 2.0, which is 0.0. This pass turns about half of them into
  // -0.0, so many ties and both zeros occur together.
  if (style == 1) {
    for (double& v : y) {
      if (v == 0.0 && gen() % 2 == 0) v = -0.0;
    }
  }
  return y;
}

// A table built from raw values: dense with byte bins (row-major copies,
// canaries), dense with 1,000 bins (u16 columns, no row-major copy), or
// sparse binary (bit and row-list columns).
enum class Built { DenseU8, DenseU16, Sparse };

gravelwick_data::Table built_table(std::mt19937_64& gen, Built kind, std::size_t n, std::size_t features,
                                   std::size_t canaries, std::vector<double> targets) {
  std::normal_distribution<double> normal(0.0, 1.0);
  if (kind == Built::Sparse) {
    std::vector<std::vector<std::size_t>> columns(features);
    for (std::size_t f = 0; f < features; ++f) {
      // A row is listed with probability 1 / density, so a higher number means a sparser column:
      // one row in two for feature 0, one in six for feature 4.
      const std::uint64_t density = 2 + f % 5;
      for (std::size_t r = 0; r < n; ++r) {
        if (gen() % density == 0) columns[f].push_back(r);
      }
    }
    // Makes features 0 and 2 tie, here and in the dense branch below.
    if (features > 2) columns[2] = columns[0];  // duplicate feature
    return gravelwick_data::Table(gravelwick_data::SparseTable::from_sparse_binary_columns_with_options(
        n, features, std::move(columns), std::move(targets), canaries, std::nullopt));
  }
  std::vector<std::vector<double>> rows(n, std::vector<double>(features));
  for (auto& row : rows) {
    for (std::size_t f = 0; f < features; ++f) {
      // Features 1 and 4 hold just 0 and 1. The others hold rounded values with many repeats,
      // apart from the unrounded ones of the 1,000-bin kind.
      if (f % 3 == 1) {
        row[f] = static_cast<double>(gen() % 2);
      } else if (kind == Built::DenseU16 && f % 3 == 2) {
        row[f] = normal(gen);  // many distinct values
      } else {
        row[f] = std::round(normal(gen) * (2.0 + static_cast<double>(f)));
      }
    }
    // This overwrites what was drawn for feature 2, so in the 1,000-bin table feature 5 is the one
    // left with many distinct values.
    if (features > 2) row[2] = row[0];  // duplicate feature
  }
  return gravelwick_data::Table::with_options(rows, std::move(targets), canaries,
                                              kind == Built::DenseU16 ? std::optional<std::size_t>(1000)
                                                                      : std::nullopt);
}

// Read back through the table, so that the reference sees the targets under the same row numbers
// as the learner, also when the table is a view that maps rows.
std::vector<double> targets_of(const TableAccess& table) {
  std::vector<double> y(table.n_rows());
  for (std::size_t r = 0; r < y.size(); ++r) y[r] = table.target_value(r);
  return y;
}

// Runs f in an arena of at most `threads` threads and returns its result. Comparing a one-thread
// run and a wider one with the same reference shows that the tree doesn't depend on scheduling.
template <typename F>
auto in_arena(std::size_t threads, F&& f) {
  tbb::task_arena arena(static_cast<int>(threads));
  return arena.execute(std::forward<F>(f));
}

// Depth and split size run from 1 to 6 and leaf size from 1 to 3. The lower bound of 1 on the leaf
// size matters: the reference scorers rely on it to skip empty sides before dividing by their
// counts. n_columns includes canaries, and half the time there is no feature limit.
TreeTrainingOptions tree_options(std::mt19937_64& gen, std::size_t n_columns) {
  TreeTrainingOptions o;
  o.max_depth = 1 + gen() % 6;
  o.min_samples_split = 1 + gen() % 6;
  o.min_samples_leaf = 1 + gen() % 3;
  if (gen() % 2 == 0) o.max_features = 1 + gen() % n_columns;
  o.seed = gen();
  return o;
}

// ---------------------------------------------------------------------------
// Tests

TEST(RegressionReference, NodeTreesMatchTheDirectGrowth) {
  // A fixed seed repeats the same trials with a given standard library. The distributions and
  // std::shuffle may differ between libraries, so a trial number is meaningful just for the build
  // that printed it.
  std::mt19937_64 gen(2024);
  std::size_t splits = 0;
  for (int trial = 0; trial < 160; ++trial) {
    const std::size_t n = 1 + gen() % 60;
    // Styles go round in sixes and canaries are left out at each third trial, so styles 0 and 3
    // run without canaries and the other four with them.
    const std::vector<double> y = random_values(gen, n, trial % 6);
    const FixtureTable table = random_fixture(gen, n, 2 + gen() % 7, trial % 3 != 0, y);
    const TreeTrainingOptions o = tree_options(gen, table.binned_feature_count());
    for (const Criterion criterion : {Criterion::Mean, Criterion::Median}) {
      for (const bool randomized : {false, true}) {
        // The {} is the empty node list; the members after it take their defaults. A new reference
        // is needed for each tree, since grow_tree appends to what is there.
        RegressionReference ref{table, y, criterion, randomized, o, {}};
        const RegressionTreeStructure expected = ref.grow_tree();
        for (const std::size_t threads : {1u, 4u}) {
          const auto tree = in_arena(threads, [&] {
            return gravelwick_core::tree::regressor::train_regressor(
                table, randomized ? RegressionTreeKind::Randomized : RegressionTreeKind::Cart, criterion, threads, o);
          });
          ASSERT_EQ(describe(tree.structure), describe(expected))
              << "trial " << trial << " criterion " << static_cast<int>(criterion) << " randomized " << randomized
              << " threads " << threads;
        }
        for (const RegressionNode& node : ref.nodes) splits += std::holds_alternative<RegressionNode::Binary>(node);
      }
    }
  }
  // Two leaves would match trivially. This bound makes sure the trials really contain splits to
  // compare.
  EXPECT_GT(splits, 500u);
}

// The direct growth of one tree of any regression kind, with how often its
// nodes took their own centre and how many splits built both children's
// histograms from rows.
struct DirectTree {
  // `moved` and `built_both` say nothing about correctness; they let a test check that its data
  // reached the rarer branches.
  RegressionTreeStructure structure;
  std::size_t moved = 0;
  std::size_t built_both = 0;
};

DirectTree direct_tree(const TableAccess& table, const std::vector<double>& y, Criterion criterion,
                       RegressionTreeKind kind, const TreeTrainingOptions& o) {
  if (kind == RegressionTreeKind::Oblivious) {
    ObliviousRegressionReference ref{table, y, criterion, o, {}};
    RegressionTreeStructure structure = ref.grow();
    // The oblivious reference sums each leaf from its rows and never subtracts histograms, so
    // there is nothing to count for the last field.
    return {std::move(structure), ref.moved, 0};
  }
  RegressionReference ref{table, y, criterion, kind == RegressionTreeKind::Randomized, o, {}};
  RegressionTreeStructure structure = ref.grow_tree();
  return {std::move(structure), ref.moved, ref.built_both};
}

// Same comparison on tables of 300 to 2,799 rows that went through real binning, so the storage
// kinds are covered as well as the growth rules. The nine trials give three of each kind.
TEST(RegressionReference, TreesOnBuiltTablesMatchTheDirectGrowth) {
  std::mt19937_64 gen(77);
  for (int trial = 0; trial < 9; ++trial) {
    const Built kind = static_cast<Built>(trial % 3);
    const std::size_t n = 300 + gen() % 2500;
    // Uses styles 0, 1 and 3. Style 2 is replaced by 3 because its targets are zeros of either
    // sign, which count as equal and would leave standard trees unsplit.
    std::vector<double> y = random_values(gen, n, trial % 4 == 2 ? 3 : trial % 4);
    const gravelwick_data::Table table = built_table(gen, kind, n, 7, trial % 2 + 1, y);
    const std::vector<double> targets = targets_of(table);
    TreeTrainingOptions o = tree_options(gen, table.binned_feature_count());
    // Replaces the drawn depth with 3 to 6, so these larger tables aren't cut off after one or two
    // levels.
    o.max_depth = 3 + trial % 4;
    for (const Criterion criterion : {Criterion::Mean, Criterion::Median}) {
      for (const RegressionTreeKind tree_kind :
           {RegressionTreeKind::Cart, RegressionTreeKind::Randomized, RegressionTreeKind::Oblivious}) {
        const RegressionTreeStructure expected = direct_tree(table, targets, criterion, tree_kind, o).structure;
        for (const std::size_t threads : {1u, 8u}) {
          const auto tree = in_arena(threads, [&] {
            return gravelwick_core::tree::regressor::train_regressor(table, tree_kind, criterion, threads, o);
          });
          ASSERT_EQ(describe(tree.structure), describe(expected))
              << "trial " << trial << " criterion " << static_cast<int>(criterion) << " kind "
              << static_cast<int>(tree_kind) << " threads " << threads;
        }
      }
    }
  }
}

// Small tables, where empty leaves and leaves below the size limits turn up easily. Such leaves
// stay in an oblivious tree and must report the inherited value, a count of 0 and no variance.
TEST(RegressionReference, ObliviousTreesMatchTheDirectGrowth) {
  std::mt19937_64 gen(99);
  std::size_t levels = 0;
  for (int trial = 0; trial < 160; ++trial) {
    const std::size_t n = 1 + gen() % 50;
    const std::vector<double> y = random_values(gen, n, trial % 6);
    const FixtureTable table = random_fixture(gen, n, 2 + gen() % 7, trial % 3 != 0, y);
    const TreeTrainingOptions o = tree_options(gen, table.binned_feature_count());
    for (const Criterion criterion : {Criterion::Mean, Criterion::Median}) {
      ObliviousRegressionReference ref{table, y, criterion, o, {}};
      const RegressionTreeStructure expected = ref.grow();
      levels += std::get<RegressionTreeStructure::Oblivious>(expected).levels.size();
      for (const std::size_t threads : {1u, 4u}) {
        const auto tree = in_arena(threads, [&] {
          return gravelwick_core::tree::regressor::train_regressor(table, RegressionTreeKind::Oblivious, criterion,
                                                                   threads, o);
        });
        ASSERT_EQ(describe(tree.structure), describe(expected))
            << "trial " << trial << " criterion " << static_cast<int>(criterion) << " threads " << threads;
      }
    }
  }
  // Guards against passing on trees that stopped before their first level.
  EXPECT_GT(levels, 200u);
}

// Targets whose nodes sit far from the centre they start from.
enum class Far {
  // 1e9 added to the rows a boolean column marks: a split on it leaves a
  // child far from its parent's centre.
  MarkedPopulations,
  // The same targets, the marker no column of the table.
  UnmarkedPopulations,
  // 1e12 plus 4 per bin of column 0 plus a small spread: nodes of one bin of
  // column 0 sit far from a centre taken over several, by 60 to 4,000 times
  // their spread as the trial sets it, on either side of the far ratio.
  HighOffset,
  // 3,075 rows, every third one (and only those, rows 3i, go into the first
  // centre's sample) 1e9 above the rest: the first centre is far from most
  // rows. A boolean column marks them.
  EveryThirdRowFar,
  // 1e12 on the rows a boolean column marks, 0 elsewhere: one level on it
  // leaves every leaf pure, the marked ones 1e12 from the centre they start
  // from.
  PureAfterOneSplit,
  // The same with 1e12 + 0.1 and 0.3, whose sums of equal targets round.
  PureAfterOneSplitInexact,
  // 0.1 on bin 0 of column 0, 0.7 on bin 1, 1e9 + 0.3 on the rest: nodes of
  // equal targets whose sums round, some of them far from the first centre
  // (the middle of the 1e9 + 0.3 rows), where differences from it round too.
  TiedFractions,
  // 2^61 + 2^20 per bin of column 0 on two thirds of the rows, marked by a
  // boolean column; fractions by column 1's bin on the rest. The first
  // centre sits with the large targets, and every fraction's difference
  // from it rounds to one value.
  FractionsRoundedTogether,
  // 7.7e153 + 1e150 per bin of column 0 on the marked rows, column 1's bin
  // on the rest: the marked rows' squares overflow about the first centre
  // (0) and stay finite about their own.
  SquaresOverflow,
};

// One row of the case list below; the name appears in failure messages.
struct FarCase {
  const char* name;
  Far shape;
  std::size_t n;
  int trials;
  bool takes_own_centres;  // some node or leaf must move to its own centre
};

// Builds the table and writes its targets to y. The targets are computed from the bins and the
// marker after the columns are drawn, so the far values line up with splits the learner can find.
FixtureTable far_fixture(std::mt19937_64& gen, Far shape, std::size_t n, int trial, std::vector<double>& y) {
  const bool canaries = trial % 2 == 1;
  // Doubles from 0.004 to 0.064 over five trials, then starts again.
  const double spread = std::ldexp(0.004, trial % 5);
  std::normal_distribution<double> normal(0.0, 1.0);
  const std::size_t cap = 3 + gen() % 6;
  std::vector<Column> columns;
  for (std::size_t c = 0; c < 3; ++c) {
    std::vector<std::uint16_t> bins(n);
    // Column 0 uses the full range of 3 to 8 bins because several shapes derive targets from it;
    // the tied shape needs a bin above 1 to be possible. The other columns may end up with a
    // single bin.
    const std::size_t used = c == 0 ? cap : 1 + gen() % cap;
    for (auto& b : bins) b = static_cast<std::uint16_t>(gen() % used);
    columns.push_back(regression_fixture::numeric(bins));
  }
  std::vector<std::uint16_t> marker(n), flags(n);
  for (std::size_t r = 0; r < n; ++r) {
    marker[r] = shape == Far::EveryThirdRowFar           ? r % 3 == 0
                : shape == Far::FractionsRoundedTogether ? gen() % 3 != 0
                                                         : gen() % 3 == 0;
    // Drawn for each shape, though just one of them puts the flags in the table.
    flags[r] = gen() % 3 == 0;
  }
  // Column 3 is the marker, except in the unmarked shape, where it holds flags unrelated to the
  // targets. The canary below copies whichever was stored.
  columns.push_back(regression_fixture::boolean(shape == Far::UnmarkedPopulations ? flags : marker));
  if (canaries) {
    std::vector<std::uint16_t> shuffled = columns[0].bins;
    std::shuffle(shuffled.begin(), shuffled.end(), gen);
    columns.push_back(regression_fixture::canary_of(0, shuffled));
    std::vector<std::uint16_t> shuffled_flags = columns[3].bins;
    std::shuffle(shuffled_flags.begin(), shuffled_flags.end(), gen);
    columns.push_back(regression_fixture::canary_of(3, shuffled_flags, true));
  }
  y.assign(n, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    switch (shape) {
      case Far::MarkedPopulations:
      case Far::UnmarkedPopulations:
      case Far::EveryThirdRowFar: y[r] = (marker[r] != 0 ? 1e9 : 0.0) + normal(gen) * 3.7; break;
      case Far::HighOffset: y[r] = 1e12 + 4.0 * static_cast<double>(columns[0].bins[r]) + normal(gen) * spread; break;
      case Far::PureAfterOneSplit: y[r] = marker[r] != 0 ? 1e12 : 0.0; break;
      case Far::PureAfterOneSplitInexact: y[r] = marker[r] != 0 ? 1e12 + 0.1 : 0.3; break;
      case Far::FractionsRoundedTogether:
        // Doubles just above 2^61 are 512 apart, so steps of 2^20 are exact and these targets stay
        // distinct, while the fractions of the other rows vanish when 2^61 is subtracted.
        y[r] = marker[r] != 0 ? 0x1p61 + 0x1p20 * static_cast<double>(columns[0].bins[r])
                              : 0.1 * static_cast<double>(columns[1].bins[r]) + normal(gen) * spread;
        break;
      case Far::SquaresOverflow:
        // One such square is about 5.9e307 and still finite, but four of them pass the largest
        // double, near 1.8e308. About their own centre the differences are at most some 1e151, and
        // their squares are far from overflowing.
        y[r] = marker[r] != 0 ? 7.7e153 + 1e150 * static_cast<double>(columns[0].bins[r])
                              : static_cast<double>(columns[1].bins[r]);
        break;
      case Far::TiedFractions: {
        const std::uint16_t b = columns[0].bins[r];
        y[r] = b == 0 ? 0.1 : b == 1 ? 0.7 : 1e9 + 0.3;
        break;
      }
    }
  }
  return FixtureTable(std::move(columns), y, cap);
}

// Each shape runs with both criteria, the three tree kinds and two thread counts against one
// direct growth. The reference's counters then show whether the data did what it was shaped for.
TEST(RegressionReference, TreesOfNodesFarFromTheirStartingCentreMatchTheDirectGrowth) {
  const FarCase cases[] = {
      {"marked populations", Far::MarkedPopulations, 90, 12, true},
      {"unmarked populations", Far::UnmarkedPopulations, 90, 8, false},
      {"high offset", Far::HighOffset, 120, 15, true},
      {"every third row far", Far::EveryThirdRowFar, 3075, 3, true},
      {"pure after one split", Far::PureAfterOneSplit, 40, 8, true},
      {"pure after one split, inexact sums", Far::PureAfterOneSplitInexact, 40, 8, true},
      {"tied fractions", Far::TiedFractions, 60, 10, true},
      {"fractions rounded together", Far::FractionsRoundedTogether, 90, 10, true},
      {"squares that overflow", Far::SquaresOverflow, 60, 8, true},
  };
  std::mt19937_64 gen(1009);
  std::size_t built_both = 0;
  for (const FarCase& c : cases) {
    std::size_t moved = 0;
    for (int trial = 0; trial < c.trials; ++trial) {
      std::vector<double> y;
      const FixtureTable table = far_fixture(gen, c.shape, c.n, trial, y);
      TreeTrainingOptions o = tree_options(gen, table.binned_feature_count());
      // Depths 2 to 6, so a node that moved to its own centre can have descendants that start from
      // it.
      o.max_depth = 2 + trial % 5;
      for (const Criterion criterion : {Criterion::Mean, Criterion::Median}) {
        for (const RegressionTreeKind kind :
             {RegressionTreeKind::Cart, RegressionTreeKind::Randomized, RegressionTreeKind::Oblivious}) {
          const DirectTree direct = direct_tree(table, y, criterion, kind, o);
          const RegressionTreeStructure& expected = direct.structure;
          // Added up over the criteria and tree kinds of a case, so one move in any of them
          // satisfies the check below.
          moved += direct.moved;
          built_both += direct.built_both;
          for (const std::size_t threads : {1u, 4u}) {
            const auto tree = in_arena(threads, [&] {
              return gravelwick_core::tree::regressor::train_regressor(table, kind, criterion, threads, o);
            });
            ASSERT_EQ(describe(tree.structure), describe(expected))
                << c.name << " trial " << trial << " criterion " << static_cast<int>(criterion) << " kind "
                << static_cast<int>(kind) << " threads " << threads;
          }
        }
      }
    }
    // Without this a change to the shapes or to the centre rule could leave the move untested
    // while the trees still matched.
    if (c.takes_own_centres) {
      EXPECT_GT(moved, 0u) << c.name;
    }
  }
  // Checked over all cases together: it is enough that some split somewhere had to give up
  // subtraction.
  EXPECT_GT(built_both, 0u);
}

// centre_of_sorted over sorted values, and over the same values plus whole
// multiples of the unit: those move the centre by exactly the multiple, odd
// ones too, however the middle's fraction of a unit rounds.
struct CentreCase {
  // The expected centre is compared by bits, so a case that lists 0.0 fails on -0.0.
  const char* name;
  std::vector<double> sorted;
  double centre;
  double unit;  // the power of two at least the interquartile range; 0: no shifts
};

// Fixed values first, then the same values shifted. The inputs are listed in ascending order, as
// the function requires.
TEST(RegressionCentre, CentreOfSortedValues) {
  const double big = std::numeric_limits<double>::max();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<CentreCase> cases = {
      {"half a unit rounds down", {0.0, 0.0, 0.5, 1.0, 1.0}, 0.0, 1.0},
      {"minus half a unit rounds down", {-1.0, -1.0, -0.5, 0.0, 0.0}, -1.0, 1.0},
      {"half of a smaller unit rounds down", {-1.0, 0.0, 0.0625, 0.125, 3.0}, 0.0, 0.125},
      {"above half a unit rounds up", {0.0, 0.0, 0.625, 1.0, 1.0}, 1.0, 1.0},
      {"below half a unit rounds down", {0.0, 0.0, 0.375, 1.0, 1.0}, 0.0, 1.0},
      {"range just above a power of two", {0.0, 0.0, 0.75, 1.25, 1.25}, 0.0, 2.0},
      {"middle within half a unit of zero", {-1.25, -1.25, -0.75, 0.0, 0.0}, 0.0, 2.0},
      {"negative zero middle", {-1.0, -1.0, -0.0, 1.0, 1.0}, 0.0, 2.0},
      {"even count takes the lower middle", {1.0, 2.0, 3.0, 10.0}, 2.0, 2.0},
      {"far from zero", {1e12 + 1.0, 1e12 + 2.0, 1e12 + 3.0, 1e12 + 4.0}, 1e12 + 2.0, 2.0},
      {"range 0 gives the middle", {1.0, 5.3, 5.3, 5.3, 9.0}, 5.3, 0.0},
      {"a single value", {7.25}, 7.25, 0.0},
      {"a single negative zero", {-0.0}, -0.0, 0.0},
      {"a multiple that would overflow rounds toward zero",
       {1.3e308, 1.3e308, 1.5e308, 1.6e308, 1.6e308, 1.7e308, 1.7e308, 1.79e308},
       std::ldexp(3.0, 1022),
       0.0},
      {"the largest value", {big, big, big}, big, 0.0},
      {"a unit past the largest power of two", {-5e307, -5e307, 1e307, 5e307, 5e307}, 0.0, 0.0},
      {"an infinite range", {-inf, -inf, 3.0, inf, inf}, 0.0, 0.0},
  };
  for (const CentreCase& c : cases) {
    const double centre = gravelwick_core::tree::regressor::centre_of_sorted(c.sorted);
    EXPECT_EQ(hex(centre), hex(c.centre)) << c.name;
    // Unit 0 marks cases for which a shift has no defined expectation, such as a range of 0 or
    // values near overflow.
    if (c.unit == 0.0) continue;
    // Odd multiples tell rounding half down from rounding half to even. {0, 0, 0.5, 1, 1} shifted
    // by 1 has middle 1.5 and must give 1, where half to even would give 2.
    for (const double k : {-3.0, -2.0, -1.0, 1.0, 2.0, 3.0, 5.0, 1001.0}) {
      std::vector<double> shifted = c.sorted;
      for (double& v : shifted) v += k * c.unit;
      EXPECT_EQ(hex(gravelwick_core::tree::regressor::centre_of_sorted(shifted)), hex(c.centre + k * c.unit))
          << c.name << " shifted by " << k << " units";
    }
  }
}

// Takes the shared limits from tree_options, so the ranges and the lower bound of 1 on the leaf
// size hold here too, then draws the regularisation and the two minimums.
SecondOrderTreeOptions second_order_options(std::mt19937_64& gen, std::size_t n_columns) {
  const TreeTrainingOptions t = tree_options(gen, n_columns);
  SecondOrderTreeOptions o;
  o.max_features = t.max_features;
  o.max_depth = t.max_depth;
  o.min_samples_split = t.min_samples_split;
  o.min_samples_leaf = t.min_samples_leaf;
  o.seed = t.seed;
  // Both zeros are included: h + lambda is then 0 for rows without h, which reaches the branches
  // of s_of and value_of that return 0.0.
  const double lambdas[] = {0.0, -0.0, 1.0, 0.3};
  o.l2_regularization = lambdas[gen() % 4];
  o.min_sum_hessian_in_leaf = gen() % 3 == 0 ? 0.5 : 0.0;
  o.min_gain_to_split = gen() % 3 == 0 ? 1e-3 : 0.0;
  return o;
}

// Fills g and h for one of four styles: constant h, h from four positive levels, tied g with some
// h of -0.0, and g and h with many zeros. The last two give nodes whose h sum is 0 or tiny, where
// the minimum on h and the guard on the denominator matter.
void gradients_for(std::mt19937_64& gen, std::size_t n, int style, std::vector<double>& g, std::vector<double>& h) {
  std::normal_distribution<double> normal(0.0, 1.0);
  g.assign(n, 0.0);
  h.assign(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    switch (style) {
      case 0: g[i] = normal(gen) * 0.37, h[i] = 1.0; break;
      case 1: g[i] = normal(gen), h[i] = 0.05 + 0.25 * static_cast<double>(gen() % 4); break;
      case 2: g[i] = static_cast<double>(static_cast<int>(gen() % 3)) - 1.0, h[i] = gen() % 4 == 0 ? -0.0 : 0.5; break;
      default: g[i] = gen() % 2 == 0 ? -0.0 : normal(gen), h[i] = gen() % 3 == 0 ? 0.0 : 0.1 * std::fabs(normal(gen) * normal(gen)); break;
    }
  }
}

// Here the whole result is compared, the tree and the canary flag. The order of the draws from gen
// is part of the setup: inserting one changes the data of the trials after it.
TEST(SecondOrderReference, TreesMatchTheDirectGrowth) {
  std::mt19937_64 gen(31337);
  std::size_t splits = 0;
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t n = 1 + gen() % 60;
    // The targets are all 0 because the reference grows from g and h and doesn't read them.
    const std::vector<double> y(n, 0.0);
    const FixtureTable table = random_fixture(gen, n, 2 + gen() % 7, trial % 3 != 0, y);
    std::vector<double> g, h;
    gradients_for(gen, n, trial % 4, g, h);
    const SecondOrderTreeOptions o = second_order_options(gen, table.binned_feature_count());
    for (const RegressionTreeKind kind :
         {RegressionTreeKind::Cart, RegressionTreeKind::Randomized, RegressionTreeKind::Oblivious}) {
      SecondOrderReference ref{table, g, h, kind, o, {}, false, {}};
      const RegressionTreeStructure expected = ref.grow();
      // Each split adds two nodes to a single root, so 7 nodes mean 3 splits and 4 leaves, and an
      // unsplit tree counts 0.
      if (const auto* s = std::get_if<RegressionTreeStructure::Standard>(&expected)) splits += (s->nodes.size() - 1) / 2;
      for (const std::size_t threads : {1u, 4u}) {
        const auto result = in_arena(threads, [&] {
          return gravelwick_core::tree::second_order::train_second_order_regressor(table, g, h, kind, threads, o);
        });
        ASSERT_EQ(describe(result.tree.structure), describe(expected))
            << "trial " << trial << " kind " << static_cast<int>(kind) << " threads " << threads;
        // A tree stopped by a canary at the root describes the same as one that found no gain, so
        // the flag needs its own check.
        ASSERT_EQ(result.canary_won_root, ref.canary_root) << "trial " << trial << " kind " << static_cast<int>(kind);
      }
    }
  }
  EXPECT_GT(splits, 300u);
}

// The larger tables again, with the three storage kinds in turn. Just the first two gradient
// styles are used, whose h is positive on each row, so trees aren't stopped early for lack of h.
TEST(SecondOrderReference, TreesOnBuiltTablesMatchTheDirectGrowth) {
  std::mt19937_64 gen(4242);
  for (int trial = 0; trial < 9; ++trial) {
    const std::size_t n = 300 + gen() % 3000;
    const gravelwick_data::Table table =
        built_table(gen, static_cast<Built>(trial % 3), n, 7, trial % 2 + 1, std::vector<double>(n, 0.0));
    std::vector<double> g, h;
    gradients_for(gen, n, trial % 2, g, h);
    SecondOrderTreeOptions o = second_order_options(gen, table.binned_feature_count());
    o.max_depth = 3 + trial % 4;
    for (const RegressionTreeKind kind :
         {RegressionTreeKind::Cart, RegressionTreeKind::Randomized, RegressionTreeKind::Oblivious}) {
      SecondOrderReference ref{table, g, h, kind, o, {}, false, {}};
      const RegressionTreeStructure expected = ref.grow();
      for (const std::size_t threads : {1u, 8u}) {
        const auto result = in_arena(threads, [&] {
          return gravelwick_core::tree::second_order::train_second_order_regressor(table, g, h, kind, threads, o);
        });
        ASSERT_EQ(describe(result.tree.structure), describe(expected))
            << "trial " << trial << " kind " << static_cast<int>(kind) << " threads " << threads;
        ASSERT_EQ(result.canary_won_root, ref.canary_root);
      }
    }
  }
}

// Row-sampled views with repeated rows, as forests and boosting train on:
// bins are read through the view's row map.
TEST(RegressionReference, TreesOnSampledViewsMatchTheDirectGrowth) {
  // The regression and second-order learners are compared on the same view, with the same limits
  // and seed.
  std::mt19937_64 gen(5150);
  for (int trial = 0; trial < 6; ++trial) {
    const std::size_t n = 400 + gen() % 2000;
    const gravelwick_data::Table base =
        built_table(gen, static_cast<Built>(trial % 3), n, 6, 1, random_values(gen, n, trial % 6));
    std::vector<std::size_t> sample(n);
    // Drawn with replacement, so some base rows appear several times and others not at all.
    for (std::size_t& r : sample) r = gen() % n;
    const gravelwick_core::SampledTable table(sample, base);
    // Indexed by position in the view, like g and h below. The references also seed and partition
    // by view positions, so two copies of one base row count as two rows.
    const std::vector<double> targets = targets_of(table);
    std::vector<double> g, h;
    gradients_for(gen, n, trial % 2, g, h);
    TreeTrainingOptions o = tree_options(gen, table.binned_feature_count());
    o.max_depth = 3 + trial % 3;
    for (const RegressionTreeKind kind :
         {RegressionTreeKind::Cart, RegressionTreeKind::Randomized, RegressionTreeKind::Oblivious}) {
      const RegressionTreeStructure expected = direct_tree(table, targets, Criterion::Mean, kind, o).structure;
      // Copies the limits and the seed, so both learners draw the same candidate features for the
      // same rows; fields not set here keep their defaults.
      SecondOrderTreeOptions so;
      so.max_features = o.max_features;
      so.max_depth = o.max_depth;
      so.min_samples_split = o.min_samples_split;
      so.min_samples_leaf = o.min_samples_leaf;
      so.seed = o.seed;
      so.l2_regularization = 1.0;
      SecondOrderReference so_ref{table, g, h, kind, so, {}, false, {}};
      const RegressionTreeStructure so_expected = so_ref.grow();
      for (const std::size_t threads : {1u, 8u}) {
        const auto tree = in_arena(threads, [&] {
          return gravelwick_core::tree::regressor::train_regressor(table, kind, Criterion::Mean, threads, o);
        });
        ASSERT_EQ(describe(tree.structure), describe(expected))
            << "trial " << trial << " kind " << static_cast<int>(kind) << " threads " << threads;
        const auto result = in_arena(threads, [&] {
          return gravelwick_core::tree::second_order::train_second_order_regressor(table, g, h, kind, threads, so);
        });
        ASSERT_EQ(describe(result.tree.structure), describe(so_expected))
            << "trial " << trial << " kind " << static_cast<int>(kind) << " threads " << threads;
        ASSERT_EQ(result.canary_won_root, so_ref.canary_root);
      }
    }
  }
}

}  // namespace
