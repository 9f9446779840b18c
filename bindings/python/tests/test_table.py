"""The Table class: construction, properties, bins, targets and sparse input."""
import numpy as np
import pytest

from gravelwick import Table


class FakeSparse:
    """A sparse matrix as the module sees one: getnnz, nonzero, shape, data."""

    def __init__(self, shape, rows, cols, data=None):
        self.shape = shape
        self._rows = rows
        self._cols = cols
        self.data = [1.0] * len(rows) if data is None else data

    def getnnz(self):
        return len(self.data)

    def nonzero(self):
        return (self._rows, self._cols)


def test_dense_table_properties():
    x = np.array([[0.5, 1.0, 3.0], [1.5, 0.0, 4.0]])
    t = Table(x, np.array([0.0, 1.0]))
    assert (t.kind, t.n_rows, t.n_features, t.canaries) == ("dense", 2, 3, 2)


def test_binary_values_give_a_sparse_table():
    t = Table([[0.0, 1.0], [1.0, 1.0]], np.array([1.0, 0.0]), canaries=1)
    assert (t.kind, t.n_rows, t.n_features, t.canaries) == ("sparse", 2, 2, 1)


@pytest.mark.parametrize("value", [-0.0, float("nan"), 2.0])
def test_non_binary_value_gives_a_dense_table(value):
    assert Table([[0.0, 1.0], [1.0, value]], np.array([1.0, 0.0])).kind == "dense"


def test_table_without_targets_has_no_canaries():
    t = Table([[0.5, 2.0], [1.5, 3.0]], canaries=5)
    assert (t.kind, t.n_rows, t.n_features, t.canaries) == ("dense", 2, 2, 0)


def test_copy_of_a_table_keeps_its_canaries():
    t = Table(np.array([[0.5], [2.0]]), np.array([0.0, 1.0]), canaries=3)
    copy = Table(t, canaries=7, bins="auto")
    assert (copy.kind, copy.n_rows, copy.n_features, copy.canaries) == ("dense", 2, 1, 3)


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"y": np.array([0.0, 1.0])}, None, None),
        ({"bins": 16}, ValueError, "bins must be omitted when x is already a Table."),
    ],
)
def test_table_from_table(kwargs, exc, message):
    t = Table(np.array([[0.5], [2.0]]), np.array([0.0, 1.0]))
    if exc is None:
        with pytest.raises(ValueError, match="^y must be omitted when x is already a Table.$"):
            Table(t, **kwargs)
    else:
        with pytest.raises(exc) as info:
            Table(t, **kwargs)
        assert str(info.value) == message


@pytest.mark.parametrize(
    "bins, exc, message",
    [
        (0, ValueError, "Invalid bins value 0. Expected 'auto' or an integer between 1 and 128."),
        (129, ValueError, "Invalid bins value 129. Expected 'auto' or an integer between 1 and 128."),
        (2**64 - 1, ValueError, f"Invalid bins value {2**64 - 1}. Expected 'auto' or an integer between 1 and 128."),
        (-1, TypeError, "Unsupported bins value. Expected 'auto' or an integer between 1 and 128."),
        (2.5, TypeError, "Unsupported bins value. Expected 'auto' or an integer between 1 and 128."),
        ([4], TypeError, "Unsupported bins value. Expected 'auto' or an integer between 1 and 128."),
        ("AUTO", ValueError, "Unsupported bins value 'AUTO'. Expected 'auto' or an integer between 1 and 128."),
    ],
)
def test_bins_errors(bins, exc, message):
    with pytest.raises(exc) as info:
        Table([[0.5, 2.0]], bins=bins)
    assert str(info.value) == message


@pytest.mark.parametrize("bins", [None, "auto", 1, True, 64, 128, np.int64(8)])
def test_bins_accepted(bins):
    assert Table([[0.5, 2.0], [0.7, 3.0]], bins=bins).n_rows == 2


