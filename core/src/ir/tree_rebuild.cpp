/*
 * Turns a decoded tree definition and the model's settings into a classifier or regressor,
 * throwing IrError when the definition breaks a rule. The entry point at the end first matches the
 * task and tree type with the form of the definition, then hands it to one of four builders: node
 * list or oblivious levels, for classes or for values. The builders place nodes and leaves by
 * their own index, so the input order of those records does not matter, and then check the
 * finished lists. The definition is consumed along the way, so a field must be read before it is
 * moved out.
 */
#include "gravelwick/core/ir/tree_rebuild.hpp"

#include <algorithm>

#include <string>
#include <type_traits>
#include <utility>

#include "gravelwick/data/float_text.hpp"
#include "detail/total_order.hpp"

namespace gravelwick_core::ir {

namespace {

// Narrower integers, such as a 16-bit bin, widen to this parameter. A floating-point value would
// lose its fraction here, so messages show those with float_text instead.
std::string num(std::uint64_t value) { return std::to_string(value); }

// Records placed by their own index: n records fill n slots, each exactly once.
template <class T>
class IndexSlots {
 public:
  // Slots start default-constructed and unfilled, so T needs a default constructor. With n = 0,
  // place() throws on any index and finish() returns an empty vector.
  explicit IndexSlots(std::size_t n) : values_(n), filled_(n, 0) {}

  // Both tests come before the store, so a refused record changes nothing. With three slots,
  // indices 0, 2, 2 fail on the third record as a duplicate, and 0, 1, 3 fail on the third as out
  // of bounds.
  void place(std::uint64_t index, T value) {
    if (index >= values_.size()) {
      throw IrError::invalid_tree_node("node index " + num(index) + " is out of bounds");
    }
    if (filled_[index]) throw IrError::invalid_tree_node("duplicate node index " + num(index));
    values_[index] = std::move(value);
    filled_[index] = 1;
  }

  // Call once, after the last place(), because the values are moved out. If n records were placed
  // without an error, the n slots must be full; the test catches a caller that placed fewer.
  std::vector<T> finish() {
    for (std::size_t i = 0; i < filled_.size(); ++i) {
      if (!filled_[i]) throw IrError::invalid_tree_node("missing node index " + num(i));
    }
    // values_ is a member, so a plain return would copy the whole vector.
    return std::move(values_);
  }

