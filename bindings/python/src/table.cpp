/*
 * Turns Python inputs into binned tables and exposes the result as a Python class. An existing
 * Table object is reused, an x that offers getnnz and nonzero takes the sparse route, and anything
 * else is read as a dense matrix. That matrix may still be stored sparsely when its values are
 * binary. Targets are read separately from x, with strings replaced by class indices, and meet the
 * columns only when the table is built. Size checks against physical memory come before the binned
 * columns are made.
 */
#include "gravelwick_py/table.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <unistd.h>

#include "gravelwick/data/parallel.hpp"
#include "gravelwick_py/args.hpp"
#include "gravelwick_py/classes.hpp"
#include "gravelwick_py/numpy_api.hpp"

namespace gravelwick_py {

using gravelwick_data::DenseTable;
using gravelwick_data::DenseTableError;
using gravelwick_data::SparseTable;
using gravelwick_data::Table;

// Null means x is some other kind of object, and callers use that to pick a route. The pointer is
// a cast of the same object and adds no reference of its own, so callers wrap it in Borrowed or
// Shared while they use it.
Instance<PyTable>* as_table_instance(PyObject* object) {
  if (!is_instance(object, table_type())) return nullptr;
  return reinterpret_cast<Instance<PyTable>*>(object);
}

// A missing argument, None and "auto" all give nullopt. Later checks that bins was omitted
// therefore accept bins="auto" together with an existing Table.
std::optional<std::size_t> parse_bins(PyObject* bins) {
  if (bins == nullptr || bins == Py_None) return std::nullopt;
  // An integer (anything with __index__) that fits an unsigned 64-bit value.
  if (Ref index{PyNumber_Index(bins)}) {
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // The value -1 cast to unsigned is both the error marker and the legitimate integer 2^64 - 1,
    // so the pending Python error tells them apart. A real 2^64 - 1 goes on to the range check,
    // while a negative or larger integer falls through to the messages below.
    if (!(value == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      if (value < 1 || value > gravelwick_data::kMaxUserBins) {
        throw DenseTableError::InvalidBins(static_cast<std::size_t>(value));
      }
      return static_cast<std::size_t>(value);
    }
  }
  // Either the object has no integer form or its integer did not fit. The pending error has to be
  // dealt with before further Python calls are made and before a different error is raised.
  if (PyErr_Occurred()) discard_or_rethrow();
  if (PyUnicode_Check(bins)) {
    const std::string text = str_to_utf8(bins);
    if (text == "auto") return std::nullopt;
    raise_value_error("Unsupported bins value '" + text + "'. Expected 'auto' or an integer between 1 and " +
                      std::to_string(gravelwick_data::kMaxUserBins) + ".");
  }
  raise_type_error("Unsupported bins value. Expected 'auto' or an integer between 1 and " +
                   std::to_string(gravelwick_data::kMaxUserBins) + ".");
}

// NumPy arrays have nonzero as well, so it is getnnz that separates sparse matrices from them.
// Only the presence of the attributes is tested and neither is called here.
bool looks_sparse(PyObject* x) { return has_attr(x, "getnnz") && has_attr(x, "nonzero"); }

namespace {

// This is installed memory, not free memory, so limits based on it catch only requests that could
// never fit. Both callers skip their check when the result is 0.
unsigned long long physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0;  // unknown
  return static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size);
}

// Every binned column, real or canary, costs at least one bit per row (and
// its own list header); a canary count whose columns could never fit in this
// machine's memory is refused with MemoryError before any is made, instead of
// growing until the process is killed.
void check_table_fits(std::size_t n_rows, std::size_t n_features, std::size_t canaries) {
  const unsigned long long memory = physical_memory_bytes();
  if (memory == 0 || n_features == 0) return;
  // Each feature brings itself plus its canaries, so 10 features with 2 canaries make 30 columns.
  // The sum and product use 128 bits because canaries comes from the caller: at 2^64 - 1, adding
  // one in 64 bits would wrap to 0 and let the request pass.
  const unsigned __int128 columns =
      static_cast<unsigned __int128>(n_features) * (static_cast<unsigned __int128>(canaries) + 1);
  // Bits are rounded up to whole bytes, with a floor of 24 bytes. For example, 1000 rows need 125
  // bytes, while 100 rows need 13 and are counted as 24.
  const unsigned __int128 per_column = std::max<unsigned __int128>(24, (static_cast<unsigned __int128>(n_rows) + 7) / 8);
  if (columns * per_column > memory) {
    // This call only sets the Python error. The throw after it is what leaves the C++ code.
    PyErr_NoMemory();
    throw_python_error();
  }
}

// The workers value can lower the thread count but not raise it above the physical cores: on 8
// cores, 3 gives 3 threads and 16 gives 8. The result may be null, so callers pass pool.get() on
// without dereferencing it.
std::unique_ptr<gravelwick_data::Pool> build_pool(std::optional<std::uint64_t> workers) {
  std::size_t count = gravelwick_data::physical_core_count();
  if (workers && *workers < count) count = static_cast<std::size_t>(*workers);
  try {
    return gravelwick_data::Pool::create(count);
  } catch (const gravelwick_data::ThreadPoolBuildError&) {
    return nullptr;  // the pool only speeds binning up; build sequentially
  }
}

}  // namespace

