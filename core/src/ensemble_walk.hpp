#pragma once
// Tree walks of ensemble prediction through the bulk column views: one view
// per binned column is fetched per call, then each row walks the tree reading
// bins without a virtual call per node.
//
// The walks follow the trees' own predict_row rules exactly. Child indexes
// and walk lengths are checked, so a malformed tree (one rebuilt from a
// hand-made document) stops with an internal error instead of reading outside
// its node list or walking in a cycle.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "gravelwick/core/runtime/layouts.hpp"
#include "gravelwick/core/tree/classifier.hpp"
#include "gravelwick/core/tree/regressor.hpp"
#include "gravelwick/data/cancellation.hpp"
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
// all zeros when the sum is 0; the optimized layouts' leaf rows, exactly.
// Writes class_counts.size() values to `out`.
inline void stop_probabilities(const ClassifierStop& stop, double* out) {
  normalized_probabilities_from_counts(*stop.class_counts, out);
}


// ---------------------------------------------------------------------------
// Block prediction over flattened trees.
//
// Each tree is flattened once per predict call into a compact node array
// (slot of the column in the block scratch, threshold, children; a negative
// child ~k names leaf k). Rows go through in blocks: the bins of every column
// any tree reads are gathered into a small row-major scratch (one storage
// switch per column and block), then each tree in member order walks every
// row of the block. Per row, trees are therefore still visited in member
// order, so sums keep their order and results are those of the per-row walks.
//
// A tree that cannot be flattened safely (multiway nodes, children or
// features out of range, shared or cyclic nodes, short oblivious leaf lists)
// or that is large next to the number of rows keeps the per-row walk above,
// with its checks.

// Rows per block: scratch of kPredictBlock x (columns read) u16.
inline constexpr std::size_t kPredictBlock = 128;  // a multiple of FlatShape::kLanes

struct FlatNode {
  std::uint32_t slot;
  std::uint16_t threshold;  // bin <= threshold goes left
  std::int32_t left;
  std::int32_t right;
};

struct FlatLevel {
  std::uint32_t slot;
  std::uint16_t threshold;
};

// Column -> scratch slot, assigned in first-use order.
class SlotMap {
 public:
  explicit SlotMap(std::size_t column_count) : slot_of_column_(column_count, -1) {}

  bool slot(std::size_t column, std::uint32_t& out) {
    if (column >= slot_of_column_.size()) return false;
    if (slot_of_column_[column] < 0) {
      slot_of_column_[column] = static_cast<std::int32_t>(columns_.size());
      columns_.push_back(column);
    }
    out = static_cast<std::uint32_t>(slot_of_column_[column]);
    return true;
  }
  const std::vector<std::size_t>& columns() const { return columns_; }

 private:
  std::vector<std::int32_t> slot_of_column_;
  std::vector<std::size_t> columns_;
};

struct FlatShape {
  bool flat = false;
  bool oblivious = false;
  // Standard trees: every node is in `nodes`, a leaf as a node whose children
  // are itself (its threshold 0xFFFF sends every bin left), so a walk may take
  // more steps than the leaf's depth and stay on the leaf.
  std::int32_t root = 0;
  std::size_t depth = 0;  // largest number of splits on a root-to-leaf path
  std::vector<FlatNode> nodes;
  std::vector<std::uint32_t> leaf_of;  // leaf number of each node (leaves only)
  std::vector<FlatLevel> levels;
  std::vector<std::size_t> leaf_source;  // standard trees: source node index of each leaf

  // Leaf numbers of rows 0 .. count - 1 of `block` written to `out`.
  template <typename Block>
  void leaves(const Block& block, std::size_t count, std::uint32_t* out) const {
    if (oblivious) {
      for (std::size_t i = 0; i < count; ++i) {
        const auto* bins = block.row(i);
        std::uint32_t leaf = 0;
        for (const FlatLevel& level : levels) leaf = 2 * leaf + (bins[level.slot] > level.threshold ? 1 : 0);
        out[i] = leaf;
      }
      return;
    }
    const FlatNode* base = nodes.data();
    if (depth > kLockstepDepth) {
      for (std::size_t i = 0; i < count; ++i) {
        const auto* bins = block.row(i);
        std::int32_t index = root;
        for (;;) {
          const FlatNode& node = base[index];
          const std::int32_t next = bins[node.slot] <= node.threshold ? node.left : node.right;
          if (next == index) break;
          index = next;
        }
        out[i] = leaf_of[static_cast<std::size_t>(index)];
      }
      return;
    }
    // Shallow trees: kLanes rows step together `depth` times without a
    // branch per node. The block scratch holds whole lanes, so rows past
    // `count` read stale bins and are dropped.
    for (std::size_t first = 0; first < count; first += kLanes) {
      std::int32_t index[kLanes];
      decltype(block.row(0)) bins[kLanes];
      for (std::size_t l = 0; l < kLanes; ++l) {
        index[l] = root;
        bins[l] = block.row(first + l);
      }
      for (std::size_t d = 0; d < depth; ++d) {
        for (std::size_t l = 0; l < kLanes; ++l) {
          const FlatNode& node = base[index[l]];
          index[l] = bins[l][node.slot] <= node.threshold ? node.left : node.right;
        }
      }
      const std::size_t lanes = std::min(kLanes, count - first);
      for (std::size_t l = 0; l < lanes; ++l) out[first + l] = leaf_of[static_cast<std::size_t>(index[l])];
    }
  }

