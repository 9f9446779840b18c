// The module function train.
#include <cmath>
#include <optional>
#include <string>

#include "gravelwick/core/training/training.hpp"
#include "gravelwick_py/args.hpp"
#include "gravelwick_py/classes.hpp"
#include "gravelwick_py/model.hpp"
#include "gravelwick_py/numpy_api.hpp"
#include "gravelwick_py/table.hpp"

namespace gravelwick_py {

using gravelwick_core::Criterion;
using gravelwick_core::MaxFeatures;
using gravelwick_core::Task;
using gravelwick_core::TrainAlgorithm;
using gravelwick_core::TrainConfig;
using gravelwick_core::TreeType;

namespace {

// These names are in the same order as the Param enumerators. Adding a name in only one of the two
// places compiles but shifts later arguments onto the wrong fields.
const char* const kTrainParams[] = {
    "x",         "y",           "algorithm",    "task",          "tree_type",        "criterion",
    "canaries",  "bins",        "physical_cores", "max_depth",   "min_samples_split", "min_samples_leaf",
    "n_trees",   "max_features", "seed",         "compute_oob",   "learning_rate",    "bootstrap",
    "top_gradient_fraction", "other_gradient_fraction",
};
constexpr std::size_t kTrainParamCount = sizeof(kTrainParams) / sizeof(kTrainParams[0]);
const Signature kTrainSignature{"train()", kTrainParams, kTrainParamCount, 1};

// Numbering starts at 0 and gives the slot in the bound array: kCanaries is 6, as "canaries" is
// the seventh name.
enum Param : std::size_t {
  kX, kY, kAlgorithm, kTask, kTreeType, kCriterion, kCanaries, kBins, kPhysicalCores, kMaxDepth,
  kMinSamplesSplit, kMinSamplesLeaf, kNTrees, kMaxFeatures, kSeed, kComputeOob, kLearningRate, kBootstrap,
  kTopGradientFraction, kOtherGradientFraction,
};

// The converted arguments, in parameter order.
struct TrainArguments {
  // The raw pointers are borrowed from the call and valid only while it runs. Four arguments stay
  // Python objects because their meaning depends on their type, which later steps examine.
  PyObject* x = nullptr;
  PyObject* y = nullptr;
  std::string algorithm = "dt";
  std::string task = "auto";
  std::string tree_type = "cart";
  std::string criterion = "auto";
  // Has to agree with the default in table_new, so that training on raw inputs and on a Table
  // built from them uses the same count.
  std::uint64_t canaries = 2;
  PyObject* bins = nullptr;
  // An empty optional means the user gave no value, which is passed on as such. This one also caps
  // the threads that build the table.
  std::optional<std::uint64_t> physical_cores;
  std::optional<std::uint64_t> max_depth;
  std::optional<std::uint64_t> min_samples_split;
  std::optional<std::uint64_t> min_samples_leaf;
  std::optional<std::uint64_t> n_trees;
  PyObject* max_features = nullptr;
  std::optional<std::uint64_t> seed;
  bool compute_oob = false;
  std::optional<double> learning_rate;
  bool bootstrap = false;
  std::optional<double> top_gradient_fraction;
  std::optional<double> other_gradient_fraction;
};

// Conversion covers all arguments, in parameter order, before any value is validated. A wrong type
// in a late argument is therefore reported ahead of an unknown task name.
TrainArguments convert_arguments(PyObject* const* a) {
  TrainArguments t;
  t.x = a[kX];
  // Omitted and None become the same null here, so later code needs a single test.
  t.y = (a[kY] == nullptr || a[kY] == Py_None) ? nullptr : a[kY];
  // A null slot keeps the default from the struct. An explicit None is not null, so it goes
  // through the conversion like other values.
  if (a[kAlgorithm]) t.algorithm = to_string(a[kAlgorithm], "algorithm");
  if (a[kTask]) t.task = to_string(a[kTask], "task");
  if (a[kTreeType]) t.tree_type = to_string(a[kTreeType], "tree_type");
  if (a[kCriterion]) t.criterion = to_string(a[kCriterion], "criterion");
  if (a[kCanaries]) t.canaries = to_u64(a[kCanaries], "canaries");
  t.bins = a[kBins];
  t.physical_cores = to_optional_u64(a[kPhysicalCores], "physical_cores");
  t.max_depth = to_optional_u64(a[kMaxDepth], "max_depth");
  t.min_samples_split = to_optional_u64(a[kMinSamplesSplit], "min_samples_split");
  t.min_samples_leaf = to_optional_u64(a[kMinSamplesLeaf], "min_samples_leaf");
  t.n_trees = to_optional_u64(a[kNTrees], "n_trees");
  t.max_features = a[kMaxFeatures];
  t.seed = to_optional_u64(a[kSeed], "seed");
  if (a[kComputeOob]) t.compute_oob = to_bool(a[kComputeOob], "compute_oob");
  t.learning_rate = to_optional_f64(a[kLearningRate], "learning_rate");
  if (a[kBootstrap]) t.bootstrap = to_bool(a[kBootstrap], "bootstrap");
  t.top_gradient_fraction = to_optional_f64(a[kTopGradientFraction], "top_gradient_fraction");
  t.other_gradient_fraction = to_optional_f64(a[kOtherGradientFraction], "other_gradient_fraction");
  return t;
}

// Infinity equals its own truncation, so the finite test is needed to reject it. 3.0 passes, while
// 2.5 truncates to 2.0 and fails.
bool target_is_integral(double v) { return std::isfinite(v) && v == std::trunc(v); }

// Task inference for task="auto" with a y given: the first probe that
// succeeds means classification.
Task infer_task_from_targets(PyObject* y) {
  bool integral = false;
  if (numeric_targets_shortcut(y, &integral)) {
    // A plain NumPy array of a numeric dtype, or a numeric Arrow array: its
    // list form can never hold str, and holds 64-bit integers exactly when
    // the type is integral or boolean. Decided without building the list.
    return integral ? Task::Classification : Task::Regression;
  }
  // 1 and 2: labels given as strings.
  for (const char* method_name : {"to_pylist", "tolist"}) {
    if (Ref list = call_if_present(y, method_name)) {
      // The lists are only probed here and then dropped. The labels themselves are read again when
      // the table is built.
      if (sequence_of_str(list.get(), true) || sequence_of_str_sequences(list.get(), true)) {
        return Task::Classification;
      }
    }
  }
  // 3: NumPy integer or bool arrays.
  for (NumpyDtype dtype : {NumpyDtype::Int64, NumpyDtype::Int32, NumpyDtype::Bool}) {
    // The shortcut declines uint64 arrays and they are not among these dtypes either, so their
    // values are judged by the tolist() probe below.
    if (numpy_view(y, dtype, 1) || numpy_view(y, dtype, 2)) return Task::Classification;
  }
  // 4: to_pylist() giving integers.
  if (Ref list = call_if_present(y, "to_pylist")) {
    if (auto ints = sequence_of_i64(list.get(), true)) {
      // An empty result is ambiguous, so the length of the list decides. A truly empty list counts
      // as classification, while a list with items that gave no integers counts as regression.
      if (!ints->empty()) return Task::Classification;
      const Py_ssize_t length = PyObject_Length(list.get());
      if (length < 0) {
        discard_or_rethrow();
        return Task::Classification;
      }
      return length == 0 ? Task::Classification : Task::Regression;
    }
  }
  // 5: tolist() giving integers or lists of integers.
  if (Ref list = call_if_present(y, "tolist")) {
    // Nested lists such as [[1], [2]] are accepted here, unlike in the to_pylist() probe above.
    if (sequence_of_i64(list.get(), true) || sequence_of_i64_sequences(list.get(), true)) {
      return Task::Classification;
    }
  }
  return Task::Regression;
}

// A table holds its targets as doubles, so the values decide and not their original type. Float
// targets 0.0 and 1.0 inside a Table give classification, while the same NumPy float array passed
// as y gives regression.
Task infer_task_from_table(PyObject* x) {
  auto* instance = as_table_instance(x);
  if (instance == nullptr) raise_value_error("task='auto' requires y unless x is already a Table.");
  Borrowed<PyTable> borrowed(instance);
  const auto& table = borrowed->table;
  // The first target with a fraction ends the scan. A table without rows, or one filled with zeros
  // for want of targets, gives classification; the latter is refused later by
  // build_training_table.
  for (std::size_t row = 0; row < table.n_rows(); ++row) {
    if (!target_is_integral(table.target_value(row))) return Task::Regression;
  }
  return Task::Classification;
}

// Omitted, None and "auto" mean the same. Other strings must match a name exactly, and non-strings
// must convert to an unsigned 64-bit integer.
MaxFeatures parse_max_features(PyObject* value) {
  if (value == nullptr || value == Py_None) return MaxFeatures::automatic();
  if (PyUnicode_Check(value)) {
    const std::string text = str_to_utf8(value);
    if (text == "auto") return MaxFeatures::automatic();
    if (text == "all") return MaxFeatures::all();
    if (text == "sqrt") return MaxFeatures::sqrt();
    if (text == "third") return MaxFeatures::third();
    raise_value_error("Unsupported max_features '" + text +
                      "'. Expected one of: auto, all, sqrt, third, or a positive integer");
  }
  if (Ref index{PyNumber_Index(value)}) {
    const unsigned long long count = PyLong_AsUnsignedLongLong(index.get());
    // As in parse_bins, -1 is an error only when a Python error is pending. A negative count such
    // as -5 fails the conversion and ends in the message below.
    if (!(count == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      return MaxFeatures::of_count(static_cast<std::uint64_t>(count));
    }
  }
  if (PyErr_Occurred()) discard_or_rethrow();
  raise_value_error("Unsupported max_features value. Expected one of: auto, all, sqrt, third, or a positive integer");
}

// An absent value passes, so only an explicit 0 is refused.
void check_at_least_one(const std::optional<std::uint64_t>& value, const char* name) {
  if (value && *value == 0) raise_value_error(std::string(name) + " must be at least 1.");
}

// The condition is written as a negated range so that NaN, which fails every comparison, is
// refused. Both 0 and 1 are accepted.
void check_fraction(const std::optional<double>& value, const char* name) {
  if (value && !(std::isfinite(*value) && *value >= 0.0 && *value <= 1.0)) {
    raise_value_error(std::string(name) + " must be a finite value between 0 and 1.");
  }
}

// Trains with the interpreter lock released. A table built for this call is
// dropped before the lock is taken back; a shared one stays with its Python
// Table. Training errors keep their message and are raised as ValueError by
// the caller's error funnel.
gravelwick_core::Model train_model_detached(TrainingInput& input, const TrainConfig& config) {
  // Nothing inside this lambda may call the Python API, because the lock is not held. It works
  // only on C++ data that was prepared before.
  return without_gil([&] {
    // The Shared handle stays in input for the whole run, so the table remains held even if Python
    // code on another thread drops its last name for it.
    if (auto* shared = std::get_if<Shared<PyTable>>(&input.table)) {
      return gravelwick_core::train((*shared)->table, config);
    }
    // The table is moved into a local of the lambda so that its destructor runs inside. Afterwards
    // input.table is only a moved-from shell, and the caller uses nothing but the labels.
    const gravelwick_data::Table built = std::get<gravelwick_data::Table>(std::move(input.table));
    return gravelwick_core::train(built, config);
  });
}

// The order of the steps fixes which error wins. The task is settled and the table built before
// the other names and numbers are checked, so a misspelled algorithm is reported only after the
// inputs have been read.
PyObject* train_function(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[kTrainParamCount];
    bind_fastcall(kTrainSignature, args, nargs, kwnames, a);
    TrainArguments t = convert_arguments(a);

    // 1. Task.
    Task task;
    if (auto known = gravelwick_core::task_from_lower_name(t.task)) {
      task = *known;
    } else if (t.task == "auto") {
      // With no y, x must be a Table or inference raises. With an explicit task the same mistake
      // is caught by build_training_table instead.
      task = t.y == nullptr ? infer_task_from_table(t.x) : infer_task_from_targets(t.y);
    } else {
      raise_value_error("Unsupported task '" + t.task + "'. Expected one of: regression, classification, auto");
    }
    // 2. Bins, 3. table.
    const std::optional<std::size_t> bins = parse_bins(t.bins);
    TrainingInput input = build_training_table(t.x, t.y, static_cast<std::size_t>(t.canaries), bins, t.physical_cores);
    // String labels name classes; regressing on their indices would predict
    // meaningless labels.
    if (input.labels && task == Task::Regression) {
      raise_value_error(
          "String targets need task='classification' (or 'auto'); task='regression' needs numeric targets.");
    }
    // Integer class labels are kept as float64 values: two labels that round
    // to one value would merge into one class, and predictions would give
    // back the rounded value.
    if (input.inexact_target && task == Task::Classification) {
      // For example, 9007199254740993, which is 2^53 + 1, becomes 9007199254740992 as a double.
      // Regression accepts such rounding.
      raise_value_error("Classification target " + input.inexact_target->text + " at row " +
                        std::to_string(input.inexact_target->index) +
                        " cannot be held exactly as a float64 value.");
    }
    // 4-6. Vocabularies.
    const auto algorithm = gravelwick_core::train_algorithm_from_lower_name(t.algorithm);
    if (!algorithm) raise_value_error("Unsupported algorithm '" + t.algorithm + "'. Expected one of: dt, rf, gbm");
    const auto tree_type = gravelwick_core::tree_type_from_lower_name(t.tree_type);
    // The library's parser knows the name for Auto, but a caller has to choose a concrete tree
    // type, so it is refused like an unknown name.
    if (!tree_type || *tree_type == TreeType::Auto) {
      raise_value_error("Unsupported tree_type '" + t.tree_type +
                        "'. Expected one of: id3, c45, cart, randomized, oblivious");
    }
    const auto criterion = gravelwick_core::criterion_from_lower_name(t.criterion);
    // SecondOrder is likewise a known criterion that callers may not ask for by name.
    if (!criterion || *criterion == Criterion::SecondOrder) {
      raise_value_error("Unsupported criterion '" + t.criterion +
                        "'. Expected one of: auto, gini, entropy, mean, median");
    }
    // 7-10. Numbers.
    check_at_least_one(t.max_depth, "max_depth");
    check_at_least_one(t.min_samples_split, "min_samples_split");
    check_at_least_one(t.min_samples_leaf, "min_samples_leaf");
    const MaxFeatures max_features = parse_max_features(t.max_features);
    // Zero is refused here, unlike in the fraction checks, and there is no upper limit, so 1.5 is
    // accepted. The negated form also catches NaN.
    if (t.learning_rate && !(std::isfinite(*t.learning_rate) && *t.learning_rate > 0.0)) {
      raise_value_error("learning_rate must be a finite value greater than 0.");
    }
    check_fraction(t.top_gradient_fraction, "top_gradient_fraction");
    check_fraction(t.other_gradient_fraction, "other_gradient_fraction");

    // Canaries and bins do not appear in the config because they were spent on building the table.
    // The optionals dereferenced below were checked above, where an empty one raises.
    TrainConfig config;
    config.algorithm = *algorithm;
    config.task = task;
    config.tree_type = *tree_type;
    config.criterion = *criterion;
    config.max_features = max_features;
    config.physical_cores = t.physical_cores;
    config.max_depth = t.max_depth;
    config.min_samples_split = t.min_samples_split;
    config.min_samples_leaf = t.min_samples_leaf;
    config.n_trees = t.n_trees;
    config.seed = t.seed;
    config.learning_rate = t.learning_rate;
    config.top_gradient_fraction = t.top_gradient_fraction;
    config.other_gradient_fraction = t.other_gradient_fraction;
    config.compute_oob = t.compute_oob;
    config.bootstrap = t.bootstrap;

    gravelwick_core::Model model = train_model_detached(input, config);
    // The labels move into the model so that class indices can be turned back into the user's
    // strings. They are empty for numeric targets and for a Table x. Releasing the instance hands
    // its reference to the interpreter.
    return create_instance(model_type(), PyModel{std::move(model), std::move(input.labels)}).release();
  });
}

// The function takes four parameters where PyCFunction has two, and the flags tell Python which
// form to call. The step through a plain function pointer avoids a compiler warning about the
// mismatch. The defaults in the text are not read by the code, so they must be kept equal to those
// in TrainArguments.
PyMethodDef train_def = {
    "train",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(train_function)),
    METH_FASTCALL | METH_KEYWORDS,
    "train(x, y=None, algorithm=\"dt\", task=\"auto\", tree_type=\"cart\", criterion=\"auto\", canaries=2, "
    "bins=None, physical_cores=None, max_depth=None, min_samples_split=None, min_samples_leaf=None, "
    "n_trees=None, max_features=None, seed=None, compute_oob=False, learning_rate=None, bootstrap=False, "
    "top_gradient_fraction=None, other_gradient_fraction=None)\n--\n\n",
};

}  // namespace

// Points to a static object, because Python keeps using the definition after the function is
// registered.
PyMethodDef* train_method_def() { return &train_def; }

}  // namespace gravelwick_py
