// Oblivious classification trees: one shared test per level.
#include <algorithm>
#include <numeric>

#include <tbb/enumerable_thread_specific.h>

#include "classifier_internal.hpp"
#include "gravelwick/core/tree/classifier.hpp"
#include "oblivious_growth.hpp"

namespace gravelwick_core::tree::classifier {

namespace {

struct ObliviousScratch {
  std::vector<std::uint64_t> counts;  // bins x classes of one leaf
  std::vector<double> scores;         // per bin
  std::vector<std::uint64_t> left;
  std::vector<std::uint64_t> right;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> pairs;  // (bin, class) of one leaf, exhaustive stage
  std::vector<std::uint16_t> thresholds;
};

// Contribution of a leaf (n_leaf rows, counts `leaf_counts`) split into a left
// part (n_left rows, counts `left`) and the rest:
// n * I(c, n) - (n_L * I(c_L, n_L) + n_R * I(c_R, n_R)).
double leaf_contribution(std::span<const std::size_t> leaf_counts, std::size_t n_leaf, const std::uint64_t* left,
                         std::size_t n_left, std::uint64_t* right, Criterion criterion) {
  const std::size_t nc = leaf_counts.size();
  for (std::size_t k = 0; k < nc; ++k) right[k] = leaf_counts[k] - left[k];
  const std::size_t n_right = n_leaf - n_left;
  const double parent = static_cast<double>(n_leaf) * impurity(leaf_counts.data(), nc, n_leaf, criterion);
  const double left_term = static_cast<double>(n_left) * impurity(left, nc, n_left, criterion);
  const double right_term = static_cast<double>(n_right) * impurity(right, nc, n_right, criterion);
  return parent - (left_term + right_term);
}

std::optional<SplitChoice> score_boolean_level(const gravelwick_data::BinnedColumnView& view,
                                               std::span<const std::size_t> rows,
                                               const std::uint32_t* ordered_classes, std::size_t feature,
                                               std::span<const ObliviousLeafState> leaves, std::size_t nc,
                                               Criterion criterion, std::size_t m, ObliviousScratch& s) {
  s.left.resize(nc);
  s.right.resize(nc);
  double total = 0.0;
  bool contributed = false;
  for (const auto& leaf : leaves) {
    std::fill(s.left.begin(), s.left.end(), std::uint64_t{0});
    std::size_t n_left = 0;
    const std::size_t* leaf_rows = rows.data() + leaf.start;
    view.for_each_bin(leaf_rows, leaf.end - leaf.start, [&](std::size_t i, std::uint16_t bin) {
      if (bin == 0) {
        ++s.left[ordered_classes[leaf.start + i]];
        ++n_left;
      }
    });
    const std::size_t n_leaf = leaf.end - leaf.start;
    if (n_left < m || n_leaf - n_left < m) continue;
    total += leaf_contribution(leaf.class_counts, n_leaf, s.left.data(), n_left, s.right.data(), criterion);
    contributed = true;
  }
  if (contributed && total > 0.0) return SplitChoice{feature, total, 0};
  return std::nullopt;
}

// The histogram stage: each leaf adds its contribution at its own observed
// bins. Returns true with `result` set when it decided the column (a choice),
// false when the exhaustive stage must run.
bool score_numeric_level_histograms(const gravelwick_data::BinnedColumnView& view, std::size_t cap,
                                    std::span<const std::size_t> rows, const std::uint32_t* ordered_classes,
                                    std::size_t feature, std::span<const ObliviousLeafState> leaves, std::size_t nc,
                                    Criterion criterion, std::size_t m, ObliviousScratch& s,
                                    std::optional<SplitChoice>& result) {
  if (cap == 0) return false;
  s.scores.assign(cap, 0.0);
  s.counts.resize(cap * nc);
  s.left.resize(nc);
  s.right.resize(nc);
  bool any_leaf_with_two_bins = false;
  for (const auto& leaf : leaves) {
    const std::size_t n_leaf = leaf.end - leaf.start;
    if (n_leaf == 0) continue;
    std::fill(s.counts.begin(), s.counts.end(), std::uint64_t{0});
    const std::size_t* leaf_rows = rows.data() + leaf.start;
    bool out_of_range = false;
    view.for_each_bin(leaf_rows, n_leaf, [&](std::size_t i, std::uint16_t bin) {
      if (bin < cap) {
        ++s.counts[static_cast<std::size_t>(bin) * nc + ordered_classes[leaf.start + i]];
      } else {
        out_of_range = true;
      }
    });
    if (out_of_range) return false;
    std::size_t observed = 0;
    for (std::size_t b = 0; b < cap && observed < 2; ++b) {
      for (std::size_t k = 0; k < nc; ++k) {
        if (s.counts[b * nc + k] != 0) {
          ++observed;
          break;
        }
      }
    }
    if (observed < 2) continue;
    any_leaf_with_two_bins = true;
    std::fill(s.left.begin(), s.left.end(), std::uint64_t{0});
    std::size_t n_left = 0;
    for (std::size_t b = 0; b < cap; ++b) {
      const std::uint64_t* bin_counts = s.counts.data() + b * nc;
      std::uint64_t total = 0;
      for (std::size_t k = 0; k < nc; ++k) total += bin_counts[k];
      if (total == 0) continue;
      for (std::size_t k = 0; k < nc; ++k) s.left[k] += bin_counts[k];
      n_left += static_cast<std::size_t>(total);
      if (n_leaf - n_left < m) break;  // later bins leave even fewer rows on the right
      if (n_left < m) continue;
      s.scores[b] += leaf_contribution(leaf.class_counts, n_leaf, s.left.data(), n_left, s.right.data(), criterion);
    }
  }
  if (!any_leaf_with_two_bins) return false;
  const auto best = select_best_positive_level_split(s.scores);
  if (!best) return false;
  result = SplitChoice{feature, best->second, static_cast<std::uint16_t>(best->first)};
  return true;
}

// The exhaustive stage: every distinct bin of every leaf is a threshold, and
// every leaf with both sides of at least m rows adds its contribution.
std::optional<SplitChoice> score_numeric_level_exhaustive(const gravelwick_data::BinnedColumnView& view,
                                                          std::span<const std::size_t> rows,
                                                          const std::uint32_t* ordered_classes,
                                                          std::size_t feature,
                                                          std::span<const ObliviousLeafState> leaves, std::size_t nc,
                                                          Criterion criterion, std::size_t m, ObliviousScratch& s) {
  s.thresholds.clear();
  for (const auto& leaf : leaves) {
    view.for_each_bin(rows.data() + leaf.start, leaf.end - leaf.start,
                      [&](std::size_t, std::uint16_t bin) { s.thresholds.push_back(bin); });
  }
  std::sort(s.thresholds.begin(), s.thresholds.end());
  s.thresholds.erase(std::unique(s.thresholds.begin(), s.thresholds.end()), s.thresholds.end());
  const std::size_t n_thresholds = s.thresholds.size();
  if (n_thresholds == 0) return std::nullopt;
  s.scores.assign(n_thresholds, 0.0);
  s.left.resize(nc);
  s.right.resize(nc);
  for (const auto& leaf : leaves) {
    const std::size_t n_leaf = leaf.end - leaf.start;
    const std::size_t* leaf_rows = rows.data() + leaf.start;
    s.pairs.clear();
    view.for_each_bin(leaf_rows, n_leaf, [&](std::size_t i, std::uint16_t bin) {
      s.pairs.emplace_back(bin, ordered_classes[leaf.start + i]);
    });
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
      if (moved) {
        valid = n_left >= m && n_leaf - n_left >= m;
        if (valid) {
          contribution = leaf_contribution(leaf.class_counts, n_leaf, s.left.data(), n_left, s.right.data(), criterion);
        }
      }
      if (p > 0 && valid) s.scores[t] += contribution;
    }
  }
  std::optional<std::size_t> best;
  for (std::size_t t = 0; t < n_thresholds; ++t) {
    if (s.scores[t] > 0.0 && (!best || s.scores[t] >= s.scores[*best])) best = t;
  }
  if (!best) return std::nullopt;
  return SplitChoice{feature, s.scores[*best], s.thresholds[*best]};
}

std::optional<SplitChoice> score_level_column(const gravelwick_data::BinnedColumnView& view, std::size_t cap,
                                              std::span<const std::size_t> rows,
                                              const std::uint32_t* ordered_classes, std::size_t feature,
                                              std::span<const ObliviousLeafState> leaves, std::size_t nc,
                                              Criterion criterion, std::size_t m, ObliviousScratch& scratch) {
  if (view.binary) {
    return score_boolean_level(view, rows, ordered_classes, feature, leaves, nc, criterion, m, scratch);
  }
  std::optional<SplitChoice> result;
  if (score_numeric_level_histograms(view, cap, rows, ordered_classes, feature, leaves, nc, criterion, m, scratch,
                                     result)) {
    return result;
  }
  return score_numeric_level_exhaustive(view, rows, ordered_classes, feature, leaves, nc, criterion, m, scratch);
}

// ordered[p] = class of rows[p]: read once per level instead of once per column.
void order_classes(std::span<const std::size_t> rows, std::span<const std::size_t> class_indices,
                   std::vector<std::uint32_t>& ordered) {
  ordered.resize(rows.size());
  for (std::size_t p = 0; p < rows.size(); ++p) ordered[p] = static_cast<std::uint32_t>(class_indices[rows[p]]);
}

}  // namespace