  static constexpr std::size_t kLanes = 8;
  static constexpr std::size_t kLockstepDepth = 24;
};
static_assert(kPredictBlock % FlatShape::kLanes == 0, "blocks hold whole lanes");

// Whether a tree of `node_count` nodes is worth flattening for `n_rows` rows.
inline bool worth_flattening(std::size_t node_count, std::size_t n_rows) {
  return node_count <= 4 * n_rows + 64;
}

// Flattens a node list in pre-order from `root`. `split(node, feature,
// threshold, left, right)` returns 1 for a binary split, 0 for a leaf, -1 for
// anything the flat walk does not handle.
template <typename Node, typename Split>
inline void flatten_standard(const std::vector<Node>& nodes, std::size_t root, SlotMap& slots, FlatShape& shape,
                             Split&& split) {
  shape = FlatShape{};
  const std::size_t limit = std::size_t{1} << 30;
  if (nodes.size() >= limit || root >= nodes.size()) return;
  std::vector<char> seen(nodes.size(), 0);
  // Pending nodes: source node, where its flat reference goes (parent flat
  // index * 2 + (0 left, 1 right), or kRootRef for the root), its depth.
  struct Pending {
    std::size_t node;
    std::size_t ref;
    std::size_t depth;
  };
  std::vector<Pending> stack;
  const std::size_t kRootRef = static_cast<std::size_t>(-1);
  stack.push_back({root, kRootRef, 0});
  std::vector<FlatNode>& out = shape.nodes;
  while (!stack.empty()) {
    const Pending pending = stack.back();
    stack.pop_back();
    const std::size_t index = pending.node;
    if (index >= nodes.size() || seen[index]) return;
    seen[index] = 1;
    std::size_t feature = 0, left = 0, right = 0;
    std::uint16_t threshold = 0;
    const int kind = split(nodes[index], feature, threshold, left, right);
    if (kind < 0) return;
    const auto self = static_cast<std::int32_t>(out.size());
    if (kind == 0) {
      out.push_back(FlatNode{0, 0xFFFF, self, self});
      shape.leaf_of.push_back(static_cast<std::uint32_t>(shape.leaf_source.size()));
      shape.leaf_source.push_back(index);
      shape.depth = std::max(shape.depth, pending.depth);
    } else {
      std::uint32_t slot = 0;
      if (!slots.slot(feature, slot)) return;
      out.push_back(FlatNode{slot, threshold, 0, 0});
      shape.leaf_of.push_back(0);
      const auto at = static_cast<std::size_t>(self);
      stack.push_back({right, at * 2 + 1, pending.depth + 1});
      stack.push_back({left, at * 2, pending.depth + 1});
    }
    if (pending.ref == kRootRef) {
      shape.root = self;
    } else if (pending.ref % 2 == 0) {
      out[pending.ref / 2].left = self;
    } else {
      out[pending.ref / 2].right = self;
    }
  }
  shape.flat = true;
}

inline void flatten_oblivious(const std::vector<tree::ObliviousLevelSplit>& levels, std::size_t leaf_count,
                              SlotMap& slots, FlatShape& shape) {
  shape = FlatShape{};
  if (levels.size() > 30 || leaf_count < (std::size_t{1} << levels.size())) return;
  for (const auto& level : levels) {
    std::uint32_t slot = 0;
    if (!slots.slot(level.feature, slot)) return;
    shape.levels.push_back(FlatLevel{slot, level.threshold_bin});
  }
  shape.oblivious = true;
  shape.flat = true;
}

