"""Train and predict on 1,000,000 x 28 float64 NumPy input from Python.

Reports the conversion of the input into a training table (Table(x, y)), the
training itself (train on that table), train(x, y) end to end, and prediction
on the same rows. Run: .venv/bin/python bench/python_train_predict.py [rows]
"""
import sys
import time

import numpy as np

import gravelwick


def timed(label, fn, *args, **kwargs):
    start = time.perf_counter()
    result = fn(*args, **kwargs)
    print(f"{label:<44} {time.perf_counter() - start:8.3f} s", flush=True)
    return result


def main():
    n_rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    n_features = 28
    rng = np.random.default_rng(0)
    x = rng.standard_normal((n_rows, n_features))
    signal = x[:, 0] * x[:, 1] + np.sin(x[:, 2]) + 0.5 * x[:, 3] ** 2 - x[:, 4]
    y_class = (signal + 0.5 * rng.standard_normal(n_rows) > 0.5).astype(np.int64)
    y_reg = signal + 0.1 * rng.standard_normal(n_rows)
    print(f"{n_rows} rows x {n_features} float64 features")

    table = timed("conversion: Table(x, y)", gravelwick.Table, x, y_class)
    timed("conversion: Table(x) (prediction input)", gravelwick.Table, x)
    for name, options in [
        ("dt", dict(algorithm="dt", max_depth=8)),
        ("rf 20 trees", dict(algorithm="rf", n_trees=20, seed=1)),
        ("gbm 100 rounds", dict(algorithm="gbm", n_trees=100, max_features="all", seed=1)),
    ]:
        timed(f"training {name}: train(table)", gravelwick.train, table, **options)
        model = timed(f"end to end {name}: train(x, y)", gravelwick.train, x, y_class, **options)
        print(f"{'':<4}trees kept: {model.tree_count}")
        timed(f"predict {name}: predict(x)", model.predict, x)
    model = timed("end to end dt regression: train(x, y)", gravelwick.train, x, y_reg, max_depth=8)
    timed("predict dt regression: predict(x)", model.predict, x)


if __name__ == "__main__":
    main()