// Consumes the matrix and the targets. The checks run from lengths to row widths to memory, and
// this order decides which error the user sees when several apply.
Table table_from_matrix(Matrix&& rows, std::vector<double> targets, std::size_t canaries,
                        std::optional<std::size_t> bins, gravelwick_data::Pool* pool) {
  const std::size_t n_rows = rows.n_rows();
  if (n_rows != targets.size()) throw DenseTableError::MismatchedLengths(n_rows, targets.size());
  // Row 0 supplies the width that the other rows must match. With no rows there is no row to ask,
  // so the width is 0.
  const std::size_t n_features = n_rows == 0 ? 0 : rows.row_length(0);
  for (std::size_t r = 0; r < n_rows; ++r) {
    if (rows.row_length(r) != n_features) throw DenseTableError::RaggedRow(r, n_features, rows.row_length(r));
  }
  check_table_fits(n_rows, n_features, canaries);
  // A single width is passed for the whole matrix, which holds only because ragged rows were
  // refused above.
  std::vector<std::vector<double>> columns = rows.take_columns(n_features);
  // The values choose the storage, not the type of x. One value that fails is_binary_value sends
  // the whole table to the dense form, and a table with no columns counts as binary because all_of
  // is true for an empty range.
  const bool all_binary = std::all_of(columns.begin(), columns.end(), [](const std::vector<double>& column) {
    return std::all_of(column.begin(), column.end(), [](double v) { return gravelwick_data::is_binary_value(v); });
  });
  if (all_binary) {
    return Table(SparseTable::from_columns(columns, std::move(targets), n_rows, n_features, canaries, bins, pool));
  }
  return Table(DenseTable::from_columns(std::move(columns), std::move(targets), n_rows, n_features, canaries, bins,
                                        pool));
}

// Labels are numbered in order of first appearance, not sorted: "b", "a", "b" gives the targets 0,
// 1, 0 and the labels "b", "a". Each string is searched for linearly, so the cost grows with rows
// times distinct labels.
std::pair<std::vector<double>, std::vector<std::string>> encode_string_labels(std::vector<std::string> strings) {
  std::vector<std::string> labels;
  std::vector<double> targets;
  targets.reserve(strings.size());
  for (auto& s : strings) {
    std::size_t index = 0;
    while (index < labels.size() && labels[index] != s) ++index;
    // The string is moved only once the search has ended without a match. Its index equals the old
    // size of the list, which is exactly where the new label lands.
    if (index == labels.size()) labels.push_back(std::move(s));
    targets.push_back(static_cast<double>(index));
  }
  return {std::move(targets), std::move(labels)};
}

