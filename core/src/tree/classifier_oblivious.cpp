// Oblivious classification trees: one shared test per level.
#include <algorithm>
#include <numeric>

#include <tbb/enumerable_thread_specific.h>

#include "classifier_internal.hpp"
#include "gravelwick/core/tree/classifier.hpp"
#include "oblivious_growth.hpp"
#include "oblivious_scoring.hpp"

namespace gravelwick_core::tree::classifier {

namespace detail {

namespace {

// The level policy of the oblivious growth over class counts.
class ObliviousLevelPolicy {
 public:
  using Leaf = ObliviousLeafState;

  // Keeps a reference to the context, which must outlive the policy. The root impurity is passed
  // in because it is the same for all levels.
  ObliviousLevelPolicy(const BuildContext& context, double root_impurity)
      : context_(context), cap_(context.table.numeric_bin_cap()), root_impurity_(root_impurity) {}

  std::size_t n_columns() const { return context_.n_columns(); }
  const gravelwick_data::BinnedColumnView& view(std::size_t column) const { return context_.views[column]; }
  bool is_canary(std::size_t column) const { return context_.canary[column] != 0; }
  double min_gain() const { return 0.0; }

  // Must run before a level's columns are scored: `ordered_` follows the positions of the row
  // list, and splitting the previous level's leaves moves rows to other positions.
  void prepare_level(std::span<const std::size_t> rows, std::span<const ObliviousLeafState>) {
    order_classes(rows, context_.class_indices, ordered_);
  }

  std::optional<SplitChoice> score_column(std::span<const std::size_t> rows, std::size_t column,
                                          std::span<const ObliviousLeafState> leaves) {
    // Each thread works in its own scratch buffers, so several columns can be scored at once,
    // while the class order is shared by all columns of the level.
    return score_level_column(context_.views[column], cap_, rows, ordered_.data(), column, leaves, context_.n_classes,
                              context_.criterion, context_.options.min_samples_leaf, scratch_.local());
  }

  // An empty child keeps its parent's class.
  void split_leaf(std::span<const std::size_t> rows, const ObliviousLeafState& leaf, std::size_t middle,
                  std::vector<ObliviousLeafState>& next) const {
    const std::size_t nc = context_.n_classes;
    // `middle` is a position in the whole row list and not an offset into the leaf: a leaf over
    // [4, 10) with middle 7 has 3 rows on each side.
    const std::size_t n_left = middle - leaf.start;
    std::vector<std::size_t> left_counts(nc, 0);
    std::vector<std::size_t> right_counts(nc, 0);
    count_classes(rows.subspan(leaf.start, n_left), context_.class_indices, left_counts);
    count_classes(rows.subspan(middle, leaf.end - middle), context_.class_indices, right_counts);
    // An empty child has only zero counts, from which no majority can be read, so the parent's
    // class stands in. Empty children are still kept, since every leaf must double at each level.
    const std::size_t left_class =
        n_left > 0 ? majority_class(std::span<const std::size_t>(left_counts)) : leaf.class_index;
    const std::size_t right_class =
        leaf.end > middle ? majority_class(std::span<const std::size_t>(right_counts)) : leaf.class_index;
    // Left goes before right, so the leaf at position j gives the leaves at 2j and 2j + 1. The row
    // walk computes its leaf index the same way, and swapping the two would send rows to the wrong
    // leaf.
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
  tbb::enumerable_thread_specific<LevelScratch> scratch_;
};

}  // namespace

TreeStructure::Oblivious grow_oblivious(const BuildContext& context, std::span<std::size_t> rows) {
  const std::size_t n = rows.size();
  std::vector<std::size_t> root_counts(context.n_classes, 0);
  count_classes(rows, context.class_indices, root_counts);
  // Impurity and majority class are both read from the root counts before these are moved into the
  // first leaf state.
  const double root_impurity = impurity(std::span<const std::size_t>(root_counts), n, context.criterion);
  const std::size_t root_class = majority_class(std::span<const std::size_t>(root_counts));

  ObliviousLevelPolicy policy(context, root_impurity);
  auto grown = tree::detail::grow_oblivious_levels(
      policy, rows, ObliviousLeafState{std::move(root_counts), 0, n, root_class}, context.options,
      context.workers);
  TreeStructure::Oblivious result;
  result.levels = std::move(grown.levels);
  // The three lists run in parallel, one entry per leaf in growth order, and the row walk uses its
  // computed leaf index as the position in them.
  result.leaf_class_indices.reserve(grown.leaves.size());
  result.leaf_sample_counts.reserve(grown.leaves.size());
  result.leaf_class_counts.reserve(grown.leaves.size());
  for (auto& leaf : grown.leaves) {
    result.leaf_class_indices.push_back(leaf.class_index);
    // A leaf owns the half-open range [start, end) of the row list, so an empty leaf gives 0.
    result.leaf_sample_counts.push_back(leaf.end - leaf.start);
    result.leaf_class_counts.push_back(std::move(leaf.class_counts));
  }
  return result;
}

}  // namespace detail

}  // namespace gravelwick_core::tree::classifier
