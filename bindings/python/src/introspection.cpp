// Model methods that look inside trees and write the model document:
// tree_structure, tree_prediction_stats, tree_node, tree_level, tree_leaf,
// to_dataframe, to_ir_json and serialize.
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gravelwick/core/introspection.hpp"
#include "gravelwick/core/ir/model_conversion.hpp"
#include "gravelwick/core/ir/write.hpp"
#include "gravelwick/core/json_writer.hpp"
#include "gravelwick/core/model.hpp"
#include "gravelwick/core/model_errors.hpp"
#include "gravelwick_py/args.hpp"
#include "gravelwick_py/classes.hpp"
#include "gravelwick_py/model.hpp"
#include "gravelwick_py/model_methods.hpp"

namespace gravelwick_py {

using gravelwick_core::IntrospectionError;
using gravelwick_core::JsonWriter;
using gravelwick_core::Model;
namespace ir = gravelwick_core::ir;

namespace {

Instance<PyModel>* self_model(PyObject* self) { return instance_of<PyModel>(self, model_type(), "Model"); }

// JSON text -> Python value through the standard json module.
Ref json_loads(const std::string& text) {
  Ref json = Ref::check(PyImport_ImportModule("json"));
  Ref loads = Ref::check(PyObject_GetAttrString(json.get(), "loads"));
  Ref str = make_str(text);
  return Ref::check(PyObject_CallOneArg(loads.get(), str.get()));
}

// Binds (required index, tree_index=0) or (tree_index=0) and converts them in
// that order after the instance is borrowed.
template <class Call>
PyObject* introspect(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const Signature& sig,
                     Call&& call) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2] = {nullptr, nullptr};
    bind_fastcall(sig, args, nargs, kwnames, a);
    Borrowed<PyModel> model(self_model(self));
    if (sig.n_params == 1) {
      const std::uint64_t tree_index = a[0] != nullptr ? to_u64(a[0], "tree_index") : 0;
      return json_loads(call(model->model, tree_index, 0)).release();
    }
    const std::uint64_t index = to_u64(a[0], sig.names[0]);
    const std::uint64_t tree_index = a[1] != nullptr ? to_u64(a[1], "tree_index") : 0;
    return json_loads(call(model->model, tree_index, index)).release();
  });
}

const char* const kTreeIndexParams[] = {"tree_index"};
const char* const kNodeParams[] = {"node_index", "tree_index"};
const char* const kLevelParams[] = {"level_index", "tree_index"};
const char* const kLeafParams[] = {"leaf_index", "tree_index"};
const Signature kStructureSig{"Model.tree_structure()", kTreeIndexParams, 1, 0};
const Signature kStatsSig{"Model.tree_prediction_stats()", kTreeIndexParams, 1, 0};
const Signature kNodeSig{"Model.tree_node()", kNodeParams, 2, 1};
const Signature kLevelSig{"Model.tree_level()", kLevelParams, 2, 1};
const Signature kLeafSig{"Model.tree_leaf()", kLeafParams, 2, 1};

// ---------------------------------------------------------------------------
// The tree dataframe

struct SplitDetails {
  std::optional<std::uint64_t> feature_index;
  std::optional<std::string> feature_name;
  std::optional<std::string> split_type;
  std::optional<std::uint16_t> threshold_bin;
  std::optional<double> threshold_upper_bound;
  std::optional<std::string> op;
};

struct LeafDetails {
  std::optional<double> value;
  std::optional<std::uint64_t> class_index;
  std::optional<std::string> label;
};

struct Row {
  std::uint64_t tree_index = 0;
  std::string representation;
  std::string node_type;
  std::string node_index;
  std::uint64_t depth = 0;
  std::optional<std::string> parent_index;
  std::optional<std::string> left_child;
  std::optional<std::string> right_child;
  std::optional<std::vector<std::uint16_t>> branch_bins;
  std::optional<std::vector<std::string>> branch_children;
  SplitDetails split;
  LeafDetails leaf;
  std::uint64_t sample_count = 0;
  std::optional<double> impurity;
  std::optional<double> gain;
  std::optional<double> variance;
  std::optional<std::vector<std::uint64_t>> class_counts;
};

template <class Split>
SplitDetails numeric_split_details(const Split& s) {
  return {s.feature_index, s.feature_name, std::string(Split::tag), s.threshold_bin, s.threshold_upper_bound, s.op};
}

template <class Split>
SplitDetails boolean_split_details(const Split& s) {
  return {s.feature_index, s.feature_name, std::string(Split::tag), std::nullopt, std::nullopt, std::nullopt};
}