namespace {

// True means y is known to hold numbers, so no string probe is needed. The integral flag is
// written only in that case, and it stays false for arrays of more than two dimensions.
bool numeric_numpy_shortcut(PyObject* y, bool* integral) {
  const auto array = numpy_exact_array_info(y);
  // Empty arrays are left to the general path, where the list probes decide what an empty target
  // means.
  if (!array || array->size == 0) return false;
  const int ndim = array->ndim;
  switch (array->kind) {
    case 'b':
    case 'i':
      *integral = ndim == 1 || ndim == 2;
      return true;
    case 'u':
      // uint64 values above the signed range would fail the integer test:
      // leave those to the general path.
      if (array->itemsize >= 8) return false;
      *integral = ndim == 1 || ndim == 2;
      return true;
    // Complex arrays are settled here too, since the question is only whether strings or integers
    // can occur. Reading the values is left to extract_vector.
    case 'f':
    case 'c':
      *integral = false;
      return true;
    default:
      return false;
  }
}

// A non-empty pyarrow array or chunked array of a numeric or boolean type
// without nulls: its to_pylist() holds only numbers (integers exactly for the
// integral and boolean types), so the outcome of the probes is known.
bool numeric_arrow_shortcut(PyObject* y, bool* integral) {
  PyTypeObject* type = Py_TYPE(y);
  // Matching on the type name avoids importing pyarrow. The prefix is 12 characters long, so the
  // name after it starts at offset 12, for example "Int64Array".
  if (type->tp_name == nullptr || std::strncmp(type->tp_name, "pyarrow.lib.", 12) != 0) return false;
  const char* name = type->tp_name + 12;
  if (std::strcmp(name, "ChunkedArray") != 0 && std::strstr(name, "Array") == nullptr) return false;
  Ref arrow_type = probe_attr(y, "type");
  Ref null_count = probe_attr(y, "null_count");
  if (!arrow_type || !null_count) return false;
  // Nulls would appear as None in the list form and make the outcome uncertain. A count too large
  // to convert returns -1 with an error set, so it also enters this branch, where that error is
  // handled.
  if (!PyLong_Check(null_count.get()) || PyLong_AsLongLong(null_count.get()) != 0) {
    if (PyErr_Occurred()) discard_or_rethrow();
    return false;
  }
  const Py_ssize_t length = PyObject_Length(y);
  if (length <= 0) {
    if (PyErr_Occurred()) discard_or_rethrow();
    return false;
  }
  Ref text(PyObject_Str(arrow_type.get()));
  if (!text) {
    discard_or_rethrow();
    return false;
  }
  const std::string type_text = str_to_utf8(text.get());
  // The match is on the whole type text, so other types that print differently, such as timestamps
  // and decimals, fall through. The absence of uint64 mirrors the NumPy case above.
  for (const char* t : {"bool", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32"}) {
    if (type_text == t) {
      *integral = true;
      return true;
    }
  }
  for (const char* t : {"halffloat", "float", "double"}) {
    if (type_text == t) {
      *integral = false;
      return true;
    }
  }
  return false;
}

}  // namespace

// When neither shortcut applies, the caller's integral value is left as it was.
bool numeric_targets_shortcut(PyObject* y, bool* integral) {
  return numeric_numpy_shortcut(y, integral) || numeric_arrow_shortcut(y, integral);
}

namespace {

// One attempt at reading string labels from the result of to_pylist()/tolist().
std::optional<Targets> labels_from_list(PyObject* list) {
  // Flat lists are tried before nested ones. An empty result means the list holds no string
  // labels, and the caller then tries its next method.
  if (auto strings = sequence_of_str(list, true)) {
    auto [values, labels] = encode_string_labels(std::move(*strings));
    return Targets{std::move(values), std::move(labels)};
  }
  if (auto nested = sequence_of_str_sequences(list, true)) {
    std::vector<std::string> strings;
    // A single row such as [["a", "b", "a"]] is taken as three targets. A single column such as
    // [["a"], ["b"]] is flattened in the branch below, one target for each inner list.
    if (nested->size() == 1) {
      strings = std::move(nested->front());
    } else if (std::all_of(nested->begin(), nested->end(), [](const auto& inner) { return inner.size() == 1; })) {
      strings.reserve(nested->size());
      for (auto& inner : *nested) strings.push_back(std::move(inner.front()));
    } else {
      // The strings were readable but the shape is ambiguous, as in [["a", "b"], ["c", "d"]].
      // Raising here keeps the input from reaching the numeric reader, whose error would say
      // nothing about the shape.
      raise_value_error("Target arrays must be one-dimensional or have a single row/column.");
    }
    auto [values, labels] = encode_string_labels(std::move(strings));
    return Targets{std::move(values), std::move(labels)};
  }
  return std::nullopt;
}

}  // namespace

// Strings are tried first and numbers last. Only the numeric route can fill the inexact record,
// and only the string route fills labels. The integral flag is not used here because the caller
// settles the task separately.
Targets extract_training_targets(PyObject* y) {
  bool integral = false;
  if (!numeric_targets_shortcut(y, &integral)) {
    for (const char* method_name : {"to_pylist", "tolist"}) {
      if (Ref list = call_if_present(y, method_name)) {
        if (auto targets = labels_from_list(list.get())) return std::move(*targets);
      }
    }
  }
  Targets targets;
  targets.values = extract_vector(y, &targets.inexact);
  return targets;
}

// Entries come from two places: the stored values from data and the positions from nonzero(). They
// are only trusted as a pair after their counts are compared.
SparseColumns extract_sparse_binary_columns(PyObject* x) {
  SparseColumns result;
  Ref shape = Ref::check(PyObject_GetAttrString(x, "shape"));
  const std::vector<std::uint64_t> dims = sequence_of_u64(shape.get());
  if (dims.size() != 2) raise_value_error("Sparse inputs must be two-dimensional.");
  result.n_rows = static_cast<std::size_t>(dims[0]);
  result.n_features = static_cast<std::size_t>(dims[1]);
  Ref data = Ref::check(PyObject_GetAttrString(x, "data"));
  const std::vector<double> stored = extract_vector(data.get());
  for (double v : stored) {
    // The comparison is on bits, so only exactly 1.0 passes. A stored zero is refused as well,
    // which matters because nonzero() leaves zeros out and the two counts would then disagree.
    if (std::bit_cast<std::uint64_t>(v) != std::bit_cast<std::uint64_t>(1.0)) {
      raise_value_error("SparseTable requires binary sparse inputs with stored values equal to 1.");
    }
  }

  Ref nonzero_method = Ref::check(PyObject_GetAttrString(x, "nonzero"));
  Ref nonzero = call_no_args(nonzero_method.get());
  if (!PyTuple_Check(nonzero.get())) raise_conversion_error(nonzero.get(), "PyTuple");
  if (PyTuple_GET_SIZE(nonzero.get()) != 2) {
    raise_type_error("expected a tuple of length 2, got a tuple of length " +
                     std::to_string(PyTuple_GET_SIZE(nonzero.get())));
  }
  const std::vector<std::size_t> rows = extract_index_vector(PyTuple_GET_ITEM(nonzero.get(), 0));
  const std::vector<std::size_t> cols = extract_index_vector(PyTuple_GET_ITEM(nonzero.get(), 1));
  if (rows.size() != cols.size() || rows.size() != stored.size()) {
    raise_value_error("Sparse input metadata is inconsistent.");
  }
  // Every index is checked against the shape before any per-feature list is
  // made, so an absurd shape with few entries cannot exhaust memory here.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] >= result.n_rows || cols[i] >= result.n_features) {
      raise_value_error("Sparse input indices are out of bounds.");
    }
  }
  // A shape is cheap to state and costly to honour: every row needs at least
  // one 8-byte result and every feature its own row list. A shape that could
  // never fit in this machine's memory is refused before anything is made.
  if (const unsigned long long memory = physical_memory_bytes(); memory != 0) {
    // The limits are divided instead of multiplying the dimensions, because a huge dimension times
    // 8 could wrap around. With 16 GiB of memory this allows up to 2^31 rows and 2^29 features.
    if (dims[0] > memory / 8 || dims[1] > memory / 32) {
      PyErr_NoMemory();
      throw_python_error();
    }
  }

  result.columns.resize(result.n_features);
  // Groups row numbers by feature: the entries (0, 2), (1, 0) and (3, 2) give feature 2 the rows 0
  // and 3, and feature 0 the row 1. Rows keep the order of nonzero() and are neither sorted nor
  // deduplicated here. The bounds check above keeps the column index valid.
  for (std::size_t i = 0; i < rows.size(); ++i) result.columns[cols[i]].push_back(rows[i]);
  return result;
}

