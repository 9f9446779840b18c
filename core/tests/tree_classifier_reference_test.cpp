// Classification learners against a plain reference learner.
//
// The reference below grows every tree type the slow, obvious way: one
// virtual table call per (row, column), nested count lists built from the
// node's rows at every node, the row-by-row seed folds, its own Fisher-Yates
// draw and its own uniform draws from 32-bit generator words. The learners
// take faster routes (flat histograms with subtraction, row-major bins for
// thin nodes, closed-form threshold seeds, histograms skipped for children
// that must become leaves, per-bin arrays in the multiway scorer, parallel
// column scoring); on small random tables full of ties, NaNs, signed zeros,
// duplicate columns, boolean columns and canaries they must grow exactly the
// reference's trees, bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>

#include <tbb/task_arena.h>

#include "gravelwick/core/ensemble/bootstrap.hpp"
#include "gravelwick/core/ir/write.hpp"
#include "gravelwick/core/tree/classifier.hpp"
#include "gravelwick/data/binning.hpp"
#include "gravelwick/data/rng.hpp"
#include "gravelwick/data/table.hpp"

namespace gc = gravelwick_core;
namespace gt = gravelwick_core::tree;
namespace cl = gravelwick_core::tree::classifier;

namespace {

using Counts = std::vector<std::size_t>;

// ---------------------------------------------------------------------------
// Reference arithmetic

std::int64_t order_key(double x) {
  // Maps a double to an integer whose signed order is a total order over bit patterns. Flipping
  // the lower 63 bits of negative inputs reverses their order: -0.0 becomes -1 and 0.0 stays 0, so
  // the two zeros are distinct neighbours. NaNs land beyond the infinity of their own sign.
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits < 0 ? static_cast<std::int64_t>(bits ^ std::numeric_limits<std::int64_t>::max()) : bits;
}

// n must be the sum of c. For counts {3, 1}, Gini gives 1 - (0.5625 + 0.0625) = 0.375 and entropy
// gives about 0.811 bits. The trees are compared bit for bit, so the order of the floating-point
// operations is part of the expected result.
double impurity(const Counts& c, std::size_t n, gc::Criterion criterion) {
  if (criterion == gc::Criterion::Gini) {
    double s = -0.0;
    for (const std::size_t ck : c) {
      if (ck == 0) continue;
      s = s + (static_cast<double>(ck) / static_cast<double>(n)) * (static_cast<double>(ck) / static_cast<double>(n));
    }
    return 1.0 - s;
  }
  // Starting from -0.0 shows in the result: a pure node computes -0.0 - 1 * 0.0, which stays -0.0.
  // A start at 0.0 would give the other zero and a different bit pattern.
  double h = -0.0;
  for (const std::size_t ck : c) {
    // Without the skip an absent class would contribute 0 times minus infinity, which is NaN.
    if (ck == 0) continue;
    const double p = static_cast<double>(ck) / static_cast<double>(n);
    h = h - p * std::log2(p);
  }
  return h;
}

// Requires nl + nr == n. The children are added up before the subtraction, and regrouping the
// terms could change the last bits. Example: a Gini parent {2, 2} with impurity 0.5, split into
// {2, 0} and {0, 2}, gains 0.5.
double gain(double parent, std::size_t n, std::size_t nl, double il, std::size_t nr, double ir) {
  return parent - ((static_cast<double>(nl) / static_cast<double>(n)) * il +
                   (static_cast<double>(nr) / static_cast<double>(n)) * ir);
}

// Ties go to the lowest class index because the comparison is strict: {2, 5, 5} gives 1. Counts
// that are all zero give 0.
std::size_t majority(const Counts& c) {
  std::size_t best = 0;
  for (std::size_t k = 0; k < c.size(); ++k) {
    if (c[k] > c[best]) best = k;
  }
  return best;
}

// The counts are unsigned, so b must not exceed a in any class. Callers keep this by passing a
// left side counted from the same rows as the parent.
Counts minus(const Counts& a, const Counts& b) {
  Counts out(a.size());
  for (std::size_t k = 0; k < a.size(); ++k) out[k] = a[k] - b[k];
  return out;
}

// The low half comes first. Two separate statements fix the order of the draws, which the operands
// of a single expression would leave open.
std::uint64_t next64(gravelwick_data::ChaCha12Rng& rng) {
  const std::uint64_t lo = rng.next_u32();
  const std::uint64_t hi = rng.next_u32();
  return lo | (hi << 32);
}

// Draws uniformly from 0 to m - 1 by a widening multiply: the high half is the result and the low
// half decides on rejection. Words above the zone are thrown away so that every result is equally
// likely. For m = 3 the zone is 3 * 2^62 - 1, which accepts three quarters of the range. m must
// not be zero, since the shift would then be as wide as the type.
std::size_t draw64(gravelwick_data::ChaCha12Rng& rng, std::uint64_t m) {
  const std::uint64_t zone = (m << std::countl_zero(m)) - 1;
  while (true) {
    const unsigned __int128 p = static_cast<unsigned __int128>(next64(rng)) * m;
    if (static_cast<std::uint64_t>(p) <= zone) return static_cast<std::size_t>(p >> 64);
  }
}

// Uses one generator word per attempt where draw64 uses two, so the two are not interchangeable
// even for small m: the stream would run apart. Example with m = 3: the word 0x80000000 gives the
// product 0x180000000, whose low half is within the zone 0xBFFFFFFF and whose high half is the
// result 1.
std::size_t draw32(gravelwick_data::ChaCha12Rng& rng, std::uint32_t m) {
  const std::uint32_t zone = (m << std::countl_zero(m)) - 1;
  while (true) {
    const std::uint64_t p = static_cast<std::uint64_t>(rng.next_u32()) * m;
    if (static_cast<std::uint32_t>(p) <= zone) return static_cast<std::size_t>(p >> 32);
  }
}

std::vector<std::size_t> subset(std::size_t n, std::size_t k, std::uint64_t seed) {
  std::vector<std::size_t> out(n);
  std::iota(out.begin(), out.end(), std::size_t{0});
  // Asking for all columns or more returns them in natural order without a draw. This also catches
  // n = 0, for which n - 1 below would wrap around.
  if (k >= n) return out;
  auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(seed);
  // The whole list is shuffled before it is cut to k entries. The resulting order matters as well
  // as the selection, because best_of settles ties by position.
  for (std::size_t i = n - 1; i >= 1; --i) std::swap(out[i], out[draw32(rng, static_cast<std::uint32_t>(i + 1))]);
  out.resize(k);
  return out;
}

// The fold depends on the order of the rows and not just on which rows reach the node. Both
// growers must therefore leave rows in the same order as the learner does, or the children would
// draw other candidate columns.
std::uint64_t node_seed(std::uint64_t seed, std::size_t depth, std::span<const std::size_t> rows) {
  std::uint64_t s = seed ^ std::rotl(static_cast<std::uint64_t>(depth) * 0x9E3779B97F4A7C15ull, 11) ^ 0xC1A55EEDull;
  for (const std::size_t r : rows) s = (r + 0xE7037ED1A0B428DBull) ^ (s * 0xA0761D6478BD642Full);
  return s;
}

// Fold of scored candidates: the later one wins unless the best is strictly
// greater in the total order.
template <typename C, typename F>
std::optional<C> best_of(const std::vector<std::size_t>& candidates, F&& score, double (*score_of)(const C&)) {
  std::optional<C> best;
  for (const std::size_t c : candidates) {
    std::optional<C> next = score(c);
    if (!next) continue;
    // Two duplicate columns with the same gain are decided by candidate order: the later one
    // replaces the earlier. The total order also ranks 0.0 above -0.0, so a later -0.0 does not
    // replace an earlier 0.0.
    if (!best || !(order_key(score_of(*best)) > order_key(score_of(*next)))) best = std::move(next);
  }
  return best;
}

double gain_of(const gt::SplitChoice& c) { return c.gain; }

// ---------------------------------------------------------------------------
// Reference learner

struct Reference {
  // Held by reference, so the table must outlive this object.
  const gravelwick_data::TableAccess& table;
  gc::TreeType type;
  gc::Criterion criterion;
  gt::TreeTrainingOptions options;
  // The distinct target values in total order. A class index is a position in this list.
  std::vector<double> labels;
  // Class index of each table row, computed once so that the growing code does not look at targets
  // again.
  std::vector<std::size_t> cls;
  std::size_t nc = 0;
  // Filled children first, so an index stays valid as more nodes are appended. grow moves the list
  // out, so one Reference grows one tree.
  std::vector<gt::TreeNode> nodes;