SplitDetails split_details(const ir::BinarySplit& split) {
  if (const auto* s = std::get_if<ir::BinarySplit::NumericBinThreshold>(&split)) return numeric_split_details(*s);
  return boolean_split_details(std::get<ir::BinarySplit::BooleanTest>(split));
}

SplitDetails split_details(const ir::ObliviousSplit& split) {
  if (const auto* s = std::get_if<ir::ObliviousSplit::NumericBinThreshold>(&split)) return numeric_split_details(*s);
  return boolean_split_details(std::get<ir::ObliviousSplit::BooleanTest>(split));
}

SplitDetails split_details(const ir::MultiwaySplit& split) {
  return {split.feature_index, split.feature_name, split.split_type, std::nullopt, std::nullopt, std::nullopt};
}

LeafDetails leaf_payload_details(const ir::LeafPayload& payload, const Labels& labels) {
  if (const auto* r = std::get_if<ir::LeafPayload::RegressionValue>(&payload)) return {r->value, std::nullopt, std::nullopt};
  const auto& c = std::get<ir::LeafPayload::ClassIndex>(payload);
  LeafDetails details{c.class_value, c.class_index, std::nullopt};
  if (labels && c.class_index < labels->size()) details.label = (*labels)[c.class_index];
  return details;
}

void set_stats(Row& row, const ir::NodeStats& stats) {
  row.sample_count = stats.sample_count;
  row.impurity = stats.impurity;
  row.gain = stats.gain;
  row.variance = stats.variance;
  row.class_counts = stats.class_counts;
}

void rows_of_node_tree(std::uint64_t tree_index, const ir::TreeDefinition::NodeTree& tree, const Labels& labels,
                       std::vector<Row>& rows) {
  std::map<std::string, std::string> parents;
  for (const auto& node : tree.nodes) {
    if (const auto* b = std::get_if<ir::NodeTreeNode::BinaryBranch>(&node)) {
      parents[std::to_string(b->children.left)] = std::to_string(b->node_id);
      parents[std::to_string(b->children.right)] = std::to_string(b->node_id);
    } else if (const auto* m = std::get_if<ir::NodeTreeNode::MultiwayBranch>(&node)) {
      for (const auto& branch : m->branches) parents[std::to_string(branch.child)] = std::to_string(m->node_id);
    }
  }
  auto base = [&](std::uint64_t node_id, std::uint64_t depth, const char* node_type) {
    Row row;
    row.tree_index = tree_index;
    row.representation = "node_tree";
    row.node_type = node_type;
    row.node_index = std::to_string(node_id);
    row.depth = depth;
    if (auto it = parents.find(row.node_index); it != parents.end()) row.parent_index = it->second;
    return row;
  };
  for (const auto& node : tree.nodes) {
    if (const auto* leaf = std::get_if<ir::NodeTreeNode::Leaf>(&node)) {
      Row row = base(leaf->node_id, leaf->depth, "leaf");
      row.leaf = leaf_payload_details(leaf->leaf, labels);
      set_stats(row, leaf->stats);
      rows.push_back(std::move(row));
    } else if (const auto* b = std::get_if<ir::NodeTreeNode::BinaryBranch>(&node)) {
      Row row = base(b->node_id, b->depth, "split");
      row.left_child = std::to_string(b->children.left);
      row.right_child = std::to_string(b->children.right);
      row.split = split_details(b->split);
      set_stats(row, b->stats);
      rows.push_back(std::move(row));
    } else {
      const auto& m = std::get<ir::NodeTreeNode::MultiwayBranch>(node);
      Row row = base(m.node_id, m.depth, "split");
      row.branch_bins.emplace();
      row.branch_children.emplace();
      for (const auto& branch : m.branches) {
        row.branch_bins->push_back(branch.bin);
        row.branch_children->push_back(std::to_string(branch.child));
      }
      row.split = split_details(m.split);
      set_stats(row, m.stats);
      rows.push_back(std::move(row));

      Row unmatched;
      unmatched.tree_index = tree_index;
      unmatched.representation = "node_tree";
      unmatched.node_type = "unmatched_leaf";
      unmatched.node_index = std::to_string(m.node_id) + ".missing";
      unmatched.depth = m.depth + 1;
      unmatched.parent_index = std::to_string(m.node_id);
      unmatched.leaf = leaf_payload_details(m.unmatched_leaf, labels);
      unmatched.sample_count = m.stats.sample_count;
      unmatched.class_counts = m.stats.class_counts;
      rows.push_back(std::move(unmatched));
    }
  }
}

