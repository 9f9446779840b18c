import json

import numpy as np
import pytest

from gravelwick import Model, OptimizedModel, Table, train

# Every algorithm, task and tree type that trains.
SETUPS = [
    ("dt", "classification", "cart"),
    ("dt", "classification", "randomized"),
    ("dt", "classification", "oblivious"),
    ("dt", "classification", "id3"),
    ("dt", "classification", "c45"),
    ("dt", "regression", "cart"),
    ("dt", "regression", "randomized"),
    ("dt", "regression", "oblivious"),
    ("rf", "classification", "cart"),
    ("rf", "classification", "oblivious"),
    ("rf", "classification", "c45"),
    ("rf", "regression", "cart"),
    ("rf", "regression", "oblivious"),
    ("gbm", "classification", "cart"),
    ("gbm", "classification", "oblivious"),
    ("gbm", "regression", "randomized"),
    ("gbm", "regression", "oblivious"),
]


def _data(task, classes, n=500, features=5, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, features))
    signal = x[:, 0] + 0.5 * x[:, 1] - 0.25 * x[:, 2]
    if task == "regression":
        return x, signal + 0.1 * rng.normal(size=n)
    edges = np.quantile(signal, np.linspace(0, 1, classes + 1)[1:-1])
    return x, np.searchsorted(edges, signal).astype(np.float64)


def _bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def _label_exceptions(model, x):
    """Rows whose label may differ by design, left out of label comparisons:
    at a boosted probability of exactly 0.5 the model picks the second label,
    the compiled argmax (ties to the lowest index) the first."""
    if model.task != "classification" or model.algorithm != "gbm":
        return np.zeros(len(x), dtype=bool)
    return model.predict_proba(x)[:, 1] == 0.5


@pytest.mark.parametrize("algorithm, task, tree_type", SETUPS)
def test_predictions_equal_the_model_bit_for_bit(algorithm, task, tree_type):
    classes = 2 if algorithm == "gbm" else 3
    x, y = _data(task, classes)
    model = train(x, y, algorithm=algorithm, task=task, tree_type=tree_type, n_trees=5, max_depth=6,
                  physical_cores=1)
    queries = np.random.default_rng(9).normal(scale=1.5, size=(3000, x.shape[1]))
    for cores in (1, 4):
        optimized = model.optimize_inference(physical_cores=cores)
        for n in (2, 300, 3000):
            q = queries[:n]
            keep = ~_label_exceptions(model, q)
            assert np.array_equal(_bits(model.predict(q))[keep], _bits(optimized.predict(q))[keep])
            if task == "classification":
                assert np.array_equal(_bits(model.predict_proba(q)), _bits(optimized.predict_proba(q)))
        # One row goes row by row; boosted sums there may differ in the last
        # bits (the base score is added last), everything else is identical.
        one = queries[7:8]
        if algorithm == "gbm":
            np.testing.assert_allclose(optimized.predict_proba(one) if task == "classification" else
                                       optimized.predict(one),
                                       model.predict_proba(one) if task == "classification" else
                                       model.predict(one), rtol=1e-12)
        else:
            if task == "classification":
                assert np.array_equal(_bits(model.predict_proba(one)), _bits(optimized.predict_proba(one)))
            if not _label_exceptions(model, one)[0]:
                assert np.array_equal(_bits(model.predict(one)), _bits(optimized.predict(one)))


@pytest.mark.parametrize("algorithm, task, tree_type", [s for s in SETUPS if s[2] in ("cart", "id3", "oblivious")])
def test_sparse_named_and_table_input_equal_the_model(algorithm, task, tree_type):
    sparse = pytest.importorskip("scipy.sparse")
    rng = np.random.default_rng(5)
    dense = (rng.random((600, 6)) > 0.55).astype(np.float64)
    y = dense[:, 0] + dense[:, 2] + (rng.random(600) > 0.8)
    if algorithm == "gbm" and task == "classification":
        y = (y >= 1).astype(np.float64)
    model = train(sparse.csr_matrix(dense), y, algorithm=algorithm, task=task, tree_type=tree_type, n_trees=5,
                  physical_cores=1)
    optimized = model.optimize_inference(physical_cores=3)
    q = (rng.random((400, 6)) > 0.5).astype(np.float64)
    keep = ~_label_exceptions(model, q)
    inputs = [sparse.csr_matrix(q), {f"f{i}": q[:, i].tolist() for i in range(6)}, Table(q), q.tolist()]
    for given in inputs:
        assert np.array_equal(_bits(model.predict(given))[keep], _bits(optimized.predict(given))[keep])
        if task == "classification":
            assert np.array_equal(_bits(model.predict_proba(given)), _bits(optimized.predict_proba(given)))


