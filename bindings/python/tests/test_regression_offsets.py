"""Regression trees and forests on targets far from zero: a constant added to every target
moves the leaf values by it and leaves the trees as they are; variances are never negative."""
import json

import numpy as np
import pytest

import gravelwick

# Targets on a grid of 1/256 with a spread of about 5: the shifted targets below, and
# their sums, are exact in float64.
_rng = np.random.default_rng(59)
X = _rng.normal(size=(600, 3))
Z = np.round((3.0 * X[:, 0] - 2.0 * X[:, 1] * X[:, 2] + _rng.normal(size=600)) * 256.0) / 256.0
OFFSETS = (2.0**20, -(2.0**33))

SETTINGS = [
    {"algorithm": algorithm, "tree_type": tree_type, "criterion": criterion, "bins": bins}
    for algorithm in ("dt", "rf")
    for tree_type in ("cart", "randomized", "oblivious")
    for criterion in ("mean", "median")
    for bins in (None, 3)
]
STATISTICS = ("variance", "gain", "impurity")


def _train(y, setting):
    extra = {"n_trees": 4, "seed": 5} if setting["algorithm"] == "rf" else {}
    return gravelwick.train(X, y, task="regression", max_depth=6, canaries=0, **setting, **extra)


def _compare(base, shifted, offset, path="model"):
    """Walks two model sections side by side: statistics agree within 1e-9 relative,
    leaf values differ by the offset within the rounding of the targets' sum, and every
    other member (features, thresholds, bounds, sample counts) is identical."""
    if isinstance(base, dict):
        assert base.keys() == shifted.keys(), path
        for key in base:
            where = f"{path}.{key}"
            if key in STATISTICS:
                assert shifted[key] == pytest.approx(base[key], rel=1e-9, abs=1e-9), where
            elif key == "value" and base.get("prediction_kind") == "regression_value":
                tolerance = 4 * np.spacing(abs(offset) + np.abs(Z).max())
                assert abs(shifted[key] - (base[key] + offset)) <= tolerance, where
            else:
                _compare(base[key], shifted[key], offset, where)
    elif isinstance(base, list):
        assert len(base) == len(shifted), path
        for i, (b, s) in enumerate(zip(base, shifted)):
            _compare(b, s, offset, f"{path}[{i}]")
    else:
        assert base == shifted, path


def _variances(section):
    if isinstance(section, dict):
        for key, value in section.items():
            if key == "variance":
                yield value
            else:
                yield from _variances(value)
    elif isinstance(section, list):
        for item in section:
            yield from _variances(item)


@pytest.mark.parametrize("setting", SETTINGS, ids=lambda s: "-".join(str(v) for v in s.values()))
def test_an_offset_moves_the_leaf_values_and_nothing_else(setting):
    base = _train(Z, setting)
    base_doc = json.loads(base.to_ir_json())
    base_pred = base.predict(X)
    split_found = any(
        node.get("kind") == "binary_branch" or node.get("levels")
        for tree in base_doc["model"]["trees"]
        for node in tree.get("nodes", [tree])
    )
    assert split_found, "the fixture grows no split"
    for offset in OFFSETS:
        shifted = _train(Z + offset, setting)
        doc = json.loads(shifted.to_ir_json())
        _compare(base_doc["model"], doc["model"], offset)
        # The bins are those of the same features.
        assert doc["preprocessing"] == base_doc["preprocessing"]
        tolerance = 4 * np.spacing(abs(offset) + np.abs(Z).max())
        assert np.abs(shifted.predict(X) - (base_pred + offset)).max() <= tolerance
        variances = [v for v in _variances(doc["model"]) if v is not None]
        assert variances and min(variances) >= 0.0


def test_large_offsets_keep_the_tree_and_its_variances():
    # 2,000 rows of 5x + noise: at 1e9 the sums of squares used to cancel to a stump
    # with a negative root variance.
    rng = np.random.default_rng(0)
    x = rng.normal(size=(2000, 1))
    z = 5 * x[:, 0] + rng.normal(size=2000)
    scores = []
    for offset in (0.0, 1e8, 1e9):
        model = gravelwick.train(x, z + offset, algorithm="dt", task="regression")
        structure = model.tree_structure()
        assert structure["node_count"] == 65
        root = model.tree_node(structure["node_count"] - 1)["stats"]
        assert root["variance"] == pytest.approx(np.var(z), rel=1e-9)
        predicted = model.predict(x)
        scores.append(1 - np.sum((z + offset - predicted) ** 2) / np.sum((z - z.mean()) ** 2))
    assert scores[0] > 0.96
    assert scores == pytest.approx([scores[0]] * 3, abs=1e-6)


@pytest.mark.parametrize("tree_type", ["cart", "oblivious"])
def test_equal_targets_report_a_variance_of_zero(tree_type):
    model = gravelwick.train([[0.0], [1.0], [2.0]], [0.1, 0.1, 0.1], task="regression", tree_type=tree_type)
    (leaf,) = [row for row in model.to_dataframe().to_dicts() if row["node_type"] == "leaf" and row["sample_count"]]
    assert leaf["variance"] == 0.0
    assert leaf["leaf_value"] == pytest.approx(0.1, rel=1e-15)


def test_forest_variances_on_rounded_targets_are_never_negative():
    # Targets rounded to 0.1 leave many nodes with equal or nearly equal targets.
    rng = np.random.default_rng(3)
    x = rng.normal(size=(600, 4))
    y = np.round(x[:, 0] + 0.3 * rng.normal(size=600), 1)
    forest = gravelwick.train(x, y, algorithm="rf", task="regression", n_trees=10, seed=1)
    frame = forest.to_dataframe()
    variances = frame["variance"].drop_nulls().to_numpy()
    assert len(variances) > 1000
    assert variances.min() >= 0.0
    assert np.isfinite(np.sqrt(variances)).all()
