// Split scoring of classification trees: nodes from class-count histograms,
// oblivious levels from per-leaf class counts.
#include "gravelwick/core/tree/classifier.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "classifier_internal.hpp"
#include "gravelwick/data/table.hpp"
#include "oblivious_scoring.hpp"

namespace gravelwick_core::tree {

namespace classifier {


// The throw after the check means control cannot return from here, so a caller needs no fallback
// value for another criterion.
void unsupported_impurity_criterion() {
  GW_CHECK(false, "internal error: entered unreachable code: classification impurity only supports gini or entropy");
  throw gravelwick_data::InternalError("unreachable");
}

// Small scratch of class counts: on the stack for up to 16 classes.
class CountScratch {
 public:
  // The heap is sized once, here, so the pointers from left() and right() stay valid for as long
  // as this object lives. With 20 classes the vector holds 40 counters, left in 0..19 and right in
  // 20..39.
  explicit CountScratch(std::size_t n) : n_(n) {
    if (n > kInline) heap_.resize(2 * n);
  }
  std::uint64_t* left() { return n_ > kInline ? heap_.data() : inline_; }
  // The inline right half starts at slot 16 whatever n_ is: with 3 classes, left uses slots 0..2
  // and right 16..18.
  std::uint64_t* right() { return n_ > kInline ? heap_.data() + n_ : inline_ + kInline; }

