// The tree dataframe of Model and OptimizedModel: one row per node of a node
// tree (plus one per unmatched leaf of a multiway branch), one per level and
// per leaf of an oblivious tree, always the same 24 columns.
//
// The model document is built once per call and its tree records are read
// directly, so the cost is linear in the size of the model. Rows are written
// straight into one JSON array (every column present, absent values as null),
// parsed with json.loads and handed to polars, or to pyarrow when polars
// cannot be imported.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gravelwick/core/model/introspection.hpp"
#include "gravelwick/core/ir/model_conversion.hpp"
#include "gravelwick/core/ir/package.hpp"
#include "gravelwick/core/ir/json_writer.hpp"
#include "gravelwick/core/model/model.hpp"
#include "gravelwick/core/model/model_errors.hpp"
#include "gravelwick_py/args.hpp"
#include "gravelwick_py/model_methods.hpp"

namespace gravelwick_py {

namespace {

namespace ir = gravelwick_core::ir;
using gravelwick_core::IntrospectionError;
using gravelwick_core::JsonWriter;

// A row identifier: a node id in decimal, "{}.missing", "level_{}" or
// "leaf_{}". Kept inline, so making one never allocates.
class RowId {
 public:
  static RowId number(std::uint64_t value) { return RowId("", value, ""); }
  static RowId missing(std::uint64_t node_id) { return RowId("", node_id, ".missing"); }
  static RowId level(std::uint64_t level) { return RowId("level_", level, ""); }
  static RowId leaf(std::uint64_t position) { return RowId("leaf_", position, ""); }

  std::string_view text() const { return {buffer_, length_}; }

 private:
  RowId(std::string_view prefix, std::uint64_t value, std::string_view suffix) {
    char* out = buffer_;
    out = std::copy(prefix.begin(), prefix.end(), out);
    out = std::to_chars(out, buffer_ + sizeof(buffer_), value).ptr;
    out = std::copy(suffix.begin(), suffix.end(), out);
    length_ = static_cast<std::size_t>(out - buffer_);
  }

  char buffer_[40];  // longest: "level_" or ".missing" around 20 digits
  std::size_t length_ = 0;
};

// Columns 11-16, read from a split record. Every member is independent; a
// member the split kind does not have stays absent.
struct SplitColumns {
  std::optional<std::uint64_t> feature_index;
  const std::string* feature_name = nullptr;
  std::optional<std::string_view> split_type;
  std::optional<std::uint16_t> threshold_bin;
  std::optional<double> threshold_upper_bound;
  const std::string* op = nullptr;
};

// Columns 17-19, read from a leaf payload.
struct LeafColumns {
  std::optional<double> value;
  std::optional<std::uint64_t> class_index;
  const std::string* label = nullptr;
};

struct Row {
  std::uint64_t tree_index = 0;
  std::string_view representation;
  std::string_view node_type;
  RowId node_index = RowId::number(0);
  std::uint64_t depth = 0;
  std::optional<RowId> parent_index;
  std::optional<RowId> left_child;
  std::optional<RowId> right_child;
  const std::vector<ir::MultiwayBranch>* branches = nullptr;  // branch_bins, branch_children
  SplitColumns split;
  LeafColumns leaf;
  std::uint64_t sample_count = 0;
  std::optional<double> impurity;
  std::optional<double> gain;
  std::optional<double> variance;
  const std::vector<std::uint64_t>* class_counts = nullptr;
};

constexpr std::string_view kNodeTree = "node_tree";
constexpr std::string_view kObliviousLevels = "oblivious_levels";

// A boolean test fills the feature and split type columns; a numeric
// threshold also its threshold and operator columns.
template <class Split>
SplitColumns boolean_split_columns(const Split& split) {
  SplitColumns out;
  out.feature_index = split.feature_index;
  out.feature_name = &split.feature_name;
  out.split_type = Split::tag;
  return out;
}

template <class Split>
SplitColumns numeric_split_columns(const Split& split) {
  SplitColumns out = boolean_split_columns(split);
  out.threshold_bin = split.threshold_bin;
  out.threshold_upper_bound = split.threshold_upper_bound;
  out.op = &split.op;
  return out;
}

SplitColumns split_columns(const ir::BinarySplit& split) {
  if (const auto* numeric = std::get_if<ir::BinarySplit::NumericBinThreshold>(&split)) {
    return numeric_split_columns(*numeric);
  }
  return boolean_split_columns(std::get<ir::BinarySplit::BooleanTest>(split));
}

SplitColumns split_columns(const ir::ObliviousSplit& split) {
  if (const auto* numeric = std::get_if<ir::ObliviousSplit::NumericBinThreshold>(&split)) {
    return numeric_split_columns(*numeric);
  }
  return boolean_split_columns(std::get<ir::ObliviousSplit::BooleanTest>(split));
}

SplitColumns split_columns(const ir::MultiwaySplit& split) {
  SplitColumns out;
  out.feature_index = split.feature_index;
  out.feature_name = &split.feature_name;
  out.split_type = split.split_type;
  return out;
}

// A class leaf shows its class's numeric value, its index and, when the model
// holds label strings and the index names one, the label.
LeafColumns leaf_columns(const ir::LeafPayload& payload, const Labels& labels) {
  LeafColumns out;
  if (const auto* regression = std::get_if<ir::LeafPayload::RegressionValue>(&payload)) {
    out.value = regression->value;
    return out;
  }
  const auto& cls = std::get<ir::LeafPayload::ClassIndex>(payload);
  out.value = cls.class_value;
  out.class_index = cls.class_index;
  if (labels.has_value() && cls.class_index < labels->size()) out.label = &(*labels)[cls.class_index];
  return out;
}

void stats_columns(Row& row, const ir::NodeStats& stats) {
  row.sample_count = stats.sample_count;
  row.impurity = stats.impurity;
  row.gain = stats.gain;
  row.variance = stats.variance;
  row.class_counts = stats.class_counts ? &*stats.class_counts : nullptr;
}

// ---------------------------------------------------------------------------
// Writing rows

class RowWriter {
 public:
  RowWriter() { writer_.begin_array(0); }

