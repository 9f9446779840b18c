#pragma once
// The compiled prediction layouts of a model: plain records that prediction
// evaluates without the learners' own types.
//
//   - a binary tree is one flat node list in pre-order; the child that saw
//     more training rows directly follows its parent and the other one is
//     reached by a jump;
//   - class predictions are carried as probability rows (normalized class
//     counts), from which both probabilities and the argmax label come;
//   - an ensemble is a list of member layouts combined at prediction time.
//
// A layout built by `OptimizedRuntime::from_model` keeps every index in range;
// a layout taken from stored bytes may not, which `runtime_layout_is_valid`
// tells (see prepared evaluation in the optimized model).
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace gravelwick_core {

class CborEncoder;
class Model;
namespace ir {
class CborReader;
}  // namespace ir

// The empty slot of a multiway node's child lookup (the largest unsigned word).
inline constexpr std::uint64_t kEmptyChildLookupEntry = ~std::uint64_t{0};

// Probability row of a list of class counts: count / total per entry (both as
// f64, one division each), all zeros when the total is 0. The total is summed
// in 128 bits, so counts whose sum passes 2^64 still give their true shares.
std::vector<double> normalized_probabilities_from_counts(std::span<const std::size_t> counts);
// The same row written to out[0 .. counts.size()).
void normalized_probabilities_from_counts(std::span<const std::size_t> counts, double* out);

// Child lookup of a multiway node: entry b is the node index of the branch of
// bin b, or the empty marker. Held compactly as the filled entries only
// (ascending bins), so a lookup of 65,536 mostly empty entries costs memory
// per branch, not per bin; the full list exists only when written.
class ChildLookup {
 public:
  ChildLookup() = default;
  // A lookup of `size` empty entries.
  explicit ChildLookup(std::uint64_t size) : size_(size) {}
  // From the full entry list.
  static ChildLookup from_entries(std::span<const std::uint64_t> entries);

  // Appends one entry (the empty marker included) at index size().
  void push_back(std::uint64_t entry);
  // Sets entry `bin` (below size()) to `child`, replacing what it held.
  void set(std::uint64_t bin, std::uint64_t child);

  std::uint64_t size() const { return size_; }
  // Entry `bin` (below size()): a node index or the empty marker.
  std::uint64_t entry(std::uint64_t bin) const;
  // The non-empty entries as (bin, node index), bins ascending.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& filled() const { return filled_; }

  bool operator==(const ChildLookup&) const = default;

 private:
  std::uint64_t size_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> filled_;
};

// A binary test of the flat layouts: with bin = the row's bin of
// `feature_index`, go to `jump_index` when (bin > threshold_bin) equals
// `jump_if_greater`, else to the next node.
struct OptimizedBranch {
  std::uint64_t feature_index = 0;
  std::uint16_t threshold_bin = 0;
  std::uint64_t jump_index = 0;
  bool jump_if_greater = true;

  bool operator==(const OptimizedBranch&) const = default;
};

namespace optimized_node {
struct RegressionLeaf {
  double value = 0.0;
  bool operator==(const RegressionLeaf&) const = default;
};
struct ClassificationLeaf {
  std::vector<double> probabilities;
  bool operator==(const ClassificationLeaf&) const = default;
};
// Rows with bin > threshold_bin go to children[1] (right), the others to
// children[0] (left).
struct Binary {
  std::uint64_t feature_index = 0;
  std::uint16_t threshold_bin = 0;
  std::uint64_t children[2] = {0, 0};
  bool operator==(const Binary& other) const {
    return feature_index == other.feature_index && threshold_bin == other.threshold_bin &&
           children[0] == other.children[0] && children[1] == other.children[1];
  }
};
// The row's bin selects a child through the lookup; a bin above
// max_bin_index or an empty entry stops with the fallback probabilities.
struct Multiway {
  std::uint64_t feature_index = 0;
  ChildLookup child_lookup;
  std::uint64_t max_bin_index = 0;
  std::vector<double> fallback_probabilities;
  bool operator==(const Multiway&) const = default;
};
}  // namespace optimized_node

struct OptimizedBinaryRegressorNode : std::variant<optimized_node::RegressionLeaf, OptimizedBranch> {
  using Leaf = optimized_node::RegressionLeaf;
  using Branch = OptimizedBranch;
  using variant::variant;
  bool operator==(const OptimizedBinaryRegressorNode&) const = default;
  void serialize(CborEncoder& encoder) const;
  // Reads one stored node (runtime_reader.cpp). Throws ir::CborReadError.
  static OptimizedBinaryRegressorNode deserialize(ir::CborReader& reader);
};

struct OptimizedBinaryClassifierNode : std::variant<optimized_node::ClassificationLeaf, OptimizedBranch> {
  using Leaf = optimized_node::ClassificationLeaf;
  using Branch = OptimizedBranch;
  using variant::variant;
  bool operator==(const OptimizedBinaryClassifierNode&) const = default;
  void serialize(CborEncoder& encoder) const;
  // Reads one stored node (runtime_reader.cpp). Throws ir::CborReadError.
  static OptimizedBinaryClassifierNode deserialize(ir::CborReader& reader);
};

struct OptimizedClassifierNode
    : std::variant<optimized_node::ClassificationLeaf, optimized_node::Binary, optimized_node::Multiway> {
  using Leaf = optimized_node::ClassificationLeaf;
  using Binary = optimized_node::Binary;
  using Multiway = optimized_node::Multiway;
  using variant::variant;
  bool operator==(const OptimizedClassifierNode&) const = default;
  void serialize(CborEncoder& encoder) const;
  // Reads one stored node (runtime_reader.cpp). Throws ir::CborReadError.
  static OptimizedClassifierNode deserialize(ir::CborReader& reader);
};

struct OptimizedRuntime;

// The nine layouts, in declaration order (the order the stored form numbers
// them). Entry i of class_labels is the label of class index i.
namespace optimized_runtime {
struct BinaryClassifier {
  std::vector<OptimizedBinaryClassifierNode> nodes;
  std::vector<double> class_labels;
  bool operator==(const BinaryClassifier&) const = default;
};
struct StandardClassifier {
  std::vector<OptimizedClassifierNode> nodes;
  std::uint64_t root = 0;
  std::vector<double> class_labels;
  bool operator==(const StandardClassifier&) const = default;
};
// Level l tests feature_indices[l] against threshold_bins[l]; the first level
// is the most significant bit of the leaf index.
struct ObliviousClassifier {
  std::vector<std::uint64_t> feature_indices;
  std::vector<std::uint16_t> threshold_bins;
  std::vector<std::vector<double>> leaf_values;
  std::vector<double> class_labels;
  bool operator==(const ObliviousClassifier&) const = default;
};
struct BinaryRegressor {
  std::vector<OptimizedBinaryRegressorNode> nodes;
  bool operator==(const BinaryRegressor&) const = default;
};
struct ObliviousRegressor {
  std::vector<std::uint64_t> feature_indices;
  std::vector<std::uint16_t> threshold_bins;
  std::vector<double> leaf_values;
  bool operator==(const ObliviousRegressor&) const = default;
};
struct ForestClassifier {
  std::vector<OptimizedRuntime> trees;
  std::vector<double> class_labels;
  bool operator==(const ForestClassifier&) const;
};
struct ForestRegressor {
  std::vector<OptimizedRuntime> trees;
  bool operator==(const ForestRegressor&) const;
};
struct BoostedBinaryClassifier {
  std::vector<OptimizedRuntime> trees;
  std::vector<double> tree_weights;
  double base_score = 0.0;
  std::vector<double> class_labels;
  bool operator==(const BoostedBinaryClassifier&) const;
};
struct BoostedRegressor {
  std::vector<OptimizedRuntime> trees;
  std::vector<double> tree_weights;
  double base_score = 0.0;
  bool operator==(const BoostedRegressor&) const;
};
}  // namespace optimized_runtime

struct OptimizedRuntime
    : std::variant<optimized_runtime::BinaryClassifier, optimized_runtime::StandardClassifier,
                   optimized_runtime::ObliviousClassifier, optimized_runtime::BinaryRegressor,
                   optimized_runtime::ObliviousRegressor, optimized_runtime::ForestClassifier,
                   optimized_runtime::ForestRegressor, optimized_runtime::BoostedBinaryClassifier,
                   optimized_runtime::BoostedRegressor> {
  using BinaryClassifier = optimized_runtime::BinaryClassifier;
  using StandardClassifier = optimized_runtime::StandardClassifier;
  using ObliviousClassifier = optimized_runtime::ObliviousClassifier;
  using BinaryRegressor = optimized_runtime::BinaryRegressor;
  using ObliviousRegressor = optimized_runtime::ObliviousRegressor;
  using ForestClassifier = optimized_runtime::ForestClassifier;
  using ForestRegressor = optimized_runtime::ForestRegressor;
  using BoostedBinaryClassifier = optimized_runtime::BoostedBinaryClassifier;
  using BoostedRegressor = optimized_runtime::BoostedRegressor;
  using variant::variant;

  // Variant numbers, in declaration order.
  enum class Kind : std::uint8_t {
    BinaryClassifier = 0,
    StandardClassifier = 1,
    ObliviousClassifier = 2,
    BinaryRegressor = 3,
    ObliviousRegressor = 4,
    ForestClassifier = 5,
    ForestRegressor = 6,
    BoostedBinaryClassifier = 7,
    BoostedRegressor = 8,
  };
  Kind kind() const { return static_cast<Kind>(index()); }
  // The variant's name as the stored form spells it ("BinaryClassifier" ...).
  static const char* variant_name(Kind kind);
  // Classifier layouts carry class labels and answer probability requests.
  bool is_classifier() const;

  // Compiles a trained model. Internal errors only for models no training or
  // document rebuild produces (a classification forest without members or
  // labels, a classification booster without labels, child indexes outside a
  // tree's node list).
  static OptimizedRuntime from_model(const Model& model);

  // Writes the stored form: externally tagged variants, records as maps of
  // their fields in declaration order, lists as arrays (a child lookup in
  // full, empty entries as the marker).
  void serialize(CborEncoder& encoder) const;
  // Reads the stored form back, and more (runtime_reader.cpp): names and keys
  // as texts or byte strings, fields in any order or by position, tags,
  // indefinite lengths, lists as byte strings, integers in any width. Checks
  // form only, not the layout's indexes. Throws ir::CborReadError.
  static OptimizedRuntime deserialize(ir::CborReader& reader);

  bool operator==(const OptimizedRuntime&) const = default;
};

// Whether every index of the layout (and of its members) is in range and a
// walk through it always ends: jumps strictly forward inside their node list
// with a node after every branch, children and lookup entries in range and
// free of cycles, a root in range, non-empty node lists, oblivious leaf lists
// of exactly 2^levels entries, child lookups of max_bin_index + 1 entries.
// The optimized model evaluates a valid layout with unchecked kernels and any
// other one with checked walks that stop with an internal error.
bool runtime_layout_is_valid(const OptimizedRuntime& runtime);

}  // namespace gravelwick_core
