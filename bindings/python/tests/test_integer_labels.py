"""Integer class labels: those float64 cannot hold exactly are refused, the others kept exactly."""
import numpy as np
import pytest

import polars as pl
import pyarrow as pa
from gravelwick import Table, train

# One feature whose rows alternate 0 and 1; the labels alternate with it.
X = (np.arange(100.0) % 2)[:, None]


def alternating(a, b):
    return [a, b] * 50


# Every kind of y a user may pass for integer labels, made from a list of ints.
KINDS = {
    "numpy int64": lambda v: np.array(v, dtype=np.int64),
    "numpy int64 column": lambda v: np.array(v, dtype=np.int64).reshape(-1, 1),
    "numpy uint64": lambda v: np.array(v, dtype=np.uint64),
    "list": list,
    "polars": pl.Series,  # Int64, or UInt64 past the int64 range
    "polars frame": lambda v: pl.DataFrame({"y": v}),
    "pyarrow": lambda v: pa.array(v, type=pa.int64()),
    "pyarrow uint64": lambda v: pa.array(v, type=pa.uint64()),
    "pyarrow chunked": lambda v: pa.chunked_array([v[:50], v[50:]], type=pa.int64()),
}

BOTH = ("auto", "classification")
# task="auto" reads a plain list, a polars column and a uint64 array past the
# int64 range as regression targets: only an explicit task makes them labels.
EXPLICIT = ("classification",)

# kind, the two labels, the row of the first inexact one, the tasks that refuse it
INEXACT = [
    ("numpy int64", (2**53, 2**53 + 1), 1, BOTH),
    ("numpy int64", (-(2**62), 2**62 + 1), 1, BOTH),
    ("numpy int64", (-(2**63), 2**63 - 1), 1, BOTH),
    ("numpy int64 column", (2**53 + 1, 0), 0, BOTH),
    ("numpy uint64", (2**53, 2**53 + 1), 1, BOTH),
    ("numpy uint64", (2**63, 2**64 - 1), 1, EXPLICIT),
    ("list", (2**53, 2**53 + 1), 1, EXPLICIT),
    ("list", (2**64, 2**64 + 1), 1, EXPLICIT),
    ("list", (-(2**70) - 1, 0), 0, EXPLICIT),
    ("polars", (2**53, 2**53 + 1), 1, EXPLICIT),
    ("polars", (2**63, 2**64 - 1), 1, EXPLICIT),
    ("polars frame", (2**53, 2**53 + 1), 1, EXPLICIT),
    ("pyarrow", (2**53, 2**53 + 1), 1, BOTH),
    ("pyarrow uint64", (2**63, 2**64 - 1), 1, EXPLICIT),
    ("pyarrow chunked", (2**53 + 1, 2**53), 0, BOTH),
]


def refusal(value, row):
    return f"Classification target {value} at row {row} cannot be held exactly as a float64 value."


@pytest.mark.parametrize(
    "kind, labels, row, task",
    [(kind, labels, row, task) for kind, labels, row, tasks in INEXACT for task in tasks],
)
def test_inexact_labels_are_refused_with_their_row_and_value(kind, labels, row, task):
    y = KINDS[kind](alternating(*labels))
    with pytest.raises(ValueError) as info:
        train(X, y, task=task)
    assert str(info.value) == refusal(labels[row], row)


def test_the_first_inexact_label_is_named():
    y = np.array([0, 1, 2**60 + 1, 2**61 + 1] * 25)
    with pytest.raises(ValueError, match=r"^Classification target 1152921504606846977 at row 2 "):
        train(X, y, task="classification")


@pytest.mark.parametrize("kind, labels, row, task", [(k, lab, r, "regression") for k, lab, r, _ in INEXACT])
def test_regression_takes_inexact_integers_as_before(kind, labels, row, task):
    model = train(X, KINDS[kind](alternating(*labels)), task=task)
    assert model.task == "regression"
    np.testing.assert_allclose(model.predict(X[:2]), np.array(labels, dtype=np.float64), rtol=1e-12)


def test_a_plain_list_under_auto_stays_a_regression():
    assert train(X, alternating(2**53, 2**53 + 1)).task == "regression"


@pytest.mark.parametrize(
    "kind, labels, task",
    [
        ("numpy int64", (2**62, 2**62 + 1024), "auto"),
        ("numpy int64", (-(2**62), 2**62), "auto"),
        ("numpy int64", (-(2**63), 2**53), "auto"),
        ("numpy int64 column", (2**62, 2**62 + 1024), "auto"),
        ("numpy uint64", (2**63, 2**64 - 2048), "classification"),
        ("list", (2**62, 2**62 + 1024), "classification"),
        ("list", (2**64, 2**70), "classification"),
        ("polars", (2**62, 2**62 + 1024), "classification"),
        ("pyarrow", (2**62, 2**62 + 1024), "auto"),
        ("pyarrow uint64", (2**63, 2**64 - 2048), "classification"),
        ("pyarrow chunked", (-(2**62), 2**62 + 1024), "auto"),
    ],
)
def test_labels_float64_holds_train_and_predict_exactly(kind, labels, task):
    model = train(X, KINDS[kind](alternating(*labels)), task=task)
    assert model.task == "classification"
    assert model.predict_proba(X[:2]).shape == (2, 2)
    assert [int(v) for v in model.predict(X[:2])] == list(labels)


@pytest.mark.parametrize(
    "kind, labels, row",
    [("numpy int64", (1, 2**62 + 1), 1), ("list", (2**64 + 1, 1), 0), ("pyarrow uint64", (1, 2**63 + 1), 1)],
)
def test_a_table_keeps_its_inexact_label_for_training(kind, labels, row):
    table = Table(X, KINDS[kind](alternating(*labels)))  # a table has no task yet
    for t in (table, Table(table)):
        for task in BOTH:
            with pytest.raises(ValueError) as info:
                train(t, task=task)
            assert str(info.value) == refusal(labels[row], row)
        assert train(t, task="regression").task == "regression"


def test_a_table_of_exact_labels_trains_a_classifier():
    labels = (2**62, 2**62 + 1024)
    model = train(Table(X, np.array(alternating(*labels))))
    assert model.task == "classification"
    assert [int(v) for v in model.predict(X[:2])] == list(labels)
