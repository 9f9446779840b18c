"""A Table handed to train or predict is read in place for the call: the
results equal those of the same data given as arrays, and the Table stays
intact and usable afterwards, also while several threads use it at once."""
from concurrent.futures import ThreadPoolExecutor
import re
import threading

import numpy as np
import pytest

from gravelwick import Table, train


def dense_data():
    rng = np.random.default_rng(5)
    x = rng.normal(size=(600, 5))
    y = (x[:, 0] + 0.5 * x[:, 1] > 0).astype(np.int64)
    return x, y


def sparse_data():
    rng = np.random.default_rng(6)
    x = (rng.random(size=(600, 6)) < 0.3).astype(np.float64)
    y = (x[:, 0] + x[:, 2] > 0).astype(np.int64)
    return x, y


ALGORITHMS = [
    ("dt", {}),
    ("rf", {"n_trees": 4, "compute_oob": True}),
    ("gbm", {"n_trees": 6}),
]


@pytest.mark.parametrize("kind, data", [("dense", dense_data), ("sparse", sparse_data)])
@pytest.mark.parametrize("algorithm, options", ALGORITHMS)
def test_a_table_trains_and_predicts_like_its_arrays(kind, data, algorithm, options):
    x, y = data()
    table = Table(x, y)
    settings = dict(algorithm=algorithm, seed=3, physical_cores=2, **options)
    from_arrays = train(x, y, **settings)
    from_table = train(table, **settings)
    assert from_table.to_ir_json() == from_arrays.to_ir_json()
    np.testing.assert_array_equal(from_table.predict(table), from_arrays.predict(x))
    np.testing.assert_array_equal(from_table.predict_proba(table), from_arrays.predict_proba(x))
    # The calls left the table as it was: it reads the same and trains the
    # same model again.
    assert (table.kind, table.n_rows, table.n_features, table.canaries) == (kind, 600, x.shape[1], 2)
    assert train(table, **settings).to_ir_json() == from_arrays.to_ir_json()


def test_errors_on_a_table_leave_it_usable():
    x, y = dense_data()
    table = Table(x, y)
    model = train(table, algorithm="dt")
    for call, message in [
        (lambda: train(table, y), "y must be omitted when x is already a Table."),
        (lambda: train(table, algorithm="none"), "Unsupported algorithm 'none'. Expected one of: dt, rf, gbm"),
        (lambda: train(Table(x[:, :3]), algorithm="dt", task="classification"), "no targets"),
        (lambda: model.predict(Table(x[:, :3])), "Inference input has 3 features, but the model expects 5."),
    ]:
        with pytest.raises(ValueError, match=re.escape(message)):
            call()
    assert train(table, algorithm="dt").to_ir_json() == model.to_ir_json()


def test_a_table_serves_several_threads_at_once():
    rng = np.random.default_rng(9)
    x = rng.normal(size=(20000, 6))
    y = (x[:, 0] - x[:, 3] > 0).astype(np.int64)
    table = Table(x, y)
    settings = dict(algorithm="gbm", n_trees=8, seed=1, physical_cores=1)
    model = train(table, **settings)
    expected_document = model.to_ir_json()
    expected_predictions = model.predict(table)
    n_threads = 6
    start = threading.Barrier(n_threads)

    def work(i):
        start.wait()
        outcomes = []
        for _ in range(3):
            if i % 2:
                outcomes.append(train(table, **settings).to_ir_json())
            else:
                outcomes.append(model.predict(table))
        return outcomes

    with ThreadPoolExecutor(n_threads) as pool:
        results = list(pool.map(work, range(n_threads)))
    for i, outcomes in enumerate(results):
        for outcome in outcomes:
            if i % 2:
                assert outcome == expected_document
            else:
                np.testing.assert_array_equal(outcome, expected_predictions)
    assert (table.n_rows, table.n_features) == (20000, 6)