 private:
  static constexpr std::size_t kInline = 16;
  std::size_t n_;
  std::uint64_t inline_[2 * kInline] = {};
  std::vector<std::uint64_t> heap_;
};

// ---------------------------------------------------------------------------
// Column scorers

namespace {

// Adds a bin's class counts to `left` when the bin holds any row; returns its
// row count.
std::uint64_t add_occupied_bin(const HistogramCount* bin_counts, std::size_t nc, std::uint64_t* left) {
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < nc; ++k) total += bin_counts[k];
  if (total != 0) {
    for (std::size_t k = 0; k < nc; ++k) left[k] += bin_counts[k];
  }
  // Zero tells the caller that the bin is empty and `left` unchanged, so the split after it equals
  // the previous one and can be skipped.
  return total;
}

// A two-bin column has a single possible split, so nothing is searched: bin 0 goes left and bin 1
// right, which is what the returned threshold 0 means. The row count comes from the histogram
// itself, so parent_counts must describe the same rows. The sign of the gain is not tested here; a
// split that gains nothing is still returned.
std::optional<SplitChoice> score_boolean_column(const ClassificationScoringContext& context,
                                                const ColumnClassHistogram& h, std::size_t feature,
                                                std::span<const std::size_t> parent_counts) {
  const std::size_t nc = context.n_classes;
  const std::uint64_t false_count = h.bin_total(0);
  const std::uint64_t true_count = h.bin_total(1);
  const std::size_t m = context.min_samples_leaf;
  if (false_count < m || true_count < m) return std::nullopt;
  const std::size_t n = static_cast<std::size_t>(false_count + true_count);
  const double parent = impurity(parent_counts.data(), nc, n, context.criterion);
  const double left = impurity(h.counts, nc, static_cast<std::size_t>(false_count), context.criterion);
  // Counters are laid out bin by bin with nc classes each, so bin 1 starts nc entries after bin 0.
  const double right = impurity(h.counts + nc, nc, static_cast<std::size_t>(true_count), context.criterion);
  const double gain = split_gain(parent, n, static_cast<std::size_t>(false_count), left,
                                 static_cast<std::size_t>(true_count), right);
  return SplitChoice{feature, gain, 0};
}

// Sweeps the bins upwards once, keeping running class counts of the left side and getting the
// right side by subtraction from the parent. A threshold b sends bins up to and including b left.
// Both n and parent_counts must match the histogram's rows, because the subtractions are unsigned
// and would wrap. For bin totals 3, 0, 2, 5 with min_samples_leaf 3, bin 0 is scored as 3 against
// 7, bin 1 is skipped, bin 2 is scored as 5 against 5, and bin 3 leaves 0 on the right and ends
// the loop.
std::optional<SplitChoice> score_cart_column(const ClassificationScoringContext& context,
                                             const ColumnClassHistogram& h, std::size_t feature, std::size_t n,
                                             std::span<const std::size_t> parent_counts) {
  const std::size_t nc = context.n_classes;
  const std::size_t m = context.min_samples_leaf;
  std::size_t observed = 0;
  // Stops at the second occupied bin, since two are enough to show that the column can separate
  // rows.
  for (std::size_t b = 0; b < h.n_bins && observed < 2; ++b) {
    if (h.bin_total(b) != 0) ++observed;
  }
  if (observed < 2) return std::nullopt;
  const double parent = impurity(parent_counts.data(), nc, n, context.criterion);
  CountScratch scratch(nc);
  std::uint64_t* left = scratch.left();
  std::uint64_t* right = scratch.right();
  std::fill(left, left + nc, std::uint64_t{0});
  std::size_t n_left = 0;
  // Starting from minus infinity lets a zero or negative gain be chosen too; whether such a split
  // is worth making is not decided here.
  double best = -std::numeric_limits<double>::infinity();
  std::optional<std::uint16_t> threshold;
  for (std::size_t b = 0; b < h.n_bins; ++b) {
    const std::uint64_t total = add_occupied_bin(h.counts + b * nc, nc, left);
    if (total == 0) continue;
    n_left += static_cast<std::size_t>(total);
    const std::size_t n_right = n - n_left;
    if (n_right < m) break;  // later bins only move more rows to the left
    // Too few rows on the left can still be cured by later bins, so this continues where the test
    // above breaks.
    if (n_left < m) continue;
    for (std::size_t k = 0; k < nc; ++k) right[k] = parent_counts[k] - left[k];
    const double gain = split_gain(parent, n, n_left, impurity(left, nc, n_left, context.criterion), n_right,
                                   impurity(right, nc, n_right, context.criterion));
    // The strict comparison keeps the lowest threshold among equal gains.
    if (gain > best) {
      best = gain;
      threshold = static_cast<std::uint16_t>(b);
    }
  }
  if (!threshold) return std::nullopt;
  return SplitChoice{feature, best, *threshold};
}

// Scores one drawn threshold instead of searching for the best. The draw picks among occupied bins
// only, so empty bins do not influence it, and it depends on the fold, the feature and the number
// of occupied bins. With occupied bins 2, 5 and 9 and a drawn index of 1, the threshold is 5 and
// the rows of bins 2 and 5 go left. There is no second draw when the result breaks
// min_samples_leaf.
std::optional<SplitChoice> score_randomized_column(const ClassificationScoringContext& context,
                                                   const ColumnClassHistogram& h, std::size_t feature, std::size_t n,
                                                   std::span<const std::size_t> parent_counts,
                                                   const RandomizedRowFold& fold) {
  const std::size_t nc = context.n_classes;
  const std::size_t m = context.min_samples_leaf;
  std::size_t observed = 0;
  // Unlike the search in score_cart_column, this count cannot stop early: the draw needs the full
  // number of occupied bins.
  for (std::size_t b = 0; b < h.n_bins; ++b) {
    if (h.bin_total(b) != 0) ++observed;
  }
  if (observed == 0) return std::nullopt;
  const std::size_t index = draw_randomized_index(fold.threshold_seed(feature, kClassifierThresholdSeed), observed);
  CountScratch scratch(nc);
  std::uint64_t* left = scratch.left();
  std::uint64_t* right = scratch.right();
  std::fill(left, left + nc, std::uint64_t{0});
  std::size_t n_left = 0;
  std::size_t seen = 0;
  std::size_t threshold = 0;
  for (std::size_t b = 0; b < h.n_bins; ++b) {
    const std::uint64_t total = add_occupied_bin(h.counts + b * nc, nc, left);
    if (total == 0) continue;
    n_left += static_cast<std::size_t>(total);
    // `seen` advances on occupied bins only, so it is the rank that `index` refers to. The drawn
    // bin has already been added to `left` here, which matches a threshold that includes its own
    // bin.
    if (seen++ == index) {
      threshold = b;
      break;
    }
  }
  const std::size_t n_right = n - n_left;
  // Drawing the last occupied bin, or the only one, leaves n_right at 0, which this test rejects
  // whenever min_samples_leaf is at least 1.
  if (n_left < m || n_right < m) return std::nullopt;
  for (std::size_t k = 0; k < nc; ++k) right[k] = parent_counts[k] - left[k];
  const double parent = impurity(parent_counts.data(), nc, n, context.criterion);
  const double gain = split_gain(parent, n, n_left, impurity(left, nc, n_left, context.criterion), n_right,
                                 impurity(right, nc, n_right, context.criterion));
  return SplitChoice{feature, gain, static_cast<std::uint16_t>(threshold)};
}

}  // namespace

// Tree types other than these two get no choice. Boolean columns are handled before the type is
// considered further, because their one split leaves nothing to search or draw; `fold` is read
// only for randomized trees on columns with more than two values.
std::optional<SplitChoice> score_binary_split_choice_from_hist(const ClassificationScoringContext& context,
                                                               const ColumnClassHistogram& histogram,
                                                               std::size_t feature, std::size_t n,
                                                               std::span<const std::size_t> parent_counts,
                                                               TreeType tree_type, const RandomizedRowFold& fold) {
  if (tree_type != TreeType::Cart && tree_type != TreeType::Randomized) return std::nullopt;
  if (histogram.binary) return score_boolean_column(context, histogram, feature, parent_counts);
  if (tree_type == TreeType::Cart) return score_cart_column(context, histogram, feature, n, parent_counts);
  return score_randomized_column(context, histogram, feature, n, parent_counts, fold);
}

std::optional<SplitChoice> score_binary_split_choice_from_hist(const ClassificationScoringContext& context,
                                                               const ColumnClassHistogram& histogram,
                                                               std::size_t feature,
                                                               std::span<const std::size_t> rows,
                                                               std::span<const std::size_t> parent_counts,
                                                               TreeType tree_type) {
  // The fold is computed from the rows only when a threshold will be drawn from it. The other tree
  // types get a filler value that the scorers they reach do not read.
  const RandomizedRowFold fold =
      tree_type == TreeType::Randomized ? RandomizedRowFold::from_rows(rows) : RandomizedRowFold{1, 0, rows.size()};
  return score_binary_split_choice_from_hist(context, histogram, feature, rows.size(), parent_counts, tree_type, fold);
}

// Same calculation as score_boolean_column for callers that already hold the class counts of both
// sides and have no histogram. The two sides must add up to parent_counts, since n is taken from
// their row counts.
std::optional<SplitChoice> score_binary_cart_split_choice_from_counts(
    std::size_t min_samples_leaf, Criterion criterion, std::size_t feature, std::span<const std::size_t> parent_counts,
    std::span<const std::size_t> false_class_counts, std::size_t false_count,
    std::span<const std::size_t> true_class_counts, std::size_t true_count) {
  if (false_count < min_samples_leaf || true_count < min_samples_leaf) return std::nullopt;
  const std::size_t n = false_count + true_count;
  const double parent = impurity(parent_counts, n, criterion);
  const double gain = split_gain(parent, n, false_count, impurity(false_class_counts, false_count, criterion),
                                 true_count, impurity(true_class_counts, true_count, criterion));
  return SplitChoice{feature, gain, 0};
}

// ---------------------------------------------------------------------------
// Oblivious levels

namespace {

// Contribution of a leaf (n_leaf rows, counts `leaf_counts`) split into a left
// part (n_left rows, counts `left`) and the rest:
// n * I(c, n) - (n_L * I(c_L, n_L) + n_R * I(c_R, n_R)).
double leaf_contribution(std::span<const std::size_t> leaf_counts, std::size_t n_leaf, const std::uint64_t* left,
                         std::size_t n_left, std::uint64_t* right, Criterion criterion) {
  // Weighting by row counts instead of averaging makes contributions of different leaves addable
  // into one level total. With Gini impurity, a leaf of counts (4, 4) split into (3, 1) and (1, 3)
  // gives 8 * 0.5 - (4 * 0.375 + 4 * 0.375) = 1. `right` is pure scratch and is overwritten.
  const std::size_t nc = leaf_counts.size();
  for (std::size_t k = 0; k < nc; ++k) right[k] = leaf_counts[k] - left[k];
  const std::size_t n_right = n_leaf - n_left;
  const double parent = static_cast<double>(n_leaf) * impurity(leaf_counts.data(), nc, n_leaf, criterion);
  const double left_term = static_cast<double>(n_left) * impurity(left, nc, n_left, criterion);
  const double right_term = static_cast<double>(n_right) * impurity(right, nc, n_right, criterion);
  return parent - (left_term + right_term);
}

// The left side of one leaf: class counts and their total, from per-leaf
// histograms of `cap` bins x classes.
class ClassLevelSides {
 public:
  // The view, rows, classes and scratch are borrowed and must outlive this object. Only the left
  // and right buffers are sized here; `counts` must already hold cap x classes zeros before
  // accumulate() is used, while the boolean path through add_false_rows() does not touch it.
  ClassLevelSides(const gravelwick_data::BinnedColumnView& view, std::size_t cap, std::span<const std::size_t> rows,
                  const std::uint32_t* ordered_classes, std::size_t n_classes, Criterion criterion,
                  std::size_t min_samples_leaf, LevelScratch& scratch)
      : view_(view),
        cap_(cap),
        rows_(rows),
        ordered_classes_(ordered_classes),
        nc_(n_classes),
        criterion_(criterion),
        m_(min_samples_leaf),
        s_(scratch) {
    s_.left.resize(nc_);
    s_.right.resize(nc_);
  }

