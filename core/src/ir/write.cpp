// The member walk of every document record, shared by the JSON text, CBOR and
// value-tree outputs.
//
// A walk writes through a small writer interface: begin_object(count),
// end_object(), begin_array(count), end_array(), key(name), string(text),
// unsigned_integer(u64), number(f64), boolean(bool), null(). JsonWriter and
// JsonValueWriter provide it directly; CborSink adapts the CBOR encoder.
// Object counts are computed from the record before its first member.
#include "gravelwick/core/ir/write.hpp"

#include "gravelwick/core/ir/null_bounds.hpp"

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace gravelwick_core::ir {
namespace {

// Container lengths go out in the header, so the end calls have nothing left to write. That makes
// the counts binding: a map announced with 5 members but given 4 would swallow the next item of
// its parent, and everything after it would be misread. The encoder is borrowed and must outlive
// the sink.
struct CborSink {
  CborEncoder& encoder;

  void begin_object(std::size_t member_count) { encoder.map_header(member_count); }
  void end_object() {}
  void begin_array(std::size_t element_count) { encoder.array_header(element_count); }
  void end_array() {}
  void key(std::string_view name) { encoder.text(name); }
  void string(std::string_view text) { encoder.text(text); }
  // Integers and doubles go to different encoder calls, so a count of 1 and a weight of 1.0 keep
  // distinct types in the output, and an integer above 2^53 is not rounded.
  void unsigned_integer(std::uint64_t value) { encoder.unsigned_integer(value); }
  void number(double value) { encoder.float64(value); }
  void boolean(bool value) { encoder.boolean(value); }
  void null() { encoder.null(); }
};

// JSON text with a watch on the values it writes as null: the member path of
// the value being written is kept (a key per object, an element count per
// array) to name a value that the text would lose.
struct JsonTextSink {
  struct Frame {
    // A view, not a copy, so the name must stay alive until the next key replaces it or the frame
    // is popped. The walks pass string literals and the static tag keys.
    std::string_view key{};
    // Elements begun so far, including the one being written, so the current index is count - 1.
    // It stays 0 in an object frame.
    std::size_t count = 0;
    bool array = false;
  };

  JsonWriter& out;
  // One frame per open object or array, outermost first. It is empty before the root value opens
  // and again after it closes.
  std::vector<Frame> frames{};

  void begin_object(std::size_t member_count) {
    enter(false);
    out.begin_object(member_count);
  }
  void end_object() {
    // Popping makes the parent's key or count the current position again, so the next sibling gets
    // the right path with no further bookkeeping.
    frames.pop_back();
    out.end_object();
  }
  void begin_array(std::size_t element_count) {
    enter(true);
    out.begin_array(element_count);
  }
  void end_array() {
    frames.pop_back();
    out.end_array();
  }
  void key(std::string_view name) {
    // An object must be open, because back() on an empty stack is undefined. Each key overwrites
    // the last one, so the frame names just the member being written.
    frames.back().key = name;
    out.key(name);
  }
  void string(std::string_view text) {
    element();
    out.string(text);
  }
  void unsigned_integer(std::uint64_t value) {
    element();
    out.unsigned_integer(value);
  }
  void number(double value) {
    // The element is counted before the check because path() subtracts one from the count: for the
    // first element of an array the count must already be 1 to give index 0.
    element();
    // The lookup needs an open frame, which the document walk provides by starting with an object.
    // When this throws, the text already sent to the writer stays there, so the caller has to
    // discard a partial output.
    if (!std::isfinite(value) && !read_back_as_null(frames.back())) {
      throw JsonTextError::unwritable_value(path(), value);
    }
    out.number(value);
  }
  void boolean(bool value) {
    element();
    out.boolean(value);
  }
  void null() {
    element();
    out.null();
  }

 private:
  void element() {
    // Only an array position advances here. Inside an object the key already names the value, and
    // a root value has no frame to count in.
    if (!frames.empty() && frames.back().array) ++frames.back().count;
  }
  void enter(bool array) {
    // A nested object or array is itself an element of its parent, so the parent is counted before
    // the new frame hides it. With the order swapped, a list of lists would count each inner list
    // as its own first element.
    element();
    frames.push_back(Frame{{}, 0, array});
  }
  // Members whose null the reader takes back as a value that decides no
  // result. Bin bounds are checked as whole lists before writing.
  static bool read_back_as_null(const Frame& frame) {
    // Array elements have no key of their own, so a non-finite element is refused whatever the
    // name of the list that holds it.
    if (frame.array) return false;
    const std::string_view k = frame.key;
    // "upper_bound" may pass here because write_document_text has already refused the lists whose
    // bounds would be lost. The match is on the bare name, not on the record, so a new member that
    // reuses one of these names is let through as well.
    return k == "upper_bound" || k == "threshold_upper_bound" || k == "impurity" || k == "gain" ||
           k == "variance" || k == "oob_score";
  }
  // Joins the open frames from the root inwards. With keys "model" and "trees", an array count of
  // 3, key "nodes", a count of 1, then keys "leaf" and "value", the result is
  // model.trees[2].nodes[0].leaf.value. An open array must have begun an element, or count - 1
  // would wrap round.
  std::string path() const {
    std::string text;
    for (const Frame& frame : frames) {
      if (frame.array) {
        text += "[" + std::to_string(frame.count - 1) + "]";
      } else {
        // The separator is skipped at the start, so the path begins with a name and not a dot.
        if (!text.empty()) text += ".";
        text += frame.key;
      }
    }
    return text;
  }
};

// Every record walk, declared up front so that nested records and lists of
// records resolve to them.
template <class W> void walk(W&, const NodeStats&);
template <class W> void walk(W&, const LeafPayload&);
template <class W> void walk(W&, const BinarySplit&);
template <class W> void walk(W&, const MultiwaySplit&);
template <class W> void walk(W&, const MultiwayBranch&);
template <class W> void walk(W&, const BinaryChildren&);
template <class W> void walk(W&, const NodeTreeNode&);
template <class W> void walk(W&, const ObliviousSplit&);
template <class W> void walk(W&, const ObliviousLevel&);
template <class W> void walk(W&, const LeafIndexing&);
template <class W> void walk(W&, const IndexedLeaf&);
template <class W> void walk(W&, const TreeDefinition&);
template <class W> void walk(W&, const TrainingMetadata&);
template <class W> void walk(W&, const ProducerMetadata&);
template <class W> void walk(W&, const Aggregation&);
template <class W> void walk(W&, const ModelSection&);
template <class W> void walk(W&, const InputFeature&);
template <class W> void walk(W&, const InputSchema&);
template <class W> void walk(W&, const OutputField&);
template <class W> void walk(W&, const OutputSchema&);
template <class W> void walk(W&, const BoolEncoding&);
template <class W> void walk(W&, const TieBreaking&);
template <class W> void walk(W&, const Determinism&);
template <class W> void walk(W&, const InferenceOptions&);
template <class W> void walk(W&, const NumericBinBoundary&);
template <class W> void walk(W&, const FeatureBinning&);
template <class W> void walk(W&, const NumericBinning&);
template <class W> void walk(W&, const PreprocessingSection&);
template <class W> void walk(W&, const PostprocessingStep&);
template <class W> void walk(W&, const PostprocessingSection&);
template <class W> void walk(W&, const Compatibility&);
template <class W> void walk(W&, const IntegritySection&);
template <class W> void walk(W&, const ModelPackageIr&);

// Lets put() recognise lists at compile time. The specialisation matches vectors with the default
// allocator; another container type would fall through to walk() and fail to compile unless it has
// one.
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// One value of any member type: integers stay unsigned integers (never pass
// through a double), lists become arrays, records recurse.
template <class W, class T>
void put(W& w, const T& value) {
  // This test has to come before the integral one: bool is an integral type and counts as
  // unsigned, so it would pass the assertion below and be written as 1 or 0 instead of true or
  // false.
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_integral_v<T>) {
    // A signed member stops the build here. Without this the cast would turn -1 into
    // 18446744073709551615 with no warning.
    static_assert(std::is_unsigned_v<T>, "document integers are unsigned");
    w.unsigned_integer(static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_same_v<T, double>) {
    w.number(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(value);
  } else if constexpr (IsVector<T>::value) {
    // An empty list is still written, as an array of length 0. Elements go through put() again, so
    // a list may hold plain values, records or further lists.
    w.begin_array(value.size());
    for (const auto& element : value) put(w, element);
    w.end_array();
  } else {
    // The record's type picks the overload from the declarations above. A new record needs its
    // declaration in that list, since the functions here are defined before the walks they call.
    walk(w, value);
  }
}

template <class W, class T>
void member(W& w, std::string_view name, const T& value) {
  // One call adds exactly one key and one value, which is the unit the object counts are made of.
  // A member added to a walk needs the number passed to begin_object or begin_tagged raised by
  // one.
  w.key(name);
  put(w, value);
}

// An optional member that is left out when absent.
template <class W, class T>
void member_if(W& w, std::string_view name, const std::optional<T>& value) {
  // Pairs with present(): an optional written through here must also be added to the object's
  // count, or count and contents drift apart whenever it is set.
  if (value) member(w, name, *value);
}

// An optional member that is written as null when absent.
template <class W>
void member_or_null(W& w, std::string_view name, const std::optional<double>& value) {
  // The key is written either way, so this member belongs in the fixed part of the count and not
  // under present().
  w.key(name);
  if (value) {
    w.number(*value);
  } else {
    w.null();
  }
}

template <class T>
std::size_t present(const std::optional<T>& value) {
  // Tests for presence, not for value: an optional holding 0, false or an empty list counts as 1,
  // which matches what member_if writes.
  return value.has_value() ? 1 : 0;
}

// Opens the object of a tagged record's variant and writes the tag member.
// `fields` is the variant's own member count.
template <class Tagged, class Variant, class W>
void begin_tagged(W& w, std::size_t fields) {
  // The extra 1 is the tag, so callers pass the number of members they write themselves: a
  // regression leaf passes 1 and opens a 2-member object. The object is left open, and the calling
  // walk must close it.
  w.begin_object(1 + fields);
  // The tag goes first, ahead of the variant's own members, so a reader going front to back knows
  // which variant it has before it meets them.
  w.key(Tagged::tag_key);
  w.string(Variant::tag);
}

// The leading members of a numeric threshold split, the same in binary and
// oblivious splits.
template <class W, class NumericSplit>
void numeric_threshold_members(W& w, const NumericSplit& v) {
  // Six members are written from here. Both callers build that into their counts, the binary split
  // as 6 and the oblivious split as 6 + 2 = 8, so a change to this list has to be made in both
  // numbers.
  member(w, "feature_index", v.feature_index);
  member(w, "feature_name", v.feature_name);
  member(w, "operator", v.op);
  member(w, "threshold_bin", v.threshold_bin);
  // An absent bound appears as an explicit null, so the member count does not depend on it.
  member_or_null(w, "threshold_upper_bound", v.threshold_upper_bound);
  member(w, "comparison_dtype", v.comparison_dtype);
}

// ---------------------------------------------------------------------------
// Tree records.

template <class W>
void walk(W& w, const NodeStats& s) {
  // The count must be settled before any member is written, and its terms mirror the member_if
  // calls below. With only impurity and variance set it is 1 + 1 + 1 = 3.
  w.begin_object(1 + present(s.impurity) + present(s.gain) + present(s.class_counts) + present(s.variance));
  member(w, "sample_count", s.sample_count);
  member_if(w, "impurity", s.impurity);
  member_if(w, "gain", s.gain);
  member_if(w, "class_counts", s.class_counts);
  member_if(w, "variance", s.variance);
  w.end_object();
}

template <class W>
void walk(W& w, const LeafPayload& payload) {
  if (const auto* v = std::get_if<LeafPayload::RegressionValue>(&payload)) {
    begin_tagged<LeafPayload, LeafPayload::RegressionValue>(w, 1);
    member(w, "value", v->value);
  } else {
    // std::get throws std::bad_variant_access if the payload holds neither alternative. That
    // happens before the object is opened, so no half-written leaf is left behind. The other
    // two-way walks that use std::get in their else branch work the same way.
    const auto& c = std::get<LeafPayload::ClassIndex>(payload);
    begin_tagged<LeafPayload, LeafPayload::ClassIndex>(w, 2);
    member(w, "class_index", c.class_index);
    member(w, "class_value", c.class_value);
  }
  w.end_object();
}

template <class W>
void walk(W& w, const BinarySplit& split) {
  if (const auto* v = std::get_if<BinarySplit::NumericBinThreshold>(&split)) {
    begin_tagged<BinarySplit, BinarySplit::NumericBinThreshold>(w, 6);
    numeric_threshold_members(w, *v);
  } else {
    const auto& b = std::get<BinarySplit::BooleanTest>(split);
    // The tag is added by begin_tagged, so 4 covers just the members below and the object has 5.
    begin_tagged<BinarySplit, BinarySplit::BooleanTest>(w, 4);
    member(w, "feature_index", b.feature_index);
    member(w, "feature_name", b.feature_name);
    member(w, "false_child_semantics", b.false_child_semantics);
    member(w, "true_child_semantics", b.true_child_semantics);
  }
  w.end_object();
}

template <class W>
void walk(W& w, const MultiwaySplit& split) {
  w.begin_object(4);
  member(w, "split_type", split.split_type);
  member(w, "feature_index", split.feature_index);
  member(w, "feature_name", split.feature_name);
  member(w, "comparison_dtype", split.comparison_dtype);
  w.end_object();
}

template <class W>
void walk(W& w, const MultiwayBranch& branch) {
  w.begin_object(2);
  member(w, "bin", branch.bin);
  member(w, "child", branch.child);
  w.end_object();
}

template <class W>
void walk(W& w, const BinaryChildren& children) {
  w.begin_object(2);
  member(w, "left", children.left);
  member(w, "right", children.right);
  w.end_object();
}

template <class W>
void walk(W& w, const NodeTreeNode& node) {
  // The case numbers follow the order in which the node's alternatives are declared. If that order
  // changes, std::get in the chosen case throws instead of writing a node under the wrong tag, but
  // the cases must then be renumbered.
  switch (node.index()) {
    case 0: {
      const auto& leaf = std::get<NodeTreeNode::Leaf>(node);
      begin_tagged<NodeTreeNode, NodeTreeNode::Leaf>(w, 4);
      member(w, "node_id", leaf.node_id);
      member(w, "depth", leaf.depth);
      member(w, "leaf", leaf.leaf);
      member(w, "stats", leaf.stats);
      break;
    }
    case 1: {
      const auto& branch = std::get<NodeTreeNode::BinaryBranch>(node);
      begin_tagged<NodeTreeNode, NodeTreeNode::BinaryBranch>(w, 5);
      member(w, "node_id", branch.node_id);
      member(w, "depth", branch.depth);
      member(w, "split", branch.split);
      member(w, "children", branch.children);
      member(w, "stats", branch.stats);
      break;
    }
    // Takes index 2 and also a variant left without a value, for which std::get throws before
    // anything of this node is written.
    default: {
      const auto& branch = std::get<NodeTreeNode::MultiwayBranch>(node);
      begin_tagged<NodeTreeNode, NodeTreeNode::MultiwayBranch>(w, 6);
      member(w, "node_id", branch.node_id);
      member(w, "depth", branch.depth);
      member(w, "split", branch.split);
      member(w, "branches", branch.branches);
      member(w, "unmatched_leaf", branch.unmatched_leaf);
      member(w, "stats", branch.stats);
      break;
    }
  }
  w.end_object();
}

template <class W>
void walk(W& w, const ObliviousSplit& split) {
  if (const auto* v = std::get_if<ObliviousSplit::NumericBinThreshold>(&split)) {
    begin_tagged<ObliviousSplit, ObliviousSplit::NumericBinThreshold>(w, 8);
    numeric_threshold_members(w, *v);
    // The true bit comes before the false bit here, while the boolean variant below writes them
    // the other way round. Member order is visible in the output, so lining the two up would
    // change the bytes of existing documents.
    member(w, "bit_when_true", v->bit_when_true);
    member(w, "bit_when_false", v->bit_when_false);
  } else {
    const auto& b = std::get<ObliviousSplit::BooleanTest>(split);
    begin_tagged<ObliviousSplit, ObliviousSplit::BooleanTest>(w, 4);
    member(w, "feature_index", b.feature_index);
    member(w, "feature_name", b.feature_name);
    member(w, "bit_when_false", b.bit_when_false);
    member(w, "bit_when_true", b.bit_when_true);
  }
  w.end_object();
}

template <class W>
void walk(W& w, const ObliviousLevel& level) {
  w.begin_object(3);
  member(w, "level", level.level);
  member(w, "split", level.split);
  member(w, "stats", level.stats);
  w.end_object();
}

template <class W>
void walk(W& w, const LeafIndexing& indexing) {
  w.begin_object(2);
  member(w, "bit_order", indexing.bit_order);
  member(w, "index_formula", indexing.index_formula);
  w.end_object();
}

template <class W>
void walk(W& w, const IndexedLeaf& leaf) {
  w.begin_object(3);
  member(w, "leaf_index", leaf.leaf_index);
  member(w, "leaf", leaf.leaf);
  member(w, "stats", leaf.stats);
  w.end_object();
}

template <class W>
void walk(W& w, const TreeDefinition& tree) {
  if (const auto* t = std::get_if<TreeDefinition::NodeTree>(&tree)) {
    begin_tagged<TreeDefinition, TreeDefinition::NodeTree>(w, 4);
    member(w, "tree_id", t->tree_id);
    member(w, "weight", t->weight);
    member(w, "root_node_id", t->root_node_id);
    // Nodes are written in stored order, with no sorting and no check that root_node_id is among
    // them. Any such rule has to hold before the document reaches this walk.
    member(w, "nodes", t->nodes);
  } else {
    const auto& o = std::get<TreeDefinition::ObliviousLevels>(tree);
    begin_tagged<TreeDefinition, TreeDefinition::ObliviousLevels>(w, 6);
    member(w, "tree_id", o.tree_id);
    member(w, "weight", o.weight);
    member(w, "depth", o.depth);
    member(w, "levels", o.levels);
    member(w, "leaf_indexing", o.leaf_indexing);
    member(w, "leaves", o.leaves);
  }
  w.end_object();
}

// ---------------------------------------------------------------------------
// Training metadata.

template <class W>
void walk(W& w, const TrainingMetadata& m) {
  // Has one term for each of the twelve member_if calls below; an optional added there needs its
  // term here. With only n_trees and seed set this is 2 and the object has 8 members, and with
  // everything set it has 18.
  const std::size_t optional_count = present(m.max_depth) + present(m.min_samples_split) +
                                     present(m.min_samples_leaf) + present(m.n_trees) +
                                     present(m.max_features) + present(m.seed) + present(m.oob_score) +
                                     present(m.class_labels) + present(m.learning_rate) +
                                     present(m.bootstrap) + present(m.top_gradient_fraction) +
                                     present(m.other_gradient_fraction);
  w.begin_object(6 + optional_count);
  member(w, "algorithm", m.algorithm);
  member(w, "task", m.task);
  member(w, "tree_type", m.tree_type);
  member(w, "criterion", m.criterion);
  member(w, "canaries", m.canaries);
  member(w, "compute_oob", m.compute_oob);
  member_if(w, "max_depth", m.max_depth);
  member_if(w, "min_samples_split", m.min_samples_split);
  member_if(w, "min_samples_leaf", m.min_samples_leaf);
  member_if(w, "n_trees", m.n_trees);
  member_if(w, "max_features", m.max_features);
  member_if(w, "seed", m.seed);
  // In document text a non-finite score here may become null, because its name is on the
  // read_back_as_null list. A non-finite learning_rate or gradient fraction is not on it and makes
  // the write fail.
  member_if(w, "oob_score", m.oob_score);
  member_if(w, "class_labels", m.class_labels);
  member_if(w, "learning_rate", m.learning_rate);
  member_if(w, "bootstrap", m.bootstrap);
  member_if(w, "top_gradient_fraction", m.top_gradient_fraction);
  member_if(w, "other_gradient_fraction", m.other_gradient_fraction);
  w.end_object();
}

// ---------------------------------------------------------------------------
// Package sections.

template <class W>
void walk(W& w, const ProducerMetadata& p) {
  w.begin_object(4);
  member(w, "library", p.library);
  member(w, "library_version", p.library_version);
  member(w, "language", p.language);
  member(w, "platform", p.platform);
  w.end_object();
}

template <class W>
void walk(W& w, const Aggregation& a) {
  // An absent base_score is left out, while a stored 0 is written, so the two cases stay
  // distinguishable in the output.
  w.begin_object(3 + present(a.base_score));
  member(w, "kind", a.kind);
  member(w, "tree_weights", a.tree_weights);
  member(w, "normalize_by_weight_sum", a.normalize_by_weight_sum);
  member_if(w, "base_score", a.base_score);
  w.end_object();
}

template <class W>
void walk(W& w, const ModelSection& m) {
  w.begin_object(11);
  member(w, "algorithm", m.algorithm);
  member(w, "task", m.task);
  member(w, "tree_type", m.tree_type);
  member(w, "representation", m.representation);
  member(w, "num_features", m.num_features);
  member(w, "num_outputs", m.num_outputs);
  member(w, "supports_missing", m.supports_missing);
  member(w, "supports_categorical", m.supports_categorical);
  member(w, "is_ensemble", m.is_ensemble);
  member(w, "trees", m.trees);
  member(w, "aggregation", m.aggregation);
  w.end_object();
}

template <class W>
void walk(W& w, const InputFeature& f) {
  w.begin_object(5);
  member(w, "index", f.index);
  member(w, "name", f.name);
  member(w, "dtype", f.dtype);
  member(w, "logical_type", f.logical_type);
  member(w, "nullable", f.nullable);
  w.end_object();
}

template <class W>
void walk(W& w, const InputSchema& s) {
  w.begin_object(5);
  member(w, "feature_count", s.feature_count);
  member(w, "features", s.features);
  member(w, "ordering", s.ordering);
  member(w, "input_tensor_layout", s.input_tensor_layout);
  member(w, "accepts_feature_names", s.accepts_feature_names);
  w.end_object();
}

template <class W>
void walk(W& w, const OutputField& f) {
  w.begin_object(4);
  member(w, "name", f.name);
  member(w, "kind", f.kind);
  member(w, "shape", f.shape);
  member(w, "dtype", f.dtype);
  w.end_object();
}

template <class W>
void walk(W& w, const OutputSchema& s) {
  // class_order appears only when it is set, which gives 2 or 3 members.
  w.begin_object(2 + present(s.class_order));
  member(w, "raw_outputs", s.raw_outputs);
  member(w, "final_outputs", s.final_outputs);
  member_if(w, "class_order", s.class_order);
  w.end_object();
}

template <class W>
void walk(W& w, const BoolEncoding& e) {
  w.begin_object(2);
  member(w, "false_values", e.false_values);
  member(w, "true_values", e.true_values);
  w.end_object();
}

template <class W>
void walk(W& w, const TieBreaking& t) {
  w.begin_object(2);
  member(w, "classification", t.classification);
  member(w, "argmax", t.argmax);
  w.end_object();
}

template <class W>
void walk(W& w, const Determinism& d) {
  w.begin_object(2);
  member(w, "guaranteed", d.guaranteed);
  member(w, "notes", d.notes);
  w.end_object();
}

template <class W>
void walk(W& w, const InferenceOptions& o) {
  w.begin_object(6);
  member(w, "numeric_precision", o.numeric_precision);
  member(w, "threshold_comparison", o.threshold_comparison);
  member(w, "nan_policy", o.nan_policy);
  member(w, "bool_encoding", o.bool_encoding);
  member(w, "tie_breaking", o.tie_breaking);
  member(w, "determinism", o.determinism);
  w.end_object();
}

template <class W>
void walk(W& w, const NumericBinBoundary& b) {
  w.begin_object(2);
  member(w, "bin", b.bin);
  // Whether a non-finite bound may be written as text depends on the other bounds of its list, so
  // that is decided in write_document_text and not here.
  member(w, "upper_bound", b.upper_bound);
  w.end_object();
}

template <class W>
void walk(W& w, const FeatureBinning& binning) {
  if (const auto* n = std::get_if<FeatureBinning::Numeric>(&binning)) {
    begin_tagged<FeatureBinning, FeatureBinning::Numeric>(w, 2);
    member(w, "feature_index", n->feature_index);
    member(w, "boundaries", n->boundaries);
  } else {
    const auto& b = std::get<FeatureBinning::Binary>(binning);
    // A binary feature has no boundary list, so its object holds just the tag and the feature
    // index.
    begin_tagged<FeatureBinning, FeatureBinning::Binary>(w, 1);
    member(w, "feature_index", b.feature_index);
  }
  w.end_object();
}

template <class W>
void walk(W& w, const NumericBinning& n) {
  w.begin_object(2);
  member(w, "kind", n.kind);
  member(w, "features", n.features);
  w.end_object();
}

template <class W>
void walk(W& w, const PreprocessingSection& p) {
  w.begin_object(3);
  member(w, "included_in_model", p.included_in_model);
  member(w, "numeric_binning", p.numeric_binning);
  member(w, "notes", p.notes);
  w.end_object();
}

template <class W>
void walk(W& w, const PostprocessingStep& step) {
  if (const auto* m = std::get_if<PostprocessingStep::MapClassIndexToLabel>(&step)) {
    begin_tagged<PostprocessingStep, PostprocessingStep::MapClassIndexToLabel>(w, 1);
    member(w, "labels", m->labels);
  } else {
    // Identity carries no data, so its object is the tag alone, with a count of 1 + 0. Unlike the
    // other tagged walks, this branch takes whatever is not a label map without checking it
    // through std::get.
    begin_tagged<PostprocessingStep, PostprocessingStep::Identity>(w, 0);
  }
  w.end_object();
}

template <class W>
void walk(W& w, const PostprocessingSection& p) {
  w.begin_object(2);
  member(w, "raw_output_kind", p.raw_output_kind);
  member(w, "steps", p.steps);
  w.end_object();
}

template <class W>
void walk(W& w, const Compatibility& c) {
  w.begin_object(2);
  member(w, "minimum_runtime_version", c.minimum_runtime_version);
  member(w, "required_capabilities", c.required_capabilities);
  w.end_object();
}

template <class W>
void walk(W& w, const IntegritySection& i) {
  w.begin_object(3);
  member(w, "serialization", i.serialization);
  member(w, "canonical_json", i.canonical_json);
  member(w, "compatibility", i.compatibility);
  w.end_object();
}

template <class W>
void walk(W& w, const ModelPackageIr& d) {
  // The order of the sections is the order in all three outputs. The write_ir_*_cbor functions at
  // the end write some of these same sections singly, so a key renamed here must be renamed there
  // too.
  w.begin_object(11);
  member(w, "ir_version", d.ir_version);
  member(w, "format_name", d.format_name);
  member(w, "producer", d.producer);
  member(w, "model", d.model);
  member(w, "input_schema", d.input_schema);
  member(w, "output_schema", d.output_schema);
  member(w, "inference_options", d.inference_options);
  member(w, "preprocessing", d.preprocessing);
  member(w, "postprocessing", d.postprocessing);
  member(w, "training_metadata", d.training_metadata);
  member(w, "integrity", d.integrity);
  w.end_object();
}

}  // namespace

// Gives a record its three public overloads, all driven by the same walk, so the outputs agree on
// members and order. The JsonWriter overload hands the writer straight to the walk: member paths
// and the refusal of non-finite numbers come only with JsonTextSink, which write_document_text
// uses.
#define GRAVELWICK_IR_DEFINE_SERIALIZE(Record)                                          \
  void serialize(const Record& record, JsonWriter& writer) { walk(writer, record); }    \
  void serialize(const Record& record, CborEncoder& encoder) {                          \
    CborSink sink{encoder};                                                             \
    walk(sink, record);                                                                 \
  }                                                                                     \
  void serialize(const Record& record, JsonValueWriter& writer) { walk(writer, record); }

// These lines are what instantiate the walks for the three outputs. The walks are local to this
// source file, so a record without a line here cannot be serialized on its own from elsewhere,
// only as part of a record that contains it.
GRAVELWICK_IR_DEFINE_SERIALIZE(NodeStats)
GRAVELWICK_IR_DEFINE_SERIALIZE(LeafPayload)
GRAVELWICK_IR_DEFINE_SERIALIZE(BinarySplit)
GRAVELWICK_IR_DEFINE_SERIALIZE(MultiwaySplit)
GRAVELWICK_IR_DEFINE_SERIALIZE(MultiwayBranch)
GRAVELWICK_IR_DEFINE_SERIALIZE(BinaryChildren)
GRAVELWICK_IR_DEFINE_SERIALIZE(NodeTreeNode)
GRAVELWICK_IR_DEFINE_SERIALIZE(ObliviousSplit)
GRAVELWICK_IR_DEFINE_SERIALIZE(ObliviousLevel)
GRAVELWICK_IR_DEFINE_SERIALIZE(LeafIndexing)
GRAVELWICK_IR_DEFINE_SERIALIZE(IndexedLeaf)
GRAVELWICK_IR_DEFINE_SERIALIZE(TreeDefinition)
GRAVELWICK_IR_DEFINE_SERIALIZE(TrainingMetadata)
GRAVELWICK_IR_DEFINE_SERIALIZE(ProducerMetadata)
GRAVELWICK_IR_DEFINE_SERIALIZE(Aggregation)
GRAVELWICK_IR_DEFINE_SERIALIZE(ModelSection)
GRAVELWICK_IR_DEFINE_SERIALIZE(InputFeature)
GRAVELWICK_IR_DEFINE_SERIALIZE(InputSchema)
GRAVELWICK_IR_DEFINE_SERIALIZE(OutputField)
GRAVELWICK_IR_DEFINE_SERIALIZE(OutputSchema)
GRAVELWICK_IR_DEFINE_SERIALIZE(BoolEncoding)
GRAVELWICK_IR_DEFINE_SERIALIZE(TieBreaking)
GRAVELWICK_IR_DEFINE_SERIALIZE(Determinism)
GRAVELWICK_IR_DEFINE_SERIALIZE(InferenceOptions)
GRAVELWICK_IR_DEFINE_SERIALIZE(NumericBinBoundary)
GRAVELWICK_IR_DEFINE_SERIALIZE(FeatureBinning)
GRAVELWICK_IR_DEFINE_SERIALIZE(NumericBinning)
GRAVELWICK_IR_DEFINE_SERIALIZE(PreprocessingSection)
GRAVELWICK_IR_DEFINE_SERIALIZE(PostprocessingStep)
GRAVELWICK_IR_DEFINE_SERIALIZE(PostprocessingSection)
GRAVELWICK_IR_DEFINE_SERIALIZE(Compatibility)
GRAVELWICK_IR_DEFINE_SERIALIZE(IntegritySection)
GRAVELWICK_IR_DEFINE_SERIALIZE(ModelPackageIr)

#undef GRAVELWICK_IR_DEFINE_SERIALIZE

namespace {
std::string describe_non_finite(double value) {
  // NaN is tested first because it compares false with everything and would otherwise come out as
  // "inf". For the same reason its sign is read with signbit and not with a comparison.
  if (std::isnan(value)) return std::signbit(value) ? "-NaN" : "NaN";
  // The value must already be known to be non-finite, as a finite one would also be labelled an
  // infinity.
  return value < 0 ? "-inf" : "inf";
}
}  // namespace

JsonTextError JsonTextError::unwritable_value(std::string member, double value) {
  // The message copies the member name, so it must be built before the name is moved into the
  // exception below. A NaN leaf gives, for example, "Cannot write
  // model.trees[2].nodes[0].leaf.value (NaN) as JSON text" followed by the reason.
  std::string message = "Cannot write " + member + " (" + describe_non_finite(value) +
                        ") as JSON text, which has no literal for it; serialize_compiled() keeps it.";
  return JsonTextError(std::move(message), std::move(member), value);
}

// Works in two passes: the bin bounds are checked first, then the document is walked. A lost bound
// therefore throws before the writer has received anything, while a non-finite number found during
// the walk throws with part of the text already written.
void write_document_text(const ModelPackageIr& document, JsonWriter& writer) {
  for (const FeatureBinning& binning : document.preprocessing.numeric_binning.features) {
    const auto* numeric = std::get_if<FeatureBinning::Numeric>(&binning);
    // Binary features have no bounds that could be lost.
    if (numeric == nullptr) continue;
    // The result is the index of a lost bound, and an index equal to the size of the list means
    // there is none. An empty list has no index below its size, so it passes.
    const std::size_t lost = first_bound_lost_in_text(numeric->boundaries);
    if (lost < numeric->boundaries.size()) {
      const NumericBinBoundary& bound = numeric->boundaries[lost];
      // No frames exist yet, so the place is described by feature and bin instead of a member
      // path, as in "upper_bound of feature 3 bin 7". These are the stored feature index and bin
      // number, not positions in the lists.
      throw JsonTextError::unwritable_value("upper_bound of feature " + std::to_string(numeric->feature_index) +
                                                " bin " + std::to_string(bound.bin),
                                            bound.upper_bound);
    }
  }
  JsonTextSink sink{writer};
  // Saves regrowing the stack during the walk. A node's stats object sits seven frames deep
  // (document, model, trees, tree, nodes, node, stats), so 16 leaves room; deeper nesting would
  // just reallocate.
  sink.frames.reserve(16);
  walk(sink, document);
}

// Writes one key and its value into a map the caller has already opened. The caller's map header
// must count this pair, because nothing here opens or closes the surrounding map. The functions
// below follow the same contract, but with fixed keys.
void write_ir_leaf_payload_cbor(CborEncoder& encoder, std::string_view key, const LeafPayload& leaf) {
  encoder.text(key);
  serialize(leaf, encoder);
}

void write_ir_node_stats_cbor(CborEncoder& encoder, const NodeStats& stats) {
  // The key matches the one the tree walks use for node statistics, so a node written piece by
  // piece can have the same bytes as one written by its walk.
  encoder.text("stats");
  serialize(stats, encoder);
}

void write_ir_training_metadata_cbor(CborEncoder& encoder, const TrainingMetadata& metadata) {
  // Optional settings that are absent are left out inside the section. The section itself still
  // takes one entry of the caller's map, even with none of them set.
  encoder.text("training_metadata");
  serialize(metadata, encoder);
}

void write_ir_postprocessing_section_cbor(CborEncoder& encoder, const PostprocessingSection& section) {
  encoder.text("postprocessing");
  serialize(section, encoder);
}

void write_ir_integrity_section_cbor(CborEncoder& encoder, const IntegritySection& section) {
  encoder.text("integrity");
  serialize(section, encoder);
}

}  // namespace gravelwick_core::ir
