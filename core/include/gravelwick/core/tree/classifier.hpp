#pragma once
// Classification trees: split scoring (class counts, Gini and entropy, the
// per-node class histograms), the binary (CART, randomized), multiway (ID3,
// C4.5) and oblivious growths, and the trained `DecisionTreeClassifier` with
// row prediction, tree export and training metadata.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "gravelwick/core/ir/training_metadata.hpp"
#include "gravelwick/core/ir/tree.hpp"
#include "gravelwick/core/tree/preprocessing.hpp"
#include "gravelwick/core/tree/common.hpp"
#include "gravelwick/core/types.hpp"

namespace gravelwick_data {
class TableAccess;
}  // namespace gravelwick_data

namespace gravelwick_core::tree {

// ---------------------------------------------------------------------------
// Trained tree

namespace tree_node {
struct Leaf {
  std::vector<std::size_t> class_counts{};
  std::size_t class_index = 0;  // majority of class_counts (ties to the lowest index)
  std::size_t sample_count = 0;

  bool operator==(const Leaf&) const = default;
};

// A multiway split: one branch per bin that occurred among the node's rows,
// ascending by bin. A row whose bin has no branch stops here.
struct Multiway {
  std::vector<std::pair<std::uint16_t, std::size_t>> branches{};  // (bin, child index)
  std::vector<std::size_t> class_counts{};
  std::size_t feature = 0;
  std::size_t class_index = 0;
  std::size_t sample_count = 0;
  double impurity = 0.0;
  double gain = 0.0;  // impurity decrease (Id3) or gain ratio (C45)

  bool operator==(const Multiway&) const = default;
};

// A threshold split: bin <= threshold_bin (false on a boolean column) goes left.
struct Binary {
  std::vector<std::size_t> class_counts{};
  std::size_t feature = 0;
  std::size_t left = 0;
  std::size_t right = 0;
  std::size_t sample_count = 0;
  double impurity = 0.0;
  double gain = 0.0;
  std::uint16_t threshold_bin = 0;

  bool operator==(const Binary&) const = default;
};
}  // namespace tree_node

struct TreeNode : std::variant<tree_node::Leaf, tree_node::Multiway, tree_node::Binary> {
  using Leaf = tree_node::Leaf;
  using Multiway = tree_node::Multiway;
  using Binary = tree_node::Binary;
  using variant::variant;

  bool operator==(const TreeNode&) const = default;
};

namespace tree_structure {
// Node list in post-order (children before parents, the root last).
struct Standard {
  std::vector<TreeNode> nodes{};
  std::size_t root = 0;

  bool operator==(const Standard&) const = default;
};

// One test per level; 2^levels leaves numbered with the first level as the
// most significant bit.
struct Oblivious {
  std::vector<ObliviousLevelSplit> levels{};
  std::vector<std::size_t> leaf_class_indices{};
  std::vector<std::size_t> leaf_sample_counts{};
  std::vector<std::vector<std::size_t>> leaf_class_counts{};

  bool operator==(const Oblivious&) const = default;
};
}  // namespace tree_structure

struct TreeStructure : std::variant<tree_structure::Standard, tree_structure::Oblivious> {
  using Standard = tree_structure::Standard;
  using Oblivious = tree_structure::Oblivious;
  using variant::variant;

  bool operator==(const TreeStructure&) const = default;
};

// A trained classification tree; immutable after training.
struct DecisionTreeClassifier {
  TreeTrainingOptions options{};
  std::vector<double> class_labels{};  // distinct targets, ascending in the IEEE total order
  std::vector<FeaturePreprocessing> feature_preprocessing{};
  TreeStructure structure{};
  std::size_t n_features = 0;
  std::size_t canaries = 0;
  TreeType tree_type = TreeType::Cart;
  Criterion criterion = Criterion::Gini;

  // The predicted class label of `row` (a label value, not its index).
  double predict_row(const gravelwick_data::TableAccess& table, std::size_t row) const;
  // Class counts of the node (or leaf) the row reaches divided by their sum,
  // in label order; all zeros when the sum is 0.
  std::vector<double> predict_proba_row(const gravelwick_data::TableAccess& table, std::size_t row) const;

  ir::TreeDefinition to_ir_tree() const;
  ir::TrainingMetadata training_metadata() const;

