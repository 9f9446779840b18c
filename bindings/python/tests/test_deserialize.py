"""Model.deserialize: rebuilding models from the JSON text of their document."""
import json

import numpy as np
import pytest

import gravelwick as g
from model_kinds import MODEL_KINDS


def problem(task, binary):
    rng = np.random.default_rng(5)
    x = rng.normal(size=(120, 4))
    x[:, 1] = x[:, 1] > 0  # a binary feature
    if task == "regression":
        y = 2.0 * x[:, 0] - x[:, 2] + x[:, 1]
    elif binary:
        y = (x[:, 0] + x[:, 1] > 0.3).astype(np.int64)
    else:
        y = (x[:, 0] > 0).astype(np.int64) + (x[:, 2] > 0.8)
    return x, y


@pytest.mark.parametrize("canaries", [0, 2])
@pytest.mark.parametrize("algorithm,task,tree_type", MODEL_KINDS)
def test_round_trip_is_exact(algorithm, task, tree_type, canaries):
    x, y = problem(task, binary=algorithm == "gbm")
    options = {} if algorithm == "dt" else {"n_trees": 4, "seed": 2**64 - 1}
    if algorithm == "rf":
        options["compute_oob"] = True
    model = g.train(x, y, algorithm=algorithm, task=task, tree_type=tree_type, canaries=canaries,
                    max_depth=5, **options)
    for text in (model.serialize(), model.serialize(pretty=True)):
        back = g.Model.deserialize(text)
        assert back.serialize() == model.serialize()
        assert back.predict(x).tobytes() == model.predict(x).tobytes()
        if task == "classification":
            assert back.predict_proba(x).tobytes() == model.predict_proba(x).tobytes()
        assert back.seed == model.seed
    if algorithm != "dt":
        assert g.Model.deserialize(model.serialize()).seed == 2**64 - 1


def reorder(value):
    """The same document with every object's members in reverse order."""
    if isinstance(value, dict):
        return {k: reorder(v) for k, v in reversed(list(value.items()))}
    if isinstance(value, list):
        return [reorder(v) for v in value]
    return value


def add_unknown(value, depth=0):
    """The same document with a deeply nested unknown member in every object."""
    if isinstance(value, dict):
        out = {k: add_unknown(v, depth + 1) for k, v in value.items()}
        out["x_unknown"] = [[[{"a": [1, -2.5e-3, None, True, "s\u00e9"]}]]]
        return out
    if isinstance(value, list):
        return [add_unknown(v, depth + 1) for v in value]
    return value


PLAIN_ORDER = {
    "ModelPackageIr": ["ir_version", "format_name", "producer", "model", "input_schema", "output_schema",
                       "inference_options", "preprocessing", "postprocessing", "training_metadata", "integrity"],
}


def test_reordered_members_unknown_members_and_array_form_read_to_the_same_model(blobs):
    x, y = blobs
    model = g.train(x, y, algorithm="rf", n_trees=3, seed=4, max_depth=4)
    document = json.loads(model.serialize())
    expected = model.serialize()
    assert g.Model.deserialize(json.dumps(reorder(document))).serialize() == expected
    assert g.Model.deserialize(json.dumps(add_unknown(document))).serialize() == expected
    # The top record as an array of its members in declaration order, and a
    # tree as its tag followed by its members.
    as_array = [document[k] for k in PLAIN_ORDER["ModelPackageIr"]]
    tree = as_array[3]["trees"][0]
    as_array[3]["trees"][0] = ["node_tree", tree["tree_id"], tree["weight"], tree["root_node_id"], tree["nodes"]]
    assert g.Model.deserialize(json.dumps(as_array)).serialize() == expected


