"""Model document as JSON text (serialize, to_ir_json) and the introspection
results (tree_structure, tree_prediction_stats, tree_node, tree_level,
tree_leaf)."""

import json

import numpy as np
import pytest

import gravelwick

# One numeric feature, two classes split cleanly between 3 and 4.
STEP_X = [[float(v)] for v in range(8)]
# Integer arrays make classifiers; a plain list of numbers would train a regressor.
STEP_Y = np.array([0, 0, 0, 0, 1, 1, 1, 1])
# String targets are read from arrays (a plain list of str is not a label list).
STEP_LABELS = np.array(["low", "low", "low", "low", "high", "high", "high", "high"])


def stump(y=STEP_Y, **options):
    return gravelwick.train(STEP_X, y, max_depth=1, canaries=0, **options)


@pytest.fixture
def cart():
    return stump()


@pytest.fixture
def labelled():
    return stump(STEP_LABELS)


@pytest.fixture
def regression_stump():
    # Leaf values 9.0 and 10.0: their texts sort "10" before "9".
    return stump([9.0] * 4 + [10.0] * 4, task="regression")


@pytest.fixture
def oblivious():
    rng = np.random.default_rng(3)
    x = rng.uniform(0.0, 1.0, size=(200, 2))
    y = ((x[:, 0] > 0.5).astype(int) + (x[:, 1] > 0.5).astype(int)).astype(float)
    return gravelwick.train(x, y, task="regression", tree_type="oblivious", max_depth=2, canaries=0)


def document_tree(model, tree_index=0):
    return json.loads(model.to_ir_json())["model"]["trees"][tree_index]


# ---------------------------------------------------------------------------
# serialize and to_ir_json


def test_serialize_and_to_ir_json_write_the_same_document(cart):
    compact = cart.to_ir_json()
    assert cart.serialize() == compact
    assert cart.serialize(pretty=False) == compact
    assert cart.to_ir_json(False) == compact
    pretty = cart.to_ir_json(pretty=True)
    assert cart.serialize(pretty=True) == pretty
    assert cart.serialize(np.bool_(True)) == pretty

    assert "\n" not in compact and compact.startswith('{"ir_version":"1.0.0","format_name":')
    assert pretty.startswith('{\n  "ir_version": ')
    assert json.loads(pretty) == json.loads(compact)
    document = json.loads(compact)
    assert document["format_name"] == "gravelwick-ir"
    assert document["ir_version"] == "1.0.0"
    assert len(document["model"]["trees"]) == cart.tree_count == 1


@pytest.mark.parametrize("method", ["serialize", "to_ir_json"])
@pytest.mark.parametrize("pretty", [1, 0, None, "yes", 1.0])
def test_pretty_must_be_a_bool(cart, method, pretty):
    with pytest.raises(TypeError, match="^argument 'pretty': "):
        getattr(cart, method)(pretty=pretty)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.serialize(True, True), "Model.serialize() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda m: m.to_ir_json(indent=2), "Model.to_ir_json() got an unexpected keyword argument 'indent'"),
        (lambda m: m.to_ir_json(True, pretty=True), "Model.to_ir_json() got multiple values for argument 'pretty'"),
    ],
)
def test_export_signature_errors(cart, call, message):
    with pytest.raises(TypeError) as info:
        call(cart)
    assert str(info.value) == message


def test_string_labelled_model_is_refused_with_each_methods_message(labelled):
    with pytest.raises(ValueError) as info:
        labelled.serialize()
    assert info.value.args == ("Serialization is not supported for models trained with string class labels.",)
    with pytest.raises(ValueError) as info:
        labelled.to_ir_json(pretty=True)
    assert info.value.args == ("IR export is not supported for models trained with string class labels.",)


@pytest.mark.parametrize("method", ["serialize", "to_ir_json"])
def test_argument_errors_come_before_the_label_refusal(labelled, method):
    with pytest.raises(TypeError, match="argument 'pretty'"):
        getattr(labelled, method)(pretty=None)
    with pytest.raises(TypeError, match="positional arguments"):
        getattr(labelled, method)(False, False)


# ---------------------------------------------------------------------------
# Introspection of a node tree