  bool operator==(const DecisionTreeClassifier&) const = default;
};

// ---------------------------------------------------------------------------
// Split scoring

namespace classifier {

// Counts of the given rows per class.
std::vector<std::size_t> class_counts(std::span<const std::size_t> rows, std::span<const std::size_t> class_indices,
                                      std::size_t n_classes);

// Index of the largest count; ties go to the lowest index; 0 for no counts.
template <typename Count>
std::size_t majority_class(std::span<const Count> counts) {
  std::size_t best = 0;
  for (std::size_t k = 1; k < counts.size(); ++k) {
    if (counts[k] > counts[best]) best = k;
  }
  return best;
}

// Impurity of `counts` describing `n` rows: Gini = 1 - sum (c/n)^2 with the
// sum starting at -0.0; entropy = -sum p log2 p starting at -0.0 (so a pure
// node gives -0.0). Zero counts are skipped. Any other criterion is an
// internal error.
[[noreturn]] void unsupported_impurity_criterion();

template <typename Count>
[[gnu::always_inline]] inline double impurity(const Count* counts, std::size_t n_classes, std::size_t n,
                                              Criterion criterion) {
  const double nf = static_cast<double>(n);
  if (criterion == Criterion::Gini) {
    double sum = -0.0;
    for (std::size_t k = 0; k < n_classes; ++k) {
      if (counts[k] == 0) continue;
      const double p = static_cast<double>(counts[k]) / nf;
      sum = sum + p * p;
    }
    return 1.0 - sum;
  }
  if (criterion == Criterion::Entropy) {
    double h = -0.0;
    for (std::size_t k = 0; k < n_classes; ++k) {
      if (counts[k] == 0) continue;
      const double p = static_cast<double>(counts[k]) / nf;
      h = h - p * std::log2(p);
    }
    return h;
  }
  unsupported_impurity_criterion();
}

template <typename Count>
double impurity(std::span<const Count> counts, std::size_t n, Criterion criterion) {
  return impurity(counts.data(), counts.size(), n, criterion);
}

// I_P - ((n_L / n) * I_L + (n_R / n) * I_R), in that order of operations.
inline double split_gain(double parent_impurity, std::size_t n, std::size_t n_left, double left_impurity,
                         std::size_t n_right, double right_impurity) {
  const double nf = static_cast<double>(n);
  const double wl = static_cast<double>(n_left) / nf;
  const double wr = static_cast<double>(n_right) / nf;
  return parent_impurity - (wl * left_impurity + wr * right_impurity);
}

// Per-node class histograms of every binned column, in one flat buffer:
// column c occupies n_bins(c) * n_classes counts at offset(c), entry
// (bin, class) at bin * n_classes + class. A boolean column has two bins,
// false (0) and true (1); a numeric column has numeric_bin_cap() bins.
// A bin's count is zero exactly when no node row has it, so the observed bins
// are the bins with a non-zero total.
class ClassHistogramLayout {
 public:
  ClassHistogramLayout() = default;
  ClassHistogramLayout(const gravelwick_data::TableAccess& table, std::size_t n_classes);

  std::size_t n_columns() const { return binary_.size(); }
  std::size_t n_classes() const { return n_classes_; }
  std::size_t numeric_bin_cap() const { return cap_; }
  std::size_t total() const { return total_; }
  bool is_binary(std::size_t column) const { return binary_[column] != 0; }
  std::size_t n_bins(std::size_t column) const { return binary_[column] ? 2 : cap_; }
  std::size_t offset(std::size_t column) const { return offsets_[column]; }

 private:
  std::size_t n_classes_ = 0;
  std::size_t cap_ = 0;
  std::size_t total_ = 0;
  std::vector<std::size_t> offsets_;
  std::vector<std::uint8_t> binary_;
};

using HistogramCount = std::uint32_t;

// One column's histogram inside a flat buffer.
struct ColumnClassHistogram {
  const HistogramCount* counts = nullptr;
  std::size_t n_bins = 0;
  std::size_t n_classes = 0;
  bool binary = false;

  std::uint64_t bin_total(std::size_t bin) const {
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < n_classes; ++k) total += counts[bin * n_classes + k];
    return total;
  }
  // The bins holding at least one row, ascending.
  std::vector<std::uint16_t> observed_bins() const;
};

// An owned set of histograms of one node (the value form of the flat buffer).
struct ClassificationNodeHistograms {
  ClassHistogramLayout layout;
  std::vector<HistogramCount> counts;

