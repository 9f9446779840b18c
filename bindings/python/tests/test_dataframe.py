"""The tree dataframe: 24 columns, one row per node (plus one per unmatched
leaf of a multiway branch), one per level and per leaf of an oblivious tree."""

import json
import sys

import numpy as np
import polars as pl
import pyarrow as pa
import pytest

import gravelwick

COLUMNS = [
    "tree_index",
    "representation",
    "node_type",
    "node_index",
    "depth",
    "parent_index",
    "left_child",
    "right_child",
    "branch_bins",
    "branch_children",
    "split_feature",
    "split_feature_name",
    "split_type",
    "threshold_bin",
    "threshold_upper_bound",
    "operator",
    "leaf_value",
    "leaf_class_index",
    "leaf_label",
    "sample_count",
    "impurity",
    "gain",
    "variance",
    "class_counts",
]

STEP_X = [[float(v)] for v in range(8)]
# Integer arrays make classifiers; a plain list of numbers would train a regressor.
STEP_Y = np.array([0, 0, 0, 0, 1, 1, 1, 1])


def document_tree(model, tree_index=0):
    return json.loads(model.to_ir_json())["model"]["trees"][tree_index]


def rows(frame):
    return frame.to_dicts() if isinstance(frame, pl.DataFrame) else frame.to_pylist()


@pytest.fixture
def stump():
    return gravelwick.train(STEP_X, STEP_Y, max_depth=1, canaries=0)


@pytest.fixture
def oblivious():
    rng = np.random.default_rng(3)
    x = rng.uniform(0.0, 1.0, size=(200, 2))
    y = (x[:, 0] > 0.5).astype(int) + (x[:, 1] > 0.5).astype(int)
    return gravelwick.train(x, y.astype(float), task="regression", tree_type="oblivious", max_depth=2, canaries=0)


@pytest.fixture
def multiway():
    # A three-valued feature and a three-valued target: the root branches on it.
    x = [[float(v % 3), float(v % 2)] for v in range(60)]
    y = np.array([v % 3 for v in range(60)])
    return gravelwick.train(x, y, tree_type="id3", canaries=0)


@pytest.fixture
def forest(blobs):
    x, y = blobs
    return gravelwick.train(x, y, algorithm="rf", n_trees=3, seed=5, max_depth=3)


def test_depth_one_tree(stump):
    frame = stump.to_dataframe()
    assert isinstance(frame, pl.DataFrame)
    assert frame.columns == COLUMNS
    assert frame.schema == pl.Schema(
        {
            "tree_index": pl.Int64,
            "representation": pl.String,
            "node_type": pl.String,
            "node_index": pl.String,
            "depth": pl.Int64,
            "parent_index": pl.String,
            "left_child": pl.String,
            "right_child": pl.String,
            "branch_bins": pl.Null,
            "branch_children": pl.Null,
            "split_feature": pl.Int64,
            "split_feature_name": pl.String,
            "split_type": pl.String,
            "threshold_bin": pl.Int64,
            "threshold_upper_bound": pl.Float64,
            "operator": pl.String,
            "leaf_value": pl.Float64,
            "leaf_class_index": pl.Int64,
            "leaf_label": pl.Null,
            "sample_count": pl.Int64,
            "impurity": pl.Float64,
            "gain": pl.Float64,
            "variance": pl.Null,
            "class_counts": pl.List(pl.Int64),
        }
    )
    nodes = document_tree(stump)["nodes"]
    got = frame.to_dicts()
    assert len(got) == 3
    # Rows follow the node list.
    assert [row["node_index"] for row in got] == [str(node["node_id"]) for node in nodes]
    split_node = next(node for node in nodes if node["kind"] == "binary_branch")
    split = next(row for row in got if row["node_type"] == "split")
    assert split == {
        "tree_index": 0,
        "representation": "node_tree",
        "node_type": "split",
        "node_index": str(split_node["node_id"]),
        "depth": 0,
        "parent_index": None,
        "left_child": str(split_node["children"]["left"]),
        "right_child": str(split_node["children"]["right"]),
        "branch_bins": None,
        "branch_children": None,
        "split_feature": 0,
        "split_feature_name": "f0",
        "split_type": "numeric_bin_threshold",
        "threshold_bin": split_node["split"]["threshold_bin"],
        # The largest training value on the left: the split separates 3 from 4.
        "threshold_upper_bound": 3.0,
        "operator": "<=",
        "leaf_value": None,
        "leaf_class_index": None,
        "leaf_label": None,
        "sample_count": 8,
        "impurity": split_node["stats"].get("impurity"),
        "gain": split_node["stats"].get("gain"),
        "variance": split_node["stats"].get("variance"),
        "class_counts": [4, 4],
    }
    leaves = {row["node_index"]: row for row in got if row["node_type"] == "leaf"}
    assert set(leaves) == {split["left_child"], split["right_child"]}
    for node in nodes:
        if node["kind"] != "leaf":
            continue
        row = leaves[str(node["node_id"])]
        assert row["parent_index"] == split["node_index"]
        assert row["depth"] == 1
        assert row["left_child"] is None and row["split_type"] is None and row["operator"] is None
        assert row["leaf_value"] == node["leaf"]["class_value"]
        assert row["leaf_class_index"] == node["leaf"]["class_index"]
        assert row["leaf_label"] is None
        assert row["sample_count"] == 4
        assert row["class_counts"] == node["stats"]["class_counts"]
        assert row["impurity"] == node["stats"].get("impurity")
    left = leaves[split["left_child"]]
    assert left["leaf_class_index"] == 0 and left["class_counts"] == [4, 0]