  Reference(const gravelwick_data::TableAccess& t, gc::TreeType ty, gc::Criterion cr, gt::TreeTrainingOptions o)
      : table(t), type(ty), criterion(cr), options(o) {
    std::vector<double> targets;
    for (std::size_t r = 0; r < t.n_rows(); ++r) targets.push_back(t.target_value(r));
    labels = targets;
    // Sorting and removing duplicates by key keeps -0.0 and 0.0 as two classes, where a comparison
    // with == would merge them.
    std::sort(labels.begin(), labels.end(), [](double a, double b) { return order_key(a) < order_key(b); });
    labels.erase(std::unique(labels.begin(), labels.end(),
                             [](double a, double b) { return order_key(a) == order_key(b); }),
                 labels.end());
    nc = labels.size();
    // The search has no end check because each target is itself a member of labels.
    for (const double y : targets) {
      std::size_t k = 0;
      while (order_key(labels[k]) != order_key(y)) ++k;
      cls.push_back(k);
    }
  }

  Counts counts_of(std::span<const std::size_t> rows) const {
    Counts c(nc, 0);
    for (const std::size_t r : rows) ++c[cls[r]];
    return c;
  }

  bool goes_left(std::size_t f, std::size_t r, std::uint16_t threshold) const {
    // A boolean column ignores the threshold: false goes left and true goes right. The stored
    // threshold 0 expresses the same rule for bins 0 and 1.
    if (table.is_binary_binned_feature(f)) return !*table.binned_boolean_value(f, r);
    return table.binned_value(f, r) <= threshold;
  }

  // Partitions in place and returns the size of the left part. Left rows keep their order, but
  // right rows may not: with rows {0, 1, 2} and just 2 going left, the result is {2, 1, 0}. The
  // children's seeds are folded over this order, so a stable partition would grow other trees.
  std::size_t forward_swap(std::span<std::size_t> rows, std::size_t f, std::uint16_t threshold) const {
    std::size_t k = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (goes_left(f, rows[i], threshold)) {
        std::swap(rows[i], rows[k]);
        ++k;
      }
    }
    return k;
  }

  bool stops(std::span<const std::size_t> rows, std::size_t depth) const {
    // The test for empty rows has to come first, since the purity loop below compares against the
    // first row. A max_depth of 1 lets the root split and turns its children into leaves.
    if (rows.empty() || depth >= options.max_depth || rows.size() < options.min_samples_split) return true;
    for (const std::size_t r : rows) {
      if (cls[r] != cls[rows[0]]) return false;
    }
    return true;
  }

  std::size_t leaf(const Counts& c, std::size_t n) {
    nodes.push_back(gt::TreeNode::Leaf{c, majority(c), n});
    return nodes.size() - 1;
  }

