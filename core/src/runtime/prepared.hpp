#pragma once
// The evaluation form of a compiled runtime, built once per optimized model.
//
// A layout that passes runtime_layout_is_valid gets compact kernel data
// (16-byte flat nodes whose leaves loop onto themselves, oblivious levels,
// probability rows back to back with their argmax label); the fast kernels
// read only that and never check an index. Any other layout is evaluated by
// the checked walks of row_walk.hpp, which read the stored layout itself.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gravelwick/core/runtime/layouts.hpp"

namespace gravelwick_core::runtime {

// Binary test of the fast kernels: next node = child[bin > threshold]. A leaf
// tests nothing and loops onto itself (threshold 0xFFFF, both children self).
struct FlatNode {
  std::uint32_t feature;
  std::uint16_t threshold;
  std::uint16_t is_leaf;
  std::uint32_t child[2];
};
static_assert(sizeof(FlatNode) == 16, "flat nodes stay 16 bytes");

struct PreparedLayout {
  OptimizedRuntime::Kind kind = OptimizedRuntime::Kind::BinaryRegressor;
  // Evaluated by the fast kernels (the layout and all its members are valid).
  bool fast = false;
  // 1 + the largest feature index any test of the layout or its members
  // reads (0 when none does).
  std::uint64_t features_needed = 0;

  // Flat binary layouts: the nodes in layout order and the longest
  // root-to-leaf path, in tests.
  std::vector<FlatNode> nodes;
  std::uint32_t depth = 0;
  // Flat layouts of depth at most kCompleteDepth, also as a complete tree in
  // level order (node i has children 2i + 1 and 2i + 2): test i is
  // (feature << 16) | threshold, a leaf above the last level becomes tests no
  // bin passes (0xFFFF) down to the last level, and complete_leaf maps each
  // of the 2^depth last-level slots to the layout node of its leaf.
  std::vector<std::uint32_t> complete_tests;
  std::vector<std::uint32_t> complete_leaf;
  // The tests of the complete tree that a u8 bin can pass (threshold below
  // 255), level by level: level l is complete_active[complete_level_starts[l]
  // .. complete_level_starts[l + 1]), `node` numbering the level's slots.
  struct ActiveTest {
    std::uint32_t feature;
    std::uint8_t threshold;
    std::uint8_t node;
  };
  std::vector<ActiveTest> complete_active;
  // Regression: the leaf value of each last-level slot.
  std::vector<double> complete_values;
  std::vector<std::uint32_t> complete_level_starts;
  // Oblivious layouts: one test per level.
  std::vector<std::uint32_t> level_features;
  std::vector<std::uint16_t> level_thresholds;

  // Regression: leaf value per node index (flat) or per leaf (oblivious).
  std::vector<double> values;
  // Single-tree classifiers: the probability row of each node index (flat)
  // or leaf (oblivious), `width` entries each, back to back, and the label
  // of each row's argmax.
  std::vector<double> rows;
  std::vector<double> row_labels;
  // Single-tree classifiers compiled from a model's tree: the label of the
  // class the tree stores at each stop of a walk (indexed as classifier_stop
  // indexes it). In a trained tree that is the stop's argmax, except where
  // the stop's row is all zeros: a leaf without training rows keeps the
  // class of the node it came from. Fast layouts also hold it as their row
  // labels. Empty for every other layout, which answers argmax labels.
  std::vector<double> stop_labels;
  // Classifier layouts: entries per probability row.
  std::size_t width = 0;
  // Ensembles: class labels (classifiers), and for boosted layouts the
  // weights of the members that count (the shorter of the two lists) and
  // the base score.
  std::vector<double> labels;
  std::vector<double> weights;
  double base_score = 0.0;

  // Ensembles: one per member, in member order.
  std::vector<PreparedLayout> members;
};

inline constexpr std::uint32_t kCompleteDepth = 8;

// The evaluation form of `runtime`; `stop_labels` (see above) only for a
// single-tree classifier compiled from the tree they come from.
PreparedLayout prepare_layout(const OptimizedRuntime& runtime, std::vector<double> stop_labels = {});

}  // namespace gravelwick_core::runtime