def test_unknown_members_are_checked_not_converted_outside_trees(blobs):
    x, y = blobs
    model = g.train(x, y, algorithm="rf", n_trees=2, seed=4, max_depth=3)
    text = model.serialize()
    assert text.startswith("{")
    # Numbers no member could take, alone and inside arrays and objects, at the
    # top and in a nested record.
    for member in ('"zz": 1e400, ', '"zz": [-1e400, {"a": [1e999]}], '):
        back = g.Model.deserialize("{" + member + text[1:])
        assert back.serialize() == text
        assert back.predict(x).tobytes() == model.predict(x).tobytes()
    nested = text.replace('"producer":{', '"producer":{"zz":{"b":-' + "9" * 400 + "},", 1)
    assert nested != text
    assert g.Model.deserialize(nested).serialize() == text
    # Its syntax is still checked.
    with pytest.raises(ValueError, match=r"^Invalid JSON: invalid number at line 1 column 17\.$"):
        g.Model.deserialize('{"zz": [1e400, 01]}')
    # A tree reads every value it holds, unknown members included.
    at = text.index('"trees":[{') + len('"trees":[{')
    with pytest.raises(ValueError, match=rf"^Invalid JSON: number out of range at line 1 column {at + 10}\.$"):
        g.Model.deserialize(text[:at] + '"zz":1e400,' + text[at:])


@pytest.mark.parametrize("value", [b"{}", bytearray(b"{}"), None, 3])
def test_only_str_is_accepted(value):
    with pytest.raises(TypeError, match="argument 'serialized'"):
        g.Model.deserialize(value)


@pytest.mark.parametrize(
    "text,message",
    [
        ("", "Invalid JSON: EOF while parsing a value at line 1 column 0."),
        ("nul", "Invalid JSON: EOF while parsing a value at line 1 column 3."),
        ("null", "Invalid JSON: invalid type: null, expected struct ModelPackageIr at line 1 column 4."),
        ("[]", "Invalid JSON: invalid length 0, expected struct ModelPackageIr with 11 elements at line 1 column 2."),
        ("{}", "Invalid JSON: missing field `ir_version` at line 1 column 2."),
        ('{"ir_version": 1}', "Invalid JSON: invalid type: integer `1`, expected a string at line 1 column 16."),
    ],
)
def test_reader_failures_are_value_errors(text, message):
    with pytest.raises(ValueError) as info:
        g.Model.deserialize(text)
    assert str(info.value) == message


def test_meaning_errors_keep_their_own_text(blobs):
    x, y = blobs
    document = json.loads(g.train(x, y).serialize())
    document["ir_version"] = "9.9.9"
    with pytest.raises(ValueError) as info:
        g.Model.deserialize(json.dumps(document))
    assert not str(info.value).startswith("Invalid JSON")


def test_trailing_whitespace_is_accepted_and_other_text_refused(blobs):
    x, y = blobs
    text = g.train(x, y).serialize()
    assert g.Model.deserialize(text + " \t\r\n").serialize() == text
    with pytest.raises(ValueError, match=r"^Invalid JSON: trailing characters at line 2 column 1\.$"):
        g.Model.deserialize(text + "\nx")


# Feature 0 of the non-finite tables: eight rows of each value, so that with
# auto bins every value has its own bin (NaN and the infinities included).
NEGATIVE_NAN = np.copysign(np.nan, -1.0)
NON_FINITE_COLUMNS = {
    "nan": [np.nan, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0],
    "inf": [np.inf, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0],
    "-inf": [-np.inf, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0],
    "inf_below_nan": [np.inf, np.nan, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0],
    "mixed": [-np.inf, np.nan, np.inf, 1.0, 2.0, 3.0, 4.0, 5.0],
    "no_finite": [-np.inf, np.nan],
}
# Rows to predict: every kind of non-finite value and finite values on, between
# and beyond the bin bounds.
QUERY = np.array([[v, w] for v in (-np.inf, NEGATIVE_NAN, np.nan, np.inf, -1e308, 0.0, 1.0, 2.5, 5.0, 7.0, 8.0, 1e308)
                  for w in (-1.0, 1.0)])


