// Compiling a trained model into its prediction layouts.
#include "gravelwick/core/runtime/compile.hpp"

#include <algorithm>
#include <utility>

#include "gravelwick/core/model/model.hpp"
#include "model_plan.hpp"
#include "gravelwick/data/cancellation.hpp"
#include "gravelwick/data/errors.hpp"

namespace gravelwick_core {

namespace {

std::size_t sample_count_of(const tree::RegressionNode& node) {
  if (const auto* leaf = std::get_if<tree::RegressionNode::Leaf>(&node)) return leaf->sample_count;
  return std::get<tree::RegressionNode::Binary>(node).sample_count;
}

std::size_t sample_count_of(const tree::TreeNode& node) {
  return std::visit([](const auto& n) { return n.sample_count; }, static_cast<const tree::TreeNode::variant&>(node));
}

// Fills `out` with the pre-order layout of the subtree at `root`. `leaf_of`
// turns a tree node into the layout node when it is a leaf (else returns
// false); `split_of` reads a binary split's (feature, threshold, left, right).
// `sources`, when given, gets the tree node of each appended layout node.
template <typename TreeNodeT, typename OutNode, typename LeafOf, typename SplitOf>
std::size_t append_flat(const std::vector<TreeNodeT>& nodes, std::size_t root, std::vector<OutNode>& out,
                        LeafOf&& leaf_of, SplitOf&& split_of, std::vector<std::size_t>* sources = nullptr) {
  struct Pending {
    std::size_t node;
    std::size_t patch;  // the branch whose jump lands on this subtree, or kNone
  };
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const std::size_t start = out.size();
  std::vector<Pending> stack{{root, kNone}};
  while (!stack.empty()) {
    const Pending pending = stack.back();
    stack.pop_back();
    GW_CHECK(pending.node < nodes.size(), "index out of range: tree child index inside the node list");
    // A tree reaches each node once, so a layout longer than the node list
    // means shared or cyclic children.
    GW_CHECK(out.size() - start < nodes.size(), "index out of range: tree nodes form a tree");
    const std::size_t position = out.size();
    if (pending.patch != kNone) std::get<OptimizedBranch>(out[pending.patch]).jump_index = position;
    const TreeNodeT& node = nodes[pending.node];
    if (sources != nullptr) sources->push_back(pending.node);
    OutNode leaf;
    if (leaf_of(node, leaf)) {
      out.push_back(std::move(leaf));
      continue;
    }
    std::size_t feature = 0, left = 0, right = 0;
    std::uint16_t threshold = 0;
    split_of(node, feature, threshold, left, right);
    OptimizedBranch branch{feature, threshold, position + 1, true};
    if (left == right) {
      out.push_back(branch);
      stack.push_back({left, kNone});
      continue;
    }
    GW_CHECK(left < nodes.size() && right < nodes.size(), "index out of range: tree child index inside the node list");
    std::size_t first = left, second = right;
    if (sample_count_of(nodes[left]) < sample_count_of(nodes[right])) {
      first = right;
      second = left;
      branch.jump_if_greater = false;
    }
    out.push_back(branch);
    stack.push_back({second, position});
    stack.push_back({first, kNone});
  }
  return start;
}

OptimizedRuntime compile_classifier(const tree::DecisionTreeClassifier& tree) {
  if (const auto* oblivious = std::get_if<tree::TreeStructure::Oblivious>(&tree.structure)) {
    OptimizedRuntime::ObliviousClassifier layout;
    for (const auto& level : oblivious->levels) {
      layout.feature_indices.push_back(level.feature);
      layout.threshold_bins.push_back(level.threshold_bin);
    }
    layout.leaf_values.reserve(oblivious->leaf_class_counts.size());
    for (const auto& counts : oblivious->leaf_class_counts) {
      layout.leaf_values.push_back(normalized_probabilities_from_counts(counts));
    }
    layout.class_labels = tree.class_labels;
    return layout;
  }
  const auto& standard = std::get<tree::TreeStructure::Standard>(tree.structure);
  const bool multiway = std::any_of(standard.nodes.begin(), standard.nodes.end(), [](const tree::TreeNode& node) {
    return std::holds_alternative<tree::TreeNode::Multiway>(node);
  });
  if (multiway) {
    return OptimizedRuntime::StandardClassifier{build_standard_classifier_nodes(standard.nodes), standard.root,
                                                tree.class_labels};
  }
  OptimizedRuntime::BinaryClassifier layout;
  append_binary_classifier_node(standard.nodes, standard.root, layout.nodes);
  layout.class_labels = tree.class_labels;
  return layout;
}

std::vector<OptimizedRuntime> compile_members(const std::vector<Model>& members) {
  std::vector<OptimizedRuntime> out;
  out.reserve(members.size());
  for (const Model& member : members) {
    gravelwick_data::throw_if_cancelled();
    out.push_back(OptimizedRuntime::from_model(member));
  }
  return out;
}

OptimizedRuntime compile_regressor(const tree::DecisionTreeRegressor& tree) {
  if (const auto* oblivious = std::get_if<tree::RegressionTreeStructure::Oblivious>(&tree.structure)) {
    OptimizedRuntime::ObliviousRegressor layout;
    for (const auto& level : oblivious->levels) {
      layout.feature_indices.push_back(level.feature);
      layout.threshold_bins.push_back(level.threshold_bin);
    }
    layout.leaf_values = oblivious->leaf_values;
    return layout;
  }
  const auto& standard = std::get<tree::RegressionTreeStructure::Standard>(tree.structure);
  OptimizedRuntime::BinaryRegressor layout;
  append_binary_regressor_node(standard.nodes, standard.root, layout.nodes);
  return layout;
}

}  // namespace

void normalized_probabilities_from_counts(std::span<const std::size_t> counts, double* out) {
  unsigned __int128 sum = 0;
  for (const std::size_t c : counts) sum += c;
  if (sum == 0) {
    std::fill(out, out + counts.size(), 0.0);
    return;
  }
  const auto total = static_cast<double>(sum);
  for (std::size_t k = 0; k < counts.size(); ++k) out[k] = static_cast<double>(counts[k]) / total;
}

std::vector<double> normalized_probabilities_from_counts(std::span<const std::size_t> counts) {
  std::vector<double> row(counts.size());
  normalized_probabilities_from_counts(counts, row.data());
  return row;
}

std::size_t append_binary_regressor_node(const std::vector<tree::RegressionNode>& nodes, std::size_t node,
                                         std::vector<OptimizedBinaryRegressorNode>& out) {
  return append_flat(
      nodes, node, out,
      [](const tree::RegressionNode& n, OptimizedBinaryRegressorNode& leaf) {
        const auto* l = std::get_if<tree::RegressionNode::Leaf>(&n);
        if (l == nullptr) return false;
        leaf = OptimizedBinaryRegressorNode::Leaf{l->value};
        return true;
      },
      [](const tree::RegressionNode& n, std::size_t& feature, std::uint16_t& threshold, std::size_t& left,
         std::size_t& right) {
        const auto& b = std::get<tree::RegressionNode::Binary>(n);
        feature = b.feature;
        threshold = b.threshold_bin;
        left = b.left;
        right = b.right;
      });
}

std::size_t append_binary_classifier_node(const std::vector<tree::TreeNode>& nodes, std::size_t node,
                                          std::vector<OptimizedBinaryClassifierNode>& out,
                                          std::vector<std::size_t>* sources) {
  return append_flat(
      nodes, node, out,
      [](const tree::TreeNode& n, OptimizedBinaryClassifierNode& leaf) {
        const auto* l = std::get_if<tree::TreeNode::Leaf>(&n);
        if (l == nullptr) return false;
        leaf = OptimizedBinaryClassifierNode::Leaf{normalized_probabilities_from_counts(l->class_counts)};
        return true;
      },
      [](const tree::TreeNode& n, std::size_t& feature, std::uint16_t& threshold, std::size_t& left,
         std::size_t& right) {
        const auto* b = std::get_if<tree::TreeNode::Binary>(&n);
        GW_CHECK(b != nullptr,
                 "internal error: entered unreachable code: multiway nodes are filtered out before binary layout "
                 "construction");
        feature = b->feature;
        threshold = b->threshold_bin;
        left = b->left;
        right = b->right;
      },
      sources);
}

std::vector<OptimizedClassifierNode> build_standard_classifier_nodes(const std::vector<tree::TreeNode>& nodes) {
  std::vector<OptimizedClassifierNode> out;
  out.reserve(nodes.size());
  for (const tree::TreeNode& node : nodes) {
    if (const auto* leaf = std::get_if<tree::TreeNode::Leaf>(&node)) {
      out.push_back(OptimizedClassifierNode::Leaf{normalized_probabilities_from_counts(leaf->class_counts)});
    } else if (const auto* binary = std::get_if<tree::TreeNode::Binary>(&node)) {
      OptimizedClassifierNode::Binary b;
      b.feature_index = binary->feature;
      b.threshold_bin = binary->threshold_bin;
      b.children[0] = binary->left;
      b.children[1] = binary->right;
      out.push_back(b);
    } else {
      const auto& multiway = std::get<tree::TreeNode::Multiway>(node);
      std::uint64_t max_bin = 0;
      for (const auto& branch : multiway.branches) max_bin = std::max<std::uint64_t>(max_bin, branch.first);
      OptimizedClassifierNode::Multiway m;
      m.feature_index = multiway.feature;
      m.max_bin_index = max_bin;
      m.child_lookup = ChildLookup(max_bin + 1);
      for (const auto& [bin, child] : multiway.branches) m.child_lookup.set(bin, child);
      m.fallback_probabilities = normalized_probabilities_from_counts(multiway.class_counts);
      out.push_back(std::move(m));
    }
  }
  return out;
}

OptimizedRuntime compile_tree(const tree::DecisionTreeClassifier& tree) { return compile_classifier(tree); }

OptimizedRuntime compile_tree(const tree::DecisionTreeRegressor& tree) { return compile_regressor(tree); }

OptimizedRuntime compile_forest(const RandomForest& forest) {
  if (forest.task == Task::Regression) return OptimizedRuntime::ForestRegressor{compile_members(forest.trees)};
  GW_CHECK(!forest.trees.empty(), "index out of range: classification forest has a first member");
  std::optional<std::vector<double>> labels = forest.trees.front().class_labels();
  GW_CHECK(labels.has_value(), "classification forest stores class labels");
  return OptimizedRuntime::ForestClassifier{compile_members(forest.trees), std::move(*labels)};
}

OptimizedRuntime compile_boosted(const GradientBoostedTrees& booster, bool raw_scores) {
  if (booster.task == Task::Regression || raw_scores) {
    return OptimizedRuntime::BoostedRegressor{compile_members(booster.trees), booster.tree_weights,
                                              booster.base_score};
  }
  GW_CHECK(booster.class_labels.has_value(), "classification boosting stores class labels");
  return OptimizedRuntime::BoostedBinaryClassifier{compile_members(booster.trees), booster.tree_weights,
                                                   booster.base_score, *booster.class_labels};
}

OptimizedRuntime OptimizedRuntime::from_model(const Model& model) {
  if (const auto* classifier = model.classifier()) return compile_classifier(*classifier);
  if (const auto* regressor = model.regressor()) return compile_regressor(*regressor);
  if (const auto* forest = model.random_forest()) return compile_forest(*forest);
  return compile_boosted(*model.gradient_boosted_trees(), false);
}

}  // namespace gravelwick_core