def test_arguments_are_checked_before_x():
    # canaries before bins, both before x is looked at.
    with pytest.raises(TypeError, match="^argument 'canaries': "):
        Table(object(), canaries=1.5, bins=0)
    with pytest.raises(OverflowError):
        Table(object(), canaries=-1)
    with pytest.raises(ValueError, match="^Invalid bins value 0"):
        Table(object(), bins=0)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Table(), "Table.__new__() missing 1 required positional argument: 'x'"),
        (lambda: Table(1, 2, 3, 4, 5), "Table.__new__() takes from 1 to 4 positional arguments but 5 were given"),
        (lambda: Table([[1.0]], z=1), "Table.__new__() got an unexpected keyword argument 'z'"),
        (lambda: Table([[1.0]], x=1), "Table.__new__() got multiple values for argument 'x'"),
    ],
)
def test_table_signature_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "x, y, message",
    [
        ([[1.0, 2.0], [3.0]], [0.0, 1.0], "Ragged row at index 1: expected 2 columns, found 1."),
        ([[1.0], [2.0], [3.0]], [0.0, 1.0], "Mismatched lengths: X has 3 rows while y has 2 values."),
        ([[1.0, 2.0], [3.0]], [0.0], "Mismatched lengths: X has 2 rows while y has 1 values."),
        ([[1.0, 2.0], [3.0]], None, "Ragged row at index 1: expected 2 columns, found 1."),
    ],
)
def test_table_shape_errors(x, y, message):
    with pytest.raises(ValueError) as info:
        Table(x, y)
    assert str(info.value) == message


def test_string_targets_are_refused():
    message = "Table does not support string targets; pass raw inputs to train(...) instead."
    with pytest.raises(ValueError) as info:
        Table([[0.5], [2.0]], np.array(["a", "b"]))
    assert str(info.value) == message
    # An empty array offering tolist() counts as string targets (vacuously).
    with pytest.raises(ValueError) as info:
        Table(np.zeros((0, 2)), np.array([]))
    assert str(info.value) == message


@pytest.mark.parametrize(
    "y, message",
    [
        (np.array([["a", "b"], ["c", "d"]]), "Target arrays must be one-dimensional or have a single row/column."),
        (np.zeros((2, 2)), "Target arrays must be one-dimensional or have a single row/column."),
        (np.zeros((2, 2), dtype=np.int64), "Target arrays must be one-dimensional or have a single row/column."),
    ],
)
def test_two_dimensional_targets(y, message):
    with pytest.raises(ValueError) as info:
        Table([[0.5], [2.0]], y)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "y",
    [
        np.array([0.0, 1.0]),
        np.array([[0.0], [1.0]]),
        np.array([[0.0, 1.0]]),
        np.array([0, 1], dtype=np.int64),
        np.array([0, 1], dtype=np.int32),
        np.array([False, True]),
        [0, 1.0],
        [True, 2],
        (v for v in [0.0, 1.0]),
    ],
)
def test_numeric_target_kinds(y):
    assert Table([[0.5], [2.0]], y).n_rows == 2


@pytest.mark.parametrize(
    "y, exc",
    [
        ([1.0, None], TypeError),
        (["a", "b"], TypeError),  # a plain list of str is never read as labels
        (3.0, TypeError),
        ([10**400, 1], OverflowError),
    ],
)
def test_bad_targets(y, exc):
    with pytest.raises(exc):
        Table([[0.5], [2.0]], y)


def test_y_required_and_x_first():
    # x is converted before y: a bad x is reported even when y is bad too.
    with pytest.raises(TypeError, match="not iterable"):
        Table(5, [None])


def test_sparse_input_builds_sparse_columns():
    x = FakeSparse((3, 4), [0, 2, 1], [1, 1, 3])
    t = Table(x, [0.0, 1.0, 0.0], canaries=0)
    assert (t.kind, t.n_rows, t.n_features, t.canaries) == ("sparse", 3, 4, 0)
    # Repeated pairs collapse into one entry.
    assert Table(FakeSparse((3, 4), [0, 0], [1, 1]), [0.0, 1.0, 0.0]).n_features == 4


@pytest.mark.parametrize(
    "x, exc, message",
    [
        (FakeSparse((3, 4, 1), [0], [1]), ValueError, "Sparse inputs must be two-dimensional."),
        (FakeSparse((3, 4), [0], [1], data=[2.0]), ValueError,
         "SparseTable requires binary sparse inputs with stored values equal to 1."),
        (FakeSparse((3, 4), [0], [1], data=[0.0]), ValueError,
         "SparseTable requires binary sparse inputs with stored values equal to 1."),
        (FakeSparse((3, 4), [0, 1], [1], data=[1.0, 1.0]), ValueError, "Sparse input metadata is inconsistent."),
        (FakeSparse((3, 4), [3], [1]), ValueError, "Sparse input indices are out of bounds."),
        (FakeSparse((3, 4), [0], [4]), ValueError, "Sparse input indices are out of bounds."),
        (FakeSparse((3, 4), [-1], [1]), ValueError, "Sparse indices must be non-negative."),
        (FakeSparse((3, 4), np.array([-1]), np.array([1])), ValueError, "Sparse indices must be non-negative."),
        (FakeSparse((3, -4), [0], [1]), OverflowError, None),
        (FakeSparse("ab", [0], [1]), TypeError, None),
        (FakeSparse((3, 4), [1.5], [1]), TypeError, None),
    ],
)
def test_sparse_input_errors(x, exc, message):
    with pytest.raises(exc) as info:
        Table(x, [0.0, 1.0, 0.0])
    if message is not None:
        assert str(info.value) == message