  // Resets the left side only. The histogram is emptied separately by clear(), so each leaf needs
  // both before its successor is counted.
  void start(const ObliviousLeafState&) {
    std::fill(s_.left.begin(), s_.left.end(), std::uint64_t{0});
    n_left_ = 0;
  }
  void add_false_rows(const ObliviousLeafState& leaf) {
    view_.for_each_bin(rows_.data() + leaf.start, leaf.end - leaf.start, [&](std::size_t i, std::uint16_t bin) {
      if (bin == 0) {
        // for_each_bin passes positions relative to the leaf, while ordered_classes_ follows the
        // whole row order, hence the added leaf.start.
        ++s_.left[ordered_classes_[leaf.start + i]];
        ++n_left_;
      }
    });
  }
  bool accumulate(const ObliviousLeafState& leaf) {
    bool out_of_range = false;
    view_.for_each_bin(rows_.data() + leaf.start, leaf.end - leaf.start, [&](std::size_t i, std::uint16_t bin) {
      if (bin < cap_) {
        ++s_.counts[static_cast<std::size_t>(bin) * nc_ + ordered_classes_[leaf.start + i]];
      } else {
        out_of_range = true;
      }
    });
    // Bins seen before the bad one have already been counted. Wiping them keeps the table all zero
    // for its next user, and false tells the caller that this leaf does not fit into `cap` bins.
    if (out_of_range) clear(leaf);
    return !out_of_range;
  }
  bool occupied(std::size_t bin) const {
    const std::uint64_t* bin_counts = s_.counts.data() + bin * nc_;
    for (std::size_t k = 0; k < nc_; ++k) {
      if (bin_counts[k] != 0) return true;
    }
    return false;
  }
  // Adds to what is already on the left, so bins must be fed in ascending order for `left` to hold
  // everything up to the current threshold.
  void add_bin(std::size_t bin) {
    const std::uint64_t* bin_counts = s_.counts.data() + bin * nc_;
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < nc_; ++k) total += bin_counts[k];
    for (std::size_t k = 0; k < nc_; ++k) s_.left[k] += bin_counts[k];
    n_left_ += static_cast<std::size_t>(total);
  }
  // Empty means that this leaf cannot be split here with enough rows on both sides, which differs
  // from a contribution of zero. Although const, it overwrites the shared right buffer.
  std::optional<double> gain(const ObliviousLeafState& leaf) const {
    const std::size_t n_leaf = leaf.end - leaf.start;
    if (n_left_ < m_ || n_leaf - n_left_ < m_) return std::nullopt;
    return leaf_contribution(leaf.class_counts, n_leaf, s_.left.data(), n_left_, s_.right.data(), criterion_);
  }
  // Zeroes the whole table, not just the bins this leaf touched.
  void clear(const ObliviousLeafState&) { std::fill(s_.counts.begin(), s_.counts.end(), std::uint64_t{0}); }