std::optional<SplitChoice> score_oblivious_split(const gravelwick_data::TableAccess& table,
                                                 std::span<const std::size_t> rows,
                                                 std::span<const std::size_t> class_indices, std::size_t feature,
                                                 std::span<const ObliviousLeafState> leaves, std::size_t n_classes,
                                                 Criterion criterion, std::size_t min_samples_leaf) {
  std::vector<std::uint32_t> ordered;
  order_classes(rows, class_indices, ordered);
  ObliviousScratch scratch;
  return score_level_column(table.binned_column_view(feature), table.numeric_bin_cap(), rows, ordered.data(), feature,
                            leaves, n_classes, criterion, min_samples_leaf, scratch);
}

namespace detail {

namespace {

// The level policy of the oblivious growth over class counts.
class ObliviousLevelPolicy {
 public:
  using Leaf = ObliviousLeafState;

  ObliviousLevelPolicy(const BuildContext& context, double root_impurity)
      : context_(context), cap_(context.table.numeric_bin_cap()), root_impurity_(root_impurity) {}

  std::size_t n_columns() const { return context_.n_columns(); }
  const gravelwick_data::BinnedColumnView& view(std::size_t column) const { return context_.views[column]; }
  bool is_canary(std::size_t column) const { return context_.canary[column] != 0; }
  double min_gain() const { return 0.0; }

