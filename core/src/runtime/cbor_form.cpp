// The stored (CBOR) form of the compiled layouts: every enumeration value is
// a one-entry map from the variant name to its content, records are maps of
// their fields in declaration order, lists are arrays.
#include <string_view>

#include "gravelwick/core/ir/cbor.hpp"
#include "gravelwick/core/runtime/layouts.hpp"

namespace gravelwick_core {

namespace {

// Writes compiled layouts to CBOR by recursion: a runtime writes its variant name and fields, its
// nodes write themselves, and an ensemble calls the same runtime method for each member tree.
// Headers announce their entry count before the content, so each map_header number must equal the
// key and value pairs that follow, including those written by helpers. A field added or dropped
// without changing that number makes the reader take the following data for part of the wrong
// container.
void write_floats(CborEncoder& e, const std::vector<double>& values) {
  e.array_header(values.size());
  for (const double v : values) e.float64(v);
}

template <typename T>
void write_unsigned(CborEncoder& e, const std::vector<T>& values) {
  // The length goes out first and one item per element must follow, so an empty vector is written
  // as an array of length 0.
  e.array_header(values.size());
  for (const T v : values) e.unsigned_integer(v);
}

// Opens an externally tagged value: {name: <content follows>}.
void open_variant(CborEncoder& e, std::string_view name) {
  e.map_header(1);
  e.text(name);
}

// Shared by the two node types with a Branch alternative, so their stored branches have the same
// four fields.
void write_branch(CborEncoder& e, const OptimizedBranch& b) {
  open_variant(e, "Branch");
  e.map_header(4);
  e.text("feature_index");
  e.unsigned_integer(b.feature_index);
  e.text("threshold_bin");
  e.unsigned_integer(b.threshold_bin);
  e.text("jump_index");
  e.unsigned_integer(b.jump_index);
  e.text("jump_if_greater");
  e.boolean(b.jump_if_greater);
}

template <typename Node>
void write_nodes(CborEncoder& e, const std::vector<Node>& nodes) {
  e.array_header(nodes.size());
  for (const Node& node : nodes) node.serialize(e);
}

// Writes the key as well as the array, so it counts as one pair in the caller's map header.
void write_trees(CborEncoder& e, const std::vector<OptimizedRuntime>& trees) {
  e.text("trees");
  e.array_header(trees.size());
  for (const OptimizedRuntime& tree : trees) tree.serialize(e);
}

// Writes two complete pairs, and a caller must count both: the oblivious classifier announces 4,
// two from here plus leaf_values and class_labels.
void write_levels(CborEncoder& e, const std::vector<std::uint64_t>& features,
                  const std::vector<std::uint16_t>& thresholds) {
  e.text("feature_indices");
  write_unsigned(e, features);
  e.text("threshold_bins");
  write_unsigned(e, thresholds);
}

}  // namespace

void OptimizedBinaryRegressorNode::serialize(CborEncoder& e) const {
  if (const auto* leaf = std::get_if<Leaf>(this)) {
    open_variant(e, "Leaf");
    e.float64(leaf->value);
    return;
  }
  write_branch(e, std::get<Branch>(*this));
}

void OptimizedBinaryClassifierNode::serialize(CborEncoder& e) const {
  if (const auto* leaf = std::get_if<Leaf>(this)) {
    open_variant(e, "Leaf");
    write_floats(e, leaf->probabilities);
    return;
  }
  write_branch(e, std::get<Branch>(*this));
}

void OptimizedClassifierNode::serialize(CborEncoder& e) const {
  if (const auto* leaf = std::get_if<Leaf>(this)) {
    open_variant(e, "Leaf");
    write_floats(e, leaf->probabilities);
    return;
  }
  if (const auto* binary = std::get_if<Binary>(this)) {
    open_variant(e, "Binary");
    e.map_header(3);
    e.text("feature_index");
    e.unsigned_integer(binary->feature_index);
    e.text("threshold_bin");
    e.unsigned_integer(binary->threshold_bin);
    e.text("children");
    // A fixed pair whose order carries meaning: the position says which child it is, so the two
    // must not be swapped.
    e.array_header(2);
    e.unsigned_integer(binary->children[0]);
    e.unsigned_integer(binary->children[1]);
    return;
  }
  const auto& multiway = std::get<Multiway>(*this);
  open_variant(e, "Multiway");
  e.map_header(4);
  e.text("feature_index");
  e.unsigned_integer(multiway.feature_index);
  e.text("child_lookup");
  // The lookup in full: every bin below its size, empty ones as the marker.
  const ChildLookup& lookup = multiway.child_lookup;
  e.array_header(lookup.size());
  std::uint64_t bin = 0;
  // Fills the gaps between stored entries with the marker. For size 5 with bin 1 to child 7 and
  // bin 3 to child 9, the output is marker, 7, marker, 9, marker. This relies on filled() giving
  // distinct bins in ascending order, all below size(); otherwise the item count would not match
  // the header.
  for (const auto& [filled_bin, child] : lookup.filled()) {
    for (; bin < filled_bin; ++bin) e.unsigned_integer(kEmptyChildLookupEntry);
    e.unsigned_integer(child);
    ++bin;
  }
  // Covers the bins after the last filled one, and the whole array when no bin is filled.
  for (; bin < lookup.size(); ++bin) e.unsigned_integer(kEmptyChildLookupEntry);
  e.text("max_bin_index");
  e.unsigned_integer(multiway.max_bin_index);
  e.text("fallback_probabilities");
  write_floats(e, multiway.fallback_probabilities);
}

void OptimizedRuntime::serialize(CborEncoder& e) const {
  open_variant(e, variant_name(kind()));
  // The branch is chosen at compile time from the active layout type. The final else takes each
  // type not named above it, so a new layout needs its own branch unless it has exactly the fields
  // written there.
  std::visit(
      [&](const auto& layout) {
        using T = std::decay_t<decltype(layout)>;
        if constexpr (std::is_same_v<T, BinaryClassifier>) {
          e.map_header(2);
          e.text("nodes");
          write_nodes(e, layout.nodes);
          e.text("class_labels");
          write_floats(e, layout.class_labels);
        } else if constexpr (std::is_same_v<T, StandardClassifier>) {
          e.map_header(3);
          e.text("nodes");
          write_nodes(e, layout.nodes);
          e.text("root");
          // This layout stores its root index explicitly, unlike the binary classifier above, so a
          // reader cannot assume where its walk starts.
          e.unsigned_integer(layout.root);
          e.text("class_labels");
          write_floats(e, layout.class_labels);
        } else if constexpr (std::is_same_v<T, ObliviousClassifier>) {
          e.map_header(4);
          write_levels(e, layout.feature_indices, layout.threshold_bins);
          e.text("leaf_values");
          e.array_header(layout.leaf_values.size());
          // Each leaf is written as its own array of numbers, whereas the oblivious regressor
          // below has one number per leaf and writes a single flat array.
          for (const auto& row : layout.leaf_values) write_floats(e, row);
          e.text("class_labels");
          write_floats(e, layout.class_labels);
        } else if constexpr (std::is_same_v<T, BinaryRegressor>) {
          e.map_header(1);
          e.text("nodes");
          write_nodes(e, layout.nodes);
        } else if constexpr (std::is_same_v<T, ObliviousRegressor>) {
          e.map_header(3);
          write_levels(e, layout.feature_indices, layout.threshold_bins);
          e.text("leaf_values");
          write_floats(e, layout.leaf_values);
        } else if constexpr (std::is_same_v<T, ForestClassifier>) {
          e.map_header(2);
          write_trees(e, layout.trees);
          e.text("class_labels");
          write_floats(e, layout.class_labels);
        } else if constexpr (std::is_same_v<T, ForestRegressor>) {
          e.map_header(1);
          write_trees(e, layout.trees);
        } else if constexpr (std::is_same_v<T, BoostedBinaryClassifier>) {
          e.map_header(4);
          write_trees(e, layout.trees);
          e.text("tree_weights");
          write_floats(e, layout.tree_weights);
          e.text("base_score");
          e.float64(layout.base_score);
          e.text("class_labels");
          write_floats(e, layout.class_labels);
        } else {
          e.map_header(3);
          write_trees(e, layout.trees);
          e.text("tree_weights");
          write_floats(e, layout.tree_weights);
          e.text("base_score");
          e.float64(layout.base_score);
        }
      },
      static_cast<const variant&>(*this));
}

}  // namespace gravelwick_core