  ColumnClassHistogram column(std::size_t c) const {
    return {counts.data() + layout.offset(c), layout.n_bins(c), layout.n_classes(), layout.is_binary(c)};
  }
};

// Histograms of `rows` over every binned column, in column order.
ClassificationNodeHistograms build_classification_node_histograms(const gravelwick_data::TableAccess& table,
                                                                  std::span<const std::size_t> class_indices,
                                                                  std::span<const std::size_t> rows,
                                                                  std::size_t n_classes);

// Parent minus child, column by column (the histograms of the child's
// sibling). Layouts must match ("histogram shapes must match").
ClassificationNodeHistograms subtract_classification_histograms(const ClassificationNodeHistograms& parent,
                                                                const ClassificationNodeHistograms& child);

// Scoring context of one node.
struct ClassificationScoringContext {
  std::size_t n_classes = 0;
  std::size_t min_samples_leaf = 1;
  Criterion criterion = Criterion::Gini;
};

// Best split of one column at a node of `n` rows with class counts
// `parent_counts`, from its histogram. Cart: the best threshold among the
// observed bins (ties to the lowest bin); Randomized: one threshold drawn
// among the observed bins with the seed `fold.threshold_seed(feature,
// kClassifierThresholdSeed)` (kept whatever the sign of its gain, dropped when
// a side has fewer than min_samples_leaf rows); a boolean column: the
// false/true split for both. Other tree types yield none.
std::optional<SplitChoice> score_binary_split_choice_from_hist(const ClassificationScoringContext& context,
                                                               const ColumnClassHistogram& histogram,
                                                               std::size_t feature, std::size_t n,
                                                               std::span<const std::size_t> parent_counts,
                                                               TreeType tree_type, const RandomizedRowFold& fold);

// The same with the node's rows (the randomized seed is folded from them).
std::optional<SplitChoice> score_binary_split_choice_from_hist(const ClassificationScoringContext& context,
                                                               const ColumnClassHistogram& histogram,
                                                               std::size_t feature,
                                                               std::span<const std::size_t> rows,
                                                               std::span<const std::size_t> parent_counts,
                                                               TreeType tree_type);

// The boolean column scorer: none when a side has fewer than
// min_samples_leaf rows, else threshold 0 with the false side on the left.
std::optional<SplitChoice> score_binary_cart_split_choice_from_counts(
    std::size_t min_samples_leaf, Criterion criterion, std::size_t feature, std::span<const std::size_t> parent_counts,
    std::span<const std::size_t> false_class_counts, std::size_t false_count,
    std::span<const std::size_t> true_class_counts, std::size_t true_count);

// Result of scoring one column for a multiway split.
struct MultiwaySplitChoice {
  std::vector<std::uint16_t> bins{};  // branch bins, ascending
  std::size_t feature = 0;
  double score = 0.0;

  bool operator==(const MultiwaySplitChoice&) const = default;
};

// Multiway scoring of one column over the node's rows: one branch per
// occurring bin; none with fewer than 2 branches or a branch below
// min_samples_leaf; score = impurity decrease, divided by the split
// information when `use_gain_ratio` (none when that is 0).
std::optional<MultiwaySplitChoice> score_multiway_split_choice(const gravelwick_data::TableAccess& table,
                                                               std::span<const std::size_t> class_indices,
                                                               const ClassificationScoringContext& context,
                                                               std::size_t feature,
                                                               std::span<const std::size_t> rows,
                                                               bool use_gain_ratio);

// Growth state of one leaf of an oblivious tree.
struct ObliviousLeafState {
  std::vector<std::size_t> class_counts{};
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t class_index = 0;
};

// Level score of one column over all current leaves (an oblivious level).
std::optional<SplitChoice> score_oblivious_split(const gravelwick_data::TableAccess& table,
                                                 std::span<const std::size_t> rows,
                                                 std::span<const std::size_t> class_indices, std::size_t feature,
                                                 std::span<const ObliviousLeafState> leaves, std::size_t n_classes,
                                                 Criterion criterion, std::size_t min_samples_leaf);

// The oblivious level threshold rule, shared with the regression learners.
using tree::select_best_positive_level_split;

// ---------------------------------------------------------------------------
// Training

// The row-major bins a classification growth over a table reads: its binned
// columns, then each row's class (its index among the table's class labels)
// as one more byte. Built once for a table, it serves every growth over a
// row sample of the table whose class labels are the table's (see
// SampledClassRows). Empty when the table has no rows, a target that is not
// finite, more than 256 classes, or columns the copy cannot hold.
RowMajorBins classifier_row_major(const gravelwick_data::TableAccess& table, bool parallel);

// A growth's table as a row sample of the table `base` was made from: view
// row i is the base table's row rows[i]. The growth then copies its rows'
// bins from `base` instead of reading every column through the sample; it
// reads the columns as before when its class labels are not the base
// table's (a sample that misses a class).
struct SampledClassRows {
  const RowMajorBins* base = nullptr;
  std::span<const std::size_t> rows;
};

// Grows one classification tree. Throws TargetError (learner
// Classification) for a table without rows or a non-finite target. The caller
// guarantees max_depth, min_samples_split and min_samples_leaf of at least 1,
// a tree type 0..4 and a criterion Gini or Entropy. With n_threads >= 2 the
// column work of large nodes runs in parallel on the current oneTBB arena; the
// tree does not depend on n_threads. Given `feature_preprocessing`, the tree
// keeps a copy of that list instead of capturing its own from `table`.
// Given `sampled`, the growth copies its rows' bins from the sample's base
// (the tree is the same).
DecisionTreeClassifier train_classifier(const gravelwick_data::TableAccess& table, TreeType tree_type,
                                        Criterion criterion, std::size_t n_threads,
                                        const TreeTrainingOptions& options,
                                        const std::vector<FeaturePreprocessing>* feature_preprocessing = nullptr,
                                        const SampledClassRows* sampled = nullptr);

// ---------------------------------------------------------------------------
// Export helpers

using tree::binary_split_ir;
using tree::oblivious_split_ir;
// Depth of `node` and of every node below it (iterative; nodes out of range or
// already visited are skipped, so a malformed rebuilt tree cannot loop).
void populate_depths(std::span<const TreeNode> nodes, std::size_t node, std::size_t depth,
                     std::span<std::size_t> depths);

}  // namespace classifier

}  // namespace gravelwick_core::tree
