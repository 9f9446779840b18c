"""Looking inside trees: introspection dicts, the tree dataframe, the JSON document."""
import json
import sys

import numpy as np
import pytest

from gravelwick import train

COLUMNS = [
    "tree_index", "representation", "node_type", "node_index", "depth", "parent_index", "left_child",
    "right_child", "branch_bins", "branch_children", "split_feature", "split_feature_name", "split_type",
    "threshold_bin", "threshold_upper_bound", "operator", "leaf_value", "leaf_class_index", "leaf_label",
    "sample_count", "impurity", "gain", "variance", "class_counts",
]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(300, 3))
    y = (x[:, 0] + 0.5 * x[:, 1] > 0).astype(np.int64)
    return x, y


@pytest.fixture(scope="module")
def cart(data):
    x, y = data
    return train(x, y, max_depth=3)


@pytest.fixture(scope="module")
def stump(data):
    x, y = data
    return train(x, y, max_depth=1)


@pytest.fixture(scope="module")
def oblivious(data):
    x, y = data
    return train(x, y, tree_type="oblivious", max_depth=2)


@pytest.fixture(scope="module")
def forest(data):
    x, y = data
    return train(x, y, algorithm="rf", n_trees=3, seed=2, max_depth=2)


def test_structure_of_a_node_tree(cart):
    summary = cart.tree_structure()
    assert list(summary) == ["representation", "node_count", "internal_node_count", "leaf_count", "actual_depth",
                             "shortest_path", "longest_path", "average_path"]
    assert summary["representation"] == "node_tree"
    assert summary["node_count"] == summary["internal_node_count"] + summary["leaf_count"]
    assert all(isinstance(summary[k], int) for k in list(summary)[1:7])
    assert isinstance(summary["average_path"], float)
    assert summary["actual_depth"] == summary["longest_path"] <= 3


def test_structure_of_an_oblivious_tree(oblivious):
    summary = oblivious.tree_structure(0)
    assert summary["representation"] == "oblivious_levels"
    assert summary["actual_depth"] == summary["shortest_path"] == summary["longest_path"]
    assert summary["average_path"] == float(summary["actual_depth"])


def test_prediction_stats(cart):
    stats = cart.tree_prediction_stats()
    assert list(stats) == ["count", "unique_count", "min", "max", "mean", "std_dev", "histogram"]
    assert stats["count"] == sum(entry["count"] for entry in stats["histogram"])
    assert all(list(entry) == ["prediction", "count"] for entry in stats["histogram"])
    assert stats["unique_count"] == len(stats["histogram"])


def test_nodes_and_leaves(cart):
    summary = cart.tree_structure()
    nodes = [cart.tree_node(i) for i in range(summary["node_count"])]
    leaves = [n for n in nodes if n["kind"] == "leaf"]
    assert list(leaves[0]) == ["kind", "node_id", "depth", "leaf", "stats"]
    assert "sample_count" in leaves[0]["stats"]
    branch = next(n for n in nodes if n["kind"] == "binary_branch")
    assert branch["split"]["split_type"] == "numeric_bin_threshold"
    assert "threshold_upper_bound" in branch["split"]
    first_leaf = cart.tree_leaf(0)
    assert first_leaf["leaf_index"] == leaves[0]["node_id"]
    # Results are fresh objects.
    nodes[0]["kind"] = "changed"
    assert cart.tree_node(0)["kind"] != "changed"


def test_oblivious_levels_and_leaves(oblivious):
    assert oblivious.tree_level(0)["level"] == 0
    assert "leaf" in oblivious.tree_leaf(0)


