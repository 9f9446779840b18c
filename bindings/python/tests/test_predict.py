"""Model.predict and Model.predict_proba: input kinds, results, errors."""
import numpy as np
import pytest

from gravelwick import Model, Table, train


@pytest.fixture(scope="module")
def quarter_data():
    """Features on a 0.25 grid (exact in float32) and integral labels 3 and 7."""
    rng = np.random.default_rng(3)
    x = rng.integers(0, 40, size=(300, 3)).astype(np.float64) * 0.25
    y = np.where(x[:, 0] + x[:, 1] > 10.0, 7, 3)
    return x, y


@pytest.fixture(scope="module")
def classifier(quarter_data):
    x, y = quarter_data
    return train(x, y, max_depth=6)


@pytest.fixture(scope="module")
def regressor(quarter_data):
    x, _ = quarter_data
    return train(x, x[:, 0] * 2.0 - x[:, 2], task="regression", max_depth=6)


def test_predictions_are_training_labels(classifier, quarter_data):
    x, y = quarter_data
    predicted = classifier.predict(x)
    assert predicted.dtype == np.float64 and predicted.shape == (len(x),)
    assert set(np.unique(predicted)) <= {3.0, 7.0}
    assert np.mean(predicted == y) > 0.9
    assert predicted.flags.writeable and predicted.flags.c_contiguous


def test_probabilities(classifier, quarter_data):
    x, _ = quarter_data
    proba = classifier.predict_proba(x[:10])
    assert proba.dtype == np.float64 and proba.shape == (10, 2) and proba.flags.c_contiguous
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    # Columns follow the class order (3 then 7).
    assert np.array_equal(np.where(proba[:, 1] > proba[:, 0], 7.0, 3.0), classifier.predict(x[:10]))


def _polars_frame(x):
    pl = pytest.importorskip("polars")
    return pl.DataFrame({f"c{i}": x[:, i] for i in range(x.shape[1])})


def _arrow_table(x):
    pa = pytest.importorskip("pyarrow")
    return pa.table({f"c{i}": x[:, i] for i in range(x.shape[1])})


def _read_only(x):
    x = x.copy()
    x.flags.writeable = False
    return x


INPUT_KINDS = {
    "fortran": lambda x: np.asfortranarray(x),
    # A view with negative row and column strides over a reversed copy: same values, same order.
    "negative strides": lambda x: x[::-1, ::-1].copy()[::-1, ::-1],
    "read-only": _read_only,
    "big-endian": lambda x: x.astype(">f8"),
    "strided": lambda x: np.repeat(x, 2, axis=0)[::2],
    "reversed columns view": lambda x: x[:, ::-1][:, ::-1],
    "float32": lambda x: x.astype(np.float32),
    "list of rows": lambda x: x.tolist(),
    "tuple rows": lambda x: tuple(tuple(r) for r in x.tolist()),
    "generator": lambda x: (row for row in x.tolist()),
    "named columns": lambda x: {f"f{i}": x[:, i] for i in range(x.shape[1])},
    "named columns reversed": lambda x: {f"f{i}": x[:, i].tolist() for i in reversed(range(x.shape[1]))},
    "polars": _polars_frame,
    "polars lazy": lambda x: _polars_frame(x).lazy(),
    "pyarrow": _arrow_table,
    "table": lambda x: Table(x),
}


@pytest.mark.parametrize("kind", list(INPUT_KINDS))
def test_input_kinds_agree(classifier, quarter_data, kind):
    x, _ = quarter_data
    expected = classifier.predict(x)
    assert np.array_equal(classifier.predict(INPUT_KINDS[kind](x)), expected)
    np.testing.assert_array_equal(classifier.predict_proba(INPUT_KINDS[kind](x)), classifier.predict_proba(x))


@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.bool_])
def test_integer_and_bool_arrays(dtype):
    rng = np.random.default_rng(5)
    x = rng.integers(0, 2 if dtype is np.bool_ else 9, size=(200, 2)).astype(dtype)
    y = (x[:, 0].astype(np.int64) > 0).astype(np.int64)
    model = train(x.astype(np.float64), y)
    assert np.array_equal(model.predict(x), model.predict(x.astype(np.float64)))


def test_single_rows(classifier, quarter_data):
    x, _ = quarter_data
    expected = classifier.predict(x[:1])
    for row in [x[0], x[0].tolist(), {f"f{i}": float(v) for i, v in enumerate(x[0])}]:
        result = classifier.predict(row)
        assert result.shape == (1,) and np.array_equal(result, expected)
    # A row repeated through a zero row stride reads as that many equal rows.
    repeated = np.broadcast_to(x[0], (4, x.shape[1]))
    assert np.array_equal(classifier.predict(repeated), np.repeat(expected, 4))