def test_regression_leaves_have_a_value_and_no_class():
    model = gravelwick.train(STEP_X, [9.0] * 4 + [10.0] * 4, task="regression", max_depth=1, canaries=0)
    got = model.to_dataframe().to_dicts()
    leaves = [row for row in got if row["node_type"] == "leaf"]
    assert sorted(row["leaf_value"] for row in leaves) == [9.0, 10.0]
    assert all(row["leaf_class_index"] is None and row["leaf_label"] is None for row in leaves)
    assert all(type(row["leaf_value"]) is float for row in leaves)


def test_boolean_split():
    x = [[float(v % 2)] for v in range(10)]
    y = np.array([v % 2 for v in range(10)])
    model = gravelwick.train(x, y, max_depth=1, canaries=0)
    split = next(row for row in model.to_dataframe().to_dicts() if row["node_type"] == "split")
    assert split["split_type"] == "boolean_test"
    assert split["split_feature"] == 0 and split["split_feature_name"] == "f0"
    assert split["threshold_bin"] is None
    assert split["threshold_upper_bound"] is None
    assert split["operator"] is None


def test_string_labels_fill_leaf_label():
    labels = np.array(["cold", "cold", "cold", "cold", "warm", "warm", "warm", "warm"])
    labelled = gravelwick.train(STEP_X, labels, max_depth=1, canaries=0).to_dataframe().to_dicts()
    coded = gravelwick.train(STEP_X, STEP_Y, max_depth=1, canaries=0).to_dataframe().to_dicts()
    names = ["cold", "warm"]
    assert len(labelled) == len(coded)
    for with_labels, plain in zip(labelled, coded):
        index = with_labels["leaf_class_index"]
        assert with_labels["leaf_label"] == (names[index] if index is not None else None)
        assert plain["leaf_label"] is None
        assert {**with_labels, "leaf_label": None} == plain


