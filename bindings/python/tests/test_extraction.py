"""The ladders that recognise feature matrices and target vectors."""
import numpy as np
import pytest

from gravelwick import Table, train


class Collects:
    def __init__(self, result):
        self.result = result
        self.calls = 0

    def collect(self):
        self.calls += 1
        return self.result


class Method:
    """An object offering exactly one conversion method."""

    def __init__(self, name, result):
        setattr(self, name, lambda: result)


class ArrayIsSelf:
    def __init__(self, rows):
        self.rows = rows

    def __array__(self):
        return self

    def __iter__(self):
        return iter(self.rows)


@pytest.mark.parametrize(
    "x, shape",
    [
        (Collects(np.ones((4, 3))), (4, 3)),
        (Collects(Collects([[1.0, 2.0]])), (1, 2)),
        (Method("toarray", np.ones((2, 5))), (2, 5)),
        (Method("todense", [[1.0], [2.0]]), (2, 1)),
        (Method("__array__", np.ones((3, 2), dtype=np.float32)), (3, 2)),
        (ArrayIsSelf([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]), (3, 2)),
        (Method("to_numpy", np.ones((2, 2))), (2, 2)),
        (Method("to_pydict", {"a": [1.0, 2.0, 3.0], "b": [4.0, 5.0, 6.0]}), (3, 2)),
        (Method("to_pydict", {}), (0, 0)),
        (Method("to_pylist", [[1.0, 2.0, 3.0]]), (1, 3)),
    ],
)
def test_matrix_ladder(x, shape):
    t = Table(x)
    assert (t.n_rows, t.n_features) == shape


def test_collect_comes_before_numpy_tests():
    class ArrayWithCollect(np.ndarray):
        def collect(self):
            return np.ones((5, 1))

    x = np.zeros((2, 2)).view(ArrayWithCollect)
    assert Table(x).n_rows == 5


@pytest.mark.parametrize(
    "x, exc, message",
    [
        (Method("to_pydict", {"a": [1, 2], "b": [3]}), ValueError,
         "Column-oriented input must contain equally sized columns."),
        (Method("to_pydict", [[1.0]]), TypeError, "'list' object cannot be converted to 'PyDict'"),
    ],
)
def test_column_input_errors(x, exc, message):
    with pytest.raises(exc) as info:
        Table(x)
    assert str(info.value) == message


class SelfCollecting:
    def collect(self):
        return self


class SelfArray:
    def toarray(self):
        return SelfArray()


@pytest.mark.parametrize("x", [SelfCollecting(), SelfArray()])
def test_endless_recursion_is_a_recursion_error(x):
    with pytest.raises(RecursionError):
        Table(x)


class Raises:
    def __init__(self, exc):
        self.exc = exc

    @property
    def collect(self):
        raise self.exc


@pytest.mark.parametrize("exc", [KeyError("k"), KeyboardInterrupt(), MemoryError()])
def test_probe_failures_propagate(exc):
    with pytest.raises(type(exc)):
        Table(Raises(exc))


def test_attribute_error_means_no_method():
    # collect raising AttributeError means "no collect": the rows are iterated.
    class NoCollect(list):
        @property
        def collect(self):
            raise AttributeError("nope")

    assert Table(NoCollect([[1.0, 2.0]])).n_features == 2