@pytest.mark.parametrize(
    "model_name, call, message",
    [
        ("cart", lambda m: m.tree_structure(1), "Tree index 1 is out of bounds for model with 1 trees."),
        ("cart", lambda m: m.tree_prediction_stats(tree_index=3), "Tree index 3 is out of bounds for model with 1 trees."),
        ("oblivious", lambda m: m.tree_node(0),
         "This tree uses oblivious-level representation; inspect levels or leaves instead."),
        ("cart", lambda m: m.tree_level(0), "This tree uses node-tree representation; inspect nodes instead."),
        ("stump", lambda m: m.tree_node(3), "Node index 3 is out of bounds for tree with 3 nodes."),
        ("stump", lambda m: m.tree_leaf(2), "Leaf index 2 is out of bounds for tree with 2 leaves."),
        ("oblivious", lambda m: m.tree_level(2), "Level index 2 is out of bounds for tree with 2 levels."),
    ],
)
def test_introspection_errors(cart, stump, oblivious, model_name, call, message):
    model = {"cart": cart, "stump": stump, "oblivious": oblivious}[model_name]
    with pytest.raises(ValueError) as info:
        call(model)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda m: m.tree_node(-1), OverflowError, None),
        (lambda m: m.tree_node("0"), TypeError, "argument 'node_index': 'str' object cannot be interpreted as an integer"),
        (lambda m: m.tree_structure(tree_index=None), TypeError,
         "argument 'tree_index': 'NoneType' object cannot be interpreted as an integer"),
        (lambda m: m.tree_node(), TypeError, "Model.tree_node() missing 1 required positional argument: 'node_index'"),
        (lambda m: m.tree_leaf(0, 0, 0), TypeError,
         "Model.tree_leaf() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda m: m.to_dataframe(-1), OverflowError, None),
        (lambda m: m.to_dataframe("0"), TypeError, None),
        (lambda m: m.serialize(pretty=1), TypeError, None),
        (lambda m: m.to_ir_json(None), TypeError, None),
    ],
)
def test_argument_errors(cart, call, exc, message):
    with pytest.raises(exc) as info:
        call(cart)
    if message is not None:
        assert str(info.value) == message


def test_string_labels_do_not_reach_introspection(data):
    x, y = data
    names = np.where(y == y[0], "first", "second")
    indices = np.where(y == y[0], 0, 1)
    labelled = train(x, names, max_depth=2)
    numbered = train(x, indices, max_depth=2)
    count = labelled.tree_structure()["node_count"]
    assert [labelled.tree_node(i) for i in range(count)] == [numbered.tree_node(i) for i in range(count)]
    frame = labelled.to_dataframe()
    leaf_labels = [v for v in frame["leaf_label"].to_list() if v is not None]
    assert set(leaf_labels) <= {"first", "second"} and leaf_labels
    assert all(v is None for v in numbered.to_dataframe()["leaf_label"].to_list())


def test_dataframe_of_a_stump(stump):
    frame = stump.to_dataframe()
    assert frame.columns == COLUMNS
    rows = frame.to_dicts()
    assert [r["node_type"] for r in rows].count("split") == 1 and len(rows) == 3
    split = next(r for r in rows if r["node_type"] == "split")
    assert split["parent_index"] is None and split["operator"] == "<="
    assert split["split_type"] == "numeric_bin_threshold"
    assert {split["left_child"], split["right_child"]} == {r["node_index"] for r in rows if r["node_type"] == "leaf"}
    for leaf in (r for r in rows if r["node_type"] == "leaf"):
        assert leaf["parent_index"] == split["node_index"]
        assert leaf["leaf_class_index"] in (0, 1) and leaf["leaf_label"] is None


def test_dataframe_of_an_oblivious_tree(oblivious):
    rows = oblivious.to_dataframe().to_dicts()
    levels = [r for r in rows if r["node_type"] == "level"]
    leaves = [r for r in rows if r["node_type"] == "leaf"]
    assert [r["node_index"] for r in levels] == ["level_0", "level_1"]
    assert [r["parent_index"] for r in levels] == [None, "level_0"]
    assert [r["node_index"] for r in leaves] == ["leaf_0", "leaf_1", "leaf_2", "leaf_3"]
    assert all(r["depth"] == 2 and r["parent_index"] == "level_1" for r in leaves)