inline void flatten_regressor(const tree::DecisionTreeRegressor& model, SlotMap& slots, FlatShape& shape,
                              std::vector<double>& values) {
  values.clear();
  if (const auto* standard = std::get_if<tree::RegressionTreeStructure::Standard>(&model.structure)) {
    flatten_standard(standard->nodes, standard->root, slots, shape,
                     [](const tree::RegressionNode& node, std::size_t& feature, std::uint16_t& threshold,
                        std::size_t& left, std::size_t& right) -> int {
                       if (const auto* binary = std::get_if<tree::RegressionNode::Binary>(&node)) {
                         feature = binary->feature;
                         threshold = binary->threshold_bin;
                         left = binary->left;
                         right = binary->right;
                         return 1;
                       }
                       return 0;
                     });
    if (!shape.flat) return;
    values.reserve(shape.leaf_source.size());
    for (const std::size_t node : shape.leaf_source) {
      values.push_back(std::get<tree::RegressionNode::Leaf>(standard->nodes[node]).value);
    }
    return;
  }
  const auto& oblivious = std::get<tree::RegressionTreeStructure::Oblivious>(model.structure);
  flatten_oblivious(oblivious.levels, oblivious.leaf_values.size(), slots, shape);
  if (shape.flat) values = oblivious.leaf_values;
}

inline void flatten_classifier(const tree::DecisionTreeClassifier& model, SlotMap& slots, FlatShape& shape,
                               std::vector<ClassifierStop>& stops) {
  stops.clear();
  if (const auto* standard = std::get_if<tree::TreeStructure::Standard>(&model.structure)) {
    flatten_standard(standard->nodes, standard->root, slots, shape,
                     [](const tree::TreeNode& node, std::size_t& feature, std::uint16_t& threshold,
                        std::size_t& left, std::size_t& right) -> int {
                       if (const auto* binary = std::get_if<tree::TreeNode::Binary>(&node)) {
                         feature = binary->feature;
                         threshold = binary->threshold_bin;
                         left = binary->left;
                         right = binary->right;
                         return 1;
                       }
                       if (std::holds_alternative<tree::TreeNode::Leaf>(node)) return 0;
                       return -1;
                     });
    if (!shape.flat) return;
    stops.reserve(shape.leaf_source.size());
    for (const std::size_t node : shape.leaf_source) {
      const auto& leaf = std::get<tree::TreeNode::Leaf>(standard->nodes[node]);
      stops.push_back(ClassifierStop{&leaf.class_counts, leaf.class_index});
    }
    return;
  }
  const auto& oblivious = std::get<tree::TreeStructure::Oblivious>(model.structure);
  const std::size_t leaves = std::min(oblivious.leaf_class_indices.size(), oblivious.leaf_class_counts.size());
  flatten_oblivious(oblivious.levels, leaves, slots, shape);
  if (!shape.flat) return;
  stops.reserve(leaves);
  for (std::size_t k = 0; k < leaves; ++k) {
    stops.push_back(ClassifierStop{&oblivious.leaf_class_counts[k], oblivious.leaf_class_indices[k]});
  }
}

// Row-major bins of one block of rows for the columns of a SlotMap.
template <typename Bin>
class BlockBins {
 public:
  BlockBins(const ColumnViews& views, const std::vector<std::size_t>& columns)
      : views_(views), columns_(columns), stride_(std::max<std::size_t>(columns.size(), 1)),
        scratch_(kPredictBlock * stride_, 0), rows_(kPredictBlock) {}

  void load(std::size_t first, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) rows_[i] = first + i;
    for (std::size_t s = 0; s < columns_.size(); ++s) {
      Bin* out = scratch_.data() + s;
      const std::size_t stride = stride_;
      views_.view(columns_[s]).for_each_bin(rows_.data(), count, [out, stride](std::size_t i, std::uint16_t bin) {
        out[i * stride] = static_cast<Bin>(bin);
      });
    }
  }
  const Bin* row(std::size_t i) const { return scratch_.data() + i * stride_; }

 private:
  const ColumnViews& views_;
  const std::vector<std::size_t>& columns_;
  std::size_t stride_;
  std::vector<Bin> scratch_;
  std::vector<std::size_t> rows_;
};

// Calls run(block) with u8 block bins when every column is stored in u8,
// bits or sparse rows (bins below 256), else with u16 block bins.
template <typename Run>
void with_block_bins(const ColumnViews& views, const std::vector<std::size_t>& columns, Run&& run) {
  using Storage = gravelwick_data::BinnedColumnView::Storage;
  bool narrow = true;
  for (const std::size_t column : columns) {
    const Storage storage = views.view(column).storage;
    if (storage != Storage::U8 && storage != Storage::Bits && storage != Storage::SparseRows) narrow = false;
  }
  if (narrow) {
    BlockBins<std::uint8_t> block(views, columns);
    run(block);
  } else {
    BlockBins<std::uint16_t> block(views, columns);
    run(block);
  }
}