STRUCTURE_KEYS = [
    "representation",
    "node_count",
    "internal_node_count",
    "leaf_count",
    "actual_depth",
    "shortest_path",
    "longest_path",
    "average_path",
]


def test_structure_of_a_stump(cart):
    summary = cart.tree_structure()
    assert list(summary) == STRUCTURE_KEYS
    assert summary == {
        "representation": "node_tree",
        "node_count": 3,
        "internal_node_count": 1,
        "leaf_count": 2,
        "actual_depth": 1,
        "shortest_path": 1,
        "longest_path": 1,
        "average_path": 1.0,
    }
    assert type(summary["average_path"]) is float
    assert summary == cart.tree_structure(0) == cart.tree_structure(tree_index=np.int64(0))


def test_nodes_are_the_documents_node_records(cart):
    nodes = document_tree(cart)["nodes"]
    assert [cart.tree_node(i) for i in range(len(nodes))] == nodes
    # Key order is the record's writing order, tag first.
    for i, node in enumerate(nodes):
        got = cart.tree_node(node_index=i, tree_index=0)
        assert list(got) == list(node)
        if node["kind"] == "leaf":
            assert list(got) == ["kind", "node_id", "depth", "leaf", "stats"]
        else:
            assert list(got) == ["kind", "node_id", "depth", "split", "children", "stats"]
            assert list(got["split"])[0] == "split_type"


def test_absent_stats_are_absent_keys(cart):
    for i in range(cart.tree_structure()["node_count"]):
        stats = cart.tree_node(i)["stats"]
        assert "sample_count" in stats
        # Optional members the core left without a value are not keys at all.
        assert None not in stats.values()
        assert set(stats) <= {"sample_count", "impurity", "gain", "class_counts", "variance"}
    leaf_stats = [cart.tree_node(i)["stats"] for i in range(3) if cart.tree_node(i)["kind"] == "leaf"]
    assert all("gain" not in stats for stats in leaf_stats)


def test_leaves_of_a_node_tree_are_its_leaf_nodes_in_list_order(cart):
    nodes = document_tree(cart)["nodes"]
    leaves = [n for n in nodes if n["kind"] == "leaf"]
    assert len(leaves) == 2
    for position, node in enumerate(leaves):
        leaf = cart.tree_leaf(position)
        assert list(leaf) == ["leaf_index", "leaf", "stats"]
        assert leaf == {"leaf_index": node["node_id"], "leaf": node["leaf"], "stats": node["stats"]}
        assert list(leaf["leaf"]) == ["prediction_kind", "class_index", "class_value"]
    assert {cart.tree_leaf(i)["leaf"]["class_index"] for i in range(2)} == {0, 1}


def test_prediction_stats_of_a_regression_stump(regression_stump):
    stats = regression_stump.tree_prediction_stats()
    assert list(stats) == ["count", "unique_count", "min", "max", "mean", "std_dev", "histogram"]
    assert stats == {
        "count": 2,
        "unique_count": 2,
        "min": 9.0,
        "max": 10.0,
        "mean": 9.5,
        "std_dev": 0.5,
        # Ascending order of the values' texts: "10" sorts before "9".
        "histogram": [{"prediction": 10.0, "count": 1}, {"prediction": 9.0, "count": 1}],
    }
    assert all(list(entry) == ["prediction", "count"] for entry in stats["histogram"])


def test_prediction_stats_of_a_classifier_count_each_leaf(cart):
    stats = cart.tree_prediction_stats(0)
    assert stats["count"] == 2 and stats["unique_count"] == 2
    assert [entry["count"] for entry in stats["histogram"]] == [1, 1]
    assert type(stats["min"]) is float and type(stats["histogram"][0]["prediction"]) is float


def test_non_finite_values_arrive_as_none():
    # Targets of both signs at the float maximum: their squared deviations
    # overflow, so the one leaf's variance is not finite and arrives as None;
    # the leaf's mean stays finite.
    model = gravelwick.train(STEP_X, [1.7e308, -1.7e308] * 4, task="regression", max_depth=1, canaries=0)
    assert model.tree_structure()["leaf_count"] == 1
    leaf = model.tree_leaf(0)
    assert leaf["leaf"] == {"prediction_kind": "regression_value", "value": 0.0}
    assert leaf["stats"] == {"sample_count": 8, "variance": None}
    assert model.tree_node(0)["stats"]["variance"] is None
    stats = model.tree_prediction_stats()
    assert stats == {
        "count": 1,
        "unique_count": 1,
        "min": 0.0,
        "max": 0.0,
        "mean": 0.0,
        "std_dev": 0.0,
        "histogram": [{"prediction": 0.0, "count": 1}],
    }