def test_core_counts():
    x, y = _data("classification", 2, n=200)
    model = train(x, y)
    with pytest.raises(ValueError) as info:
        model.optimize_inference(physical_cores=0)
    message = str(info.value)
    assert message.startswith("Requested 0 physical cores, but the available physical core count is ")
    assert int(message.rsplit(" ", 1)[1].rstrip(".")) >= 1
    with pytest.raises(OverflowError):
        model.optimize_inference(physical_cores=-1)
    with pytest.raises(TypeError):
        model.optimize_inference(physical_cores=1.5)
    with pytest.raises(TypeError):
        model.optimize_inference(1, 2)
    # A request above the machine's cores is capped, None means all of them.
    for cores in (None, 1, 2**40):
        optimized = model.optimize_inference(physical_cores=cores)
        assert np.array_equal(optimized.predict(x), model.predict(x))
    assert np.array_equal(model.optimize_inference(2**40).predict(x), model.predict(x))


def test_empty_ragged_and_probability_refusal():
    x, y = _data("regression", 0, n=200)
    regressor = train(x, y).optimize_inference()
    assert regressor.predict([]).shape == (0,)
    assert regressor.predict(np.empty((0, 5))).shape == (0,)
    with pytest.raises(ValueError) as info:
        regressor.predict_proba([[1.0] * 5, [1.0]])
    assert str(info.value) == "Ragged inference row at index 1: expected 5 columns, found 1."
    with pytest.raises(ValueError) as info:
        regressor.predict_proba([[1.0] * 5])
    assert str(info.value) == "predict_proba is only available for classification models."
    with pytest.raises(ValueError) as info:
        regressor.predict({"f0": [1.0]})
    assert str(info.value) == "Missing required feature 'f1'."
    with pytest.raises(TypeError) as info:
        regressor.predict()
    assert str(info.value) == "OptimizedModel.predict() missing 1 required positional argument: 'x'"


def test_string_labels_are_kept():
    x = np.array([[0.0], [0.1], [0.2], [5.0], [5.1], [5.2], [9.0], [9.1]] * 5)
    y = np.array(["b", "b", "b", "a", "a", "a", "c", "c"] * 5)
    model = train(x, y, canaries=0)
    optimized = model.optimize_inference()
    q = np.array([[0.05], [5.05], [9.05]])
    assert optimized.predict(q).tolist() == ["b", "a", "c"]
    assert optimized.predict(q[:1]).tolist() == ["b"]
    assert np.array_equal(optimized.predict_proba(q), model.predict_proba(q))
    for obj in (model, optimized):
        with pytest.raises(ValueError) as info:
            obj.serialize()
        assert str(info.value) == "Serialization is not supported for models trained with string class labels."
        with pytest.raises(ValueError) as info:
            obj.to_ir_json()
        assert str(info.value) == "IR export is not supported for models trained with string class labels."
    # The source model is unchanged and still predicts.
    assert model.predict(q).tolist() == ["b", "a", "c"]


PROPERTIES = ["tree_count", "algorithm", "task", "criterion", "tree_type", "canaries", "max_depth",
              "min_samples_split", "min_samples_leaf", "n_trees", "max_features", "seed", "compute_oob",
              "oob_score", "learning_rate", "bootstrap", "top_gradient_fraction", "other_gradient_fraction"]