// When x is already a Table, its binning and canaries are fixed, so canaries and workers have no
// effect on that route. On the other routes x is read before y, so an error in x is reported
// first.
TrainingInput build_training_table(PyObject* x, PyObject* y, std::size_t canaries, std::optional<std::size_t> bins,
                                   std::optional<std::uint64_t> workers) {
  if (auto* instance = as_table_instance(x)) {
    Shared<PyTable> shared(instance);
    if (y != nullptr && y != Py_None) raise_value_error("y must be omitted when x is already a Table.");
    if (bins) raise_value_error("bins must be omitted when x is already a Table.");
    if (!shared->has_targets) {
      raise_value_error("The Table has no targets (it was built without y); build it with Table(x, y) to train on it.");
    }
    // This is taken out before the return because the braced list is evaluated left to right and
    // its first element moves shared away.
    std::optional<InexactInteger> inexact = shared->inexact_target;
    return TrainingInput{std::move(shared), std::nullopt, std::move(inexact)};
  }
  if (y == nullptr || y == Py_None) raise_value_error("y is required unless x is already a Table.");
  if (looks_sparse(x)) {
    SparseColumns sparse = extract_sparse_binary_columns(x);
    Targets targets = extract_training_targets(y);
    // (A target count that differs from the row count is the data library's
    // error to report first.)
    if (targets.values.size() == sparse.n_rows) check_table_fits(sparse.n_rows, sparse.n_features, canaries);
    auto pool = build_pool(workers);
    SparseTable table = SparseTable::from_sparse_binary_columns_with_options(
        sparse.n_rows, sparse.n_features, std::move(sparse.columns), std::move(targets.values), canaries, bins,
        pool.get());
    // Only the values were moved out of targets, so the labels and the inexact record can still be
    // handed on.
    return TrainingInput{Table(std::move(table)), std::move(targets.labels), std::move(targets.inexact)};
  }
  // The pool is made first because reading the matrix uses it as well as the binning.
  auto pool = build_pool(workers);
  Matrix rows = extract_matrix(x, pool.get());
  Targets targets = extract_training_targets(y);
  Table table = table_from_matrix(std::move(rows), std::move(targets.values), canaries, bins, pool.get());
  return TrainingInput{std::move(table), std::move(targets.labels), std::move(targets.inexact)};
}

