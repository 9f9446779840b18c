"""A model reads its training rows back into the bins they trained in, and every
holder of it agrees: NaNs of every sign and payload, signed zeros and
infinities, in every model kind; and a classification leaf without training
rows answers the same class in every holder."""
import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import gravelwick as g
from model_kinds import MODEL_KINDS


def from_bits(bits):
    return np.array([bits], dtype=np.uint64).view(np.float64)[0]


NEGATIVE_NAN = from_bits(0xFFF8000000000000)  # 0/0, inf - inf, log(-1) on x86
R_NA = from_bits(0x7FF00000000007A2)  # R's NA_real_
NEGATIVE_PAYLOAD_NAN = from_bits(0xFFF0000000000001)
USUAL_NAN_BITS = 0x7FF8000000000000


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def mixed_problem(task, n=400):
    """Feature 0 mixes finite values with both zeros, three kinds of NaN and
    both infinities; feature 1 is rounded (so it holds -0.0 and +0.0);
    feature 2 is binary. The target follows missingness and signs."""
    rng = np.random.default_rng(11)
    x = np.column_stack([rng.normal(size=n), np.round(rng.normal(scale=1.5, size=n)), rng.random(n) < 0.4])
    kind = rng.integers(0, 10, n)
    for k, value in enumerate([NEGATIVE_NAN, np.nan, R_NA, NEGATIVE_PAYLOAD_NAN, -0.0, 0.0, np.inf, -np.inf]):
        x[kind == k, 0] = value
    missing = np.isnan(x[:, 0])
    if task == "classification":
        y = np.where(missing, 2, (x[:, 0] > 0) | (np.signbit(x[:, 1]) & (x[:, 2] == 1))).astype(np.int64)
    else:
        y = np.where(missing, 5.0, np.clip(x[:, 0], -3.0, 3.0)) + np.signbit(x[:, 1]) + 0.5 * x[:, 2]
    return x, y


# Rows to predict: every special value of feature 0 beside finite ones.
QUERY = np.array([[v, w, b]
                  for v in (NEGATIVE_NAN, np.nan, R_NA, NEGATIVE_PAYLOAD_NAN, -np.inf, np.inf, -0.0, 0.0, -1.0, 0.5, 3.0)
                  for w in (-0.0, 0.0, -2.0, 1.0) for b in (0.0, 1.0)])

# Each kind with the defaults, and with another criterion, explicit bins and
# no canaries.
CASES = [(*kind, options) for kind in MODEL_KINDS for options in ("defaults", "other")]


def options_of(algorithm, task, variant):
    options = {"n_trees": 4, "seed": 3} if algorithm == "rf" else {}
    if algorithm == "gbm":
        # Every round trains on every row, so each tree's leaves count them all.
        options.update(n_trees=6, top_gradient_fraction=1.0, other_gradient_fraction=0.0, max_features="all")
    if variant == "other":
        options.update(bins=5, canaries=0)
        if algorithm != "gbm":
            options["criterion"] = "entropy" if task == "classification" else "median"
    return options


def place_null_bounds(bounds):
    """Upper bounds as the text reads them back: a null below the first finite
    bound is -inf, above the last +inf, the last null NaN (training puts NaN
    only last); without finite bounds -inf, +inf, then NaN."""
    finite = [i for i, v in enumerate(bounds) if v is not None]
    if not finite:
        return [-np.inf if i == 0 and len(bounds) > 1 else np.inf if i == 1 and len(bounds) > 2 else np.nan
                for i in range(len(bounds))]
    out = []
    for i, v in enumerate(bounds):
        if v is not None:
            out.append(v)
        elif i < finite[0]:
            out.append(-np.inf)
        else:
            out.append(np.nan if i == len(bounds) - 1 else np.inf)
    return out


def document_bins(document, x):
    """Bins of every value of x by the document's preprocessing and the
    reading rule: the first bound at least the value, else the last bin."""
    columns = []
    for f, feature in enumerate(document["preprocessing"]["numeric_binning"]["features"]):
        if feature["kind"] == "binary":
            columns.append((x[:, f] == 1.0).astype(np.int64))
            continue
        bins = [b["bin"] for b in feature["boundaries"]]
        bounds = place_null_bounds([b["upper_bound"] for b in feature["boundaries"]])
        column = []
        for v in x[:, f]:
            column.append(next((b for b, u in zip(bins, bounds) if u >= v), bins[-1]))
        columns.append(np.array(column))
    return np.column_stack(columns)