 private:
  const gravelwick_data::BinnedColumnView& view_;
  std::size_t cap_;
  std::span<const std::size_t> rows_;
  const std::uint32_t* ordered_classes_;
  std::size_t nc_;
  Criterion criterion_;
  std::size_t m_;
  LevelScratch& s_;
  std::size_t n_left_ = 0;
};

// The exhaustive stage: every distinct bin of every leaf is a threshold, and
// every leaf with both sides of at least m rows adds its contribution.
std::optional<SplitChoice> score_numeric_level_exhaustive(const gravelwick_data::BinnedColumnView& view,
                                                          std::span<const std::size_t> rows,
                                                          const std::uint32_t* ordered_classes,
                                                          std::size_t feature,
                                                          std::span<const ObliviousLeafState> leaves, std::size_t nc,
                                                          Criterion criterion, std::size_t m, LevelScratch& s) {
  // Thresholds are the union of the bins found in all leaves, because every leaf of the level must
  // share one threshold. Taking them from the data means no bin cap applies, at the price of
  // sorting.
  s.thresholds.clear();
  for (const auto& leaf : leaves) {
    view.for_each_bin(rows.data() + leaf.start, leaf.end - leaf.start,
                      [&](std::size_t, std::uint16_t bin) { s.thresholds.push_back(bin); });
  }
  std::sort(s.thresholds.begin(), s.thresholds.end());
  s.thresholds.erase(std::unique(s.thresholds.begin(), s.thresholds.end()), s.thresholds.end());
  const std::size_t n_thresholds = s.thresholds.size();
  if (n_thresholds == 0) return std::nullopt;
  s.totals.assign(n_thresholds, 0.0);
  s.left.resize(nc);
  s.right.resize(nc);
  for (const auto& leaf : leaves) {
    const std::size_t n_leaf = leaf.end - leaf.start;
    const std::size_t* leaf_rows = rows.data() + leaf.start;
    s.pairs.clear();
    view.for_each_bin(leaf_rows, n_leaf, [&](std::size_t i, std::uint16_t bin) {
      s.pairs.emplace_back(bin, ordered_classes[leaf.start + i]);
    });
    // Sorting by bin lets one pointer walk the leaf's rows while the thresholds rise, so each row
    // moves left once.
    std::sort(s.pairs.begin(), s.pairs.end());
    std::fill(s.left.begin(), s.left.end(), std::uint64_t{0});
    std::size_t n_left = 0;
    std::size_t p = 0;
    double contribution = 0.0;
    bool valid = false;
    for (std::size_t t = 0; t < n_thresholds; ++t) {
      bool moved = false;
      while (p < s.pairs.size() && s.pairs[p].first <= s.thresholds[t]) {
        ++s.left[s.pairs[p].second];
        ++n_left;
        ++p;
        moved = true;
      }
      // When no row moved, the threshold falls between this leaf's bins and the split is
      // unchanged, so the last contribution is reused. With thresholds 1, 4, 7, leaf bins 1, 1, 7
      // and m = 1, threshold 1 is computed as 2 against 1, threshold 4 reuses it, and threshold 7
      // leaves the right side empty and adds nothing.
      if (moved) {
        valid = n_left >= m && n_leaf - n_left >= m;
        if (valid) {
          contribution = leaf_contribution(leaf.class_counts, n_leaf, s.left.data(), n_left, s.right.data(), criterion);
        }
      }
      if (p > 0 && valid) s.totals[t] += contribution;
    }
  }
  std::optional<std::size_t> best;
  for (std::size_t t = 0; t < n_thresholds; ++t) {
    // Only a positive total qualifies, and >= lets the highest threshold win a tie, the reverse of
    // score_cart_column: totals 2, 2, 1 select the second threshold.
    if (s.totals[t] > 0.0 && (!best || s.totals[t] >= s.totals[*best])) best = t;
  }
  if (!best) return std::nullopt;
  return SplitChoice{feature, s.totals[*best], s.thresholds[*best]};
}

}  // namespace