def test_a_model_without_trees_has_no_tree_zero():
    # Pure noise and many canaries: boosting stops before keeping any round.
    rng = np.random.default_rng(0)
    model = gravelwick.train(
        rng.normal(size=(50, 3)), rng.normal(size=50), algorithm="gbm", task="regression", canaries=8, seed=0
    )
    assert model.tree_count == 0
    message = "Tree index 0 is out of bounds for model with 0 trees."
    for call in (
        lambda: model.tree_structure(),
        lambda: model.tree_prediction_stats(),
        lambda: model.tree_node(0),
        lambda: model.tree_level(0),
        lambda: model.tree_leaf(0),
    ):
        with pytest.raises(ValueError) as info:
            call()
        assert info.value.args == (message,)
    assert json.loads(model.serialize())["model"]["trees"] == []


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.tree_structure(1), "Tree index 1 is out of bounds for model with 1 trees."),
        (lambda m: m.tree_prediction_stats(7), "Tree index 7 is out of bounds for model with 1 trees."),
        (lambda m: m.tree_node(0, 1), "Tree index 1 is out of bounds for model with 1 trees."),
        (lambda m: m.tree_level(0, tree_index=2), "Tree index 2 is out of bounds for model with 1 trees."),
        (lambda m: m.tree_leaf(99, 1), "Tree index 1 is out of bounds for model with 1 trees."),
        (lambda m: m.tree_node(3), "Node index 3 is out of bounds for tree with 3 nodes."),
        (lambda m: m.tree_node(2**64 - 1), "Node index 18446744073709551615 is out of bounds for tree with 3 nodes."),
        (lambda m: m.tree_leaf(2), "Leaf index 2 is out of bounds for tree with 2 leaves."),
        (lambda m: m.tree_level(0), "This tree uses node-tree representation; inspect nodes instead."),
        (lambda m: m.tree_level(5), "This tree uses node-tree representation; inspect nodes instead."),
    ],
)
def test_introspection_errors_on_a_node_tree(cart, call, message):
    with pytest.raises(ValueError) as info:
        call(cart)
    assert info.value.args == (message,)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda m: m.tree_node(-1), OverflowError, None),
        (lambda m: m.tree_node(2**64), OverflowError, None),
        (lambda m: m.tree_structure(-1), OverflowError, None),
        (lambda m: m.tree_node("0"), TypeError, "^argument 'node_index': "),
        (lambda m: m.tree_node(0.0), TypeError, "^argument 'node_index': "),
        (lambda m: m.tree_level(None), TypeError, "^argument 'level_index': "),
        (lambda m: m.tree_leaf([0]), TypeError, "^argument 'leaf_index': "),
        (lambda m: m.tree_structure(tree_index=None), TypeError, "^argument 'tree_index': "),
        (lambda m: m.tree_prediction_stats("0"), TypeError, "^argument 'tree_index': "),
        (lambda m: m.tree_node(0, tree_index=None), TypeError, "^argument 'tree_index': "),
        # The position is converted before tree_index.
        (lambda m: m.tree_leaf("a", tree_index="b"), TypeError, "^argument 'leaf_index': "),
        (lambda m: m.tree_node(), TypeError, r"^Model\.tree_node\(\) missing 1 required positional argument: 'node_index'$"),
        (lambda m: m.tree_level(), TypeError, r"^Model\.tree_level\(\) missing 1 required positional argument: 'level_index'$"),
        (lambda m: m.tree_leaf(tree_index=0), TypeError, r"^Model\.tree_leaf\(\) missing 1 required positional argument: 'leaf_index'$"),
        (lambda m: m.tree_structure(0, 0), TypeError, r"^Model\.tree_structure\(\) takes from 0 to 1 positional arguments but 2 were given$"),
        (lambda m: m.tree_node(0, 0, 0), TypeError, r"^Model\.tree_node\(\) takes from 1 to 2 positional arguments but 3 were given$"),
        (lambda m: m.tree_node(0, node_index=0), TypeError, r"^Model\.tree_node\(\) got multiple values for argument 'node_index'$"),
        (lambda m: m.tree_leaf(0, tree=0), TypeError, r"^Model\.tree_leaf\(\) got an unexpected keyword argument 'tree'$"),
    ],
)
def test_introspection_argument_errors(cart, call, error, message):
    with pytest.raises(error) as info:
        call(cart)
    if message is not None:
        assert info.match(message)