def leaf_counts_routed(tree, binned):
    """Rows per leaf when the training rows walk the tree on their bins, and
    the leaves' stored sample counts, keyed alike."""
    routed, stored = {}, {}
    if tree["representation"] == "oblivious_levels":
        index = np.zeros(len(binned), dtype=np.int64)
        for level in tree["levels"]:
            split = level["split"]
            index = index * 2 + (binned[:, split["feature_index"]] > split.get("threshold_bin", 0))
        for leaf in tree["leaves"]:
            stored[leaf["leaf_index"]] = leaf["stats"]["sample_count"]
            routed[leaf["leaf_index"]] = int((index == leaf["leaf_index"]).sum())
        return routed, stored
    nodes = {node["node_id"]: node for node in tree["nodes"]}
    for node in nodes.values():
        if node["kind"] == "leaf":
            stored[node["node_id"]] = node["stats"]["sample_count"]
            routed[node["node_id"]] = 0
    for row in binned:
        node = nodes[tree["root_node_id"]]
        while node["kind"] != "leaf":
            split = node["split"]
            b = row[split["feature_index"]]
            if node["kind"] == "multiway_branch":
                child = next((c["child"] for c in node["branches"] if c["bin"] == b), None)
                assert child is not None, "a training row has a branch"
            else:
                child = node["children"]["right" if b > split.get("threshold_bin", 0) else "left"]
            node = nodes[child]
        routed[node["node_id"]] += 1
    return routed, stored


def boosted_half(model, x):
    """Rows where a boosted probability is exactly 0.5: the model picks the
    second label there and a compiled argmax the first, by design."""
    if model.algorithm != "gbm" or model.task != "classification":
        return np.zeros(len(x), dtype=bool)
    return model.predict_proba(x)[:, 1] == 0.5


def assert_same_predictions(reference, other, rows):
    keep = ~boosted_half(reference, rows)
    assert np.array_equal(bits(reference.predict(rows))[keep], bits(other.predict(rows))[keep])
    if reference.task == "classification":
        assert np.array_equal(bits(reference.predict_proba(rows)), bits(other.predict_proba(rows)))


@pytest.mark.parametrize("algorithm,task,tree_type,variant", CASES)
def test_training_rows_read_back_into_their_bins_in_every_holder(algorithm, task, tree_type, variant):
    x, y = mixed_problem(task)
    if algorithm == "gbm" and task == "classification":
        y = (y == 2).astype(np.int64)  # boosting classifies two classes: missing or not
    options = options_of(algorithm, task, variant)
    model = g.train(x, y, algorithm=algorithm, task=task, tree_type=tree_type, physical_cores=2, **options)
    text = model.serialize()
    document = json.loads(text)
    # A bin of zeros ends at +0.0.
    bounds = [b["upper_bound"] for f in document["preprocessing"]["numeric_binning"]["features"]
              for b in f.get("boundaries", [])]
    assert not any(b == 0.0 and np.signbit(b) for b in bounds if b is not None)

    # Each tree's leaves hold the training rows that the document's bins
    # route to them (forest members count their bootstrap sample instead).
    if algorithm != "rf":
        binned = document_bins(document, x)
        for tree in document["model"]["trees"]:
            routed, stored = leaf_counts_routed(tree, binned)
            assert routed == stored

    # Predicting the training table from its own bins and the raw rows
    # through the model's bins agree.
    table = g.Table(x, y, canaries=options.get("canaries", 2), bins=options.get("bins"))
    keep = ~boosted_half(model, x)
    assert np.array_equal(bits(model.predict(table))[keep], bits(model.predict(x))[keep])

    # Every holder gives the same predictions, on the training rows and on
    # every special value.
    again = g.Model.deserialize(text)
    fast = model.optimize_inference(physical_cores=1)
    loaded = g.OptimizedModel.deserialize_compiled(fast.serialize_compiled(), physical_cores=None)
    for holder in (fast, model.optimize_inference(), again, again.optimize_inference(physical_cores=2), loaded):
        for rows in (x, QUERY):
            assert_same_predictions(model, holder, rows)

    # The JSON text round-trips, compact and pretty.
    pretty = model.serialize(pretty=True)
    for written in (text, pretty, model.to_ir_json(), model.to_ir_json(pretty=True)):
        back = g.Model.deserialize(written)
        assert back.serialize() == text and back.serialize(pretty=True) == pretty

    # NaNs of other bits train the same model as np.nan; -0.0 as +0.0.
    usual = x.copy()
    usual[np.isnan(usual)] = np.nan
    usual[usual == 0.0] = 0.0
    assert bits(usual[np.isnan(usual)]).tolist() == [USUAL_NAN_BITS] * int(np.isnan(usual).sum())
    same = g.train(usual, y, algorithm=algorithm, task=task, tree_type=tree_type, physical_cores=2, **options)
    assert same.serialize() == text
    assert_same_predictions(model, same, QUERY)


# ---------------------------------------------------------------------------
# The faults as users met them.

def test_arithmetic_nan_is_read_as_the_missing_value_it_trained_as():
    rng = np.random.default_rng(0)
    x = rng.standard_normal(1000)
    miss = rng.random(1000) < 0.2
    with np.errstate(invalid="ignore"):
        x[miss] = np.zeros(1)[0] / np.zeros(1)[0]  # NaN from 0/0: sign bit set
    assert np.signbit(x[miss]).all()
    m = g.train(x[:, None], miss.astype(int))  # learns "missing -> 1"
    assert (m.predict(x[:, None]) == miss).mean() == 0.997  # as with np.nan
    usual = np.where(miss, np.nan, x)
    assert m.serialize() == g.train(usual[:, None], miss.astype(int)).serialize()
    assert np.array_equal(g.Model.deserialize(m.serialize()).predict(x[:, None]), m.predict(x[:, None]))


