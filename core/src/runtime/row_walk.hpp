#pragma once
// Checked evaluation of one row of a compiled layout, reading bins from a
// table or from the compact bin matrix. Every index is checked and every walk
// is bounded by its node count, so a broken layout (only stored bytes can
// hold one) stops with an internal error instead of reading outside a list or
// looping. These walks serve inputs of fewer than 2 rows, standard
// classifiers, and every layout that did not pass the layout check.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "detail/finite_mean.hpp"
#include "gravelwick/core/ensemble/boosting_sampling.hpp"
#include "gravelwick/core/ensemble/forest.hpp"
#include "gravelwick/core/model/model_errors.hpp"
#include "gravelwick/core/probability_rows.hpp"
#include "gravelwick/core/runtime/binned_matrix.hpp"
#include "gravelwick/core/runtime/layouts.hpp"
#include "gravelwick/data/cancellation.hpp"
#include "gravelwick/data/errors.hpp"
#include "gravelwick/data/table.hpp"

namespace gravelwick_core::runtime {

// Bins of a table's binned columns (a feature index names its column; only
// real features are read).
struct TableBins {
  const gravelwick_data::TableAccess& table;
  std::uint16_t bin(std::uint64_t feature, std::size_t row) const {
    GW_CHECK(feature < table.n_features(), "feature index inside the input table");
    return table.binned_value(static_cast<std::size_t>(feature), row);
  }
};

// Bins of a table's binned columns through their bulk views, fetched once.
class ViewBins {
 public:
  explicit ViewBins(const gravelwick_data::TableAccess& table) : views_(table.binned_feature_count()) {
    for (std::size_t c = 0; c < views_.size(); ++c) views_[c] = table.binned_column_view(c);
  }
  std::uint16_t bin(std::uint64_t feature, std::size_t row) const {
    GW_CHECK(feature < views_.size(), "feature index inside the input table");
    return views_[static_cast<std::size_t>(feature)].bin(row);
  }