  void write(const Row& row) {
    writer_.begin_object(24);
    unsigned_member("tree_index", row.tree_index);
    string_member("representation", row.representation);
    string_member("node_type", row.node_type);
    string_member("node_index", row.node_index.text());
    unsigned_member("depth", row.depth);
    id_member("parent_index", row.parent_index);
    id_member("left_child", row.left_child);
    id_member("right_child", row.right_child);
    array_member("branch_bins", row.branches, [&](const auto& branch) { writer_.unsigned_integer(branch.bin); });
    array_member("branch_children", row.branches,
                 [&](const auto& branch) { writer_.string(RowId::number(branch.child).text()); });
    optional_unsigned_member("split_feature", row.split.feature_index);
    optional_string_member("split_feature_name", row.split.feature_name);
    optional_view_member("split_type", row.split.split_type);
    optional_unsigned_member("threshold_bin", row.split.threshold_bin);
    optional_float_member("threshold_upper_bound", row.split.threshold_upper_bound);
    optional_string_member("operator", row.split.op);
    optional_float_member("leaf_value", row.leaf.value);
    optional_unsigned_member("leaf_class_index", row.leaf.class_index);
    optional_string_member("leaf_label", row.leaf.label);
    unsigned_member("sample_count", row.sample_count);
    optional_float_member("impurity", row.impurity);
    optional_float_member("gain", row.gain);
    optional_float_member("variance", row.variance);
    array_member("class_counts", row.class_counts, [&](std::uint64_t count) { writer_.unsigned_integer(count); });
    writer_.end_object();
  }

  std::string finish() {
    writer_.end_array();
    return writer_.take();
  }

 private:
  void unsigned_member(std::string_view key, std::uint64_t value) {
    writer_.key(key);
    writer_.unsigned_integer(value);
  }
  void string_member(std::string_view key, std::string_view value) {
    writer_.key(key);
    writer_.string(value);
  }
  // The member `key`: what `write` writes when `present`, else null.
  template <class Write>
  void nullable_member(std::string_view key, bool present, Write write) {
    writer_.key(key);
    if (present) {
      write();
    } else {
      writer_.null();
    }
  }
  // A list member, null when there is no list; `element` writes one entry.
  template <class List, class Element>
  void array_member(std::string_view key, const List* list, Element element) {
    nullable_member(key, list != nullptr, [&] {
      writer_.begin_array(list->size());
      for (const auto& entry : *list) element(entry);
      writer_.end_array();
    });
  }
  void id_member(std::string_view key, const std::optional<RowId>& id) {
    nullable_member(key, id.has_value(), [&] { writer_.string(id->text()); });
  }
  template <class Unsigned>
  void optional_unsigned_member(std::string_view key, const std::optional<Unsigned>& value) {
    nullable_member(key, value.has_value(), [&] { writer_.unsigned_integer(*value); });
  }
  void optional_string_member(std::string_view key, const std::string* value) {
    nullable_member(key, value != nullptr, [&] { writer_.string(*value); });
  }
  void optional_view_member(std::string_view key, const std::optional<std::string_view>& value) {
    nullable_member(key, value.has_value(), [&] { writer_.string(*value); });
  }
  // NaN and the infinities are written as null by the writer.
  void optional_float_member(std::string_view key, const std::optional<double>& value) {
    nullable_member(key, value.has_value(), [&] { writer_.number(*value); });
  }