def test_a_second_nan_payload_shares_the_nan_bin():
    x = np.r_[np.arange(90.), np.full(5, R_NA), np.full(5, np.nan)][:, None]
    y = np.r_[np.zeros(90), np.ones(5), np.full(5, 2.)]
    m = g.train(x, y, task="classification", canaries=0)
    predicted = m.predict(x)
    assert (predicted[:88] == 0).all()
    # With 32 bins, 88.0 and 89.0 share the bin of the NaNs (all of them one
    # value now) and are read back into it, as they trained.
    assert len(set(predicted[88:])) == 1
    document = json.loads(m.serialize())
    routed, stored = leaf_counts_routed(document["model"]["trees"][0], document_bins(document, x))
    assert routed == stored
    assert np.array_equal(g.Model.deserialize(m.serialize()).predict(x), predicted)


def test_signed_zeros_train_and_read_as_one_value():
    rng = np.random.default_rng(0)
    raw = rng.uniform(-3, 3, 2000)
    x = np.round(raw)[:, None]
    y = (raw > 0).astype(int)
    m = g.train(x, y, algorithm="dt", max_depth=1)
    # The zeros of both signs fall on one side, so the training accuracy is
    # that of the leaves' majorities, and +0.0 rows go where they trained.
    leaves = [m.tree_node(i) for i in range(m.tree_structure()["node_count"])]
    majorities = sum(max(n["stats"]["class_counts"]) for n in leaves if n["kind"] == "leaf")
    assert (m.predict(x) == y).mean() == majorities / len(y)
    assert m.serialize() == g.train(np.where(x == 0.0, 0.0, x), y, algorithm="dt", max_depth=1).serialize()


# An artifact of the model below written before optimized models took the
# class of a leaf without training rows from their model.
OLD_ARTIFACT = Path(__file__).parent / "fixtures" / "empty_oblivious_leaf.gwca"


@pytest.mark.parametrize("algorithm", ["dt", "rf"])
def test_an_empty_oblivious_leaf_answers_alike_in_every_holder(algorithm):
    X = np.array([[1., 1.], [1., 9.], [9., 1.]] * 3)
    y = np.array([0, 1, 1] * 3)
    options = {"n_trees": 3, "seed": 1} if algorithm == "rf" else {}
    m = g.train(X, y, tree_type="oblivious", canaries=0, algorithm=algorithm, **options)
    rows = np.array([[9., 9.]] * 300 + [[1., 1.]])
    holders = [m.optimize_inference(physical_cores=1), m.optimize_inference(), g.Model.deserialize(m.serialize())]
    holders += [g.OptimizedModel.deserialize_compiled(h.serialize_compiled()) for h in holders[:2]]
    for holder in holders:
        for q in (rows[:1], rows):
            assert np.array_equal(holder.predict(q), m.predict(q))
            assert np.array_equal(holder.predict_proba(q), m.predict_proba(q))
    if algorithm == "dt":
        assert m.predict([[9., 9.]]).tolist() == [1.0]  # the class of the leaf it came from
        assert m.predict_proba([[9., 9.]]).tolist() == [[0.0, 0.0]]
        old = g.OptimizedModel.deserialize_compiled(OLD_ARTIFACT.read_bytes())
        assert old.serialize_compiled() == m.optimize_inference(physical_cores=1).serialize_compiled()
        for q in (rows[:1], rows):
            assert np.array_equal(old.predict(q), m.predict(q))


# The first calls after import, in a fresh interpreter: what each prints.
FIRST_CALLS = {
    "deserialize_compiled of an older artifact": (
        f"m = gravelwick.OptimizedModel.deserialize_compiled(open({str(OLD_ARTIFACT)!r}, 'rb').read())\n"
        "print(m.predict([[9.0, 9.0]]).tolist(), m.predict([[9.0, 9.0], [1.0, 1.0]]).tolist())",
        "[1.0] [1.0, 0.0]"),
    "train on negative NaNs": (
        "rng = np.random.default_rng(0)\n"
        "x = rng.standard_normal(1000); miss = rng.random(1000) < 0.2\n"
        "x[miss] = np.array([0xFFF8000000000000], np.uint64).view(np.float64)[0]\n"
        "m = gravelwick.train(x[:, None], miss.astype(int))\n"
        "usual = gravelwick.train(np.where(miss, np.nan, x)[:, None], miss.astype(int))\n"
        "print((m.predict(x[:, None]) == miss).mean(), m.serialize() == usual.serialize())",
        "0.997 True"),
}


@pytest.mark.parametrize("case", FIRST_CALLS)
def test_first_calls_in_a_fresh_interpreter(case):
    code, expected = FIRST_CALLS[case]
    result = subprocess.run([sys.executable, "-c", "import numpy as np, gravelwick\n" + code],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == expected