def test_lazy_frames_are_read_in_slices():
    pl = pytest.importorskip("polars")
    rng = np.random.default_rng(9)
    x = rng.normal(size=(25_000, 2))
    model = train(x, (x[:, 0] > 0).astype(np.int64), max_depth=3)
    expected = model.predict(x)

    frame = pl.DataFrame({"a": x[:, 0], "b": x[:, 1]})
    for n in [25_000, 10_000, 9_999, 1]:
        result = model.predict(frame.head(n).lazy())
        assert np.array_equal(result, expected[:n])
    proba = model.predict_proba(frame.lazy())
    assert proba.shape == (25_000, 2)
    assert np.array_equal(proba, model.predict_proba(x))


def test_empty_inputs(classifier, regressor):
    for model in (classifier, regressor):
        result = model.predict([])
        assert result.dtype == np.float64 and result.shape == (0,)
    assert classifier.predict_proba([]).shape == (0, 0)
    pl = pytest.importorskip("polars")
    empty = pl.DataFrame({"a": [], "b": [], "c": []}, schema={"a": pl.Float64, "b": pl.Float64, "c": pl.Float64})
    assert regressor.predict(empty.lazy()).shape == (0,)
    assert regressor.predict_proba(empty.lazy()).shape == (0, 0)


def test_regression_predictions(regressor, quarter_data):
    x, _ = quarter_data
    predicted = regressor.predict(x)
    truth = x[:, 0] * 2.0 - x[:, 2]
    r2 = 1 - np.sum((predicted - truth) ** 2) / np.sum((truth - truth.mean()) ** 2)
    assert r2 > 0.8


@pytest.mark.parametrize(
    "model_name, x, exc, message",
    [
        ("classifier", [[1.0, 2.0, 3.0], [3.0]], ValueError, "Ragged inference row at index 1: expected 3 columns, found 1."),
        ("classifier", [[1.0, 2.0]], ValueError, "Ragged inference row at index 0: expected 3 columns, found 2."),
        ("regressor", [[1.0, 2.0, 3.0]], None, None),
        ("classifier", {"f0": [1.0], "f2": [1.0]}, ValueError, "Missing required feature 'f1'."),
        ("classifier", {"f0": [1.0], "f1": [1.0], "f2": [1.0], "g": [1.0]}, ValueError, "Unexpected feature 'g'."),
        ("classifier", {"f0": [1.0], "f1": [1.0], "f2": [1.0], "g\0h": [1.0]}, ValueError,
         "Unexpected feature 'g\0h'."),
        ("classifier", {"f0": [1.0], "f1": [1.0], 2: [1.0]}, TypeError,
         "Input could not be interpreted as rows or named columns."),
        ("classifier", {"f0": [1.0], "f1": 1.0, "f2": [1.0]}, TypeError,
         "Input could not be interpreted as rows or named columns."),
        ("classifier", object(), TypeError, "Input could not be interpreted as rows or named columns."),
        ("classifier", Table(np.ones((2, 4))), ValueError, "Inference input has 4 features, but the model expects 3."),
        ("classifier", Table(np.ones((2, 2))), ValueError, "Inference input has 2 features, but the model expects 3."),
    ],
)
def test_prediction_errors(classifier, regressor, model_name, x, exc, message):
    model = classifier if model_name == "classifier" else regressor
    if exc is None:
        with pytest.raises(ValueError) as info:
            model.predict_proba(x)
        assert str(info.value) == "predict_proba is only available for classification models."
        return
    with pytest.raises(exc) as info:
        model.predict(x)
    assert str(info.value) == message


def test_table_argument_uses_the_models_binning(classifier, quarter_data):
    # A table of other rows bins them with its own ranks; prediction must use
    # the raw values with the model's bins instead.
    x, _ = quarter_data
    shifted = x[:50] + 3.0
    assert np.array_equal(classifier.predict(Table(shifted)), classifier.predict(shifted))
    assert np.array_equal(classifier.predict(Table(x[:1])), classifier.predict(x[:1]))
    # Identical on the training table itself, canary columns playing no part.
    x_full, y_full = quarter_data
    assert np.array_equal(classifier.predict(Table(x_full, y_full)), classifier.predict(x_full))
    np.testing.assert_array_equal(classifier.predict_proba(Table(shifted)), classifier.predict_proba(shifted))


def test_sparse_prediction():
    sparse = pytest.importorskip("scipy.sparse")
    rng = np.random.default_rng(1)
    dense = (rng.random((200, 5)) > 0.6).astype(np.float64)
    y = (dense[:, 0] + dense[:, 3] > 0).astype(np.int64)
    model = train(sparse.csr_matrix(dense), y)
    assert np.array_equal(model.predict(sparse.csr_matrix(dense)), model.predict(dense))
    assert np.mean(model.predict(dense) == y) > 0.95