def test_results_are_fresh_objects(cart):
    first = cart.tree_node(0)
    first["kind"] = "changed"
    first["stats"]["sample_count"] = -1
    assert cart.tree_node(0) == document_tree(cart)["nodes"][0]
    summary = cart.tree_structure()
    summary.clear()
    assert cart.tree_structure()["node_count"] == 3


def test_labels_never_appear_in_introspection_results(labelled):
    # Same data with each label replaced by its class index in order of first
    # appearance ("low" -> 0, "high" -> 1).
    coded = stump(np.array([0, 0, 0, 0, 1, 1, 1, 1]))
    n = coded.tree_structure()["node_count"]
    assert labelled.tree_structure() == coded.tree_structure()
    assert labelled.tree_prediction_stats() == coded.tree_prediction_stats()
    assert [labelled.tree_node(i) for i in range(n)] == [coded.tree_node(i) for i in range(n)]
    assert [labelled.tree_leaf(i) for i in range(2)] == [coded.tree_leaf(i) for i in range(2)]
    assert "low" not in repr([labelled.tree_node(i) for i in range(n)])


# ---------------------------------------------------------------------------
# Introspection of an oblivious tree


def test_structure_of_an_oblivious_tree(oblivious):
    summary = oblivious.tree_structure()
    assert list(summary) == STRUCTURE_KEYS
    tree = document_tree(oblivious)
    depth = tree["depth"]
    assert depth == 2
    assert summary == {
        "representation": "oblivious_levels",
        "node_count": 3 + len(tree["leaves"]),
        "internal_node_count": 3,
        "leaf_count": len(tree["leaves"]),
        "actual_depth": 2,
        "shortest_path": 2,
        "longest_path": 2,
        "average_path": 2.0,
    }
    assert type(summary["average_path"]) is float


def test_levels_and_leaves_of_an_oblivious_tree(oblivious):
    tree = document_tree(oblivious)
    assert [oblivious.tree_level(i) for i in range(len(tree["levels"]))] == tree["levels"]
    assert [oblivious.tree_leaf(i) for i in range(len(tree["leaves"]))] == tree["leaves"]
    level = oblivious.tree_level(0)
    assert list(level) == ["level", "split", "stats"]
    assert level["split"]["split_type"] == "numeric_bin_threshold"
    assert list(level["split"])[0] == "split_type"
    leaf = oblivious.tree_leaf(0)
    assert list(leaf["leaf"]) == ["prediction_kind", "value"]
    assert type(leaf["leaf"]["value"]) is float
    stats = oblivious.tree_prediction_stats()
    assert stats["count"] == len(tree["leaves"])
    values = [leaf["leaf"]["value"] for leaf in tree["leaves"]]
    assert stats["min"] == min(values) and stats["max"] == max(values)
    assert stats["mean"] == pytest.approx(sum(values) / len(values))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.tree_node(0), "This tree uses oblivious-level representation; inspect levels or leaves instead."),
        (lambda m: m.tree_node(10**6), "This tree uses oblivious-level representation; inspect levels or leaves instead."),
        (lambda m: m.tree_level(2), "Level index 2 is out of bounds for tree with 2 levels."),
        (lambda m: m.tree_leaf(4), "Leaf index 4 is out of bounds for tree with 4 leaves."),
    ],
)
def test_introspection_errors_on_an_oblivious_tree(oblivious, call, message):
    with pytest.raises(ValueError) as info:
        call(oblivious)
    assert info.value.args == (message,)