void rows_of_oblivious_tree(std::uint64_t tree_index, const ir::TreeDefinition::ObliviousLevels& tree,
                            const gravelwick_core::TreeStructureSummary& summary, const Labels& labels,
                            std::vector<Row>& rows) {
  const std::uint64_t depth = summary.actual_depth;
  if (depth > tree.levels.size()) {
    throw IntrospectionError::level_index_out_of_bounds(tree.levels.size(), tree.levels.size());
  }
  for (std::uint64_t i = 0; i < depth; ++i) {
    const auto& level = tree.levels[i];
    Row row;
    row.tree_index = tree_index;
    row.representation = "oblivious_levels";
    row.node_type = "level";
    row.node_index = "level_" + std::to_string(i);
    row.depth = level.level;
    if (level.level != 0) row.parent_index = "level_" + std::to_string(level.level - 1);
    row.split = split_details(level.split);
    set_stats(row, level.stats);
    rows.push_back(std::move(row));
  }
  const std::uint64_t leaf_count = summary.leaf_count;
  if (leaf_count > tree.leaves.size()) {
    throw IntrospectionError::leaf_index_out_of_bounds(tree.leaves.size(), tree.leaves.size());
  }
  for (std::uint64_t i = 0; i < leaf_count; ++i) {
    const auto& leaf = tree.leaves[i];
    Row row;
    row.tree_index = tree_index;
    row.representation = "oblivious_levels";
    row.node_type = "leaf";
    row.node_index = "leaf_" + std::to_string(i);
    row.depth = depth;
    if (depth != 0) row.parent_index = "level_" + std::to_string(depth - 1);
    row.leaf = leaf_payload_details(leaf.leaf, labels);
    set_stats(row, leaf.stats);
    rows.push_back(std::move(row));
  }
}

template <class T, class Write>
void write_optional(JsonWriter& w, const char* key, const std::optional<T>& value, Write&& write) {
  w.key(key);
  if (value) {
    write(*value);
  } else {
    w.null();
  }
}

void write_float(JsonWriter& w, const char* key, const std::optional<double>& value) {
  w.key(key);
  if (value && std::isfinite(*value)) {
    w.number(*value);
  } else {
    w.null();
  }
}

std::string rows_to_json(const std::vector<Row>& rows) {
  JsonWriter w;
  w.begin_array(rows.size());
  for (const Row& r : rows) {
    w.begin_object(24);
    auto str = [&](const std::string& s) { w.string(s); };
    auto u64 = [&](std::uint64_t v) { w.unsigned_integer(v); };
    w.key("tree_index");
    w.unsigned_integer(r.tree_index);
    w.key("representation");
    w.string(r.representation);
    w.key("node_type");
    w.string(r.node_type);
    w.key("node_index");
    w.string(r.node_index);
    w.key("depth");
    w.unsigned_integer(r.depth);
    write_optional(w, "parent_index", r.parent_index, str);
    write_optional(w, "left_child", r.left_child, str);
    write_optional(w, "right_child", r.right_child, str);
    write_optional(w, "branch_bins", r.branch_bins, [&](const std::vector<std::uint16_t>& bins) {
      w.begin_array(bins.size());
      for (auto b : bins) w.unsigned_integer(b);
      w.end_array();
    });
    write_optional(w, "branch_children", r.branch_children, [&](const std::vector<std::string>& children) {
      w.begin_array(children.size());
      for (const auto& c : children) w.string(c);
      w.end_array();
    });
    write_optional(w, "split_feature", r.split.feature_index, u64);
    write_optional(w, "split_feature_name", r.split.feature_name, str);
    write_optional(w, "split_type", r.split.split_type, str);
    write_optional(w, "threshold_bin", r.split.threshold_bin, [&](std::uint16_t v) { w.unsigned_integer(v); });
    write_float(w, "threshold_upper_bound", r.split.threshold_upper_bound);
    write_optional(w, "operator", r.split.op, str);
    write_float(w, "leaf_value", r.leaf.value);
    write_optional(w, "leaf_class_index", r.leaf.class_index, u64);
    write_optional(w, "leaf_label", r.leaf.label, str);
    w.key("sample_count");
    w.unsigned_integer(r.sample_count);
    write_float(w, "impurity", r.impurity);
    write_float(w, "gain", r.gain);
    write_float(w, "variance", r.variance);
    write_optional(w, "class_counts", r.class_counts, [&](const std::vector<std::uint64_t>& counts) {
      w.begin_array(counts.size());
      for (auto c : counts) w.unsigned_integer(c);
      w.end_array();
    });
    w.end_object();
  }
  w.end_array();
  return w.take();
}