def non_finite_table(values, task):
    column = np.repeat(np.array(values), 8)
    x = np.column_stack([column, np.tile([-1.0, 1.0, 0.5, 2.0], len(column) // 4)])
    rank = np.repeat(np.arange(len(values)), 8)
    y = (rank % 2 == 1).astype(np.int64) if task == "classification" else rank * 1.5 + x[:, 1]
    return x, y


def train_non_finite(values, algorithm, task, tree_type):
    x, y = non_finite_table(values, task)
    options = {} if algorithm == "dt" else {"n_trees": 3, "seed": 4}
    return g.train(x, y, algorithm=algorithm, task=task, tree_type=tree_type, canaries=0, **options)


def assert_same_predictions(a, b):
    assert a.predict(QUERY).tobytes() == b.predict(QUERY).tobytes()
    if a.task == "classification":
        assert a.predict_proba(QUERY).tobytes() == b.predict_proba(QUERY).tobytes()


@pytest.mark.parametrize("column", sorted(NON_FINITE_COLUMNS))
@pytest.mark.parametrize("algorithm,task,tree_type", MODEL_KINDS)
def test_non_finite_feature_values_round_trip(algorithm, task, tree_type, column):
    model = train_non_finite(NON_FINITE_COLUMNS[column], algorithm, task, tree_type)
    compact, pretty = model.serialize(), model.serialize(pretty=True)
    assert "null" in json.dumps(json.loads(compact)["preprocessing"])
    for text in (compact, pretty, model.to_ir_json(), model.to_ir_json(pretty=True)):
        back = g.Model.deserialize(text)
        assert back.serialize() == compact
        assert back.serialize(pretty=True) == pretty
        assert_same_predictions(model, back)
    fast, back_fast = model.optimize_inference(physical_cores=1), back.optimize_inference(physical_cores=1)
    assert back_fast.predict(QUERY).tobytes() == fast.predict(QUERY).tobytes()
    if task == "classification":
        assert back_fast.predict_proba(QUERY).tobytes() == fast.predict_proba(QUERY).tobytes()


@pytest.mark.parametrize("algorithm", ["dt", "rf", "gbm"])
def test_bounds_the_text_cannot_give_back_are_refused_by_the_writer(algorithm):
    # No finite bound: the first null would read back as -inf.
    model = train_non_finite([np.inf, np.nan], algorithm, "classification", "cart")
    message = ("Cannot write upper_bound of feature 0 bin 0 (inf) as JSON text, which has no literal for it; "
               "serialize_compiled() keeps it.")
    calls = [model.serialize, model.to_ir_json, model.optimize_inference(physical_cores=1).serialize]
    for call in calls:
        for pretty in (False, True):
            with pytest.raises(ValueError) as info:
                call(pretty=pretty)
            assert str(info.value) == message
    # Introspection builds the same document and does not refuse it.
    assert model.tree_node(0)["node_id"] == 0
    assert model.tree_structure(0)["node_count"] >= 1
    again = g.OptimizedModel.deserialize_compiled(model.optimize_inference(physical_cores=1).serialize_compiled())
    assert_same_predictions(model, again)


def test_non_finite_statistics_and_scores_read_back_as_nan():
    # Targets this large overflow the variance of a node, which JSON text
    # writes as null; the out-of-bag score stays finite.
    x = np.arange(40.0).reshape(-1, 1)
    y = np.where(np.arange(40) % 2 == 1, 1e300, -1e300)
    for options in ({"algorithm": "dt"}, {"algorithm": "rf", "n_trees": 3, "compute_oob": True, "seed": 1}):
        model = g.train(x, y, task="regression", canaries=0, **options)
        text = model.serialize()
        assert '"variance":null' in text
        back = g.Model.deserialize(text)
        assert back.serialize() == text
        assert model.tree_node(0)["stats"]["variance"] is None
        assert back.tree_node(0) == model.tree_node(0)
        if options["algorithm"] == "rf":
            assert np.isfinite(model.oob_score) and back.oob_score == model.oob_score