class Interrupting:
    def __init__(self, exc):
        self.exc = exc

    def __iter__(self):
        raise self.exc


@pytest.mark.parametrize("exc", [KeyboardInterrupt, MemoryError, RecursionError])
def test_serious_errors_are_not_swallowed(classifier, exc):
    with pytest.raises(exc):
        classifier.predict(Interrupting(exc()))


def test_self_collecting_input_is_a_recursion_error(classifier):
    class Loop:
        def collect(self):
            return self

    with pytest.raises(RecursionError):
        classifier.predict(Loop())


def test_predict_signature_errors(classifier):
    with pytest.raises(TypeError) as info:
        classifier.predict()
    assert str(info.value) == "Model.predict() missing 1 required positional argument: 'x'"
    with pytest.raises(TypeError) as info:
        classifier.predict_proba([[1.0]], [[2.0]])
    assert str(info.value) == "Model.predict_proba() takes 1 positional arguments but 2 were given"


def test_string_labels():
    x = np.array([[0.0], [0.1], [0.2], [5.0], [5.1], [5.2], [9.0], [9.1]])
    y = np.array(["b", "b", "b", "a", "a", "a", "c", "c"])
    model = train(x, y, min_samples_leaf=1)
    assert model.task == "classification"
    predicted = model.predict(np.array([[0.05], [5.05], [9.05]]))
    assert isinstance(predicted, np.ndarray) and predicted.dtype.kind == "U"
    assert predicted.tolist() == ["b", "a", "c"]
    proba = model.predict_proba([[0.05]])
    # Column i belongs to label i in order of first appearance ("b", "a", "c").
    assert proba.dtype == np.float64 and proba.shape == (1, 3) and proba[0, 0] == proba.max()


def test_string_labels_from_arrow_and_nested_lists():
    pa = pytest.importorskip("pyarrow")
    x = np.array([[0.0], [0.1], [5.0], [5.1]] * 10)
    model = train(x, pa.array(["lo", "lo", "hi", "hi"] * 10), canaries=0)
    assert model.predict([[0.0], [5.0]]).tolist() == ["lo", "hi"]
    column = train(x, np.array([["lo"], ["lo"], ["hi"], ["hi"]] * 10), canaries=0)
    assert column.predict([[5.0]]).tolist() == ["hi"]


class _Batch:
    def __init__(self, rows):
        self.rows = rows

    def collect(self):
        return self.rows


class LazyFrame:
    """Looks like a polars lazy frame to the module: records its slices."""

    __module__ = "polars.testing_fake"

    def __init__(self, rows):
        self.rows = rows
        self.slices = []

    def collect(self):
        raise AssertionError("a lazy frame must never be collected whole")

    def slice(self, offset, length):
        self.slices.append((offset, length))
        return _Batch(self.rows[offset : offset + length])


