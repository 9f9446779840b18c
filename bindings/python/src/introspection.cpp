// Introspection results of Model and OptimizedModel: one tree's structure
// summary, prediction statistics, node, oblivious level or leaf, handed to
// Python as the record's compact JSON text parsed by json.loads.
#include <cstdint>

#include "gravelwick/core/model/introspection.hpp"
#include "gravelwick/core/ir/write.hpp"
#include "gravelwick/core/model/model.hpp"
#include "gravelwick_py/args.hpp"
#include "gravelwick_py/model_methods.hpp"

namespace gravelwick_py {

namespace {

// The order of names is the order of the bound slots, so node_index, level_index and leaf_index
// land in bound[0] and tree_index in bound[1]. The first name is also used in conversion errors.
const char* const kTreeIndexParams[] = {"tree_index"};
const char* const kNodeParams[] = {"node_index", "tree_index"};
const char* const kLevelParams[] = {"level_index", "tree_index"};
const char* const kLeafParams[] = {"leaf_index", "tree_index"};

// Signatures per class, indexed by ModelClass.
const Signature kTreeStructure[] = {
    {"Model.tree_structure()", kTreeIndexParams, 1, 0},
    {"OptimizedModel.tree_structure()", kTreeIndexParams, 1, 0},
};
// One parameter, none of them required: a call without arguments is valid and reads tree 0.
const Signature kTreePredictionStats[] = {
    {"Model.tree_prediction_stats()", kTreeIndexParams, 1, 0},
    {"OptimizedModel.tree_prediction_stats()", kTreeIndexParams, 1, 0},
};
// Two parameters with the first required. indexed_query relies on this, as it converts bound[0]
// without testing for null.
const Signature kTreeNode[] = {
    {"Model.tree_node()", kNodeParams, 2, 1},
    {"OptimizedModel.tree_node()", kNodeParams, 2, 1},
};
const Signature kTreeLevel[] = {
    {"Model.tree_level()", kLevelParams, 2, 1},
    {"OptimizedModel.tree_level()", kLevelParams, 2, 1},
};
const Signature kTreeLeaf[] = {
    {"Model.tree_leaf()", kLeafParams, 2, 1},
    {"OptimizedModel.tree_leaf()", kLeafParams, 2, 1},
};

// The reference to an array of exactly two entries makes a table of another length fail to
// compile. The entries must stay in the numeric order of ModelClass, or errors would name the
// wrong class.
const Signature& signature_for(const Signature (&table)[2], ModelClass cls) {
  return table[static_cast<unsigned>(cls)];
}

// tree_index defaults to 0 only when it is not passed; None is refused by the
// integer conversion like any other non-integer.
std::uint64_t tree_index_argument(PyObject* value) {
  return value == nullptr ? 0 : to_u64(value, "tree_index");
}

// Methods with only tree_index: bind, convert, ask the core, parse its JSON.
template <class Query>
Ref tree_query(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               Query&& query) {
  // Starts as null because an omitted argument must still read as null after binding;
  // tree_index_argument takes that as tree 0.
  PyObject* bound[1] = {nullptr};
  bind_fastcall(signature, args, nargs, kwnames, bound);
  const std::uint64_t tree_index = tree_index_argument(bound[0]);
  // The query returns its JSON as a temporary string, which lives until the end of this statement
  // and so outlasts the view taken of it.
  return python_json_value(query(tree_index));
}

// Methods with a required position and tree_index: the position is converted
// first, then tree_index.
template <class Query>
Ref indexed_query(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  Query&& query) {
  PyObject* bound[2] = {nullptr, nullptr};
  bind_fastcall(signature, args, nargs, kwnames, bound);
  // Since this conversion comes first, a call in which both arguments are bad reports the
  // position, not tree_index.
  const std::uint64_t index = to_u64(bound[0], signature.names[0]);
  const std::uint64_t tree_index = tree_index_argument(bound[1]);
  // The order flips here: Python callers pass the position before tree_index, but the queries take
  // the tree first. Both are plain 64-bit integers, so the compiler would not notice a swap.
  return python_json_value(query(tree_index, index));
}

}  // namespace

// Lets Python's own parser build the dicts, lists and numbers, so no record type needs its own
// conversion code. After the first import the module comes from the interpreter's module cache. A
// failure at any step, including text that is not valid JSON, raises the Python exception.
Ref python_json_value(std::string_view text) {
  Ref json = Ref::check(PyImport_ImportModule("json"));
  Ref str = make_str(text);
  Ref loads = Ref::check(PyObject_GetAttrString(json.get(), "loads"));
  return Ref::check(PyObject_CallOneArg(loads.get(), str.get()));
}

Ref tree_structure_body(ModelClass cls, const ModelSource& source, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  // Capturing by reference is sound because tree_query runs the lambda before it returns.
  return tree_query(signature_for(kTreeStructure, cls), args, nargs, kwnames, [&](std::uint64_t tree_index) {
    return source.model.tree_structure(tree_index).to_json();
  });
}

Ref tree_prediction_stats_body(ModelClass cls, const ModelSource& source, PyObject* const* args,
                               Py_ssize_t nargs, PyObject* kwnames) {
  return tree_query(signature_for(kTreePredictionStats, cls), args, nargs, kwnames,
                    [&](std::uint64_t tree_index) { return source.model.tree_prediction_stats(tree_index).to_json(); });
}

// Neither index is range-checked in this layer; both reach the model as unsigned 64-bit values,
// and negative numbers cannot be represented in them.
Ref tree_node_body(ModelClass cls, const ModelSource& source, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  return indexed_query(signature_for(kTreeNode, cls), args, nargs, kwnames,
                       [&](std::uint64_t tree_index, std::uint64_t node_index) {
                         return gravelwick_core::ir::to_json(source.model.tree_node(tree_index, node_index));
                       });
}

// Differs from tree_node_body only in the signature table and the model call, so level_index is
// the name that appears in argument errors.
Ref tree_level_body(ModelClass cls, const ModelSource& source, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  return indexed_query(signature_for(kTreeLevel, cls), args, nargs, kwnames,
                       [&](std::uint64_t tree_index, std::uint64_t level_index) {
                         return gravelwick_core::ir::to_json(source.model.tree_level(tree_index, level_index));
                       });
}

// The leaf position is forwarded unchanged, and the record goes through the same ir::to_json
// overload set as nodes and levels.
Ref tree_leaf_body(ModelClass cls, const ModelSource& source, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  return indexed_query(signature_for(kTreeLeaf, cls), args, nargs, kwnames,
                       [&](std::uint64_t tree_index, std::uint64_t leaf_index) {
                         return gravelwick_core::ir::to_json(source.model.tree_leaf(tree_index, leaf_index));
                       });
}

}  // namespace gravelwick_py