  // CART, randomized and boolean scoring of one column at one node.
  std::optional<gt::SplitChoice> score_binary(std::size_t f, std::span<const std::size_t> rows,
                                              const Counts& parent) const {
    const std::size_t n = rows.size();
    const std::size_t m = options.min_samples_leaf;
    const double ip = impurity(parent, n, criterion);
    if (table.is_binary_binned_feature(f)) {
      Counts fc(nc, 0), tc(nc, 0);
      std::size_t fn = 0, tn = 0;
      for (const std::size_t r : rows) {
        if (*table.binned_boolean_value(f, r)) {
          ++tc[cls[r]];
          ++tn;
        } else {
          ++fc[cls[r]];
          ++fn;
        }
      }
      // min_samples_leaf is at least 1 in these tests, so a column that is constant at this node
      // is turned down here as well.
      if (fn < m || tn < m) return std::nullopt;
      return gt::SplitChoice{f, gain(ip, fn + tn, fn, impurity(fc, fn, criterion), tn, impurity(tc, tn, criterion)),
                             0};
    }
    std::vector<Counts> bins(table.numeric_bin_cap(), Counts(nc, 0));
    std::vector<bool> seen(table.numeric_bin_cap(), false);
    for (const std::size_t r : rows) {
      const std::uint16_t b = table.binned_value(f, r);
      // The checked access throws when a bin lies at or above the bin cap, before the unchecked
      // write on the next line could go out of range.
      ++bins.at(b)[cls[r]];
      seen[b] = true;
    }
    std::vector<std::uint16_t> observed;
    for (std::size_t b = 0; b < seen.size(); ++b) {
      if (seen[b]) observed.push_back(static_cast<std::uint16_t>(b));
    }
    auto total = [&](std::size_t b) { return std::accumulate(bins[b].begin(), bins[b].end(), std::size_t{0}); };
    if (type == gc::TreeType::Cart) {
      if (observed.size() < 2) return std::nullopt;
      Counts left(nc, 0);
      std::size_t nl = 0;
      // Starting at minus infinity lets a gain of zero or less still produce a choice. It takes
      // part in the comparison between columns, and the node becomes a leaf afterwards if such a
      // choice wins.
      double best = -std::numeric_limits<double>::infinity();
      std::optional<std::uint16_t> threshold;
      for (const std::uint16_t b : observed) {
        for (std::size_t k = 0; k < nc; ++k) left[k] += bins[b][k];
        nl += total(b);
        const std::size_t nr = n - nl;
        // Also drops the highest observed bin, where every row is on the left and nr is 0.
        if (nl < m || nr < m) continue;
        const Counts right = minus(parent, left);
        const double g = gain(ip, n, nl, impurity(left, nl, criterion), nr, impurity(right, nr, criterion));
        // Within a column the lowest threshold wins a tie, the reverse of the rule between columns
        // in best_of.
        if (g > best) {
          best = g;
          threshold = b;
        }
      }
      if (!threshold) return std::nullopt;
      return gt::SplitChoice{f, best, *threshold};
    }
    if (observed.empty()) return std::nullopt;
    // The threshold seed comes from the column, the row count and the row order, and not from the
    // configured seed. Together with the column number this gives each column its own stream at a
    // node.
    std::uint64_t s = ((static_cast<std::uint64_t>(f) << 32) | 0xC1A551F1ull) ^ static_cast<std::uint64_t>(n);
    for (const std::size_t r : rows) s = s * 0x5851F42D4C957F2Dull + r + 1;
    auto rng = gravelwick_data::ChaCha12Rng::seed_from_u64(s);
    // One threshold is drawn and there is no second attempt. If the draw hits the highest observed
    // bin, the right side is empty and the column is rejected below.
    const std::uint16_t threshold = observed[draw64(rng, observed.size())];
    Counts left(nc, 0);
    std::size_t nl = 0;
    // The counter is wider than the threshold, so the inclusive loop ends even at the largest
    // 16-bit bin. Bins without rows add zero.
    for (std::size_t b = 0; b <= threshold; ++b) {
      for (std::size_t k = 0; k < nc; ++k) left[k] += bins[b][k];
      nl += total(b);
    }
    const std::size_t nr = n - nl;
    if (nl < m || nr < m) return std::nullopt;
    const Counts right = minus(parent, left);
    return gt::SplitChoice{f, gain(ip, n, nl, impurity(left, nl, criterion), nr, impurity(right, nr, criterion)),
                           threshold};
  }

  std::vector<std::size_t> candidates(std::uint64_t seed) const {
    const std::size_t n = table.binned_feature_count();
    // Without a limit the columns come in natural order and the node seed plays no part.
    if (!options.max_features) return subset(n, n, 0);
    return subset(n, *options.max_features, seed);
  }

  std::size_t grow_binary(std::span<std::size_t> rows, std::size_t depth) {
    const Counts c = counts_of(rows);
    const std::size_t n = rows.size();
    if (stops(rows, depth)) return leaf(c, n);
    // The seed is taken before forward_swap reorders the rows, so it reflects the order in which
    // the parent handed them over.
    const auto cands = candidates(node_seed(options.seed, depth, rows));
    const auto best = best_of<gt::SplitChoice>(
        cands, [&](std::size_t f) { return score_binary(f, rows, c); }, gain_of);
    // A canary that scores best turns the node into a leaf, with no fallback to the best real
    // column. The negated comparison also treats a NaN gain as no gain.
    if (!best || table.is_canary_binned_feature(best->feature) || !(best->gain > 0.0)) return leaf(c, n);
    const double imp = impurity(c, n, criterion);
    const std::size_t k = forward_swap(rows, best->feature, best->threshold_bin);
    const std::size_t left = grow_binary(rows.subspan(0, k), depth + 1);
    const std::size_t right = grow_binary(rows.subspan(k), depth + 1);
    // Both subtrees are already in the list when the parent is added, left before right. The root
    // is therefore the last node, and learner and reference must number nodes in this order to
    // compare equal.
    nodes.push_back(gt::TreeNode::Binary{c, best->feature, left, right, n, imp, best->gain, best->threshold_bin});
    return nodes.size() - 1;
  }