Ref build_dataframe(const std::vector<Row>& rows) {
  Ref list = json_loads(rows_to_json(rows));
  if (Ref polars{PyImport_ImportModule("polars")}) {
    Ref frame_type = Ref::check(PyObject_GetAttrString(polars.get(), "DataFrame"));
    return Ref::check(PyObject_CallOneArg(frame_type.get(), list.get()));
  }
  PyErr_Clear();
  Ref pyarrow = Ref::check(PyImport_ImportModule("pyarrow"));
  Ref table_type = Ref::check(PyObject_GetAttrString(pyarrow.get(), "Table"));
  Ref from_pylist = Ref::check(PyObject_GetAttrString(table_type.get(), "from_pylist"));
  return Ref::check(PyObject_CallOneArg(from_pylist.get(), list.get()));
}

const char* const kDataframeParams[] = {"tree_index"};
const Signature kDataframeSig{"Model.to_dataframe()", kDataframeParams, 1, 0};

PyObject* model_to_dataframe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    bind_fastcall(kDataframeSig, args, nargs, kwnames, a);
    Borrowed<PyModel> model(self_model(self));
    const std::optional<std::uint64_t> wanted = to_optional_u64(a[0], "tree_index");
    // One document for the whole call: every tree is read from it.
    const ir::ModelPackageIr document = ir::model_to_ir(model->model);
    const auto& trees = document.model.trees;
    std::vector<std::uint64_t> indices;
    if (wanted) {
      indices.push_back(*wanted);
    } else {
      for (std::uint64_t i = 0; i < trees.size(); ++i) indices.push_back(i);
    }
    std::vector<Row> rows;
    for (std::uint64_t tree_index : indices) {
      if (tree_index >= trees.size()) throw IntrospectionError::tree_index_out_of_bounds(tree_index, trees.size());
      const ir::TreeDefinition& tree = trees[tree_index];
      const gravelwick_core::TreeStructureSummary summary = gravelwick_core::tree_structure_of(tree);
      if (const auto* node_tree = std::get_if<ir::TreeDefinition::NodeTree>(&tree)) {
        rows_of_node_tree(tree_index, *node_tree, model->labels, rows);
      } else {
        rows_of_oblivious_tree(tree_index, std::get<ir::TreeDefinition::ObliviousLevels>(tree), summary,
                               model->labels, rows);
      }
    }
    return build_dataframe(rows).release();
  });
}

// ---------------------------------------------------------------------------
// The model document as JSON text

const char* const kPrettyParams[] = {"pretty"};
const Signature kToIrJsonSig{"Model.to_ir_json()", kPrettyParams, 1, 0};
const Signature kSerializeSig{"Model.serialize()", kPrettyParams, 1, 0};

PyObject* write_document(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         const Signature& sig, const char* labels_refusal) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    bind_fastcall(sig, args, nargs, kwnames, a);
    Borrowed<PyModel> model(self_model(self));
    const bool pretty = a[0] != nullptr ? to_bool(a[0], "pretty") : false;
    if (model->labels) raise_value_error(labels_refusal);
    const std::string text = pretty ? model->model.to_ir_json_pretty() : model->model.to_ir_json();
    return make_str(text).release();
  });
}

}  // namespace

PyObject* model_tree_structure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return introspect(self, args, nargs, kwnames, kStructureSig, [](const Model& m, std::uint64_t tree, std::uint64_t) {
    return m.tree_structure(tree).to_json();
  });
}

PyObject* model_tree_prediction_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return introspect(self, args, nargs, kwnames, kStatsSig, [](const Model& m, std::uint64_t tree, std::uint64_t) {
    return m.tree_prediction_stats(tree).to_json();
  });
}

PyObject* model_tree_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return introspect(self, args, nargs, kwnames, kNodeSig, [](const Model& m, std::uint64_t tree, std::uint64_t i) {
    return ir::to_json(m.tree_node(tree, i));
  });
}

PyObject* model_tree_level(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return introspect(self, args, nargs, kwnames, kLevelSig, [](const Model& m, std::uint64_t tree, std::uint64_t i) {
    return ir::to_json(m.tree_level(tree, i));
  });
}

PyObject* model_tree_leaf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return introspect(self, args, nargs, kwnames, kLeafSig, [](const Model& m, std::uint64_t tree, std::uint64_t i) {
    return ir::to_json(m.tree_leaf(tree, i));
  });
}

PyObject* model_to_dataframe_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return model_to_dataframe(self, args, nargs, kwnames);
}

PyObject* model_to_ir_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return write_document(self, args, nargs, kwnames, kToIrJsonSig,
                        "IR export is not supported for models trained with string class labels.");
}

PyObject* model_serialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return write_document(self, args, nargs, kwnames, kSerializeSig,
                        "Serialization is not supported for models trained with string class labels.");
}

}  // namespace gravelwick_py