  JsonWriter writer_{gravelwick_core::JsonStyle::Compact};
};

// ---------------------------------------------------------------------------
// Rows of one tree

// Parent of each node id named as a child by a branch. Built from every node
// before any row; when two branches name the same child, the later one wins.
class ParentMap {
 public:
  explicit ParentMap(const std::vector<ir::NodeTreeNode>& nodes) {
    for (const auto& node : nodes) {
      if (const auto* binary = std::get_if<ir::NodeTreeNode::BinaryBranch>(&node)) {
        add(binary->children.left, binary->node_id);
        add(binary->children.right, binary->node_id);
      } else if (const auto* multiway = std::get_if<ir::NodeTreeNode::MultiwayBranch>(&node)) {
        for (const auto& branch : multiway->branches) add(branch.child, multiway->node_id);
      }
    }
    // Stable sort by child keeps insertion order among equal children; the
    // last of each run is the entry that counts.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.child < b.child; });
  }

  std::optional<std::uint64_t> parent_of(std::uint64_t child) const {
    auto end = std::upper_bound(entries_.begin(), entries_.end(), child,
                                [](std::uint64_t id, const Entry& e) { return id < e.child; });
    if (end == entries_.begin() || std::prev(end)->child != child) return std::nullopt;
    return std::prev(end)->parent;
  }

 private:
  struct Entry {
    std::uint64_t child;
    std::uint64_t parent;
  };
  void add(std::uint64_t child, std::uint64_t parent) { entries_.push_back(Entry{child, parent}); }

