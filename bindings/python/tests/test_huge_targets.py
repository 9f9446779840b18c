"""Finite regression targets too large for float64 sums: finite models, or boosting's refusal."""
import re

import numpy as np
import pytest

from gravelwick import train

X = np.arange(40.0)[:, None]
ROWS = np.arange(40)

ALGORITHMS = {
    "dt mean": {"algorithm": "dt"},
    "dt median": {"algorithm": "dt", "criterion": "median"},
    "dt oblivious": {"algorithm": "dt", "tree_type": "oblivious"},
    "rf oob": {"algorithm": "rf", "n_trees": 20, "compute_oob": True, "seed": 3},
    "gbm": {"algorithm": "gbm", "n_trees": 20},
}

TARGETS = {
    "all 1.7e308": np.full(40, 1.7e308),
    "all -1.7e308": np.full(40, -1.7e308),
    "alternating 1.7e308": np.where(ROWS % 2 == 0, 1.7e308, -1.7e308),
    "mixed near 1e200": np.sin(ROWS * 1.3) * 1e200,
}

# Boosting on alternating signs: the gradients (prediction minus target,
# times the weight of a sampled row) leave float64's range.
REFUSED = {("gbm", "alternating 1.7e308")}


@pytest.mark.parametrize("targets", TARGETS)
@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_finite_targets_give_finite_models_or_a_named_refusal(algorithm, targets):
    y = TARGETS[targets]
    kwargs = ALGORITHMS[algorithm]
    if (algorithm, targets) in REFUSED:
        # Every target has the largest magnitude: the first row is named.
        message = "Boosting targets are too large in magnitude to train on in float64. Found 17" + "0" * 307
        with pytest.raises(ValueError, match="^" + re.escape(message + " at row 0.") + "$"):
            train(X, y, **kwargs)
        return
    model = train(X, y, **kwargs)
    predicted = model.predict(X)
    assert np.isfinite(predicted).all()
    np.testing.assert_array_equal(model.optimize_inference(physical_cores=1).predict(X), predicted)
    # Means and medians of the targets, or boosting's steps from the mean to them.
    spread = 1e-12 * np.abs(y).max()
    assert (predicted >= y.min() - spread).all() and (predicted <= y.max() + spread).all()
    if np.all(y == y[0]):
        np.testing.assert_allclose(predicted, y, rtol=1e-14)
    if kwargs.get("compute_oob"):
        # Equal targets leave R^2 nothing to explain: no score.
        if np.all(y == y[0]):
            assert model.oob_score is None
        else:
            assert np.isfinite(model.oob_score)