def test_oblivious_tree(oblivious):
    frame = oblivious.to_dataframe()
    assert frame.columns == COLUMNS
    got = frame.to_dicts()
    tree = document_tree(oblivious)
    assert len(got) == 2 + 4
    assert [row["node_type"] for row in got] == ["level", "level", "leaf", "leaf", "leaf", "leaf"]
    assert [row["node_index"] for row in got] == ["level_0", "level_1", "leaf_0", "leaf_1", "leaf_2", "leaf_3"]
    assert [row["depth"] for row in got] == [0, 1, 2, 2, 2, 2]
    assert [row["parent_index"] for row in got] == [None, "level_0"] + ["level_1"] * 4
    assert all(row["representation"] == "oblivious_levels" for row in got)
    for row, level in zip(got[:2], tree["levels"]):
        assert row["split_type"] == level["split"]["split_type"] == "numeric_bin_threshold"
        assert row["split_feature"] == level["split"]["feature_index"]
        assert row["threshold_bin"] == level["split"]["threshold_bin"]
        assert row["operator"] == "<="
        assert row["leaf_value"] is None
        assert row["sample_count"] == level["stats"]["sample_count"]
        assert row["left_child"] is None and row["right_child"] is None and row["branch_bins"] is None
    for row, leaf in zip(got[2:], tree["leaves"]):
        assert row["leaf_value"] == leaf["leaf"]["value"]
        assert row["leaf_class_index"] is None
        assert row["split_type"] is None and row["split_feature"] is None
        assert row["sample_count"] == leaf["stats"]["sample_count"]
        assert row["variance"] == leaf["stats"].get("variance")
    assert frame.schema["depth"] == pl.Int64
    assert frame.schema["leaf_value"] == pl.Float64
    assert frame.schema["parent_index"] == pl.String


def test_multiway_tree_has_an_unmatched_leaf_row_after_each_branch(multiway):
    frame = multiway.to_dataframe()
    assert frame.columns == COLUMNS
    assert frame.schema["branch_bins"] == pl.List(pl.Int64)
    assert frame.schema["branch_children"] == pl.List(pl.String)
    got = frame.to_dicts()
    nodes = document_tree(multiway)["nodes"]
    branches = [node for node in nodes if node["kind"] == "multiway_branch"]
    assert branches, "the tree should branch on the three-valued feature"
    # One row per node plus one per multiway branch, in node-list order.
    assert len(got) == len(nodes) + len(branches)
    position = 0
    for node in nodes:
        row = got[position]
        assert row["node_index"] == str(node["node_id"])
        position += 1
        if node["kind"] != "multiway_branch":
            continue
        assert row["node_type"] == "split"
        assert row["split_type"] == "binned_value_multiway"
        assert row["branch_bins"] == [b["bin"] for b in node["branches"]]
        assert row["branch_children"] == [str(b["child"]) for b in node["branches"]]
        assert row["left_child"] is None and row["right_child"] is None
        assert row["threshold_bin"] is None and row["operator"] is None
        unmatched = got[position]
        position += 1
        assert unmatched["node_type"] == "unmatched_leaf"
        assert unmatched["node_index"] == f"{node['node_id']}.missing"
        assert unmatched["parent_index"] == str(node["node_id"])
        assert unmatched["depth"] == node["depth"] + 1
        assert unmatched["sample_count"] == node["stats"]["sample_count"]
        assert unmatched["class_counts"] == node["stats"]["class_counts"]
        assert unmatched["impurity"] is None and unmatched["gain"] is None and unmatched["variance"] is None
        assert unmatched["leaf_class_index"] == node["unmatched_leaf"]["class_index"]
        assert unmatched["split_type"] is None and unmatched["branch_bins"] is None
    # Every branch child names the multiway node as its parent.
    parent_of = {row["node_index"]: row["parent_index"] for row in got}
    for node in branches:
        for branch in node["branches"]:
            assert parent_of[str(branch["child"])] == str(node["node_id"])


def test_forest_rows_come_tree_by_tree(forest):
    assert forest.tree_count == 3
    whole = forest.to_dataframe()
    assert whole.columns == COLUMNS
    parts = [forest.to_dataframe(i) for i in range(3)]
    assert [part["tree_index"].unique().to_list() for part in parts] == [[0], [1], [2]]
    assert whole.to_dicts() == [row for part in parts for row in part.to_dicts()]
    assert forest.to_dataframe(tree_index=None).to_dicts() == whole.to_dicts()
    assert forest.to_dataframe(tree_index=np.uint8(2)).to_dicts() == parts[2].to_dicts()
    for i, part in enumerate(parts):
        assert len(part) == forest.tree_structure(i)["node_count"]


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda m: m.to_dataframe(5), ValueError, r"^Tree index 5 is out of bounds for model with 3 trees\.$"),
        (lambda m: m.to_dataframe(-1), OverflowError, None),
        (lambda m: m.to_dataframe(2**64), OverflowError, None),
        (lambda m: m.to_dataframe("0"), TypeError, "^argument 'tree_index': "),
        (lambda m: m.to_dataframe(1.0), TypeError, "^argument 'tree_index': "),
        (lambda m: m.to_dataframe(0, 0), TypeError, r"^Model\.to_dataframe\(\) takes from 0 to 1 positional"),
        (lambda m: m.to_dataframe(tree=0), TypeError, r"^Model\.to_dataframe\(\) got an unexpected keyword"),
    ],
)
def test_dataframe_argument_errors(forest, call, error, message):
    with pytest.raises(error) as info:
        call(forest)
    if message is not None:
        assert info.match(message)