// ---------------------------------------------------------------------------
// The Python class Table

namespace {

// The bound arguments are read by position as a[0] to a[3] in table_new, so this order and those
// indices must change together.
const char* const kTableParams[] = {"x", "y", "canaries", "bins"};
const Signature kTableSignature{"Table.__new__()", kTableParams, 4, 1};

PyObject* table_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[4];
    bind_tuple_dict(kTableSignature, args, kwargs, a);
    // Canaries and bins are converted before the route is chosen, so a bad canaries value is
    // reported even when y is absent and the number would not be used.
    const std::size_t canaries = a[2] != nullptr ? static_cast<std::size_t>(to_u64(a[2], "canaries")) : 2;
    const std::optional<std::size_t> bins = parse_bins(a[3]);
    PyObject* x = a[0];
    PyObject* y = a[1];
    std::optional<Table> table;
    bool has_targets = true;
    std::optional<InexactInteger> inexact_target;
    if (y == nullptr || y == Py_None) {
      // A table without targets, meant as prediction input: no canaries.
      if (auto* instance = as_table_instance(x)) {
        Borrowed<PyTable> borrowed(instance);
        if (bins) raise_value_error("bins must be omitted when x is already a Table.");
        // The new object takes over the state of the source, including whether it has targets, so
        // Table(t) stays trainable when t was. The canaries argument does not change what t
        // already holds.
        table.emplace(borrowed->table);
        has_targets = borrowed->has_targets;
        inexact_target = borrowed->inexact_target;
      } else if (looks_sparse(x)) {
        SparseColumns sparse = extract_sparse_binary_columns(x);
        // The table builders expect one target per row, so zeros fill the place. The has_targets
        // flag is cleared below, which stops these zeros from being used for training.
        std::vector<double> zeros(sparse.n_rows, 0.0);
        auto pool = build_pool(std::nullopt);
        table.emplace(SparseTable::from_sparse_binary_columns_with_options(
            sparse.n_rows, sparse.n_features, std::move(sparse.columns), std::move(zeros), 0, bins, pool.get()));
      } else {
        auto pool = build_pool(std::nullopt);
        Matrix rows = extract_matrix(x, pool.get());
        std::vector<double> zeros(rows.n_rows(), 0.0);
        table.emplace(table_from_matrix(std::move(rows), std::move(zeros), 0, bins, pool.get()));
      }
      // A Table x has already set the flag from its source. The other two routes used filler
      // zeros.
      if (!as_table_instance(x)) has_targets = false;
    } else {
      TrainingInput input = build_training_table(x, y, canaries, bins, std::nullopt);
      // A PyTable is made from a table, a flag and the inexact record, none of which could carry
      // the label names.
      if (input.labels) {
        raise_value_error("Table does not support string targets; pass raw inputs to train(...) instead.");
      }
      // A Table x is refused when y is given: this table was built here.
      auto* built = std::get_if<Table>(&input.table);
      if (built == nullptr) throw gravelwick_data::InternalError("a table built with y is a new table");
      table.emplace(std::move(*built));
      // Rounded integer targets are recorded here and not refused, because they matter only for
      // classification and the task is not known until training.
      inexact_target = std::move(input.inexact_target);
    }
    return create_instance(type, PyTable{std::move(*table), has_targets, std::move(inexact_target)}).release();
  });
}