// Flat nodes held at once: trees go through in consecutive groups of about
// this many nodes (at least one tree each), every group over all rows. Per
// row, trees still come in member order.
inline constexpr std::size_t kGroupNodes = std::size_t{1} << 22;

// Calls run(begin, end) for consecutive groups of trees [begin, end) that
// cover [0, count) in order.
template <typename NodeCount, typename Run>
void for_each_tree_group(std::size_t count, NodeCount&& nodes_of, Run&& run) {
  std::size_t begin = 0;
  while (begin < count) {
    std::size_t end = begin;
    std::size_t total = 0;
    while (end < count && (end == begin || total + nodes_of(end) <= kGroupNodes)) {
      total += nodes_of(end);
      ++end;
    }
    run(begin, end);
    begin = end;
  }
}

inline std::size_t node_count(const tree::DecisionTreeRegressor& model) {
  if (const auto* standard = std::get_if<tree::RegressionTreeStructure::Standard>(&model.structure)) {
    return standard->nodes.size();
  }
  return std::get<tree::RegressionTreeStructure::Oblivious>(model.structure).leaf_values.size();
}

inline std::size_t node_count(const tree::DecisionTreeClassifier& model) {
  if (const auto* standard = std::get_if<tree::TreeStructure::Standard>(&model.structure)) {
    return standard->nodes.size();
  }
  return std::get<tree::TreeStructure::Oblivious>(model.structure).leaf_class_indices.size();
}

// What the shared walk below needs to know of each tree kind: whether a tree
// is a node tree, how it flattens, and its checked per-row walk.
inline bool is_node_tree(const tree::DecisionTreeRegressor& model) {
  return std::holds_alternative<tree::RegressionTreeStructure::Standard>(model.structure);
}
inline bool is_node_tree(const tree::DecisionTreeClassifier& model) {
  return std::holds_alternative<tree::TreeStructure::Standard>(model.structure);
}
inline void flatten_tree(const tree::DecisionTreeRegressor& model, SlotMap& slots, FlatShape& shape,
                         std::vector<double>& values) {
  flatten_regressor(model, slots, shape, values);
}
inline void flatten_tree(const tree::DecisionTreeClassifier& model, SlotMap& slots, FlatShape& shape,
                         std::vector<ClassifierStop>& stops) {
  flatten_classifier(model, slots, shape, stops);
}
inline double walk_tree(const tree::DecisionTreeRegressor& model, const ColumnViews& views, std::size_t row) {
  return walk_regressor(model, views, row);
}
inline ClassifierStop walk_tree(const tree::DecisionTreeClassifier& model, const ColumnViews& views,
                                std::size_t row) {
  return walk_classifier(model, views, row);
}

// Calls visit(t, row, leaf) for every tree t and row of the table, with the
// leaf's payload (a value for regressors, a stop for classifiers): per group
// of trees and block of rows, trees in the given order, rows ascending.
template <typename Tree, typename Payload, typename Visit>
void walk_trees(const std::vector<const Tree*>& trees, const gravelwick_data::TableAccess& table,
                Visit&& visit) {
  const ColumnViews views(table);
  const std::size_t n = views.n_rows();
  std::vector<std::uint32_t> leaf_ids(kPredictBlock);
  auto nodes_of = [&](std::size_t t) { return node_count(*trees[t]); };
  for_each_tree_group(trees.size(), nodes_of, [&](std::size_t begin, std::size_t end) {
    SlotMap slots(views.column_count());
    std::vector<FlatShape> shapes(end - begin);
    std::vector<std::vector<Payload>> payloads(end - begin);
    for (std::size_t t = begin; t < end; ++t) {
      if (is_node_tree(*trees[t]) && !worth_flattening(nodes_of(t), n)) continue;
      flatten_tree(*trees[t], slots, shapes[t - begin], payloads[t - begin]);
    }
    with_block_bins(views, slots.columns(), [&](auto& block) {
      for (std::size_t first = 0; first < n; first += kPredictBlock) {
        gravelwick_data::throw_if_cancelled();
        const std::size_t count = std::min(kPredictBlock, n - first);
        block.load(first, count);
        for (std::size_t t = begin; t < end; ++t) {
          const FlatShape& shape = shapes[t - begin];
          if (shape.flat) {
            const Payload* leaves = payloads[t - begin].data();
            shape.leaves(block, count, leaf_ids.data());
            for (std::size_t i = 0; i < count; ++i) visit(t, first + i, leaves[leaf_ids[i]]);
          } else {
            for (std::size_t i = 0; i < count; ++i) visit(t, first + i, walk_tree(*trees[t], views, first + i));
          }
        }
      }
    });
  });
}