// The result is indexed by position in `rows`, not by row id, so it must be rebuilt whenever the
// rows are reordered.
void order_classes(std::span<const std::size_t> rows, std::span<const std::size_t> class_indices,
                   std::vector<std::uint32_t>& ordered) {
  ordered.resize(rows.size());
  for (std::size_t p = 0; p < rows.size(); ++p) ordered[p] = static_cast<std::uint32_t>(class_indices[rows[p]]);
}

std::optional<SplitChoice> score_level_column(const gravelwick_data::BinnedColumnView& view, std::size_t cap,
                                              std::span<const std::size_t> rows,
                                              const std::uint32_t* ordered_classes, std::size_t feature,
                                              std::span<const ObliviousLeafState> leaves, std::size_t n_classes,
                                              Criterion criterion, std::size_t min_samples_leaf,
                                              LevelScratch& scratch) {
  ClassLevelSides sides(view, cap, rows, ordered_classes, n_classes, criterion, min_samples_leaf, scratch);
  // Returns directly, even when no choice is found: the exhaustive stage is not tried for boolean
  // columns.
  if (view.binary) return tree::detail::score_level_boolean(sides, feature, leaves, 0.0);
  // Sizes and zeroes the table that accumulate() adds into; a reused scratch may still hold
  // another column's shape.
  scratch.counts.assign(cap * n_classes, 0);
  if (auto choice = tree::detail::score_level_histograms(sides, feature, leaves, cap, 1, 0.0, scratch.totals)) {
    return choice;
  }
  // Reached whenever the histogram stage yields no choice. This stage works without the cap-sized
  // table, so it can also handle bins at or above `cap`.
  return score_numeric_level_exhaustive(view, rows, ordered_classes, feature, leaves, n_classes, criterion,
                                        min_samples_leaf, scratch);
}

std::optional<SplitChoice> score_oblivious_split(const gravelwick_data::TableAccess& table,
                                                 std::span<const std::size_t> rows,
                                                 std::span<const std::size_t> class_indices, std::size_t feature,
                                                 std::span<const ObliviousLeafState> leaves, std::size_t n_classes,
                                                 Criterion criterion, std::size_t min_samples_leaf) {
  // The class order depends on the rows but not on the feature, so a caller scoring several
  // columns can build it once and call score_level_column directly with a shared scratch.
  std::vector<std::uint32_t> ordered;
  order_classes(rows, class_indices, ordered);
  LevelScratch scratch;
  return score_level_column(table.binned_column_view(feature), table.numeric_bin_cap(), rows, ordered.data(), feature,
                            leaves, n_classes, criterion, min_samples_leaf, scratch);
}

}  // namespace classifier

}  // namespace gravelwick_core::tree
