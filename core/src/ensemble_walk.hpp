#pragma once
// Tree walks of ensemble prediction through the bulk column views: one view
// per binned column is fetched per call, then each row walks the tree reading
// bins without a virtual call per node.
//
// The walks follow the trees' own predict_row rules exactly. Child indexes
// and walk lengths are checked, so a malformed tree (one rebuilt from a
// hand-made document) stops with an internal error instead of reading outside
// its node list or walking in a cycle.
#include <cstddef>
#include <vector>

#include "gravelwick/core/tree/classifier.hpp"
#include "gravelwick/core/tree/regressor.hpp"
#include "gravelwick/data/table.hpp"

namespace gravelwick_core::detail {

class ColumnViews {
 public:
  explicit ColumnViews(const gravelwick_data::TableAccess& table) { reset(table); }
  ColumnViews() = default;

  void reset(const gravelwick_data::TableAccess& table) {
    const std::size_t n = table.binned_feature_count();
    views_.resize(n);
    for (std::size_t c = 0; c < n; ++c) views_[c] = table.binned_column_view(c);
    n_rows_ = table.n_rows();
  }

  std::size_t n_rows() const { return n_rows_; }

  std::uint16_t bin(std::size_t column, std::size_t row) const {
    GW_CHECK(column < views_.size(), "binned column index in bounds");
    return views_[column].bin(row);
  }

 private:
  std::vector<gravelwick_data::BinnedColumnView> views_;
  std::size_t n_rows_ = 0;
};

// What a classifier walk ends on: the class counts and class index of the
// node (or oblivious leaf) the row reached.
struct ClassifierStop {
  const std::vector<std::size_t>* class_counts;
  std::size_t class_index;
};

inline ClassifierStop walk_classifier(const tree::DecisionTreeClassifier& model, const ColumnViews& views,
                                      std::size_t row) {
  if (const auto* standard = std::get_if<tree::TreeStructure::Standard>(&model.structure)) {
    const auto& nodes = standard->nodes;
    std::size_t index = standard->root;
    for (std::size_t steps = 0;; ++steps) {
      GW_CHECK(index < nodes.size() && steps <= nodes.size(), "tree walk stays inside the node list");
      const tree::TreeNode& node = nodes[index];
      if (const auto* binary = std::get_if<tree::TreeNode::Binary>(&node)) {
        index = views.bin(binary->feature, row) > binary->threshold_bin ? binary->right : binary->left;
        continue;
      }
      if (const auto* multiway = std::get_if<tree::TreeNode::Multiway>(&node)) {
        const std::uint16_t bin = views.bin(multiway->feature, row);
        bool matched = false;
        for (const auto& [branch_bin, child] : multiway->branches) {
          if (branch_bin == bin) {
            index = child;
            matched = true;
            break;
          }
        }
        if (matched) continue;
        return {&multiway->class_counts, multiway->class_index};
      }
      const auto& leaf = std::get<tree::TreeNode::Leaf>(node);
      return {&leaf.class_counts, leaf.class_index};
    }
  }
  const auto& oblivious = std::get<tree::TreeStructure::Oblivious>(model.structure);
  std::size_t leaf = 0;
  for (const auto& level : oblivious.levels) {
    leaf = 2 * leaf + (views.bin(level.feature, row) > level.threshold_bin ? 1 : 0);
  }
  GW_CHECK(leaf < oblivious.leaf_class_indices.size() && leaf < oblivious.leaf_class_counts.size(),
           "oblivious leaf index in bounds");
  return {&oblivious.leaf_class_counts[leaf], oblivious.leaf_class_indices[leaf]};
}

inline double walk_regressor(const tree::DecisionTreeRegressor& model, const ColumnViews& views, std::size_t row) {
  if (const auto* standard = std::get_if<tree::RegressionTreeStructure::Standard>(&model.structure)) {
    const auto& nodes = standard->nodes;
    std::size_t index = standard->root;
    for (std::size_t steps = 0;; ++steps) {
      GW_CHECK(index < nodes.size() && steps <= nodes.size(), "tree walk stays inside the node list");
      const tree::RegressionNode& node = nodes[index];
      if (const auto* binary = std::get_if<tree::RegressionNode::Binary>(&node)) {
        index = views.bin(binary->feature, row) <= binary->threshold_bin ? binary->left : binary->right;
        continue;
      }
      return std::get<tree::RegressionNode::Leaf>(node).value;
    }
  }
  const auto& oblivious = std::get<tree::RegressionTreeStructure::Oblivious>(model.structure);
  std::size_t leaf = 0;
  for (const auto& level : oblivious.levels) {
    leaf = 2 * leaf + (views.bin(level.feature, row) > level.threshold_bin ? 1 : 0);
  }
  GW_CHECK(leaf < oblivious.leaf_values.size(), "oblivious leaf index in bounds");
  return oblivious.leaf_values[leaf];
}

// Class probabilities of a stop: counts divided by their sum (both as f64),
// all zeros when the sum is 0. Writes class_counts.size() values to `out`.
inline void stop_probabilities(const ClassifierStop& stop, double* out) {
  const auto& counts = *stop.class_counts;
  std::size_t sum = 0;
  for (const std::size_t c : counts) sum += c;
  if (sum == 0) {
    for (std::size_t k = 0; k < counts.size(); ++k) out[k] = 0.0;
    return;
  }
  const double total = static_cast<double>(sum);
  for (std::size_t k = 0; k < counts.size(); ++k) out[k] = static_cast<double>(counts[k]) / total;
}

}  // namespace gravelwick_core::detail