@pytest.mark.parametrize(
    "n, slices",
    [
        (25_000, [(0, 10_000), (10_000, 10_000), (20_000, 10_000)]),
        (10_000, [(0, 10_000), (10_000, 10_000)]),
        (0, [(0, 10_000)]),
    ],
)
def test_lazy_frame_slices(n, slices):
    x = np.tile(np.array([[0.0, 1.0], [2.0, 3.0]]), (max(n // 2, 1), 1))[:n]
    model = train(np.array([[0.0, 1.0], [2.0, 3.0]] * 5), np.array([0, 1] * 5))
    frame = LazyFrame(x)
    result = model.predict(frame)
    assert frame.slices == slices
    assert np.array_equal(result, model.predict(x) if n else np.zeros(0))


TRAIN_INPUTS = {
    "strided": lambda x: np.repeat(x, 3, axis=0)[::3],
    "negative strides": lambda x: x[::-1, ::-1].copy()[::-1, ::-1],
    "read-only": _read_only,
    "fortran": np.asfortranarray,
    "list of rows": lambda x: x.tolist(),
    "columns": lambda x: type("Frame", (), {"to_pydict": lambda self: {f"c{i}": x[:, i].tolist() for i in range(3)}})(),
    "polars": _polars_frame,
    "polars lazy": lambda x: _polars_frame(x).lazy(),
    "pyarrow": _arrow_table,
    "int64": lambda x: (x * 4).astype(np.int64),
    "int32": lambda x: (x * 4).astype(np.int32),
}


@pytest.mark.parametrize("kind", list(TRAIN_INPUTS))
def test_training_inputs_agree(quarter_data, kind):
    x, y = quarter_data
    reference_x = (x * 4) if kind.startswith("int") else x
    expected = train(reference_x, y, max_depth=4).predict(reference_x)
    model = train(TRAIN_INPUTS[kind](x), y, max_depth=4)
    assert np.array_equal(model.predict(reference_x), expected)


@pytest.mark.parametrize(
    "make_y",
    [
        lambda y: y.astype(np.int32),
        lambda y: y.reshape(-1, 1),
        lambda y: y.tolist(),
        lambda y: pytest.importorskip("polars").Series(y),
        lambda y: pytest.importorskip("pyarrow").array(y),
    ],
)
def test_target_inputs_agree(quarter_data, make_y):
    x, y = quarter_data
    expected = train(x, y, task="classification", max_depth=4).predict(x)
    assert np.array_equal(train(x, make_y(y), task="classification", max_depth=4).predict(x), expected)


def test_bool_features_and_targets():
    rng = np.random.default_rng(12)
    x = rng.random((300, 4)) > 0.5
    y = x[:, 0] & ~x[:, 2]
    model = train(x, y)
    assert model.task == "classification"
    assert np.array_equal(model.predict(x), train(x.astype(np.float64), y.astype(np.float64),
                                                  task="classification").predict(x))
    assert np.mean(model.predict(x) == y) > 0.95


def test_prediction_releases_the_interpreter_lock(ran_while_in_progress):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(2000, 4))
    model = train(x, (x[:, 0] > 0).astype(np.int64), algorithm="rf", n_trees=20, physical_cores=1)
    rows = rng.normal(size=(200_000, 4))
    assert ran_while_in_progress(lambda: model.predict(rows))


@pytest.mark.parametrize("algorithm, task", [("dt", "classification"), ("rf", "classification"), ("gbm", "classification"),
                                             ("gbm", "regression")])
def test_threads_predicting_on_a_fresh_model_agree_with_a_serial_run(algorithm, task):
    # The model's compiled form is built by its first prediction; several
    # threads make that first prediction on one freshly rebuilt model at once.
    import threading
    from concurrent.futures import ThreadPoolExecutor

    rng = np.random.default_rng(3)
    x = rng.normal(size=(3000, 6))
    y = (x[:, 0] + x[:, 1] * x[:, 2] > 0).astype(np.float64) if task == "classification" else x[:, 0] - x[:, 3] ** 2
    text = train(x, y, algorithm=algorithm, task=task, n_trees=20, max_depth=6, physical_cores=1).serialize()
    queries = [rng.normal(size=(n, 6)) for n in (1, 2, 700, 2500) * 4]
    serial_model = Model.deserialize(text)
    expected = [serial_model.predict(q) for q in queries]
    expected_proba = [serial_model.predict_proba(q) for q in queries] if task == "classification" else None
    for _ in range(3):
        fresh = Model.deserialize(text)
        start = threading.Barrier(len(queries))

        def run(i):
            start.wait(timeout=60)
            values = fresh.predict(queries[i])
            proba = fresh.predict_proba(queries[i]) if expected_proba is not None else None
            return values, proba

        with ThreadPoolExecutor(max_workers=len(queries)) as pool:
            results = list(pool.map(run, range(len(queries))))
        for i, (values, proba) in enumerate(results):
            assert np.array_equal(values, expected[i])
            if expected_proba is not None:
                assert np.array_equal(proba, expected_proba[i])


@pytest.mark.parametrize("algorithm, task, tree_type", [
    ("dt", "classification", "cart"), ("dt", "classification", "oblivious"), ("dt", "classification", "id3"),
    ("dt", "classification", "c45"), ("rf", "classification", "c45"), ("gbm", "classification", "cart"),
    ("dt", "regression", "oblivious"), ("gbm", "regression", "oblivious")])
def test_arrays_and_lists_give_the_same_answers_bit_for_bit(algorithm, task, tree_type):
    # A float64 array is binned straight into the bin matrix, a list through
    # the input table; both walk the model's own answers, the stored class of
    # a leaf without training rows (the parent's) included.
    rng = np.random.default_rng(8)
    x = rng.normal(size=(150, 5))
    classes = (x[:, 0] + x[:, 1] > 0).astype(np.float64) + (x[:, 2] > 1)
    y = 2.0 - classes if task == "classification" else x[:, 0] * x[:, 1]
    if algorithm == "gbm" and task == "classification":
        y = (y > 0).astype(np.float64)
    model = train(x, y, algorithm=algorithm, task=task, tree_type=tree_type, n_trees=4, max_depth=8, physical_cores=1)
    q = rng.normal(scale=2.0, size=(2500, 5))
    if (algorithm, task, tree_type) == ("dt", "classification", "oblivious"):
        # Rows at empty leaves get the stored class, not the first label (0)
        # the argmax of their all-zero row would give.
        empty = ~model.predict_proba(q).any(axis=1)
        assert (model.predict(q)[empty] != 0.0).any()
    for rows in (q, q[:1]):
        assert np.array_equal(model.predict(rows).view(np.uint64), model.predict(rows.tolist()).view(np.uint64))
        if task == "classification":
            assert np.array_equal(model.predict_proba(rows), model.predict_proba(rows.tolist()))
