"""Quick start: a single tree, a random forest and a boosted model on two
well-known generated data sets.

- Classification: the "Hastie 10.2" problem from The Elements of Statistical
  Learning (ten standard normal features; the label is 1 when the sum of their
  squares exceeds 9.34, the median of a chi-squared with 10 degrees of freedom).
- Regression: Friedman #1 (ten uniform features, five of them used:
  y = 10 sin(pi x0 x1) + 20 (x2 - 0.5)^2 + 10 x3 + 5 x4 + noise).

Run it with `.venv/bin/python examples/quickstart.py` after `bash scripts/setup.sh`.
"""
import time

import numpy as np

import gravelwick


def hastie_10_2(n, rng):
    x = rng.standard_normal((n, 10))
    y = (np.sum(x**2, axis=1) > 9.34).astype(np.int64)
    return x, y


def friedman_1(n, rng):
    x = rng.uniform(size=(n, 10))
    y = (
        10.0 * np.sin(np.pi * x[:, 0] * x[:, 1])
        + 20.0 * (x[:, 2] - 0.5) ** 2
        + 10.0 * x[:, 3]
        + 5.0 * x[:, 4]
        + rng.standard_normal(n)
    )
    return x, y


def r2_score(truth, predicted):
    residual = np.sum((truth - predicted) ** 2)
    total = np.sum((truth - truth.mean()) ** 2)
    return 1.0 - residual / total


def timed(fn, *args, **kwargs):
    start = time.perf_counter()
    result = fn(*args, **kwargs)
    return result, time.perf_counter() - start


MODELS = [
    ("single tree", dict(algorithm="dt", max_depth=10)),
    ("random forest", dict(algorithm="rf", n_trees=200, seed=1)),
    # Boosting stops early when a shuffled canary copy of a feature wins a
    # round's root split; with every column competing at the root, that is
    # when the real features have nothing left to give.
    ("gradient boosting", dict(algorithm="gbm", n_trees=300, learning_rate=0.1, max_features="all", seed=1)),
]


def main():
    rng = np.random.default_rng(2024)

    print("Classification: Hastie 10.2, 20,000 training rows, 10,000 test rows")
    x, y = hastie_10_2(30_000, rng)
    x_train, y_train, x_test, y_test = x[:20_000], y[:20_000], x[20_000:], y[20_000:]
    for name, options in MODELS:
        model, fit_seconds = timed(gravelwick.train, x_train, y_train, **options)
        predicted, predict_seconds = timed(model.predict, x_test)
        accuracy = np.mean(predicted == y_test)
        print(
            f"  {name:<18} accuracy {accuracy:.3f}   trees {model.tree_count:>4}"
            f"   train {fit_seconds:6.2f} s   predict {predict_seconds:6.3f} s"
        )

    print("Regression: Friedman #1, 20,000 training rows, 10,000 test rows")
    x, y = friedman_1(30_000, rng)
    x_train, y_train, x_test, y_test = x[:20_000], y[:20_000], x[20_000:], y[20_000:]
    for name, options in MODELS:
        model, fit_seconds = timed(gravelwick.train, x_train, y_train, **options)
        predicted, predict_seconds = timed(model.predict, x_test)
        print(
            f"  {name:<18} R^2 {r2_score(y_test, predicted):.3f}        trees {model.tree_count:>4}"
            f"   train {fit_seconds:6.2f} s   predict {predict_seconds:6.3f} s"
        )

    # String labels are kept and mapped back; probability columns follow the
    # labels in order of first appearance.
    print("String labels (Hastie 10.2 again, as 'inside' / 'outside' the sphere)")
    x, y = hastie_10_2(30_000, rng)
    names = np.where(y == 1, "outside", "inside")
    model = gravelwick.train(x[:20_000], names[:20_000], algorithm="rf", n_trees=100, seed=1)
    predicted = model.predict(x[20_000:])
    print(f"  accuracy {np.mean(predicted == names[20_000:]):.3f}; first rows: {predicted[:4].tolist()}")
    print(f"  probabilities of the first row (columns {str(names[0])!r} first): {model.predict_proba(x[20_000:20_001])[0]}")

if __name__ == "__main__":
    main()
