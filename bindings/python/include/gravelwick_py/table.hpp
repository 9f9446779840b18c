#pragma once
// Training tables from Python inputs: features, targets, string labels and
// sparse binary matrices; the Python class Table.
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gravelwick/data/table.hpp"
#include "gravelwick_py/common.hpp"
#include "gravelwick_py/extract.hpp"
#include "gravelwick_py/instance.hpp"

namespace gravelwick_py {

using Labels = std::optional<std::vector<std::string>>;

// The value behind a Python Table.
struct PyTable {
  gravelwick_data::Table table;
  // False for a table built without y (prediction input): its targets are
  // placeholders and training on it is refused.
  bool has_targets = true;
  // The first integer target that float64 could not hold: a table has no
  // task, so training refuses it once the task is known to be classification.
  std::optional<InexactInteger> inexact_target;
};

// The table held by `object` when it is a Python Table, else NULL.
Instance<PyTable>* as_table_instance(PyObject* object);

// The table to train on: one built from the inputs, or the table of a Python
// Table argument, shared for the call (it never changes once built, so
// training on it reads exactly what a copy would hold). Dropped with the
// interpreter lock held.
struct TrainingInput {
  std::variant<gravelwick_data::Table, Shared<PyTable>> table;
  Labels labels;
  std::optional<InexactInteger> inexact_target;  // as in PyTable
};

struct Targets {
  std::vector<double> values;
  Labels labels;
  std::optional<InexactInteger> inexact;  // numeric targets only
};

struct SparseColumns {
  std::size_t n_rows = 0;
  std::size_t n_features = 0;
  std::vector<std::vector<std::size_t>> columns;
};

// `bins`: NULL or None -> automatic; an int 1..128; "auto".
std::optional<std::size_t> parse_bins(PyObject* bins);

// `workers` bounds the threads used to bin the columns (absent: every core).
TrainingInput build_training_table(PyObject* x, PyObject* y, std::size_t canaries, std::optional<std::size_t> bins,
                                   std::optional<std::uint64_t> workers);
Targets extract_training_targets(PyObject* y);
std::pair<std::vector<double>, std::vector<std::string>> encode_string_labels(std::vector<std::string> strings);
SparseColumns extract_sparse_binary_columns(PyObject* x);

// Whether x offers both getnnz and nonzero (a sparse matrix).
bool looks_sparse(PyObject* x);

// Builds a training table from rows and targets with the data library's rules
// (mismatched lengths, then ragged rows; sparse when every value is binary).
// Binning runs on `pool` when one is given.
gravelwick_data::Table table_from_matrix(Matrix&& rows, std::vector<double> targets, std::size_t canaries,
                                         std::optional<std::size_t> bins, gravelwick_data::Pool* pool);

// Whether `y` is a non-empty NumPy array of a numeric dtype or a non-empty,
// null-free pyarrow array of a numeric or boolean type: such targets skip the
// probes that build their Python list form (which could never hold str), so
// no Python object is made per value. Sets `integral` to whether that list
// form converts to (lists of) 64-bit integers.
bool numeric_targets_shortcut(PyObject* y, bool* integral);

}  // namespace gravelwick_py