  // Gives boolean columns the bins 0 for false and 1 for true, so multiway splits can treat them
  // like numeric columns with two branches.
  std::uint16_t bin_of(std::size_t f, std::size_t r) const {
    if (table.is_binary_binned_feature(f)) return *table.binned_boolean_value(f, r) ? 1 : 0;
    return table.binned_value(f, r);
  }

  struct Multiway {
    // One entry per branch in ascending order, which grow_multiway relies on for its binary
    // search.
    std::vector<std::uint16_t> bins;
    std::size_t feature;
    // The impurity gain for Id3, or that gain divided by the split information for C45.
    double score;
  };
  static double score_of_multiway(const Multiway& m) { return m.score; }

  std::optional<Multiway> score_multiway(std::size_t f, std::span<const std::size_t> rows, const Counts& parent) const {
    // The ordered map visits bins in ascending order, which fixes both the order of the branches
    // and the order in which the floating-point terms are added.
    std::map<std::uint16_t, Counts> groups;
    for (const std::size_t r : rows) {
      auto& g = groups[bin_of(f, r)];
      if (g.empty()) g.assign(nc, 0);
      ++g[cls[r]];
    }
    if (groups.size() < 2) return std::nullopt;
    const std::size_t n = rows.size();
    for (const auto& [bin, g] : groups) {
      // A single branch that is too small rules out the whole column. Small groups are not merged.
      if (std::accumulate(g.begin(), g.end(), std::size_t{0}) < options.min_samples_leaf) return std::nullopt;
    }
    const double ip = impurity(parent, n, criterion);
    double weighted = -0.0;
    double split_info = -0.0;
    Multiway out{{}, f, 0.0};
    for (const auto& [bin, g] : groups) {
      const std::size_t nb = std::accumulate(g.begin(), g.end(), std::size_t{0});
      out.bins.push_back(bin);
      weighted = weighted + (static_cast<double>(nb) / static_cast<double>(n)) * impurity(g, nb, criterion);
    }
    double score = ip - weighted;
    // Dividing by the split information penalises columns with many branches. Groups of 2, 1 and 1
    // rows out of 4 give 0.5 + 0.5 + 0.5 = 1.5, while two groups of 2 give 1.
    if (type == gc::TreeType::C45) {
      for (const auto& [bin, g] : groups) {
        const double p = static_cast<double>(std::accumulate(g.begin(), g.end(), std::size_t{0})) /
                         static_cast<double>(n);
        split_info = split_info - p * std::log2(p);
      }
      if (split_info == 0.0) return std::nullopt;
      score = score / split_info;
    }
    out.score = score;
    return out;
  }

  std::size_t grow_multiway(std::span<std::size_t> rows, std::size_t depth) {
    const Counts c = counts_of(rows);
    const std::size_t n = rows.size();
    if (stops(rows, depth)) return leaf(c, n);
    const auto cands = candidates(node_seed(options.seed, depth, rows));
    const auto best = best_of<Multiway>(
        cands, [&](std::size_t f) { return score_multiway(f, rows, c); }, score_of_multiway);
    if (!best || table.is_canary_binned_feature(best->feature) || !(best->score > 0.0)) return leaf(c, n);
    // Stable grouping by branch.
    std::vector<std::pair<std::size_t, std::size_t>> keyed;
    for (const std::size_t r : rows) {
      // The search finds an exact match, because the bins were collected from these same rows.
      const auto it = std::lower_bound(best->bins.begin(), best->bins.end(), bin_of(best->feature, r));
      keyed.emplace_back(static_cast<std::size_t>(it - best->bins.begin()), r);
    }
    // Rows keep their order inside each branch, unlike in forward_swap, and the seeds of the child
    // nodes depend on that order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < n; ++i) rows[i] = keyed[i].second;
    gt::TreeNode::Multiway node;
    std::size_t start = 0;
    for (std::size_t j = 0; j < best->bins.size(); ++j) {
      std::size_t end = start;
      while (end < n && keyed[end].first == j) ++end;
      // The child is grown before this node is stored, so its index is lower than the parent's.
      // The node being built is a local object and is not affected when the shared list grows.
      node.branches.emplace_back(best->bins[j], grow_multiway(rows.subspan(start, end - start), depth + 1));
      start = end;
    }
    node.class_counts = c;
    node.feature = best->feature;
    node.class_index = majority(c);
    node.sample_count = n;
    node.impurity = impurity(c, n, criterion);
    node.gain = best->score;
    nodes.push_back(std::move(node));
    return nodes.size() - 1;
  }

  // A leaf of a symmetric tree, in which all leaves of a level share one split. It may hold no
  // rows, and class_index is then the class inherited from its parent.
  struct Leaf {
    Counts counts;
    std::vector<std::size_t> rows;
    std::size_t class_index;
  };

  // Weights impurities by row counts instead of fractions, so that values from leaves of different
  // sizes can simply be added. A Gini leaf {2, 2} split into two pure halves contributes 4 * 0.5 -
  // 0 = 2.
  double contribution(const Leaf& leaf, const Counts& left, std::size_t nl) const {
    const std::size_t n = leaf.rows.size();
    const std::size_t nr = n - nl;
    const Counts right = minus(leaf.counts, left);
    return static_cast<double>(n) * impurity(leaf.counts, n, criterion) -
           (static_cast<double>(nl) * impurity(left, nl, criterion) +
            static_cast<double>(nr) * impurity(right, nr, criterion));
  }

