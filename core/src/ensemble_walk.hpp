#pragma once
// Column views of a table fetched once, and the per-row walk of a regression
// tree through them (the boosting loop's fallback for trees it does not walk
// in blocks). Every prediction over many rows runs on the compiled layouts
// (runtime/model_plan.hpp).
//
// Child indexes and walk lengths are checked, so a malformed tree stops with
// an internal error instead of reading outside its node list or walking in a
// cycle.
#include <cstddef>
#include <cstdint>
#include <vector>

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

  std::size_t column_count() const { return views_.size(); }
  const gravelwick_data::BinnedColumnView& view(std::size_t column) const { return views_[column]; }

 private:
  std::vector<gravelwick_data::BinnedColumnView> views_;
  std::size_t n_rows_ = 0;
};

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

}  // namespace gravelwick_core::detail