def test_method_errors_propagate():
    class Broken:
        def to_numpy(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        Table(Broken())


@pytest.mark.parametrize(
    "y",
    [
        Method("toarray", np.array([0.0, 1.0, 0.0])),
        Method("todense", np.array([[0.0, 1.0, 0.0]])),
        Method("to_numpy", np.array([0, 1, 0])),
        Method("to_pylist", [0.0, 1.0, 2.0]),
        ArrayIsSelf([0.0, 1.0, 1.0]),
        np.array([[1.0], [0.0], [1.0]])[::-1],
        np.arange(6.0)[::2],
    ],
)
def test_vector_ladder(y):
    assert Table(np.ones((3, 2)), y).n_rows == 3


@pytest.mark.parametrize(
    "y, exc",
    [
        (np.ones((2, 3)), ValueError),
        (Method("toarray", np.ones((3, 3), dtype=bool)), ValueError),
        (SelfArray(), RecursionError),
    ],
)
def test_vector_errors(y, exc):
    with pytest.raises(exc):
        Table(np.ones((3, 2)), y)


def test_empty_vector_shapes():
    t = Table(np.zeros((0, 3)), [])
    assert t.n_rows == 0


class Recorder:
    """Iterable rows that offer no method and record every attribute asked of them."""

    def __init__(self, rows, log):
        object.__setattr__(self, "_rows", rows)
        object.__setattr__(self, "_log", log)

    def __getattribute__(self, name):
        if name in ("_rows", "_log", "__class__"):
            return object.__getattribute__(self, name)
        object.__getattribute__(self, "_log").append(name)
        if name == "__iter__":
            return object.__getattribute__(self, name)
        raise AttributeError(name)

    def __iter__(self):
        return iter(object.__getattribute__(self, "_rows"))


MATRIX_PROBES = ["collect", "toarray", "todense", "__array__", "to_numpy", "to_pydict", "to_pylist"]
VECTOR_PROBES = ["toarray", "todense", "__array__", "to_numpy", "to_pylist"]
LABEL_PROBES = ["to_pylist", "tolist"]


def _probes(call, rows):
    log = []
    try:
        call(Recorder(rows, log))
    except TypeError:
        pass
    return log


def _predict(x):
    train(np.arange(8.0).reshape(-1, 1), np.array([0, 1] * 4)).predict(x)


@pytest.mark.parametrize(
    "call, rows, expected",
    [
        # Lazy-frame test, sparse test, then the matrix ladder.
        (_predict, [[1.0], [2.0]], ["collect", "getnnz"] + MATRIX_PROBES),
        # A single row: the matrix ladder fails, the vector ladder reads it.
        (_predict, [1.0], ["collect", "getnnz"] + MATRIX_PROBES + VECTOR_PROBES),
        # Nothing fits: named columns are tried last.
        (_predict, [None], ["collect", "getnnz"] + MATRIX_PROBES + VECTOR_PROBES + ["collect"]),
        # The table builder: sparse test, then the matrix ladder.
        (Table, [[1.0], [2.0]], ["getnnz"] + MATRIX_PROBES),
        # Targets: the label probes, then the vector ladder.
        (lambda y: Table([[1.0], [2.0]], y), [0.5, 1.5], LABEL_PROBES + VECTOR_PROBES),
        # train with task "auto": the inference probes (labels, then integers) come before the
        # table, whose targets are then read as above.
        (lambda y: train([[1.0], [2.0]], y), [0.5, 1.5], LABEL_PROBES * 3 + VECTOR_PROBES),
    ],
)
def test_probe_order(call, rows, expected):
    assert _probes(call, rows) == expected


def _reference_rows(x):
    return np.asarray(x, dtype=np.float64).tolist()


@pytest.mark.parametrize(
    "make",
    [
        lambda x: x,
        lambda x: np.asfortranarray(x),
        lambda x: np.repeat(x, 2, axis=0)[::2],
        lambda x: (x * 10).astype(np.int32),
        lambda x: (x * 10).astype(np.int64),
        lambda x: x > 0.3,
    ],
    ids=["float64", "fortran order", "row stride", "int32", "int64", "bool"],
)
def test_large_arrays_read_on_workers_give_the_table_of_their_values(make):
    # Tens of thousands of rows: the array is read in row blocks on several
    # workers, into the same table as the values given as rows.
    rng = np.random.default_rng(5)
    x = make(rng.standard_normal((40_000, 3)))
    y = (np.asarray(x, dtype=np.float64)[:, 0] > 0).astype(np.float64)
    expected = train(_reference_rows(x), y.tolist(), max_depth=4, canaries=0, physical_cores=1).to_ir_json()
    for cores in (1, 4):
        assert train(x, y, max_depth=4, canaries=0, physical_cores=cores).to_ir_json() == expected
    assert Table(x).n_rows == 40_000