  std::optional<gt::SplitChoice> score_level(std::size_t f, const std::vector<Leaf>& leaves) const {
    const std::size_t m = options.min_samples_leaf;
    if (table.is_binary_binned_feature(f)) {
      double sum = 0.0;
      bool any = false;
      for (const auto& leaf : leaves) {
        Counts left(nc, 0);
        std::size_t nl = 0;
        for (const std::size_t r : leaf.rows) {
          if (!*table.binned_boolean_value(f, r)) {
            ++left[cls[r]];
            ++nl;
          }
        }
        // A leaf that this split would divide badly adds nothing, but it does not veto the split
        // for the rest of the level.
        if (nl < m || leaf.rows.size() - nl < m) continue;
        sum += contribution(leaf, left, nl);
        any = true;
      }
      if (any && sum > 0.0) return gt::SplitChoice{f, sum, 0};
      return std::nullopt;
    }
    const std::size_t cap = table.numeric_bin_cap();
    // One running sum per threshold bin, shared by all leaves of the level.
    std::vector<double> scores(cap, 0.0);
    bool any_two = false;
    for (const auto& leaf : leaves) {
      std::vector<Counts> bins(cap, Counts(nc, 0));
      std::vector<std::size_t> totals(cap, 0);
      for (const std::size_t r : leaf.rows) {
        ++bins[table.binned_value(f, r)][cls[r]];
        ++totals[table.binned_value(f, r)];
      }
      std::vector<std::size_t> observed;
      for (std::size_t b = 0; b < cap; ++b) {
        if (totals[b] != 0) observed.push_back(b);
      }
      // A leaf whose rows share one bin cannot be divided by this column.
      if (observed.size() < 2) continue;
      any_two = true;
      Counts left(nc, 0);
      std::size_t nl = 0;
      for (const std::size_t b : observed) {
        for (std::size_t k = 0; k < nc; ++k) left[k] += bins[b][k];
        nl += totals[b];
        // A leaf adds to the sum just at bins it contains itself. With leaf A holding bins 1 and 5
        // and leaf B holding 3 and 7, threshold 3 gets B's share but not A's, although it would
        // divide A as well. The faster learner has to reproduce this approximation.
        if (nl >= m && leaf.rows.size() - nl >= m) scores[b] += contribution(leaf, left, nl);
      }
    }
    if (any_two) {
      std::optional<std::size_t> best;
      for (std::size_t b = 0; b < cap; ++b) {
        // The highest bin wins a tie here, whereas CART scoring keeps the lowest.
        if (scores[b] > 0.0 && (!best || scores[b] >= scores[*best])) best = b;
      }
      if (best) return gt::SplitChoice{f, scores[*best], static_cast<std::uint16_t>(*best)};
    }
    // Exhaustive stage.
    std::vector<std::uint16_t> thresholds;
    // Reached when the first stage found no threshold with a positive sum. Now each bin seen in
    // any leaf is tried against all leaves, including leaves that do not contain it.
    for (const auto& leaf : leaves) {
      for (const std::size_t r : leaf.rows) thresholds.push_back(table.binned_value(f, r));
    }
    std::sort(thresholds.begin(), thresholds.end());
    thresholds.erase(std::unique(thresholds.begin(), thresholds.end()), thresholds.end());
    std::optional<gt::SplitChoice> best;
    for (const std::uint16_t t : thresholds) {
      double score = 0.0;
      for (const auto& leaf : leaves) {
        Counts left(nc, 0);
        std::size_t nl = 0;
        for (const std::size_t r : leaf.rows) {
          if (table.binned_value(f, r) <= t) {
            ++left[cls[r]];
            ++nl;
          }
        }
        if (nl >= m && leaf.rows.size() - nl >= m) score += contribution(leaf, left, nl);
      }
      // Ascending thresholds with >= let the highest one win ties, the same rule as in the first
      // stage.
      if (score > 0.0 && (!best || score >= best->gain)) best = gt::SplitChoice{f, score, t};
    }
    return best;
  }

  gt::TreeStructure::Oblivious grow_oblivious() {
    const std::size_t n = table.n_rows();
    std::vector<std::size_t> all(n);
    std::iota(all.begin(), all.end(), std::size_t{0});
    const Counts root = counts_of(all);
    // The impurity and the row count of the root are recorded for every level, not values of the
    // level itself.
    const double i0 = impurity(root, n, criterion);
    std::vector<Leaf> leaves{Leaf{root, all, majority(root)}};
    gt::TreeStructure::Oblivious out;
    for (std::size_t l = 0; l < options.max_depth; ++l) {
      bool any = false;
      // One leaf with enough rows keeps the tree growing, and the smaller leaves are then divided
      // along with it.
      for (const auto& leaf : leaves) any = any || leaf.rows.size() >= options.min_samples_split;
      if (!any) break;
      // The level seed uses the level number and the configured seed but no rows, in contrast to
      // node_seed.
      const std::uint64_t s = options.seed ^ 0xB11A10Cull ^ std::rotl(l * 0x9E3779B97F4A7C15ull, 11);
      const std::size_t nf = table.binned_feature_count();
      const auto cands = options.max_features ? subset(nf, *options.max_features, s) : subset(nf, nf, 0);
      const auto best = best_of<gt::SplitChoice>(
          cands, [&](std::size_t f) { return score_level(f, leaves); }, gain_of);
      // A level without a useful split, or one won by a canary, ends the whole tree, since all
      // leaves share the split.
      if (!best || !(best->gain > 0.0) || table.is_canary_binned_feature(best->feature)) break;
      std::vector<Leaf> next;
      for (const auto& leaf : leaves) {
        // Both halves start with the parent's class, so a half that receives no rows still has a
        // class to predict.
        Leaf zero{Counts(nc, 0), {}, leaf.class_index};
        Leaf one = zero;
        for (const std::size_t r : leaf.rows) {
          Leaf& side = goes_left(best->feature, r, best->threshold_bin) ? zero : one;
          side.rows.push_back(r);
          ++side.counts[cls[r]];
        }
        if (!zero.rows.empty()) zero.class_index = majority(zero.counts);
        if (!one.rows.empty()) one.class_index = majority(one.counts);
        // Pushing the left half before the right one fixes the leaf numbering: each level adds one
        // binary digit to the index, with the first level as the highest digit. reference_walk
        // computes the index in the same way.
        next.push_back(std::move(zero));
        next.push_back(std::move(one));
      }
      leaves = std::move(next);
      out.levels.push_back(gt::ObliviousLevelSplit{best->feature, n, i0, best->gain, best->threshold_bin});
    }
    for (const auto& leaf : leaves) {
      // Empty leaves are kept, so a tree with L levels has 2^L entries in each list.
      out.leaf_class_indices.push_back(leaf.class_index);
      out.leaf_sample_counts.push_back(leaf.rows.size());
      out.leaf_class_counts.push_back(leaf.counts);
    }
    return out;
  }