 private:
  std::vector<gravelwick_data::BinnedColumnView> views_;
};

struct MatrixBins {
  const ColumnMajorBinnedMatrix& matrix;
  std::uint16_t bin(std::uint64_t feature, std::size_t row) const { return matrix.bin(feature, row); }
};

// Calls row(r) for r in [0, n) on the calling thread; a cancelled call stops
// between blocks of rows.
template <typename Row>
void for_each_checked_row(std::size_t n, Row&& row) {
  constexpr std::size_t kCheckRows = 1024;
  for (std::size_t first = 0; first < n; first += kCheckRows) {
    gravelwick_data::throw_if_cancelled();
    const std::size_t end = std::min(n, first + kCheckRows);
    for (std::size_t r = first; r < end; ++r) row(r);
  }
}

// Label of the row's argmax (IEEE total order, ties to the lowest index).
inline double argmax_label(std::span<const double> row, const std::vector<double>& labels) {
  const std::size_t k = argmax_class_index(row);
  GW_CHECK(k < labels.size(), "index out of range: class index names a class label");
  return labels[k];
}

// Index of the leaf a flat layout's walk from node 0 ends on.
template <typename Node, typename Bins>
std::size_t flat_leaf(const std::vector<Node>& nodes, const Bins& bins, std::size_t row) {
  std::uint64_t i = 0;
  for (std::size_t steps = 0;; ++steps) {
    GW_CHECK(i < nodes.size() && steps < nodes.size(), "index out of range: flat walk stays inside its node list");
    const auto* branch = std::get_if<OptimizedBranch>(&nodes[i]);
    if (branch == nullptr) return static_cast<std::size_t>(i);
    const bool greater = bins.bin(branch->feature_index, row) > branch->threshold_bin;
    i = greater == branch->jump_if_greater ? branch->jump_index : i + 1;
  }
}

// Leaf index of an oblivious layout; stops as soon as the index reaches the
// leaf count (it never decreases), so no level count can wrap it.
template <typename Layout, typename Bins>
std::size_t oblivious_leaf(const Layout& layout, const Bins& bins, std::size_t row) {
  const std::size_t depth = std::min(layout.feature_indices.size(), layout.threshold_bins.size());
  const std::uint64_t leaves = layout.leaf_values.size();
  std::uint64_t index = 0;
  GW_CHECK(index < leaves, "index out of range: oblivious leaf index inside the leaf list");
  for (std::size_t l = 0; l < depth; ++l) {
    index = index * 2 + (bins.bin(layout.feature_indices[l], row) > layout.threshold_bins[l] ? 1 : 0);
    GW_CHECK(index < leaves, "index out of range: oblivious leaf index inside the leaf list");
  }
  return static_cast<std::size_t>(index);
}

template <typename Bins>
std::vector<double> row_probabilities(const OptimizedRuntime& runtime, const Bins& bins, std::size_t row);

// The element-wise mean over a forest's `count` members (at least one) of
// the vectors member(t) gives: a member's entries past the first member's
// length are left out, and one shorter than it adds to its own length only.
template <typename Member>
std::vector<double> member_mean(std::size_t count, Member&& member) {
  std::vector<double> acc = member(0);
  for (std::size_t t = 1; t < count; ++t) {
    const std::vector<double> values = member(t);
    const std::size_t common = std::min(acc.size(), values.size());
    for (std::size_t j = 0; j < common; ++j) acc[j] += values[j];
  }
  const auto members = static_cast<double>(count);
  for (double& v : acc) v /= members;
  if (!detail::all_finite(acc.data(), acc.size())) {
    detail::ScaledMeans scaled(count, acc.size());
    for (std::size_t t = 0; t < count; ++t) {
      const std::vector<double> values = member(t);
      scaled.add(values.data(), values.size());
    }
    scaled.finish(acc.data());
  }
  return acc;
}

// A copy of a stored probability row, which has at least one class.
inline const std::vector<double>& stored_row(const std::vector<double>& row) {
  GW_CHECK(!row.empty(), "classification probability row is non-empty");
  return row;
}

// The value of one row: a regression value or a class label. Boosted sums
// start at negative zero and add the base score last.
template <typename Bins>
double row_value(const OptimizedRuntime& runtime, const Bins& bins, std::size_t row) {
  using R = OptimizedRuntime;
  switch (runtime.kind()) {
    case R::Kind::BinaryRegressor: {
      const auto& nodes = std::get<R::BinaryRegressor>(runtime).nodes;
      return std::get<OptimizedBinaryRegressorNode::Leaf>(nodes[flat_leaf(nodes, bins, row)]).value;
    }
    case R::Kind::ObliviousRegressor: {
      const auto& layout = std::get<R::ObliviousRegressor>(runtime);
      return layout.leaf_values[oblivious_leaf(layout, bins, row)];
    }
    case R::Kind::ForestRegressor: {
      const auto& trees = std::get<R::ForestRegressor>(runtime).trees;
      GW_CHECK(!trees.empty(), "index out of range: regression forest has members");
      double sum = -0.0;
      for (const R& tree : trees) sum += row_value(tree, bins, row);
      return detail::mean_in_range(
          sum / static_cast<double>(trees.size()), trees.size(),
          [&](std::size_t t) { return row_value(trees[t], bins, row); }, -0.0);
    }
    case R::Kind::BoostedRegressor: {
      const auto& layout = std::get<R::BoostedRegressor>(runtime);
      const std::size_t m = std::min(layout.trees.size(), layout.tree_weights.size());
      double acc = -0.0;
      for (std::size_t i = 0; i < m; ++i) acc += layout.tree_weights[i] * row_value(layout.trees[i], bins, row);
      return layout.base_score + acc;
    }
    default: {
      GW_CHECK(runtime.is_classifier(), "classifier runtime supports probability prediction");
      std::vector<double> p;
      try {
        p = row_probabilities(runtime, bins, row);
      } catch (const PredictError&) {
        GW_CHECK(false, "classifier runtime supports probability prediction");
      }
      const std::vector<double>* labels = nullptr;
      std::visit(
          [&](const auto& layout) {
            if constexpr (requires { layout.class_labels; }) labels = &layout.class_labels;
          },
          static_cast<const R::variant&>(runtime));
      return argmax_label(p, *labels);
    }
  }
}

// Where the walk of one row through a single-tree classifier stops: the leaf
// node (flat layouts), the leaf (oblivious layouts), or the leaf or multiway
// node without a branch for the row's bin (standard layouts, indexed as their
// node list).
template <typename Bins>
std::size_t classifier_stop(const OptimizedRuntime& runtime, const Bins& bins, std::size_t row) {
  using R = OptimizedRuntime;
  switch (runtime.kind()) {
    case R::Kind::BinaryClassifier:
      return flat_leaf(std::get<R::BinaryClassifier>(runtime).nodes, bins, row);
    case R::Kind::ObliviousClassifier:
      return oblivious_leaf(std::get<R::ObliviousClassifier>(runtime), bins, row);
    case R::Kind::StandardClassifier: {
      const auto& layout = std::get<R::StandardClassifier>(runtime);
      const auto& nodes = layout.nodes;
      std::uint64_t i = layout.root;
      for (std::size_t steps = 0;; ++steps) {
        GW_CHECK(i < nodes.size() && steps < nodes.size(), "index out of range: tree walk stays inside its node list");
        const OptimizedClassifierNode& node = nodes[i];
        if (std::holds_alternative<OptimizedClassifierNode::Leaf>(node)) return static_cast<std::size_t>(i);
        if (const auto* binary = std::get_if<OptimizedClassifierNode::Binary>(&node)) {
          i = binary->children[bins.bin(binary->feature_index, row) > binary->threshold_bin ? 1 : 0];
          continue;
        }
        const auto& multiway = std::get<OptimizedClassifierNode::Multiway>(node);
        const std::uint16_t bin = bins.bin(multiway.feature_index, row);
        if (bin > multiway.max_bin_index) return static_cast<std::size_t>(i);
        GW_CHECK(bin < multiway.child_lookup.size(), "index out of range: bin inside the child lookup");
        const std::uint64_t child = multiway.child_lookup.entry(bin);
        if (child == kEmptyChildLookupEntry) return static_cast<std::size_t>(i);
        i = child;
      }
    }
    default:
      break;
  }
  GW_CHECK(false, "single-tree classifier layout");
  return 0;
}

// The label `stop_labels` give at the stop of the row's walk through a
// single-tree classifier.
template <typename Bins>
double stop_label(const OptimizedRuntime& runtime, const std::vector<double>& stop_labels, const Bins& bins,
                  std::size_t row) {
  const std::size_t stop = classifier_stop(runtime, bins, row);
  GW_CHECK(stop < stop_labels.size(), "index out of range: a label for every stop of the layout");
  return stop_labels[stop];
}

// The stored probability row of one row of a single-tree classifier.
template <typename Bins>
const std::vector<double>& tree_probabilities(const OptimizedRuntime& runtime, const Bins& bins, std::size_t row) {
  using R = OptimizedRuntime;
  const std::size_t stop = classifier_stop(runtime, bins, row);
  switch (runtime.kind()) {
    case R::Kind::BinaryClassifier:
      return stored_row(std::get<OptimizedBinaryClassifierNode::Leaf>(std::get<R::BinaryClassifier>(runtime).nodes[stop])
                            .probabilities);
    case R::Kind::ObliviousClassifier:
      return stored_row(std::get<R::ObliviousClassifier>(runtime).leaf_values[stop]);
    default: {
      const OptimizedClassifierNode& node = std::get<R::StandardClassifier>(runtime).nodes[stop];
      if (const auto* leaf = std::get_if<OptimizedClassifierNode::Leaf>(&node)) return stored_row(leaf->probabilities);
      return stored_row(std::get<OptimizedClassifierNode::Multiway>(node).fallback_probabilities);
    }
  }
}

// The probability row of one row. Throws PredictError for a regression
// layout.
template <typename Bins>
std::vector<double> row_probabilities(const OptimizedRuntime& runtime, const Bins& bins, std::size_t row) {
  using R = OptimizedRuntime;
  switch (runtime.kind()) {
    case R::Kind::BinaryClassifier:
    case R::Kind::StandardClassifier:
    case R::Kind::ObliviousClassifier:
      return tree_probabilities(runtime, bins, row);
    case R::Kind::ForestClassifier: {
      const auto& trees = std::get<R::ForestClassifier>(runtime).trees;
      GW_CHECK(!trees.empty(), "index out of range: classification forest has members");
      return member_mean(trees.size(), [&](std::size_t t) { return row_probabilities(trees[t], bins, row); });
    }
    case R::Kind::BoostedBinaryClassifier: {
      const auto& layout = std::get<R::BoostedBinaryClassifier>(runtime);
      const std::size_t m = std::min(layout.trees.size(), layout.tree_weights.size());
      double acc = -0.0;
      for (std::size_t i = 0; i < m; ++i) acc += layout.tree_weights[i] * row_value(layout.trees[i], bins, row);
      const double p = boosting::sigmoid(layout.base_score + acc);
      return {1.0 - p, p};
    }
    default:
      throw PredictError::probability_prediction_requires_classification();
  }
}

// Calls use(p) with the probability row of one row: a single tree's stored
// row without a copy, else row_probabilities.
template <typename Bins, typename Use>
void with_row_probabilities(const OptimizedRuntime& runtime, const Bins& bins, std::size_t row, Use&& use) {
  using R = OptimizedRuntime;
  switch (runtime.kind()) {
    case R::Kind::BinaryClassifier:
    case R::Kind::StandardClassifier:
    case R::Kind::ObliviousClassifier:
      use(tree_probabilities(runtime, bins, row));
      return;
    default:
      use(row_probabilities(runtime, bins, row));
  }
}

// The probability rows of rows [0, n), walked in order on the calling thread
// (a cancelled call stops between blocks of rows): row_at(r, put) hands row
// r to put, as a span or vector. Every row has the first row's length.
template <typename RowAt>
ProbabilityRows collect_probability_rows(std::size_t n, RowAt&& row_at) {
  std::vector<double> flat;
  std::size_t width = 0;
  for_each_checked_row(n, [&](std::size_t row) {
    row_at(row, [&](std::span<const double> p) {
      if (row == 0) {
        width = p.size();
        flat.resize(n * width);
      }
      GW_CHECK(p.size() == width, "probability rows have equal lengths");
      std::copy(p.begin(), p.end(), flat.begin() + static_cast<std::ptrdiff_t>(row * width));
    });
  });
  return ProbabilityRows(std::move(flat), n, width);
}

}  // namespace gravelwick_core::runtime