def test_dataframe_of_a_multiway_tree():
    rng = np.random.default_rng(8)
    x = rng.integers(0, 4, size=(400, 2)).astype(np.float64)
    y = (x[:, 0] >= 2).astype(np.int64)
    model = train(x, y, tree_type="id3", max_depth=2)
    rows = model.to_dataframe().to_dicts()
    for i, row in enumerate(rows):
        if row["node_type"] == "split":
            assert isinstance(row["branch_bins"], list) and all(isinstance(c, str) for c in row["branch_children"])
            assert row["left_child"] is None and row["right_child"] is None
            unmatched = rows[i + 1]
            assert unmatched["node_type"] == "unmatched_leaf"
            assert unmatched["node_index"] == row["node_index"] + ".missing"
            assert unmatched["parent_index"] == row["node_index"] and unmatched["depth"] == row["depth"] + 1
            assert unmatched["sample_count"] == row["sample_count"] and unmatched["class_counts"] == row["class_counts"]
            assert unmatched["impurity"] is None and unmatched["gain"] is None


def test_dataframe_of_a_forest(forest):
    frame = forest.to_dataframe()
    trees = frame["tree_index"].to_list()
    assert trees == sorted(trees) and set(trees) == {0, 1, 2}
    only_two = forest.to_dataframe(2)
    assert set(only_two["tree_index"].to_list()) == {2}
    assert forest.to_dataframe(tree_index=None).equals(frame)
    with pytest.raises(ValueError) as info:
        forest.to_dataframe(5)
    assert str(info.value) == "Tree index 5 is out of bounds for model with 3 trees."


def test_dataframe_of_a_regression_tree(data):
    x, _ = data
    model = train(x, x[:, 0] * 3.0, task="regression", max_depth=2)
    leaves = [r for r in model.to_dataframe().to_dicts() if r["node_type"] == "leaf"]
    assert all(isinstance(r["leaf_value"], float) and r["leaf_class_index"] is None for r in leaves)


def test_dataframe_falls_back_to_pyarrow(stump, monkeypatch):
    pa = pytest.importorskip("pyarrow")
    monkeypatch.setitem(sys.modules, "polars", None)  # makes `import polars` fail
    table = stump.to_dataframe()
    assert isinstance(table, pa.Table)
    assert table.column_names == COLUMNS and table.num_rows == 3


def test_document_text(cart):
    text = cart.to_ir_json()
    assert text == cart.serialize() and text == cart.to_ir_json(pretty=False)
    assert cart.serialize(pretty=True) == cart.to_ir_json(pretty=True)
    assert json.loads(text) == json.loads(cart.to_ir_json(pretty=True))
    assert "\n" not in text and "\n  " in cart.to_ir_json(pretty=True)


def test_document_refused_for_string_labels(data):
    x, y = data
    model = train(x, np.where(y == 1, "yes", "no"), max_depth=2)
    with pytest.raises(ValueError) as info:
        model.serialize()
    assert str(info.value) == "Serialization is not supported for models trained with string class labels."
    with pytest.raises(ValueError) as info:
        model.to_ir_json(pretty=True)
    assert str(info.value) == "IR export is not supported for models trained with string class labels."
    # Argument conversion comes before the refusal.
    with pytest.raises(TypeError):
        model.serialize(pretty=None)


def test_model_without_trees():
    # Boosting on pure noise with many canaries stops in round 0.
    rng = np.random.default_rng(0)
    x = rng.normal(size=(200, 3))
    model = None
    for seed in range(50):
        candidate = train(x, rng.normal(size=200), algorithm="gbm", n_trees=5, seed=seed, canaries=5)
        if candidate.tree_count == 0:
            model = candidate
            break
    if model is None:
        pytest.skip("no seed stopped in round 0")
    assert model.to_dataframe().shape == (0, 0)
    assert (model.n_trees, model.max_depth) == (0, None)
    for call in (lambda: model.tree_structure(), lambda: model.tree_prediction_stats(), lambda: model.tree_leaf(0)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == "Tree index 0 is out of bounds for model with 0 trees."
    with pytest.raises(ValueError, match="^Tree index 0 is out of bounds for model with 0 trees.$"):
        model.to_dataframe(0)