// Calls visit(t, row, value) for every tree t and row of the table.
template <typename Visit>
void walk_regressors(const std::vector<const tree::DecisionTreeRegressor*>& trees,
                     const gravelwick_data::TableAccess& table, Visit&& visit) {
  walk_trees<tree::DecisionTreeRegressor, double>(trees, table, std::forward<Visit>(visit));
}

// Calls visit(t, row, stop) for every tree t and row of the table, in the
// order of walk_regressors.
template <typename Visit>
void walk_classifiers(const std::vector<const tree::DecisionTreeClassifier*>& trees,
                      const gravelwick_data::TableAccess& table, Visit&& visit) {
  walk_trees<tree::DecisionTreeClassifier, ClassifierStop>(trees, table, std::forward<Visit>(visit));
}

// Calls visit(t, row, probabilities, count) for every tree t and row of the
// table, in the order of walk_regressors, with the stop_probabilities of the
// leaf the row reached (computed once per leaf of a flattened tree).
template <typename Visit>
void walk_classifier_probabilities(const std::vector<const tree::DecisionTreeClassifier*>& trees,
                                   const gravelwick_data::TableAccess& table, Visit&& visit) {
  const ColumnViews views(table);
  const std::size_t n = views.n_rows();
  std::vector<std::uint32_t> leaf_ids(kPredictBlock);
  std::vector<double> row_probs;
  std::vector<ClassifierStop> stops;
  auto nodes_of = [&](std::size_t t) { return node_count(*trees[t]); };
  for_each_tree_group(trees.size(), nodes_of, [&](std::size_t begin, std::size_t end) {
    SlotMap slots(views.column_count());
    std::vector<FlatShape> shapes(end - begin);
    // Per tree: probabilities of every leaf back to back, and where each
    // starts (offsets[k] .. offsets[k + 1]).
    std::vector<std::vector<double>> probabilities(end - begin);
    std::vector<std::vector<std::size_t>> offsets(end - begin);
    for (std::size_t t = begin; t < end; ++t) {
      if (is_node_tree(*trees[t]) && !worth_flattening(nodes_of(t), n)) continue;
      FlatShape& shape = shapes[t - begin];
      flatten_classifier(*trees[t], slots, shape, stops);
      if (!shape.flat) continue;
      std::size_t total = 0;
      for (const ClassifierStop& stop : stops) total += stop.class_counts->size();
      std::vector<double>& probs = probabilities[t - begin];
      std::vector<std::size_t>& starts = offsets[t - begin];
      probs.resize(total);
      starts.resize(stops.size() + 1);
      std::size_t at = 0;
      for (std::size_t k = 0; k < stops.size(); ++k) {
        starts[k] = at;
        stop_probabilities(stops[k], probs.data() + at);
        at += stops[k].class_counts->size();
      }
      starts[stops.size()] = at;
    }
    with_block_bins(views, slots.columns(), [&](auto& block) {
      for (std::size_t first = 0; first < n; first += kPredictBlock) {
        gravelwick_data::throw_if_cancelled();
        const std::size_t count = std::min(kPredictBlock, n - first);
        block.load(first, count);
        for (std::size_t t = begin; t < end; ++t) {
          const FlatShape& shape = shapes[t - begin];
          if (shape.flat) {
            const double* leaf_probs = probabilities[t - begin].data();
            const std::size_t* leaf_offsets = offsets[t - begin].data();
            shape.leaves(block, count, leaf_ids.data());
            for (std::size_t i = 0; i < count; ++i) {
              const std::size_t leaf = leaf_ids[i];
              visit(t, first + i, leaf_probs + leaf_offsets[leaf], leaf_offsets[leaf + 1] - leaf_offsets[leaf]);
            }
          } else {
            for (std::size_t i = 0; i < count; ++i) {
              const ClassifierStop stop = walk_classifier(*trees[t], views, first + i);
              row_probs.resize(stop.class_counts->size());
              stop_probabilities(stop, row_probs.data());
              visit(t, first + i, static_cast<const double*>(row_probs.data()), row_probs.size());
            }
          }
        }
      }
    });
  });
}

}  // namespace gravelwick_core::detail