// The borrow lasts for the whole read, and the reader must return a new reference or null with a
// Python error set.
template <class F>
PyObject* table_getter(PyObject* self, F&& read) {
  return guarded([&]() -> PyObject* {
    auto* instance = instance_of<PyTable>(self, table_type(), "Table");
    Borrowed<PyTable> borrowed(instance);
    return read(borrowed->table);
  });
}

PyObject* get_kind(PyObject* self, void*) {
  // This reports the storage chosen from the values, so a plain NumPy matrix holding only binary
  // values shows up as "sparse".
  return table_getter(self, [](const Table& t) { return PyUnicode_FromString(t.is_dense() ? "dense" : "sparse"); });
}
PyObject* get_n_rows(PyObject* self, void*) {
  return table_getter(self, [](const Table& t) { return PyLong_FromSize_t(t.n_rows()); });
}
PyObject* get_n_features(PyObject* self, void*) {
  return table_getter(self, [](const Table& t) { return PyLong_FromSize_t(t.n_features()); });
}
PyObject* get_canaries(PyObject* self, void*) {
  return table_getter(self, [](const Table& t) { return PyLong_FromSize_t(t.canaries()); });
}

// Null setters make the attributes read-only, and the all-null entry ends the list. The array has
// static storage because the type keeps using it after creation.
PyGetSetDef table_getset[] = {
    {"kind", get_kind, nullptr, nullptr, nullptr},
    {"n_rows", get_n_rows, nullptr, nullptr, nullptr},
    {"n_features", get_n_features, nullptr, nullptr, nullptr},
    {"canaries", get_canaries, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The "--" line lets Python split the signature from the doc text. The defaults are text only, so
// canaries=2 must be kept equal to the value in table_new.
char table_doc[] = "Table(x, y=None, canaries=2, bins=None)\n--\n\n";

}  // namespace

// The type is built on first use and then shared, so instance checks compare against one type
// object. The static has no lock of its own and relies on callers holding the interpreter lock.
PyTypeObject* table_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(table_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(instance_dealloc<PyTable>)},
        {Py_tp_getset, table_getset},
        {Py_tp_doc, table_doc},
        {0, nullptr},
    };
    type = build_class("builtins.Table", static_cast<int>(sizeof(Instance<PyTable>)), slots, Py_TPFLAGS_DEFAULT);
  }
  return type;
}

}  // namespace gravelwick_py