@pytest.mark.parametrize("options", [
    dict(algorithm="dt", task="regression", tree_type="oblivious"),
    dict(algorithm="dt", task="classification", tree_type="id3"),
    dict(algorithm="rf", task="classification", compute_oob=True, bootstrap=True, seed=4),
    dict(algorithm="gbm", task="regression", learning_rate=0.2),
])
def test_properties_export_and_introspection_equal_the_source(options):
    x, y = _data(options["task"], 2, n=300)
    model = train(x, y, n_trees=3 if options["algorithm"] != "dt" else None, **options)
    optimized = model.optimize_inference()
    for name in PROPERTIES:
        assert getattr(optimized, name) == getattr(model, name), name
    assert optimized.serialize() == model.serialize() == optimized.to_ir_json()
    assert optimized.serialize(pretty=True) == model.to_ir_json(pretty=True)
    assert optimized.tree_structure() == model.tree_structure()
    assert optimized.tree_prediction_stats(0) == model.tree_prediction_stats(0)
    if options.get("tree_type") == "oblivious":
        assert optimized.tree_type == "oblivious"
        assert optimized.tree_level(0) == model.tree_level(0)
        assert optimized.tree_leaf(1) == model.tree_leaf(1)
    else:
        assert optimized.tree_node(0) == model.tree_node(0)
    with pytest.raises(ValueError) as info:
        optimized.tree_structure(tree_index=99)
    with pytest.raises(ValueError) as model_info:
        model.tree_structure(tree_index=99)
    assert str(info.value) == str(model_info.value)
    with pytest.raises(TypeError) as info:
        optimized.tree_node()
    assert str(info.value).startswith("OptimizedModel.tree_node()")
    json.loads(optimized.serialize())


def test_class_shape():
    assert OptimizedModel.__module__ == "builtins" and OptimizedModel.__name__ == "OptimizedModel"
    with pytest.raises(TypeError):
        OptimizedModel()
    with pytest.raises(TypeError):
        type("Sub", (OptimizedModel,), {})
    assert not hasattr(OptimizedModel, "optimize_inference") and not hasattr(OptimizedModel, "deserialize")
    assert hasattr(Model, "optimize_inference")
    assert Model.optimize_inference.__text_signature__ == "($self, physical_cores=None)"
    x, y = _data("classification", 2, n=100)
    optimized = train(x, y).optimize_inference()
    with pytest.raises(AttributeError):
        optimized.task = "regression"


def test_optimize_inference_releases_the_lock(ran_while_in_progress):
    x, y = _data("regression", 0, n=3000, features=8)
    model = train(x, y, algorithm="rf", n_trees=60, max_depth=12, canaries=0)
    assert ran_while_in_progress(lambda: [model.optimize_inference(physical_cores=1) for _ in range(20)])


def test_float64_arrays_read_like_rows():
    """2-D float64 arrays are binned from their own buffer: any memory order or
    stride, special values and refusals give what row lists give."""
    x, y = _data("classification", 3, n=400, features=4)
    x = np.column_stack([x, (x[:, 0] > 0).astype(np.float64)])  # a binary feature
    model = train(x, y, algorithm="rf", task="classification", n_trees=4)
    optimized = model.optimize_inference(physical_cores=2)
    q = np.random.default_rng(2).normal(size=(600, 5))
    q[:, 4] = q[:, 4] > 0
    q[::7, 1] = np.nan
    q[::11, 2] = np.inf
    q[::13, 3] = -np.inf
    wide = np.zeros((600, 10))
    wide[:, ::2] = q
    variants = [q, np.asfortranarray(q), wide[:, ::2], q[::-1][::-1], q[:1], q[:2], q[:0]]
    for given in variants:
        expected = model.predict(given.tolist()) if len(given) else np.empty(0)
        assert np.array_equal(optimized.predict(given), expected)
        assert np.array_equal(optimized.predict(given), optimized.predict(given.tolist() if len(given) else []))
        if len(given):
            assert np.array_equal(optimized.predict_proba(given), model.predict_proba(given.tolist()))
    bad = q.copy()
    bad[5, 4] = 0.5
    bad[3, 4] = -0.0
    with pytest.raises(ValueError) as info:
        optimized.predict(bad)
    with pytest.raises(ValueError) as model_info:
        model.predict(bad)
    assert str(info.value) == str(model_info.value) == "Feature 4 at row 3 must be binary for inference, found -0."
    with pytest.raises(ValueError) as info:
        optimized.predict(np.ones((3, 4)))
    assert str(info.value) == "Ragged inference row at index 0: expected 5 columns, found 4."
    with pytest.raises(ValueError) as info:
        optimized.predict_proba(np.ones((3, 4)))
    assert str(info.value) == "Ragged inference row at index 0: expected 5 columns, found 4."
    regressor = train(x, y, task="regression").optimize_inference()
    with pytest.raises(ValueError) as info:
        regressor.predict_proba(np.ones((2, 4)))
    assert str(info.value) == "Ragged inference row at index 0: expected 5 columns, found 4."
    with pytest.raises(ValueError) as info:
        regressor.predict_proba(q)
    assert str(info.value) == "predict_proba is only available for classification models."