  void prepare_level(std::span<const std::size_t> rows, std::span<const ObliviousLeafState>) {
    order_classes(rows, context_.class_indices, ordered_);
  }

  std::optional<SplitChoice> score_column(std::span<const std::size_t> rows, std::size_t column,
                                          std::span<const ObliviousLeafState> leaves) {
    return score_level_column(context_.views[column], cap_, rows, ordered_.data(), column, leaves, context_.n_classes,
                              context_.criterion, context_.options.min_samples_leaf, scratch_.local());
  }

  // An empty child keeps its parent's class.
  void split_leaf(std::span<const std::size_t> rows, const ObliviousLeafState& leaf, std::size_t middle,
                  std::vector<ObliviousLeafState>& next) const {
    const std::size_t nc = context_.n_classes;
    const std::size_t n_left = middle - leaf.start;
    std::vector<std::size_t> left_counts(nc, 0);
    std::vector<std::size_t> right_counts(nc, 0);
    count_classes(rows.subspan(leaf.start, n_left), context_.class_indices, left_counts);
    count_classes(rows.subspan(middle, leaf.end - middle), context_.class_indices, right_counts);
    const std::size_t left_class =
        n_left > 0 ? majority_class(std::span<const std::size_t>(left_counts)) : leaf.class_index;
    const std::size_t right_class =
        leaf.end > middle ? majority_class(std::span<const std::size_t>(right_counts)) : leaf.class_index;
    next.push_back(ObliviousLeafState{std::move(left_counts), leaf.start, middle, left_class});
    next.push_back(ObliviousLeafState{std::move(right_counts), middle, leaf.end, right_class});
  }

  // Every level records the root's impurity.
  double level_impurity(std::span<const std::size_t>, std::span<const ObliviousLeafState>) const {
    return root_impurity_;
  }

 private:
  const BuildContext& context_;
  std::size_t cap_;
  double root_impurity_;
  std::vector<std::uint32_t> ordered_;  // class of the row at each position of the row list
  tbb::enumerable_thread_specific<ObliviousScratch> scratch_;
};

}  // namespace

TreeStructure::Oblivious grow_oblivious(const BuildContext& context, std::span<std::size_t> rows) {
  const std::size_t n = rows.size();
  std::vector<std::size_t> root_counts(context.n_classes, 0);
  count_classes(rows, context.class_indices, root_counts);
  const double root_impurity = impurity(std::span<const std::size_t>(root_counts), n, context.criterion);
  const std::size_t root_class = majority_class(std::span<const std::size_t>(root_counts));

  ObliviousLevelPolicy policy(context, root_impurity);
  auto grown = tree::detail::grow_oblivious_levels(
      policy, rows, ObliviousLeafState{std::move(root_counts), 0, n, root_class}, context.options,
      context.may_run_parallel());
  TreeStructure::Oblivious result;
  result.levels = std::move(grown.levels);
  result.leaf_class_indices.reserve(grown.leaves.size());
  result.leaf_sample_counts.reserve(grown.leaves.size());
  result.leaf_class_counts.reserve(grown.leaves.size());
  for (auto& leaf : grown.leaves) {
    result.leaf_class_indices.push_back(leaf.class_index);
    result.leaf_sample_counts.push_back(leaf.end - leaf.start);
    result.leaf_class_counts.push_back(std::move(leaf.class_counts));
  }
  return result;
}

}  // namespace detail

}  // namespace gravelwick_core::tree::classifier