def test_large_tree_keeps_columns_that_start_null():
    # The root splits a 128-bin feature into many pure branches: the leading
    # rows may all be leaves, with split columns null for well over a hundred
    # rows before the first branch row.
    n = 128 * 3
    x = [[float(v % 128)] for v in range(n)]
    y = np.array([v % 128 for v in range(n)])
    model = gravelwick.train(x, y, tree_type="id3", canaries=0)
    frame = model.to_dataframe()
    nodes = document_tree(model)["nodes"]
    # The node list puts the leaves first: split columns start null.
    assert frame["node_type"].to_list().index("split") > 100
    assert len(frame) == len(nodes) + sum(node["kind"] == "multiway_branch" for node in nodes)
    splits = frame.filter(pl.col("node_type") == "split")
    assert splits["split_type"].to_list() == ["binned_value_multiway"] * len(splits)
    assert splits["branch_bins"].null_count() == 0


def test_model_without_trees():
    rng = np.random.default_rng(0)
    model = gravelwick.train(
        rng.normal(size=(50, 3)), rng.normal(size=50), algorithm="gbm", task="regression", canaries=8, seed=0
    )
    assert model.tree_count == 0
    frame = model.to_dataframe()
    assert isinstance(frame, pl.DataFrame) and frame.shape == (0, 0)
    with pytest.raises(ValueError, match=r"^Tree index 0 is out of bounds for model with 0 trees\.$"):
        model.to_dataframe(0)


def test_non_finite_statistic_is_null():
    # Targets of both signs at the float maximum: the leaf's variance
    # overflows, while its mean stays finite.
    model = gravelwick.train(STEP_X, [1.7e308, -1.7e308] * 4, task="regression", max_depth=1, canaries=0)
    (row,) = model.to_dataframe().to_dicts()
    assert row["node_type"] == "leaf" and row["parent_index"] is None
    assert row["variance"] is None
    assert row["leaf_value"] == 0.0


def test_pyarrow_is_used_when_polars_cannot_be_imported(stump, forest, monkeypatch):
    expected = [stump.to_dataframe().to_dicts(), forest.to_dataframe().to_dicts()]
    monkeypatch.setitem(sys.modules, "polars", None)
    for model, want in zip([stump, forest], expected):
        table = model.to_dataframe()
        assert isinstance(table, pa.Table)
        assert table.column_names == COLUMNS
        assert table.to_pylist() == want
    table = stump.to_dataframe()
    assert table.schema.field("depth").type == pa.int64()
    assert table.schema.field("leaf_value").type == pa.float64()
    assert table.schema.field("class_counts").type == pa.list_(pa.int64())


def test_import_error_when_no_dataframe_library_can_be_imported(stump, monkeypatch):
    monkeypatch.setitem(sys.modules, "polars", None)
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    with pytest.raises(ImportError) as info:
        stump.to_dataframe()
    assert "pyarrow" in str(info.value)


class _FailingImport:
    """A meta-path finder that makes importing one module raise."""

    def __init__(self, name, error):
        self.name = name
        self.error = error

    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.name:
            raise self.error
        return None


def test_a_broken_polars_falls_back_but_an_interrupt_does_not(stump, monkeypatch):
    monkeypatch.delitem(sys.modules, "polars")
    monkeypatch.setattr(sys, "meta_path", [_FailingImport("polars", RuntimeError("broken"))] + sys.meta_path)
    assert isinstance(stump.to_dataframe(), pa.Table)
    monkeypatch.setattr(sys, "meta_path", [_FailingImport("polars", KeyboardInterrupt())] + sys.meta_path[1:])
    with pytest.raises(KeyboardInterrupt):
        stump.to_dataframe()