  gt::TreeStructure grow() {
    std::vector<std::size_t> rows(table.n_rows());
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    if (type == gc::TreeType::Oblivious) return grow_oblivious();
    gt::TreeStructure::Standard out;
    out.root = type == gc::TreeType::Id3 || type == gc::TreeType::C45 ? grow_multiway(rows, 0) : grow_binary(rows, 0);
    // Empties the member list, which is why a second call on the same object would not start from
    // the same state.
    out.nodes = std::move(nodes);
    return out;
  }
};

// Prediction straight from the node model.
std::pair<std::size_t, Counts> reference_walk(const gt::TreeStructure& structure,
                                              const gravelwick_data::TableAccess& table, std::size_t row) {
  if (const auto* o = std::get_if<gt::TreeStructure::Oblivious>(&structure)) {
    std::size_t l = 0;
    // Builds the leaf index digit by digit. Going right, left, right gives 1, then 2, then 5.
    for (const auto& level : o->levels) l = 2 * l + (table.binned_value(level.feature, row) > level.threshold_bin);
    return {o->leaf_class_indices[l], o->leaf_class_counts[l]};
  }
  const auto& s = std::get<gt::TreeStructure::Standard>(structure);
  std::size_t i = s.root;
  while (true) {
    const auto& node = s.nodes[i];
    if (const auto* leaf = std::get_if<gt::TreeNode::Leaf>(&node)) return {leaf->class_index, leaf->class_counts};
    if (const auto* b = std::get_if<gt::TreeNode::Binary>(&node)) {
      // Boolean columns take this path too: with threshold 0, bin 1 goes right, which agrees with
      // goes_left.
      i = table.binned_value(b->feature, row) > b->threshold_bin ? b->right : b->left;
      continue;
    }
    const auto& m = std::get<gt::TreeNode::Multiway>(node);
    const std::uint16_t bin = table.binned_value(m.feature, row);
    bool found = false;
    for (const auto& [b, child] : m.branches) {
      if (b == bin) {
        i = child;
        found = true;
        break;
      }
    }
    // A bin without a branch ends the walk at this inner node, which answers with its own majority
    // class and counts.
    if (!found) return {m.class_index, m.class_counts};
  }
}

// Depth of every node reached from the root, by plain recursion.
void reference_depths(const std::vector<gt::TreeNode>& nodes, std::size_t i, std::size_t d,
                      std::vector<std::size_t>& out) {
  // out must already have one entry per node, as entries are written by index.
  out[i] = d;
  if (const auto* b = std::get_if<gt::TreeNode::Binary>(&nodes[i])) {
    reference_depths(nodes, b->left, d + 1, out);
    reference_depths(nodes, b->right, d + 1, out);
  } else if (const auto* m = std::get_if<gt::TreeNode::Multiway>(&nodes[i])) {
    for (const auto& [bin, child] : m->branches) reference_depths(nodes, child, d + 1, out);
  }
}

// ---------------------------------------------------------------------------
// Random tables

// A value pool per column style: few distinct values (many ties), specials
// (NaN of both signs, signed zeros, infinities), or a boolean column.
double draw_value(std::mt19937_64& gen, int style) {
  static const double specials[] = {-0.0,
                                    0.0,
                                    1.0,
                                    -1.0,
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN(),
                                    -std::numeric_limits<double>::quiet_NaN(),
                                    2.5};
  switch (style) {
    case 0:
      return static_cast<double>(gen() % 4);
    case 1:
      // The modulus has to match the length of the list above.
      return specials[gen() % 9];
    case 2:
      return static_cast<double>(gen() % 2);
    default:
      // 700 evenly spaced values from -3.0 to 171.75, enough to fill more than 256 bins in a large
      // table.
      return static_cast<double>(gen() % 700) * 0.25 - 3.0;
  }
}

struct RandomCase {
  gravelwick_data::Table table;
  std::uint64_t id;
};

// Every sixth case is a sparse table: boolean columns given as row lists.
bool is_sparse_case(std::uint64_t id) { return id % 6 == 1; }

