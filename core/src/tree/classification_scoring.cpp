// Split scoring of classification node trees from class-count histograms.
#include "gravelwick/core/tree/classifier.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "classifier_internal.hpp"
#include "gravelwick/data/table.hpp"

namespace gravelwick_core::tree {

namespace classifier {


void unsupported_impurity_criterion() {
  GW_CHECK(false, "internal error: entered unreachable code: classification impurity only supports gini or entropy");
  throw gravelwick_data::InternalError("unreachable");
}

// Small scratch of class counts: on the stack for up to 16 classes.
class CountScratch {
 public:
  explicit CountScratch(std::size_t n) : n_(n) {
    if (n > kInline) heap_.resize(2 * n);
  }
  std::uint64_t* left() { return n_ > kInline ? heap_.data() : inline_; }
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
  const double right = impurity(h.counts + nc, nc, static_cast<std::size_t>(true_count), context.criterion);
  const double gain = split_gain(parent, n, static_cast<std::size_t>(false_count), left,
                                 static_cast<std::size_t>(true_count), right);
  return SplitChoice{feature, gain, 0};
}

std::optional<SplitChoice> score_cart_column(const ClassificationScoringContext& context,
                                             const ColumnClassHistogram& h, std::size_t feature, std::size_t n,
                                             std::span<const std::size_t> parent_counts) {
  const std::size_t nc = context.n_classes;
  const std::size_t m = context.min_samples_leaf;
  std::size_t observed = 0;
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
  double best = -std::numeric_limits<double>::infinity();
  std::optional<std::uint16_t> threshold;
  for (std::size_t b = 0; b < h.n_bins; ++b) {
    const HistogramCount* bin_counts = h.counts + b * nc;
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < nc; ++k) total += bin_counts[k];
    if (total == 0) continue;
    for (std::size_t k = 0; k < nc; ++k) left[k] += bin_counts[k];
    n_left += static_cast<std::size_t>(total);
    const std::size_t n_right = n - n_left;
    if (n_right < m) break;  // later bins only move more rows to the left
    if (n_left < m) continue;
    for (std::size_t k = 0; k < nc; ++k) right[k] = parent_counts[k] - left[k];
    const double gain = split_gain(parent, n, n_left, impurity(left, nc, n_left, context.criterion), n_right,
                                   impurity(right, nc, n_right, context.criterion));
    if (gain > best) {
      best = gain;
      threshold = static_cast<std::uint16_t>(b);
    }
  }
  if (!threshold) return std::nullopt;
  return SplitChoice{feature, best, *threshold};
}

std::optional<SplitChoice> score_randomized_column(const ClassificationScoringContext& context,
                                                   const ColumnClassHistogram& h, std::size_t feature, std::size_t n,
                                                   std::span<const std::size_t> parent_counts,
                                                   const RandomizedRowFold& fold) {
  const std::size_t nc = context.n_classes;
  const std::size_t m = context.min_samples_leaf;
  std::size_t observed = 0;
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
    const HistogramCount* bin_counts = h.counts + b * nc;
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < nc; ++k) total += bin_counts[k];
    if (total == 0) continue;
    for (std::size_t k = 0; k < nc; ++k) left[k] += bin_counts[k];
    n_left += static_cast<std::size_t>(total);
    if (seen++ == index) {
      threshold = b;
      break;
    }
  }
  const std::size_t n_right = n - n_left;
  if (n_left < m || n_right < m) return std::nullopt;
  for (std::size_t k = 0; k < nc; ++k) right[k] = parent_counts[k] - left[k];
  const double parent = impurity(parent_counts.data(), nc, n, context.criterion);
  const double gain = split_gain(parent, n, n_left, impurity(left, nc, n_left, context.criterion), n_right,
                                 impurity(right, nc, n_right, context.criterion));
  return SplitChoice{feature, gain, static_cast<std::uint16_t>(threshold)};
}

}  // namespace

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
  const RandomizedRowFold fold =
      tree_type == TreeType::Randomized ? RandomizedRowFold::from_rows(rows) : RandomizedRowFold{1, 0, rows.size()};
  return score_binary_split_choice_from_hist(context, histogram, feature, rows.size(), parent_counts, tree_type, fold);
}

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

}  // namespace classifier

}  // namespace gravelwick_core::tree
