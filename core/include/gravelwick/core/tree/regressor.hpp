#pragma once
// Regression trees: the trained `DecisionTreeRegressor` (also the tree type of
// gradient boosting) and the learner that grows CART, randomized and
// oblivious regression trees with the mean or the median criterion.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "gravelwick/core/ir/training_metadata.hpp"
#include "gravelwick/core/ir/tree.hpp"
#include "gravelwick/core/tree/preprocessing.hpp"
#include "gravelwick/core/tree/common.hpp"
#include "gravelwick/core/tree/regression_scoring.hpp"
#include "gravelwick/core/types.hpp"

namespace gravelwick_data {
class TableAccess;
}  // namespace gravelwick_data

namespace gravelwick_core::tree {

// Shape code of the regression learners.
enum class RegressionTreeKind : std::uint8_t { Cart = 0, Randomized = 1, Oblivious = 2 };

// Lower-case name of a kind as the model document writes it.
constexpr const char* lower_name(RegressionTreeKind kind) {
  switch (kind) {
    case RegressionTreeKind::Cart: return "cart";
    case RegressionTreeKind::Randomized: return "randomized";
    case RegressionTreeKind::Oblivious: return "oblivious";
  }
  return "unknown";
}

namespace regression_node {
struct Leaf {
  double value = 0.0;
  std::size_t sample_count = 0;
  std::optional<double> variance;  // absent only when no training row reached the leaf

  bool operator==(const Leaf&) const = default;
};

// Rows whose bin is at most `threshold_bin` go to `left`, the others to `right`.
struct Binary {
  std::size_t feature = 0;  // binned column index, always a real feature
  std::uint16_t threshold_bin = 0;
  std::size_t left = 0;
  std::size_t right = 0;
  std::size_t sample_count = 0;
  double impurity = 0.0;
  double gain = 0.0;
  std::optional<double> variance;

  bool operator==(const Binary&) const = default;
};
}  // namespace regression_node

struct RegressionNode : std::variant<regression_node::Leaf, regression_node::Binary> {
  using Leaf = regression_node::Leaf;
  using Binary = regression_node::Binary;
  using variant::variant;

  bool operator==(const RegressionNode&) const = default;
};

namespace regression_structure {
// A node tree in post-order (children before parents, the root last).
struct Standard {
  std::vector<RegressionNode> nodes;
  std::size_t root = 0;

  bool operator==(const Standard&) const = default;
};

// One test per level; 2^levels leaves, the first level the most significant bit.
struct Oblivious {
  std::vector<ObliviousLevelSplit> levels;
  std::vector<double> leaf_values;
  std::vector<std::size_t> leaf_sample_counts;
  std::vector<std::optional<double>> leaf_variances;

  bool operator==(const Oblivious&) const = default;
};
}  // namespace regression_structure

struct RegressionTreeStructure : std::variant<regression_structure::Standard, regression_structure::Oblivious> {
  using Standard = regression_structure::Standard;
  using Oblivious = regression_structure::Oblivious;
  using variant::variant;

  bool operator==(const RegressionTreeStructure&) const = default;
};

// A trained regression tree; immutable after training.
struct DecisionTreeRegressor {
  TreeTrainingOptions options;
  std::vector<FeaturePreprocessing> feature_preprocessing;
  RegressionTreeStructure structure;
  std::size_t n_features = 0;
  std::size_t canaries = 0;
  RegressionTreeKind tree_type = RegressionTreeKind::Cart;
  Criterion criterion = Criterion::Mean;

  // The value predicted for `row` of `table` (the training table or a
  // prediction input table with the same features).
  double predict_row(const gravelwick_data::TableAccess& table, std::size_t row) const;
  // The tree as a model-document record.
  ir::TreeDefinition to_ir_tree() const;
  // The settings the tree was trained with.
  ir::TrainingMetadata training_metadata() const;

  bool operator==(const DecisionTreeRegressor&) const = default;
};

namespace regressor {

// Grows one regression tree on `table`. `criterion` is Mean or Median; the
// options' depth and size minimums are at least 1. With `n_threads` >= 2 the
// columns of a node or level are scored in parallel on the oneTBB arena the
// caller runs in; the tree does not depend on the thread count (nor on
// `tuning`).
// Throws TargetError for an empty table or a non-finite target. Given
// `feature_preprocessing`, the tree keeps a copy of that list instead of
// capturing its own from `table`.
DecisionTreeRegressor train_regressor(const gravelwick_data::TableAccess& table, RegressionTreeKind tree_type,
                                      Criterion criterion, std::size_t n_threads,
                                      const TreeTrainingOptions& options,
                                      const std::vector<FeaturePreprocessing>* feature_preprocessing = nullptr,
                                      const GrowthTuning& tuning = {});

// Export helpers (shared with the other learners).
using tree::binary_split_ir;
using tree::oblivious_split_ir;

// Writes the depth of `node` and of every node below it into `depths`.
void populate_depths(std::span<const RegressionNode> nodes, std::size_t node, std::size_t depth,
                     std::span<std::size_t> depths);

}  // namespace regressor
}  // namespace gravelwick_core::tree
