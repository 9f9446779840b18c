// Writing speed of the model document: a 1,000-tree forest of 255-node
// classification trees (127 binary branches, 128 leaves each), written as
// compact JSON text and as CBOR.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "gravelwick/core/ir/write.hpp"

namespace ir = gravelwick_core::ir;

namespace {

constexpr int kTrees = 1000;
constexpr int kDepth = 7;  // 2^8 - 1 = 255 nodes
constexpr std::uint64_t kFeatures = 20;

std::string feature_name(std::uint64_t feature) {
  std::string name = "f";
  name += std::to_string(feature);
  return name;
}

ir::NodeStats stats(std::uint64_t n, bool branch, std::uint64_t salt) {
  ir::NodeStats s;
  s.sample_count = n;
  s.class_counts = std::vector<std::uint64_t>{n / 3, n / 3 + salt % 7, n - 2 * (n / 3) - salt % 7};
  if (branch) {
    s.impurity = 0.6666666666666666 - static_cast<double>(salt % 97) / 1000.0;
    s.gain = static_cast<double>(salt % 89) / 997.0;
  }
  return s;
}

// Appends the subtree of `depth` levels below and returns its root's id
// (post-order: children first, root last).
std::uint64_t grow(std::vector<ir::NodeTreeNode>& nodes, int level, std::uint64_t rows, std::uint64_t salt) {
  if (level == kDepth + 1) {
    const auto id = static_cast<std::uint64_t>(nodes.size());
    nodes.push_back(ir::NodeTreeNode::Leaf{
        .node_id = id,
        .depth = static_cast<std::uint64_t>(level),
        .leaf = ir::LeafPayload::ClassIndex{.class_index = salt % 3, .class_value = static_cast<double>(salt % 3)},
        .stats = stats(rows, false, salt)});
    return id;
  }
  const std::uint64_t left = grow(nodes, level + 1, rows / 2, salt * 31 + 1);
  const std::uint64_t right = grow(nodes, level + 1, rows - rows / 2, salt * 31 + 2);
  const auto id = static_cast<std::uint64_t>(nodes.size());
  const std::uint64_t feature = salt % kFeatures;
  nodes.push_back(ir::NodeTreeNode::BinaryBranch{
      .node_id = id,
      .depth = static_cast<std::uint64_t>(level),
      .split = ir::BinarySplit::NumericBinThreshold{.feature_index = feature,
                                                    .feature_name = feature_name(feature),
                                                    .op = "<=",
                                                    .threshold_bin = static_cast<std::uint16_t>(salt % 128),
                                                    .threshold_upper_bound = static_cast<double>(salt % 1000) * 0.37,
                                                    .comparison_dtype = "uint16"},
      .children = ir::BinaryChildren{.left = left, .right = right},
      .stats = stats(rows, true, salt)});
  return id;
}

ir::ModelPackageIr forest_document() {
  ir::ModelPackageIr d;
  d.ir_version = "1.0.0";
  d.format_name = "gravelwick-ir";
  d.producer = {"gravelwick-core", "0.1.0", "cpp", "x86_64"};
  d.model.algorithm = "rf";
  d.model.task = "classification";
  d.model.tree_type = "cart";
  d.model.representation = "node_tree";
  d.model.num_features = kFeatures;
  d.model.num_outputs = 1;
  d.model.is_ensemble = true;
  for (int t = 0; t < kTrees; ++t) {
    ir::TreeDefinition::NodeTree tree{.tree_id = 0, .weight = 1.0, .root_node_id = 0, .nodes = {}};
    tree.nodes.reserve(255);
    tree.root_node_id = grow(tree.nodes, 0, 100000, static_cast<std::uint64_t>(t) + 1);
    d.model.trees.push_back(std::move(tree));
  }
  d.model.aggregation = {"average_class_probabilities", std::vector<double>(kTrees, 1.0), true, std::nullopt};
  d.training_metadata.algorithm = "rf";
  d.training_metadata.task = "classification";
  d.training_metadata.tree_type = "cart";
  d.training_metadata.criterion = "gini";
  d.training_metadata.class_labels = std::vector<double>{0.0, 1.0, 2.0};
  return d;
}

template <class F>
double best_seconds(int repeats, F run) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const auto stop = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(stop - start).count());
  }
  return best;
}

}  // namespace

int main() {
  const ir::ModelPackageIr doc = forest_document();
  constexpr int kRepeats = 7;

  std::size_t json_bytes = 0;
  const double json_s = best_seconds(kRepeats, [&] {
    std::string text = ir::to_json(doc);
    json_bytes = text.size();
  });

  std::size_t cbor_bytes = 0;
  const double cbor_s = best_seconds(kRepeats, [&] {
    std::vector<std::uint8_t> bytes;
    gravelwick_core::CborEncoder encoder(bytes);
    ir::serialize(doc, encoder);
    cbor_bytes = bytes.size();
  });

  std::printf("document: %d trees x 255 nodes\n", kTrees);
  std::printf("compact JSON: %zu bytes in %.2f ms, %.0f MB/s\n", json_bytes, json_s * 1e3,
              static_cast<double>(json_bytes) / json_s / 1e6);
  std::printf("CBOR:         %zu bytes in %.2f ms, %.0f MB/s\n", cbor_bytes, cbor_s * 1e3,
              static_cast<double>(cbor_bytes) / cbor_s / 1e6);
  return 0;
}