def test_sparse_input_with_a_huge_shape_is_refused_in_order():
    # Few entries, absurd width: refused without building per-feature lists.
    with pytest.raises(ValueError, match="out of bounds"):
        Table(FakeSparse((3, 2**62), [5], [0]), [0.0, 1.0, 0.0])


@pytest.mark.parametrize("shape", [(3, 2**50), (2**62, 4)])
def test_sparse_shapes_beyond_memory_are_refused(shape):
    with pytest.raises(MemoryError):
        Table(FakeSparse(shape, [0], [0]), [0.0, 1.0, 0.0])


@pytest.mark.parametrize(
    "x", [np.array([[0.5, 2.0], [1.5, 3.0]]), FakeSparse((2, 2), [0], [1])], ids=["dense", "sparse"]
)
def test_canary_counts_beyond_memory_are_refused(x):
    with pytest.raises(MemoryError):
        Table(x, [0.0, 1.0], canaries=2**62)
    # The data library's own errors keep their place before it.
    with pytest.raises(ValueError, match="^Mismatched lengths"):
        Table(x, [0.0], canaries=2**62)


def test_scipy_sparse_matrix():
    sparse = pytest.importorskip("scipy.sparse")
    m = sparse.csr_matrix(np.array([[0, 1, 0], [1, 0, 1]], dtype=np.float64))
    t = Table(m, [0.0, 1.0])
    assert (t.kind, t.n_rows, t.n_features) == ("sparse", 2, 3)
    with pytest.raises(ValueError, match="stored values equal to 1"):
        Table(sparse.csr_matrix(np.array([[0, 2.0]])), [0.0])


@pytest.mark.parametrize(
    "make, shape",
    [
        (lambda: np.zeros((0, 5)), (0, 0)),
        (lambda: np.ones((3, 0)), (3, 0)),
        (lambda: np.arange(6, dtype=np.float32).reshape(3, 2), (3, 2)),
        (lambda: np.arange(6, dtype=np.int64).reshape(3, 2), (3, 2)),
        (lambda: np.arange(6, dtype=np.int32).reshape(3, 2), (3, 2)),
        (lambda: np.arange(6, dtype=np.uint8).reshape(3, 2), (3, 2)),
        (lambda: np.ones((3, 2), dtype=bool), (3, 2)),
        (lambda: np.arange(24, dtype=np.float64).reshape(4, 6)[::-2, 1::2], (2, 3)),
        (lambda: np.asfortranarray(np.arange(6.0).reshape(3, 2)), (3, 2)),
        (lambda: [[1, 2], [3, 4], [5, 6]], (3, 2)),
        (lambda: ((1.0, 2.0) for _ in range(3)), (3, 2)),
    ],
)
def test_matrix_shapes(make, shape):
    t = Table(make())
    assert (t.n_rows, t.n_features) == shape


@pytest.mark.parametrize(
    "x, exc",
    [
        (np.array([1.0, 2.0]), TypeError),  # a 1-D array: its items are not rows
        (5, TypeError),
        ([[1.0, "a"]], TypeError),
        ([[1.0, None]], TypeError),
        ([1.0, 2.0], TypeError),
    ],
)
def test_matrix_errors(x, exc):
    with pytest.raises(exc):
        Table(x)


def test_dataframes():
    pl = pytest.importorskip("polars")
    pa = pytest.importorskip("pyarrow")
    frame = pl.DataFrame({"a": [1.0, 2.0, 3.0], "b": [0.5, 0.25, 4.0]})
    for x in [frame, frame.lazy(), pa.table({"a": [1.0, 2.0, 3.0], "b": [0.5, 0.25, 4.0]})]:
        t = Table(x, pl.Series([0.0, 1.0, 0.0]))
        assert (t.kind, t.n_rows, t.n_features) == ("dense", 3, 2)