  std::vector<Entry> entries_;
};

Row node_tree_row(std::uint64_t tree_index, std::string_view node_type, std::uint64_t node_id,
                  std::uint64_t depth, const ParentMap& parents) {
  Row row;
  row.tree_index = tree_index;
  row.representation = kNodeTree;
  row.node_type = node_type;
  row.node_index = RowId::number(node_id);
  row.depth = depth;
  if (auto parent = parents.parent_of(node_id)) row.parent_index = RowId::number(*parent);
  return row;
}

void write_node_tree_rows(RowWriter& out, std::uint64_t tree_index, const ir::TreeDefinition::NodeTree& tree,
                          const Labels& labels) {
  const ParentMap parents(tree.nodes);
  for (const auto& node : tree.nodes) {
    if (const auto* leaf = std::get_if<ir::NodeTreeNode::Leaf>(&node)) {
      Row row = node_tree_row(tree_index, "leaf", leaf->node_id, leaf->depth, parents);
      row.leaf = leaf_columns(leaf->leaf, labels);
      stats_columns(row, leaf->stats);
      out.write(row);
    } else if (const auto* binary = std::get_if<ir::NodeTreeNode::BinaryBranch>(&node)) {
      Row row = node_tree_row(tree_index, "split", binary->node_id, binary->depth, parents);
      row.left_child = RowId::number(binary->children.left);
      row.right_child = RowId::number(binary->children.right);
      row.split = split_columns(binary->split);
      stats_columns(row, binary->stats);
      out.write(row);
    } else {
      const auto& multiway = std::get<ir::NodeTreeNode::MultiwayBranch>(node);
      Row row = node_tree_row(tree_index, "split", multiway.node_id, multiway.depth, parents);
      row.branches = &multiway.branches;
      row.split = split_columns(multiway.split);
      stats_columns(row, multiway.stats);
      out.write(row);

      // The unmatched leaf: rows whose bin has no branch end here.
      Row unmatched;
      unmatched.tree_index = tree_index;
      unmatched.representation = kNodeTree;
      unmatched.node_type = "unmatched_leaf";
      unmatched.node_index = RowId::missing(multiway.node_id);
      unmatched.depth = multiway.depth + 1;
      unmatched.parent_index = RowId::number(multiway.node_id);
      unmatched.leaf = leaf_columns(multiway.unmatched_leaf, labels);
      unmatched.sample_count = multiway.stats.sample_count;
      unmatched.class_counts = multiway.stats.class_counts ? &*multiway.stats.class_counts : nullptr;
      out.write(unmatched);
    }
  }
}

void write_oblivious_rows(RowWriter& out, std::uint64_t tree_index, const ir::TreeDefinition::ObliviousLevels& tree,
                          const gravelwick_core::TreeStructureSummary& summary, const Labels& labels) {
  // One row per level position up to the tree's depth, then one per leaf.
  const std::uint64_t depth = summary.actual_depth;
  for (std::uint64_t i = 0; i < depth; ++i) {
    if (i >= tree.levels.size()) {
      throw IntrospectionError::level_index_out_of_bounds(i, tree.levels.size());
    }
    const ir::ObliviousLevel& level = tree.levels[i];
    Row row;
    row.tree_index = tree_index;
    row.representation = kObliviousLevels;
    row.node_type = "level";
    row.node_index = RowId::level(i);
    row.depth = level.level;
    if (level.level != 0) row.parent_index = RowId::level(level.level - 1);
    row.split = split_columns(level.split);
    stats_columns(row, level.stats);
    out.write(row);
  }
  for (std::uint64_t i = 0; i < summary.leaf_count; ++i) {
    const ir::IndexedLeaf& leaf = tree.leaves[i];
    Row row;
    row.tree_index = tree_index;
    row.representation = kObliviousLevels;
    row.node_type = "leaf";
    row.node_index = RowId::leaf(i);
    row.depth = depth;
    if (depth != 0) row.parent_index = RowId::level(depth - 1);
    row.leaf = leaf_columns(leaf.leaf, labels);
    stats_columns(row, leaf.stats);
    out.write(row);
  }
}

void write_tree_rows(RowWriter& out, std::uint64_t tree_index, const ir::TreeDefinition& tree,
                     const Labels& labels) {
  // The structure summary comes first: it rejects a node tree whose branches
  // name missing nodes, and gives an oblivious tree's depth and leaf count.
  const gravelwick_core::TreeStructureSummary summary = gravelwick_core::tree_structure_of(tree);
  if (const auto* node_tree = std::get_if<ir::TreeDefinition::NodeTree>(&tree)) {
    write_node_tree_rows(out, tree_index, *node_tree, labels);
  } else {
    write_oblivious_rows(out, tree_index, std::get<ir::TreeDefinition::ObliviousLevels>(tree), summary, labels);
  }
}

// ---------------------------------------------------------------------------
// The Python table

Ref build_dataframe(std::string_view rows_json) {
  Ref json = Ref::check(PyImport_ImportModule("json"));
  Ref loads = Ref::check(PyObject_GetAttrString(json.get(), "loads"));
  Ref text = make_str(rows_json);
  Ref rows = Ref::check(PyObject_CallOneArg(loads.get(), text.get()));

  Ref polars(PyImport_ImportModule("polars"));
  if (polars) {
    Ref frame_class = Ref::check(PyObject_GetAttrString(polars.get(), "DataFrame"));
    // The schema is inferred from every row, not from the first hundred: a
    // column that is null in the leading rows (split columns of a tree whose
    // node list starts with many leaves) would otherwise fail or lose values.
    Ref kwargs = Ref::check(PyDict_New());
    if (PyDict_SetItemString(kwargs.get(), "infer_schema_length", Py_None) < 0) throw_python_error();
    Ref positional = Ref::check(PyTuple_Pack(1, rows.get()));
    return Ref::check(PyObject_Call(frame_class.get(), positional.get(), kwargs.get()));
  }
  // Any ordinary failure to import polars means: use pyarrow. Interrupts and
  // exits are not swallowed.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_python_error();
  PyErr_Clear();
  Ref pyarrow = Ref::check(PyImport_ImportModule("pyarrow"));
  Ref table_class = Ref::check(PyObject_GetAttrString(pyarrow.get(), "Table"));
  Ref from_pylist = Ref::check(PyObject_GetAttrString(table_class.get(), "from_pylist"));
  return Ref::check(PyObject_CallOneArg(from_pylist.get(), rows.get()));
}

const char* const kTreeIndexParams[] = {"tree_index"};
const Signature kToDataframe[] = {
    {"Model.to_dataframe()", kTreeIndexParams, 1, 0},
    {"OptimizedModel.to_dataframe()", kTreeIndexParams, 1, 0},
};

}  // namespace

Ref tree_dataframe(const ModelSource& source, const std::optional<std::uint64_t>& tree_index) {
  const ir::ModelPackageIr document = ir::model_to_ir(source.model);
  const auto& trees = document.model.trees;
  RowWriter rows;
  if (tree_index) {
    if (*tree_index >= trees.size()) {
      throw IntrospectionError::tree_index_out_of_bounds(*tree_index, trees.size());
    }
    write_tree_rows(rows, *tree_index, trees[*tree_index], source.labels);
  } else {
    for (std::size_t i = 0; i < trees.size(); ++i) write_tree_rows(rows, i, trees[i], source.labels);
  }
  return build_dataframe(rows.finish());
}

Ref to_dataframe_body(ModelClass cls, const ModelSource& source, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  PyObject* bound[1] = {nullptr};
  bind_fastcall(kToDataframe[static_cast<unsigned>(cls)], args, nargs, kwnames, bound);
  std::optional<std::uint64_t> tree_index;
  if (bound[0] != nullptr && bound[0] != Py_None) tree_index = to_u64(bound[0], "tree_index");
  return tree_dataframe(source, tree_index);
}

}  // namespace gravelwick_py