RandomCase random_case(std::uint64_t id) {
  // Everything about a case follows from its id, so a failure can be repeated from the number in
  // the message. Adding or removing a draw shifts all later values and so changes the cases.
  std::mt19937_64 gen(id * 7919 + 3);
  // The order of the conditions matters, because ids such as 0, 20 and 40 are also multiples of 5
  // and would otherwise get the 400-row limit.
  const std::size_t n_rows = 1 + gen() % (id % 40 == 0 ? 4000 : id % 40 == 20 ? 2000 : id % 5 == 0 ? 400 : 70);
  const std::size_t n_features = 1 + gen() % 5;
  std::vector<int> styles(n_features);
  std::vector<int> duplicate_of(n_features, -1);
  for (std::size_t f = 0; f < n_features; ++f) {
    styles[f] = id % 40 == 0 && f < 2 ? 3 : static_cast<int>(gen() % 4);
    // A column copies an earlier one, which may itself be a copy. Columns are filled from left to
    // right within a row, so the source value is already there.
    if (f > 0 && gen() % 4 == 0) duplicate_of[f] = static_cast<int>(gen() % f);
  }
  // Gives at most 1 + 3 + 1 = 5 classes, the length of the label list below. When the id is a
  // multiple of 7 a single class is possible, and the tree is then one leaf.
  const std::size_t n_classes = 1 + gen() % 4 + (id % 7 != 0);
  std::vector<std::vector<double>> rows(n_rows, std::vector<double>(n_features));
  std::vector<double> targets(n_rows);
  // Both zeros are included so that learners which compare labels by value instead of by bits
  // would be caught.
  const double labels[] = {-0.0, 0.0, 3.5, -2.0, 7.0};
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t f = 0; f < n_features; ++f) {
      rows[r][f] = duplicate_of[f] >= 0 ? rows[r][static_cast<std::size_t>(duplicate_of[f])] : draw_value(gen, styles[f]);
    }
    // Targets loosely follow feature 0 so that trees grow.
    const double x = rows[r][0];
    std::size_t k = gen() % 3 == 0 ? gen() % n_classes : (std::isnan(x) ? 0 : static_cast<std::size_t>(std::fabs(x))) % n_classes;
    targets[r] = labels[k];
    // A few cases with hundreds of classes (count scratch beyond the inline
    // size, no byte-wide class column).
    if (id % 40 == 20) targets[r] = static_cast<double>(gen() % 300) + (std::isfinite(x) ? std::fabs(x) : 0.0);
  }
  const std::size_t canaries = gen() % 3;
  const std::optional<std::size_t> bins_options[] = {std::nullopt, 2, 3, 200, 300};
  // Large cases alternate between auto bins and more than 256 bins (two-byte columns).
  const auto bins = id % 40 == 0 ? bins_options[id % 80 == 0 ? 4 : 0] : bins_options[gen() % 5];
  if (is_sparse_case(id)) {
    std::vector<std::vector<std::size_t>> columns(n_features);
    for (std::size_t r = 0; r < n_rows; ++r) {
      for (std::size_t f = 0; f < n_features; ++f) {
        // The sparse table replaces the values drawn above with zeros and ones. A copied column
        // reads the already replaced value of its source, so duplicates stay duplicates. The
        // targets were fixed earlier from the first values.
        if (duplicate_of[f] >= 0 ? rows[r][static_cast<std::size_t>(duplicate_of[f])] != 0.0 : gen() % 3 == 0) {
          columns[f].push_back(r);
          rows[r][f] = 1.0;
        } else {
          rows[r][f] = 0.0;
        }
      }
    }
    return {gravelwick_data::Table(gravelwick_data::SparseTable::from_sparse_binary_columns_with_options(
                n_rows, n_features, std::move(columns), std::move(targets), canaries, bins)),
            id};
  }
  return {gravelwick_data::Table::with_options(std::move(rows), std::move(targets), canaries, bins), id};
}

gt::TreeTrainingOptions random_options(std::mt19937_64& gen, std::size_t n_columns) {
  gt::TreeTrainingOptions o;
  // None of the three sizes can be 0. The reference's scoring depends on a leaf minimum of at
  // least 1 to reject splits with an empty side.
  o.max_depth = 1 + gen() % 6;
  o.min_samples_split = 1 + gen() % 4;
  o.min_samples_leaf = 1 + gen() % 3;
  // Half of the cases get a limit between 1 and one more than the number of columns, so a limit
  // above the column count is covered too.
  if (gen() % 2 == 0) o.max_features = 1 + gen() % (n_columns + 1);
  o.seed = gen();
  return o;
}

std::string json(const gt::DecisionTreeClassifier& tree) { return gc::ir::to_json(tree.to_ir_tree()); }

