"""Model properties and accuracy on known problems."""
import numpy as np
import pytest

from gravelwick import Model, train

PROPERTIES = [
    "tree_count", "algorithm", "task", "criterion", "tree_type", "canaries", "max_depth", "min_samples_split",
    "min_samples_leaf", "n_trees", "max_features", "seed", "compute_oob", "oob_score", "learning_rate",
    "bootstrap", "top_gradient_fraction", "other_gradient_fraction",
]


def hastie(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, 10))
    return x, (np.sum(x**2, axis=1) > 9.34).astype(np.int64)


def friedman(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 10))
    y = 10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + 5 * x[:, 4]
    return x, y + rng.standard_normal(n)


def test_single_tree_properties(blobs):
    x, y = blobs
    model = train(x, y, max_depth=5, canaries=1)
    values = {name: getattr(model, name) for name in PROPERTIES}
    assert values == {
        "tree_count": 1, "algorithm": "dt", "task": "classification", "criterion": "gini", "tree_type": "cart",
        "canaries": 1, "max_depth": 5, "min_samples_split": 2, "min_samples_leaf": 1, "n_trees": None,
        "max_features": None, "seed": None, "compute_oob": False, "oob_score": None, "learning_rate": None,
        "bootstrap": False, "top_gradient_fraction": None, "other_gradient_fraction": None,
    }


def test_forest_properties(blobs):
    x, y = blobs
    model = train(x, y, algorithm="rf", n_trees=7, seed=5, compute_oob=True, tree_type="id3")
    assert (model.algorithm, model.task, model.tree_type, model.criterion) == ("rf", "classification", "id3", "entropy")
    assert (model.tree_count, model.n_trees, model.seed, model.compute_oob) == (7, 7, 5, True)
    assert model.max_features == 2  # floor(sqrt(4))
    assert model.oob_score is None or 0.0 <= model.oob_score <= 1.0
    assert model.bootstrap is False and model.learning_rate is None


def test_boosting_properties(linear):
    x, y = linear
    model = train(x, y, algorithm="gbm", n_trees=5, learning_rate=0.3, tree_type="oblivious")
    assert (model.algorithm, model.task, model.criterion, model.tree_type) == ("gbm", "regression", "second_order",
                                                                              "oblivious")
    assert model.learning_rate == 0.3 and model.n_trees == model.tree_count <= 5
    assert isinstance(model.bootstrap, bool) and isinstance(model.compute_oob, bool)
    assert model.top_gradient_fraction is not None and model.other_gradient_fraction is not None


@pytest.mark.parametrize("tree_type", ["cart", "randomized", "oblivious"])
def test_regression_tree_types(linear, tree_type):
    x, y = linear
    model = train(x, y, tree_type=tree_type, criterion="median" if tree_type == "cart" else "auto")
    assert (model.task, model.tree_type) == ("regression", tree_type)
    assert model.criterion == ("median" if tree_type == "cart" else "mean")


def test_properties_are_read_only(blobs):
    x, y = blobs
    model = train(x, y)
    with pytest.raises(AttributeError):
        model.seed = 3
    with pytest.raises(AttributeError):
        model.colour = "red"


@pytest.mark.parametrize(
    "options, floor",
    [
        (dict(algorithm="dt", max_depth=8), 0.65),
        (dict(algorithm="rf", n_trees=60, seed=1), 0.75),
        # Boosting stops when a canary wins a root split; letting every
        # column compete keeps the real features in every root's search.
        (dict(algorithm="gbm", n_trees=150, seed=1, max_features="all"), 0.85),
    ],
)
def test_accuracy_on_hastie(options, floor):
    x, y = hastie(6000, 0)
    model = train(x[:4000], y[:4000], **options)
    assert np.mean(model.predict(x[4000:]) == y[4000:]) > floor


@pytest.mark.parametrize(
    "options, floor",
    [
        (dict(algorithm="dt", max_depth=8), 0.7),
        (dict(algorithm="rf", n_trees=60, seed=1), 0.75),
        (dict(algorithm="gbm", n_trees=150, seed=1, max_features="all"), 0.85),
    ],
)
def test_r2_on_friedman(options, floor):
    x, y = friedman(6000, 1)
    model = train(x[:4000], y[:4000], **options)
    predicted = model.predict(x[4000:])
    truth = y[4000:]
    assert 1 - np.sum((truth - predicted) ** 2) / np.sum((truth - truth.mean()) ** 2) > floor