 private:
  std::vector<T> values_;
  // Kept apart from the values because a default value, such as 0 or an empty vector, can also be
  // a real one.
  std::vector<char> filled_;
};

// What a rebuilt node or level keeps of its split; the feature name and the operator text of the
// record are not carried over.
struct SplitFields {
  std::size_t feature = 0;
  std::uint16_t threshold_bin = 0;
};

// The tested column and threshold of a BinarySplit or an ObliviousSplit; a
// boolean test has threshold bin 0.
template <class Split>
SplitFields split_fields(const Split& split) {
  // Both split types name their alternatives alike, which lets one template read either.
  if (const auto* numeric = std::get_if<typename Split::NumericBinThreshold>(&split)) {
    return {static_cast<std::size_t>(numeric->feature_index), numeric->threshold_bin};
  }
  // If a split type gained a third alternative, std::get would throw std::bad_variant_access here
  // rather than read it as a boolean test.
  return {static_cast<std::size_t>(std::get<typename Split::BooleanTest>(split).feature_index), 0};
}

// A classifier or regressor binary node with the members every binary branch
// record gives: the split, the children and the sample statistics.
template <class BinaryNode>
BinaryNode binary_node_of(const NodeTreeNode::BinaryBranch& branch) {
  // The caller still sets what differs by task: class_counts for a classifier node, variance for a
  // regressor node.
  const SplitFields split = split_fields(branch.split);
  BinaryNode node;
  node.feature = split.feature;
  node.threshold_bin = split.threshold_bin;
  node.left = branch.children.left;
  node.right = branch.children.right;
  node.sample_count = branch.stats.sample_count;
  // An absent statistic becomes 0.0 and can no longer be told from a recorded zero. A NaN that is
  // present stays NaN.
  node.impurity = branch.stats.impurity.value_or(0.0);
  node.gain = branch.stats.gain.value_or(0.0);
  return node;
}

// Absent counts become one zero per label, so three labels give {0, 0, 0}. Counts that are present
// keep their own length even if it differs from n_labels; the checks at the end of the classifier
// builders throw on the mismatch.
std::vector<std::size_t> class_counts_or_zeros(std::optional<std::vector<std::uint64_t>> counts,
                                               std::size_t n_labels) {
  if (!counts) return std::vector<std::size_t>(n_labels, 0);
  return std::vector<std::size_t>(counts->begin(), counts->end());
}

// ---- structural checks of rebuilt node trees ----

struct NodeShape {
  // Points into the node being inspected, so a shape must not outlive the node list.
  const std::vector<std::size_t>* class_counts = nullptr;  // null: not checked
  // Tested only when is_branch is set, so the 0 of a leaf does not refer to column 0.
  std::size_t feature = 0;
  bool is_branch = false;
};

// Checks a node list (placed by id) for what prediction, export and
// introspection walk: the root and every child inside the list, split features
// inside the model, class counts of the labels' length, and every node reached
// at most once from the root (so there is no cycle and no shared subtree).
template <class Node, class ShapeOf, class ChildrenOf>
void check_node_tree(const std::vector<Node>& nodes, std::size_t root, std::size_t n_features,
                     std::optional<std::size_t> n_labels, ShapeOf shape_of,
                     ChildrenOf children_of) {
  const std::size_t n = nodes.size();
  // An empty list fails here even with root 0, so a tree has at least one node.
  if (root >= n) {
    throw IrError::invalid_tree_node("root node index " + num(root) + " is out of bounds for " +
                                     num(n) + " nodes");
  }
  std::vector<std::size_t> children;
  // Covers the whole list, including nodes the root does not lead to. It must finish before the
  // walk below, which uses child ids as indices without testing them again.
  for (std::size_t id = 0; id < n; ++id) {
    const NodeShape shape = shape_of(nodes[id]);
    if (shape.is_branch && shape.feature >= n_features) {
      throw IrError::invalid_tree_node("node " + num(id) + " splits on feature " +
                                       num(shape.feature) + ", but the model has " +
                                       num(n_features) + " features");
    }
    // Regression passes no label count and leaves the pointer null, and either of these skips the
    // test.
    if (n_labels && shape.class_counts && shape.class_counts->size() != *n_labels) {
      throw IrError::invalid_tree_node("node " + num(id) + " has " +
                                       num(shape.class_counts->size()) +
                                       " class counts, but the model has " + num(*n_labels) +
                                       " class labels");
    }
    // The vector is reused and children_of only appends, so without clearing it the previous
    // node's children would be taken for this node's.
    children.clear();
    children_of(nodes[id], children);
    for (std::size_t child : children) {
      if (child >= n) {
        throw IrError::invalid_tree_node("child index " + num(child) + " of node " + num(id) +
                                         " is out of bounds for " + num(n) + " nodes");
      }
    }
  }
  std::vector<char> reached(n, 0);
  // An explicit stack makes a long chain of nodes cost heap memory instead of call depth.
  std::vector<std::size_t> stack{root};
  while (!stack.empty()) {
    const std::size_t id = stack.back();
    stack.pop_back();
    // If node 0 has 1 as both children, 1 is pushed twice: the first pop marks it and the second
    // throws. A cycle from 0 to 1 and back to 0 ends the same way, so no node is expanded twice
    // and the loop must end.
    if (reached[id]) {
      throw IrError::invalid_tree_node("node " + num(id) + " is reached more than once from the root");
    }
    reached[id] = 1;
    children.clear();
    children_of(nodes[id], children);
    stack.insert(stack.end(), children.begin(), children.end());
  }
}

// The leaf count must be two to the power of the level count: 3 levels need 8 leaves, and a tree
// without levels needs exactly one.
void check_oblivious_shape(std::size_t n_levels, std::size_t n_leaves) {
  // Must precede the shift, because shifting a 64-bit value by 64 or more is undefined.
  if (n_levels >= 64) {
    throw IrError::invalid_tree_node("oblivious tree with " + num(n_levels) +
                                     " levels is too deep");
  }
  const std::uint64_t expected = std::uint64_t{1} << n_levels;
  if (n_leaves != expected) {
    throw IrError::invalid_tree_node("oblivious tree with " + num(n_levels) + " levels has " +
                                     num(n_leaves) + " leaves, expected " + num(expected));
  }
}

// The message gives the position in the list. An empty list passes, as it belongs to a tree with a
// single leaf.
void check_level_features(const std::vector<tree::ObliviousLevelSplit>& levels,
                          std::size_t n_features) {
  for (std::size_t level = 0; level < levels.size(); ++level) {
    if (levels[level].feature >= n_features) {
      throw IrError::invalid_tree_node("level " + num(level) + " splits on feature " +
                                       num(levels[level].feature) + ", but the model has " +
                                       num(n_features) + " features");
    }
  }
}

// ---- classification ----

tree::TreeStructure rebuild_classifier_node_tree(TreeDefinition::NodeTree&& definition,
                                                 std::span<const double> labels,
                                                 std::size_t n_features) {
  // With one slot per record, the node ids must be exactly 0 to n - 1. A placed node's id is its
  // position in the vector, so child ids serve as indices without translation.
  IndexSlots<tree::TreeNode> slots(definition.nodes.size());
  for (NodeTreeNode& record : definition.nodes) {
    if (auto* leaf = std::get_if<NodeTreeNode::Leaf>(&record)) {
      // Throws unless the payload agrees with the labels, so a leaf with a bad class never reaches
      // a slot.
      const std::uint64_t k = classifier_class_index(leaf->leaf, labels);
      tree::TreeNode::Leaf node;
      node.class_counts = class_counts_or_zeros(std::move(leaf->stats.class_counts), labels.size());
      node.class_index = k;
      node.sample_count = leaf->stats.sample_count;
      slots.place(leaf->node_id, std::move(node));
    } else if (auto* binary = std::get_if<NodeTreeNode::BinaryBranch>(&record)) {
      auto node = binary_node_of<tree::TreeNode::Binary>(*binary);
      node.class_counts =
          class_counts_or_zeros(std::move(binary->stats.class_counts), labels.size());
      slots.place(binary->node_id, std::move(node));
    } else {
      auto& multiway = std::get<NodeTreeNode::MultiwayBranch>(record);
      // The unmatched leaf passes the same check as an ordinary leaf, but its class is stored in
      // the multiway node itself and takes no slot of its own.
      const std::uint64_t k = classifier_class_index(multiway.unmatched_leaf, labels);
      tree::TreeNode::Multiway node;
      node.branches.reserve(multiway.branches.size());
      for (const auto& branch : multiway.branches) node.branches.emplace_back(branch.bin, branch.child);
      // One branch per bin: a repeated bin would leave the branch taken up
      // to the order in which the branches are searched.
      std::vector<std::uint16_t> bins;
      bins.reserve(node.branches.size());
      for (const auto& branch : node.branches) bins.push_back(branch.first);
      // Sorting a copy brings equal bins together and leaves the branches in their recorded order.
      // Bins 3, 1, 3 become 1, 3, 3, and the error names bin 3.
      std::sort(bins.begin(), bins.end());
      if (const auto repeated = std::adjacent_find(bins.begin(), bins.end()); repeated != bins.end()) {
        throw IrError::invalid_tree_node("node " + num(multiway.node_id) + " has more than one branch for bin " +
                                         num(*repeated));
      }
      node.class_counts =
          class_counts_or_zeros(std::move(multiway.stats.class_counts), labels.size());
      node.feature = multiway.split.feature_index;
      node.class_index = k;
      node.sample_count = multiway.stats.sample_count;
      node.impurity = multiway.stats.impurity.value_or(0.0);
      node.gain = multiway.stats.gain.value_or(0.0);
      slots.place(multiway.node_id, std::move(node));
    }
  }
  tree::TreeStructure::Standard structure;
  structure.nodes = slots.finish();
  structure.root = definition.root_node_id;

  // Passing labels.size() turns on the class count test. Zero-filled counts have that length
  // already, while recorded counts of another length throw here.
  check_node_tree(
      structure.nodes, definition.root_node_id, n_features, labels.size(),
      [](const tree::TreeNode& node) {
        return std::visit(
            [](const auto& n) {
              using N = std::decay_t<decltype(n)>;
              NodeShape shape{&n.class_counts, 0, false};
              // Not compiled for a Leaf, whose shape therefore keeps is_branch false and skips the
              // feature test.
              if constexpr (!std::is_same_v<N, tree::TreeNode::Leaf>) {
                shape.feature = n.feature;
                shape.is_branch = true;
              }
              return shape;
            },
            node);
      },
      [](const tree::TreeNode& node, std::vector<std::size_t>& out) {
        if (const auto* binary = std::get_if<tree::TreeNode::Binary>(&node)) {
          // The walk pops the last entry first, so pushing right before left visits the left
          // subtree first.
          out.push_back(binary->right);
          out.push_back(binary->left);
        } else if (const auto* multiway = std::get_if<tree::TreeNode::Multiway>(&node)) {
          for (const auto& branch : multiway->branches) out.push_back(branch.second);
        }
      });
  return structure;
}

tree::TreeStructure rebuild_classifier_oblivious(TreeDefinition::ObliviousLevels&& definition,
                                                 std::span<const double> labels,
                                                 std::size_t n_features) {
  tree::TreeStructure::Oblivious structure;
  // Comes first because it only reads the leaves, while later steps move their contents out. A
  // duplicate or out-of-range leaf index is therefore caught here.
  structure.leaf_sample_counts = rebuild_leaf_sample_counts(definition.leaves);
  IndexSlots<std::vector<std::size_t>> counts(definition.leaves.size());
  for (IndexedLeaf& leaf : definition.leaves) {
    counts.place(leaf.leaf_index,
                 class_counts_or_zeros(std::move(leaf.stats.class_counts), labels.size()));
  }
  structure.leaf_class_counts = counts.finish();
  structure.levels = rebuild_classifier_oblivious_splits(std::move(definition.levels));
  // Gives up the leaves, so their counts must have been taken already. Only the payload and the
  // index of each leaf are read from here on, so the emptied counts do no harm.
  structure.leaf_class_indices =
      rebuild_classifier_leaf_indices(std::move(definition.leaves), labels);

  // Placement proves that the leaf indices have no gaps, but not that their number fits the
  // levels: leaves 0 to 3 with three levels are placed without error and fail here.
  check_oblivious_shape(structure.levels.size(), structure.leaf_class_indices.size());
  check_level_features(structure.levels, n_features);
  // check_node_tree does not run for this form, so the lengths of recorded class counts are tested
  // here.
  for (std::size_t i = 0; i < structure.leaf_class_counts.size(); ++i) {
    if (structure.leaf_class_counts[i].size() != labels.size()) {
      throw IrError::invalid_tree_node("leaf " + num(i) + " has " +
                                       num(structure.leaf_class_counts[i].size()) +
                                       " class counts, but the model has " + num(labels.size()) +
                                       " class labels");
    }
  }
  return structure;
}

// ---- regression ----

tree::RegressionTreeStructure rebuild_regressor_node_tree(TreeDefinition::NodeTree&& definition,
                                                          std::size_t n_features) {
  IndexSlots<tree::RegressionNode> slots(definition.nodes.size());
  for (NodeTreeNode& record : definition.nodes) {
    if (auto* leaf = std::get_if<NodeTreeNode::Leaf>(&record)) {
      const auto* value = std::get_if<LeafPayload::RegressionValue>(&leaf->leaf);
      // A class_index payload gives a null pointer and is refused, as there is no label list to
      // look it up in.
      if (value == nullptr) {
        throw IrError::invalid_leaf_payload("regression trees require regression_value leaves");
      }
      tree::RegressionNode::Leaf node;
      node.value = value->value;
      node.sample_count = leaf->stats.sample_count;
      // Variance stays optional, so an absent one remains absent, unlike impurity and gain.
      node.variance = leaf->stats.variance;
      slots.place(leaf->node_id, node);
    } else if (auto* binary = std::get_if<NodeTreeNode::BinaryBranch>(&record)) {
      auto node = binary_node_of<tree::RegressionNode::Binary>(*binary);
      node.variance = binary->stats.variance;
      slots.place(binary->node_id, node);
    } else {
      throw IrError::invalid_tree_node("regression trees do not support multiway branches");
    }
  }
  tree::RegressionTreeStructure::Standard structure;
  structure.nodes = slots.finish();
  structure.root = definition.root_node_id;

  // Without a label count, only indices, features and reachability are checked.
  check_node_tree(
      structure.nodes, definition.root_node_id, n_features, std::nullopt,
      [](const tree::RegressionNode& node) {
        NodeShape shape;
        if (const auto* binary = std::get_if<tree::RegressionNode::Binary>(&node)) {
          shape.feature = binary->feature;
          shape.is_branch = true;
        }
        return shape;
      },
      [](const tree::RegressionNode& node, std::vector<std::size_t>& out) {
        if (const auto* binary = std::get_if<tree::RegressionNode::Binary>(&node)) {
          out.push_back(binary->right);
          out.push_back(binary->left);
        }
      });
  return structure;
}

tree::RegressionTreeStructure rebuild_regressor_oblivious(
    TreeDefinition::ObliviousLevels&& definition, std::size_t n_features) {
  tree::RegressionTreeStructure::Oblivious structure;
  structure.leaf_sample_counts = rebuild_leaf_sample_counts(definition.leaves);
  IndexSlots<std::optional<double>> variances(definition.leaves.size());
  for (const IndexedLeaf& leaf : definition.leaves) {
    variances.place(leaf.leaf_index, leaf.stats.variance);
  }
  structure.leaf_variances = variances.finish();
  // This function handles only splits and level statistics, so regression shares it with
  // classification.
  structure.levels = rebuild_classifier_oblivious_splits(std::move(definition.levels));
  IndexSlots<double> values(definition.leaves.size());
  for (const IndexedLeaf& leaf : definition.leaves) {
    const auto* value = std::get_if<LeafPayload::RegressionValue>(&leaf.leaf);
    if (value == nullptr) {
      throw IrError::invalid_leaf_payload("regression oblivious leaves require regression_value");
    }
    values.place(leaf.leaf_index, value->value);
  }
  structure.leaf_values = values.finish();

  check_oblivious_shape(structure.levels.size(), structure.leaf_values.size());
  check_level_features(structure.levels, n_features);
  return structure;
}

}  // namespace

std::uint64_t classifier_class_index(const LeafPayload& payload, std::span<const double> labels) {
  const auto* leaf = std::get_if<LeafPayload::ClassIndex>(&payload);
  if (leaf == nullptr) throw IrError::invalid_leaf_payload("expected class_index leaf");
  if (leaf->class_index >= labels.size()) {
    throw IrError::invalid_leaf_payload("class index " + num(leaf->class_index) +
                                        " out of bounds");
  }
  const double label = labels[leaf->class_index];
  if (!detail::same_bits(leaf->class_value, label)) {
    throw IrError::invalid_leaf_payload("class value " + gravelwick_data::float_text(leaf->class_value) +
                                        " does not match class order entry " +
                                        gravelwick_data::float_text(label));
  }
  return leaf->class_index;
}

// Leaves with indices 1, 0 and sample counts 7, 4 give {4, 7}.
std::vector<std::size_t> rebuild_leaf_sample_counts(const std::vector<IndexedLeaf>& leaves) {
  IndexSlots<std::size_t> slots(leaves.size());
  for (const IndexedLeaf& leaf : leaves) slots.place(leaf.leaf_index, leaf.stats.sample_count);
  return slots.finish();
}

std::vector<std::size_t> rebuild_classifier_leaf_indices(std::vector<IndexedLeaf> leaves,
                                                         std::span<const double> labels) {
  IndexSlots<std::size_t> slots(leaves.size());
  for (const IndexedLeaf& leaf : leaves) {
    const std::uint64_t k = classifier_class_index(leaf.leaf, labels);
    slots.place(leaf.leaf_index, k);
  }
  return slots.finish();
}

// Splits keep the order of the list. Absent impurity or gain becomes 0.0, as in binary nodes.
std::vector<tree::ObliviousLevelSplit> rebuild_classifier_oblivious_splits(
    std::vector<ObliviousLevel> levels) {
  std::vector<tree::ObliviousLevelSplit> splits;
  splits.reserve(levels.size());
  for (const ObliviousLevel& level : levels) {
    const SplitFields fields = split_fields(level.split);
    tree::ObliviousLevelSplit split;
    split.feature = fields.feature;
    split.threshold_bin = fields.threshold_bin;
    split.sample_count = level.stats.sample_count;
    split.impurity = level.stats.impurity.value_or(0.0);
    split.gain = level.stats.gain.value_or(0.0);
    splits.push_back(split);
  }
  return splits;
}

RebuiltTree rebuild_single_tree(Task task, TreeType tree_type, Criterion criterion,
                                std::vector<FeaturePreprocessing> preprocessing,
                                std::size_t n_features, tree::TreeTrainingOptions options,
                                std::size_t canaries, std::optional<std::vector<double>> labels,
                                TreeDefinition definition) {
  const bool node_tree = std::holds_alternative<TreeDefinition::NodeTree>(definition);
  const bool oblivious_type = tree_type == TreeType::Oblivious;
  bool allowed = false;
  // Node lists fit Cart and Randomized for both tasks, but Id3 and C45 for classification alone;
  // oblivious levels need the Oblivious type. A mismatch is reported before anything inside the
  // tree is examined.
  if (task == Task::Regression) {
    allowed = node_tree ? (tree_type == TreeType::Cart || tree_type == TreeType::Randomized)
                        : oblivious_type;
  } else {
    allowed = node_tree ? (tree_type == TreeType::Id3 || tree_type == TreeType::C45 ||
                           tree_type == TreeType::Cart || tree_type == TreeType::Randomized)
                        : oblivious_type;
  }
  if (!allowed) {
    throw IrError::unsupported_tree_representation(
        std::string(node_tree ? TreeDefinition::NodeTree::tag : TreeDefinition::ObliviousLevels::tag));
  }

  if (task == Task::Classification) {
    if (!labels) throw IrError::missing_class_labels();
    tree::DecisionTreeClassifier classifier;
    // The builders see the labels through a span, so this must finish before the labels are moved
    // into class_labels below.
    classifier.structure =
        node_tree ? rebuild_classifier_node_tree(
                        std::get<TreeDefinition::NodeTree>(std::move(definition)), *labels, n_features)
                  : rebuild_classifier_oblivious(
                        std::get<TreeDefinition::ObliviousLevels>(std::move(definition)), *labels,
                        n_features);
    classifier.options = options;
    classifier.class_labels = std::move(*labels);
    classifier.feature_preprocessing = std::move(preprocessing);
    classifier.n_features = n_features;
    classifier.canaries = canaries;
    classifier.tree_type = tree_type;
    classifier.criterion = criterion;
    return classifier;
  }

  tree::DecisionTreeRegressor regressor;
  regressor.structure =
      node_tree ? rebuild_regressor_node_tree(
                      std::get<TreeDefinition::NodeTree>(std::move(definition)), n_features)
                : rebuild_regressor_oblivious(
                      std::get<TreeDefinition::ObliviousLevels>(std::move(definition)), n_features);
  regressor.options = options;
  regressor.feature_preprocessing = std::move(preprocessing);
  regressor.n_features = n_features;
  regressor.canaries = canaries;
  // For regression the check at the top lets only Cart, Randomized and Oblivious through, so the
  // last arm can only mean Oblivious.
  regressor.tree_type = tree_type == TreeType::Cart         ? tree::RegressionTreeKind::Cart
                        : tree_type == TreeType::Randomized ? tree::RegressionTreeKind::Randomized
                                                            : tree::RegressionTreeKind::Oblivious;
  regressor.criterion = criterion;
  return regressor;
}

}  // namespace gravelwick_core::ir