TEST(ClassifierReference, EveryTreeTypeMatchesThePlainLearner) {
  const gc::TreeType types[] = {gc::TreeType::Cart, gc::TreeType::Randomized, gc::TreeType::Id3, gc::TreeType::C45,
                                gc::TreeType::Oblivious};
  // Limits the learner's parallel work to four threads. The reference itself runs outside the
  // arena on the calling thread.
  tbb::task_arena arena(4);
  std::size_t compared = 0;
  std::size_t splits = 0;
  for (std::uint64_t id = 0; id < 600; ++id) {
    const RandomCase c = random_case(id);
    // Separate from the generator inside random_case. It is used for the row sample and the
    // training options.
    std::mt19937_64 gen(id);
    // Every third case trains through a row sample with repeats (and, every
    // other time, with the canary columns hidden), as forest members do.
    std::vector<std::size_t> sample(c.table.n_rows());
    // Drawn for each case even when the sample goes unused, so the way options are drawn does not
    // depend on which view is chosen below.
    for (auto& r : sample) r = gen() % c.table.n_rows();
    const gc::SampledTable sampled(sample, c.table);
    const gc::NoCanaryTable hidden(sampled);
    // Case 2 uses the sample with canaries, case 5 the sample without them, and cases 0, 1, 3 and
    // 4 the plain table. The casts give the branches a common type, so that no view is copied.
    const gravelwick_data::TableAccess& table =
        id % 3 != 2 ? static_cast<const gravelwick_data::TableAccess&>(c.table)
        : id % 2 == 0 ? static_cast<const gravelwick_data::TableAccess&>(sampled)
                      : static_cast<const gravelwick_data::TableAccess&>(hidden);
    for (const auto type : types) {
      for (const auto criterion : {gc::Criterion::Gini, gc::Criterion::Entropy}) {
        // Drawn once per tree type and criterion, so the reference and the runs with one and four
        // threads share the same options.
        const auto o = random_options(gen, table.binned_feature_count());
        Reference ref(table, type, criterion, o);
        gt::DecisionTreeClassifier expected;
        expected.structure = ref.grow();
        for (const std::size_t threads : {1u, 4u}) {
          const auto tree = arena.execute([&] { return cl::train_classifier(table, type, criterion, threads, o); });
          const std::string where = "case " + std::to_string(id) + " " + std::string(gc::lower_name(type)) + " " +
                                    std::string(gc::lower_name(criterion)) + " threads " + std::to_string(threads);
          ASSERT_EQ(tree.class_labels.size(), ref.labels.size()) << where;
          for (std::size_t k = 0; k < ref.labels.size(); ++k) {
            // Labels are compared as bits because == would accept 0.0 in place of -0.0 and would
            // reject equal NaNs.
            ASSERT_EQ(std::bit_cast<std::uint64_t>(tree.class_labels[k]), std::bit_cast<std::uint64_t>(ref.labels[k]))
                << where;
          }
          // Takes everything but the structure from the trained tree, so a difference in the JSON
          // can come from the structure alone. Comparing text first makes a failure readable.
          gt::DecisionTreeClassifier same = tree;
          same.structure = expected.structure;
          ASSERT_EQ(json(tree), json(same)) << where;
          ASSERT_TRUE(tree.structure == expected.structure) << where;
          // Oblivious trees have no node list, so depths and node numbers are checked for the
          // other types.
          if (const auto* s = std::get_if<gt::TreeStructure::Standard>(&expected.structure)) {
            std::vector<std::size_t> depths(s->nodes.size(), 0);
            reference_depths(s->nodes, s->root, 0, depths);
            const auto exported = std::get<gc::ir::TreeDefinition::NodeTree>(tree.to_ir_tree());
            ASSERT_EQ(exported.root_node_id, s->root) << where;
            ASSERT_EQ(exported.nodes.size(), depths.size()) << where;
            for (std::size_t i = 0; i < depths.size(); ++i) {
              std::visit(
                  [&](const auto& node) {
                    EXPECT_EQ(node.node_id, i) << where;
                    EXPECT_EQ(node.depth, depths[i]) << where << " node " << i;
                  },
                  exported.nodes[i]);
            }
          }
          // Preprocessing: binary features, else the boundaries of every row's value.
          ASSERT_EQ(tree.feature_preprocessing.size(), table.n_features()) << where;
          for (std::size_t f = 0; f < table.n_features(); ++f) {
            const auto& p = tree.feature_preprocessing[f];
            ASSERT_EQ(p.is_binary(), table.is_binary_feature(f)) << where;
            if (p.is_binary()) continue;
            std::vector<double> values;
            for (std::size_t r = 0; r < table.n_rows(); ++r) values.push_back(table.feature_value(f, r));
            // The values come from the view in use, repeats included, while the bin setting is
            // read from the underlying table because the view's interface does not offer it.
            const auto pairs = gravelwick_data::numeric_bin_boundaries(values, c.table.bins());
            ASSERT_EQ(pairs.size(), p.boundaries().size()) << where;
            for (std::size_t i = 0; i < pairs.size(); ++i) {
              ASSERT_EQ(pairs[i].bin, p.boundaries()[i].bin) << where;
              ASSERT_EQ(std::bit_cast<std::uint64_t>(pairs[i].upper_bound),
                        std::bit_cast<std::uint64_t>(p.boundaries()[i].upper_bound))
                  << where;
            }
          }
          for (std::size_t r = 0; r < table.n_rows(); ++r) {
            // The walk runs on the reference's structure and the prediction on the trained tree,
            // so this tests the prediction code separately from growth.
            const auto [k, counts] = reference_walk(expected.structure, table, r);
            ASSERT_EQ(std::bit_cast<std::uint64_t>(tree.predict_row(table, r)),
                      std::bit_cast<std::uint64_t>(ref.labels[k]))
                << where << " row " << r;
            const auto proba = tree.predict_proba_row(table, r);
            const std::size_t sum = std::accumulate(counts.begin(), counts.end(), std::size_t{0});
            ASSERT_EQ(proba.size(), counts.size());
            for (std::size_t j = 0; j < counts.size(); ++j) {
              // An empty leaf of an oblivious tree has no counts and must give 0 for every class,
              // although it still predicts its inherited class. Counts {3, 1} give 0.75 and 0.25.
              const double want = sum == 0 ? 0.0 : static_cast<double>(counts[j]) / static_cast<double>(sum);
              ASSERT_EQ(std::bit_cast<std::uint64_t>(proba[j]), std::bit_cast<std::uint64_t>(want)) << where;
            }
          }
          // Ends at 600 cases * 5 tree types * 2 criteria * 2 thread counts = 12000.
          ++compared;
          if (const auto* s = std::get_if<gt::TreeStructure::Standard>(&tree.structure)) {
            // Adds 1 for a tree with more than its root leaf. The total guards against cases so
            // restrictive that both learners agree on trivial trees.
            splits += s->nodes.size() > 1;
          } else {
            splits += !std::get<gt::TreeStructure::Oblivious>(tree.structure).levels.empty();
          }
        }
      }
    }
  }
  // The cases must exercise real growth, not only single leaves.
  EXPECT_GT(splits, compared / 2);
}

}  // namespace
