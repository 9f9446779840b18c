#pragma once
// What every trained single tree records beside its structure.
#include <utility>
#include <vector>

#include "gravelwick/core/tree/preprocessing.hpp"
#include "gravelwick/core/tree/options.hpp"
#include "gravelwick/core/types.hpp"
#include "gravelwick/data/table.hpp"

namespace gravelwick_core::tree::detail {

// Sets the tree's growth options, feature preprocessing, feature and canary
// counts (those of `table`, the table it was trained on), tree type and
// criterion.
template <typename Tree, typename Kind>
void record_training_inputs(Tree& tree, const gravelwick_data::TableAccess& table, const TreeTrainingOptions& options,
                            std::vector<FeaturePreprocessing> feature_preprocessing, Kind tree_type,
                            Criterion criterion) {
  tree.options = options;
  tree.feature_preprocessing = std::move(feature_preprocessing);
  tree.n_features = table.n_features();
  tree.canaries = table.canaries();
  tree.tree_type = tree_type;
  tree.criterion = criterion;
}

}  // namespace gravelwick_core::tree::detail
