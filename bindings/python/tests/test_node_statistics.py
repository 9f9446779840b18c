"""Regression node statistics are those of each node's own training rows.

Every node's sample count, variance, impurity and gain, every oblivious level's
impurity and gain, and every leaf value are checked against exact references: the
training rows are routed through the exported tree, and each node's sums are taken
exactly (float64 values are dyadic rationals, so they are summed as integers over a
common power of two). The tolerances allow for the rounding of the node's own targets
only, so a node whose statistics were taken about a centre that other rows' targets
chose (far populations, subtotals, huge offsets) fails here.
"""
import json
import math
from fractions import Fraction

import numpy as np
import pytest

import gravelwick
from bootstrap_draws import draws, member_seed, out_of_bag

RELATIVE = Fraction(1, 10**9)


# ---------------------------------------------------------------------------
# Fixtures: (x, y, extra training options)


def _signal(rng, n):
    x = rng.normal(size=(n, 3))
    return x, 3.0 * x[:, 0] - 2.0 * x[:, 1] * x[:, 2] + rng.normal(size=n)


def ordinary():
    rng = np.random.default_rng(21)
    x, y = _signal(rng, 2000)
    flag = (rng.random(2000) < 0.3).astype(float)
    return np.column_stack([x, flag]), y + 2.0 * flag, {}


def far_populations(share, offset):
    def build():
        rng = np.random.default_rng(0)
        x, y = _signal(rng, 2000)
        far = rng.random(2000) < share
        return np.column_stack([x, far]), y + offset * far, {}

    return build


def subtotals(stride):
    # n = 1025 * stride rows with a subtotal every stride-th row, so 1,025 evenly spaced
    # rows (i * n / 1025) are all subtotals.
    def build():
        n = 1025 * stride
        rng = np.random.default_rng(7)
        x, y = _signal(rng, n)
        subtotal = np.arange(n) % stride == 0
        return np.column_stack([x, subtotal]), y + 1e9 * subtotal, {}

    return build


def offset_1e12():
    rng = np.random.default_rng(1)
    x, y = _signal(rng, 1000)
    return x, y + 1e12, {"max_depth": 3}


def timestamps():
    # Nanoseconds around 1.7e18 (every float there is an integer, a multiple of 256).
    rng = np.random.default_rng(2)
    x, y = _signal(rng, 1000)
    return x, 1.7e18 + np.round(1.5e5 * y), {}


def below_2_53():
    rng = np.random.default_rng(3)
    x, y = _signal(rng, 1000)
    return x, 2.0**53 - 1.0 - np.round(1e4 * (y - y.min())), {}


def small_integers(offset):
    # Integer features and targets: many tied bins, sums and gains.
    def build():
        rng = np.random.default_rng(103)
        x = rng.integers(0, 6, size=(301, 3)).astype(float)
        z = rng.integers(0, 9, size=301).astype(float)
        return x, z + offset, {}

    return build


def near_float_max():
    x = np.arange(8.0)[:, None]
    y = np.array([1.3, 1.3, 1.5, 1.6, 1.6, 1.7, 1.7, 1.79]) * 1e308
    return x, y, {"max_depth": 2}


def both_signs_huge():
    x = np.arange(8.0)[:, None]
    return x, np.array([-5e307] * 4 + [5e307] * 4), {}


def huge_step():
    rng = np.random.default_rng(4)
    flag = (rng.random(400) < 0.5).astype(float)
    x = np.column_stack([flag, rng.normal(size=(400, 2))])
    return x, 1e12 * flag, {"max_depth": 6}


def equal_targets():
    return np.random.default_rng(5).normal(size=(600, 3)), np.full(600, 0.1), {}


def fractions_rounded_together(offset, step):
    # 45% of the rows are fractions, the rest offset + step * round(8 * x1), marked
    # by a column: the first centre sits with the large targets, and every fraction's
    # difference from it rounds to one value.
    def build():
        rng = np.random.default_rng(6)
        x = rng.normal(size=(2000, 2))
        far = rng.random(2000) < 0.55
        near = 0.3 * x[:, 0] + 0.05 * rng.normal(size=2000)
        y = np.where(far, offset + step * np.round(8 * x[:, 1]), near)
        return np.column_stack([x, far]), y, {}

    return build


def squares_overflow():
    # The first centre is 0. The positive rows' squares overflow about it, though their
    # mean squared does not; about their own centre they stay finite. The variance of
    # any sample holding both signs overflows.
    y = np.array([-3.2e154 + j * 1e150 for j in range(4)] + [1.2e154 + k * 1e150 for k in range(5)])
    marker = (y > 0.0).astype(float)
    return np.column_stack([marker, np.arange(9.0)]), y, {}


FIXTURES = {
    "ordinary": ordinary,
    "far_60pct_at_1e9": far_populations(0.6, 1e9),
    "far_50pct_at_1e12": far_populations(0.5, 1e12),
    "subtotals_every_25th_row": subtotals(25),
    "offset_1e12": offset_1e12,
    "timestamps_ns": timestamps,
    "integers_below_2_53": below_2_53,
    "small_integers_plus_1e9_8": small_integers(1e9 + 8),
    "near_float_max": near_float_max,
    "both_signs_5e307": both_signs_huge,
    "step_of_1e12": huge_step,
    "equal_targets": equal_targets,
    "fractions_beside_2_61": fractions_rounded_together(2.0**61 + 2.0**40, 2.0**20),
    "fractions_beside_ids_near_2_53": fractions_rounded_together(2.0**53 - 2.0**12, 1.0),
    "squares_overflow": squares_overflow,
}

LEARNERS = {
    **{
        f"dt-{tree_type}-{criterion}": {"algorithm": "dt", "tree_type": tree_type, "criterion": criterion}
        for tree_type in ("cart", "randomized", "oblivious")
        for criterion in ("mean", "median")
    },
    "rf-cart-mean": {"algorithm": "rf", "criterion": "mean", "n_trees": 4, "seed": 11},
    "rf-cart-median": {"algorithm": "rf", "criterion": "median", "n_trees": 4, "seed": 11},
    "rf-oblivious-mean": {"algorithm": "rf", "tree_type": "oblivious", "n_trees": 4, "seed": 11},
}

_built = {}


def _fixture(name):
    if name not in _built:
        x, y, options = FIXTURES[name]()
        _built[name] = (np.ascontiguousarray(x, dtype=float), np.ascontiguousarray(y, dtype=float), options)
    return _built[name]


def _train(x, y, learner, **options):
    settings = {"canaries": 0, **LEARNERS[learner], **options}
    return gravelwick.train(x, y, task="regression", **settings)


def _trees(model):
    return json.loads(model.to_ir_json())["model"]["trees"]


# ---------------------------------------------------------------------------
# Exact references


class _Rows:
    """Exact statistics of sets of rows of one target column."""

    def __init__(self, y):
        ratios = [float(v).as_integer_ratio() for v in y]
        self.scale = max(q for _, q in ratios)
        # y[i] == ints[i] / scale exactly.
        self.ints = np.array([p * (self.scale // q) for p, q in ratios], dtype=object)
        self.y = y

    def of(self, rows):
        v = sorted(self.ints[rows])
        n, q = len(v), self.scale
        s1 = sum(v)
        s2 = sum(i * i for i in v)
        half = n // 2
        stats = {
            "count": n,
            "mean": Fraction(s1, n * q),
            "sse": Fraction(n * s2 - s1 * s1, n * q * q),
            "median": Fraction(v[(n - 1) // 2] + v[n // 2], 2 * q),
            # Sum of absolute deviations from the median: the upper half minus the lower.
            "l1": Fraction(sum(v[n - half:]) - sum(v[:half]), q),
            "low": Fraction(v[0], q),
            "high": Fraction(v[-1], q),
            "magnitude": float(np.abs(self.y[rows]).max()),
        }
        stats["variance"] = stats["sse"] / n
        return stats

    def empty(self):
        return {"count": 0, "sse": Fraction(0), "l1": Fraction(0), "magnitude": 0.0}


def _loss(stats, criterion):
    return stats["sse"] if criterion == "mean" else stats["l1"]


def _ulp(value):
    return Fraction(float(np.spacing(abs(float(value)))))


def _sqrt(value):
    return Fraction(math.isqrt(value.numerator * value.denominator), value.denominator)


def _floor(count, magnitude, criterion):
    """What the rounding of a node's own targets, of at most this magnitude, may leave in
    a loss summed over `count` rows: the square of their ulp a row for squared errors
    (the node's mean itself rounds to a float), one ulp a row for absolute errors."""
    ulp = _ulp(magnitude)
    return count * (ulp * ulp if criterion == "mean" else ulp)


def _agree(reported, exact, tolerance, where):
    """A reported statistic equals the exact one within tolerance; one whose exact value
    overflows float64 may be reported as None (null) or as the infinity of its sign."""
    try:
        expected = float(exact)
    except OverflowError:
        expected = math.inf if exact > 0 else -math.inf
    if math.isinf(expected):
        assert reported is None or reported == expected, f"{where}: reported {reported!r}, exact overflows to {expected}"
        return
    assert reported is not None and math.isfinite(reported), f"{where}: reported {reported!r}, exact {expected!r}"
    error = abs(Fraction(reported) - exact)
    assert error <= tolerance, f"{where}: reported {reported!r}, exact {expected!r} (error {float(error):.3g})"


def _check_statistics(node, ref, criterion, where):
    """Variance (and impurity where reported) of a node against its own rows."""
    stats = node["stats"]
    assert stats["sample_count"] == ref["count"], f"{where}: sample_count {stats['sample_count']}, rows {ref['count']}"
    if ref["count"] == 0:
        return
    if ref["low"] == ref["high"]:
        assert stats["variance"] == 0.0, f"{where}: variance {stats['variance']!r} of equal targets"
    else:
        floor = _floor(1, ref["magnitude"], "mean")
        _agree(stats["variance"], ref["variance"], RELATIVE * ref["variance"] + floor, f"{where} variance")
        assert stats["variance"] is None or stats["variance"] >= 0.0, f"{where}: variance {stats['variance']!r}"
    if "impurity" in stats:
        loss = _loss(ref, criterion)
        floor = _floor(ref["count"], ref["magnitude"], criterion)
        _agree(stats["impurity"], loss, RELATIVE * loss + floor, f"{where} impurity")


def _check_gain(reported, parent, children, criterion, where):
    before = _loss(parent, criterion)
    after = sum(_loss(child, criterion) for child in children)
    floor = 2 * _floor(parent["count"], parent["magnitude"], criterion)
    _agree(reported, before - after, RELATIVE * before + floor, f"{where} gain")


def _check_leaf_value(leaf, ref, criterion, where):
    value = leaf["value"]
    if criterion == "mean":
        exact, tolerance = ref["mean"], 4 * _ulp(ref["mean"]) + RELATIVE * _sqrt(ref["variance"])
    else:
        exact, tolerance = ref["median"], 2 * _ulp(ref["median"])
    assert value is not None and math.isfinite(value), f"{where} value: {value!r}, exact {float(exact)!r}"
    error = abs(Fraction(value) - exact)
    assert error <= tolerance, f"{where} value: {value!r}, exact {float(exact)!r} (error {float(error):.3g})"


# ---------------------------------------------------------------------------
# Routing training rows through the exported trees


def _passes(split, x):
    """Whether each row passes a split's test ("<=" of a numeric bin, true of a boolean)."""
    column = x[:, split["feature_index"]]
    if split["split_type"] == "numeric_bin_threshold":
        assert split["operator"] == "<="
        # A training value's bin is at most threshold_bin exactly when the value is at
        # most that bin's upper bound.
        return column <= split["threshold_upper_bound"]
    assert split["split_type"] == "boolean_test", split
    return column != 0.0


def _node_rows(tree, x):
    nodes = {node["node_id"]: node for node in tree["nodes"]}
    rows = {tree["root_node_id"]: np.arange(len(x))}
    pending = [tree["root_node_id"]]
    while pending:
        node = nodes[pending.pop()]
        if node["kind"] == "leaf":
            continue
        assert node["kind"] == "binary_branch", node["kind"]
        here = rows[node["node_id"]]
        passed = _passes(node["split"], x[here])
        left = passed if node["split"].get("true_child_semantics", "left") == "left" else ~passed
        rows[node["children"]["left"]] = here[left]
        rows[node["children"]["right"]] = here[~left]
        pending += [node["children"]["left"], node["children"]["right"]]
    assert rows.keys() == nodes.keys()
    return nodes, rows


def _leaf_indexes(tree, x):
    index = np.zeros(len(x), dtype=np.int64)
    for level in tree["levels"]:
        split = level["split"]
        bits = np.where(_passes(split, x), split["bit_when_true"], split["bit_when_false"])
        index = 2 * index + bits
    return index


def _level_losses(tree, reference, leaf_index, criterion):
    """Loss of the rows before any level, then summed over each level's cells."""
    depth = tree["depth"]
    losses = [_loss(reference.of(np.arange(len(leaf_index))), criterion)]
    for k in range(depth):
        cells = leaf_index >> (depth - 1 - k)
        losses.append(sum(_loss(reference.of(np.flatnonzero(cells == c)), criterion) for c in np.unique(cells)))
    return losses


def _bin_bounds(document):
    """Each numeric feature's bin upper bounds, indexed by bin, from the model's binning."""
    bounds = {}
    for feature in document["preprocessing"]["numeric_binning"]["features"]:
        if feature["kind"] != "numeric":
            continue
        boundaries = sorted(feature["boundaries"], key=lambda b: b["bin"])
        assert [b["bin"] for b in boundaries] == list(range(len(boundaries))), feature
        bounds[feature["feature_index"]] = np.array([b["upper_bound"] for b in boundaries])
    return bounds


def _scored_from_histograms(split, criterion):
    """Whether a level's split was scored from per-leaf histograms of the column's bins."""
    return criterion == "mean" and split["split_type"] == "numeric_bin_threshold"


def _level_gain(split, x, reference, cells, criterion, bounds, min_leaf):
    """Exact gain of a level whose split divides the rows already grouped into `cells`.

    A cell counts when both of its sides hold at least `min_leaf` rows. Under the mean
    criterion a numeric split is scored from each cell's histogram of the column's bins,
    where a cell adds its gain to the threshold bin only when its rows fill at least two
    bins, that bin among them; the threshold then divides every cell, but the gain is
    that of the counted cells alone. When no cell counts, the column was scored by a
    scan over every cell with both sides valid."""
    passed = _passes(split, x)
    histogram = _scored_from_histograms(split, criterion)
    if histogram:
        upper = bounds[split["feature_index"]]
        threshold = split["threshold_bin"]
        assert upper[threshold] == split["threshold_upper_bound"], split
        # A training value v lies in bin b when upper[b - 1] < v <= upper[b].
        bins = np.searchsorted(upper, x[:, split["feature_index"]], side="left")
        assert bins.max() < len(upper), "a training value lies above the last bin"
    every_valid_cell, counted_cells = Fraction(0), Fraction(0)
    for c in np.unique(cells):
        rows = np.flatnonzero(cells == c)
        left, right = rows[passed[rows]], rows[~passed[rows]]
        if min(len(left), len(right)) < min_leaf:
            continue
        gain = _loss(reference.of(rows), criterion) - sum(_loss(reference.of(side), criterion) for side in (left, right))
        every_valid_cell += gain
        if histogram:
            filled = np.unique(bins[rows])
            if len(rows) >= 2 and len(filled) >= 2 and threshold in filled:
                counted_cells += gain
    return counted_cells if histogram and counted_cells > 0 else every_valid_cell


# ---------------------------------------------------------------------------
# Checks of a single tree against its own rows


def _check_node_tree(tree, x, reference, criterion):
    nodes, rows = _node_rows(tree, x)
    refs = {i: reference.of(r) if len(r) else reference.empty() for i, r in rows.items()}
    for i, node in nodes.items():
        where = f"node {i}"
        _check_statistics(node, refs[i], criterion, where)
        if node["kind"] == "leaf":
            _check_leaf_value(node["leaf"], refs[i], criterion, where)
        else:
            children = [refs[node["children"][side]] for side in ("left", "right")]
            _check_gain(node["stats"]["gain"], refs[i], children, criterion, where)


def _check_oblivious_tree(tree, x, reference, criterion, bounds, min_leaf):
    leaf_index = _leaf_indexes(tree, x)
    assert len(tree["leaves"]) == 2 ** tree["depth"]
    for leaf in tree["leaves"]:
        rows = np.flatnonzero(leaf_index == leaf["leaf_index"])
        ref = reference.of(rows) if len(rows) else reference.empty()
        where = f"leaf {leaf['leaf_index']}"
        _check_statistics(leaf, ref, criterion, where)
        if len(rows):
            _check_leaf_value(leaf["leaf"], ref, criterion, where)
    losses = _level_losses(tree, reference, leaf_index, criterion)
    floor = _floor(len(x), float(np.abs(reference.y).max()), criterion)
    depth = tree["depth"]
    for k, level in enumerate(tree["levels"]):
        stats = level["stats"]
        assert stats["sample_count"] == len(x)
        _agree(stats["impurity"], losses[k + 1], RELATIVE * losses[k + 1] + floor, f"level {k} impurity")
        # The cells of the levels above this one.
        cells = leaf_index >> (depth - k)
        gain = _level_gain(level["split"], x, reference, cells, criterion, bounds, min_leaf)
        _agree(stats["gain"], gain, RELATIVE * losses[k] + 2 * floor, f"level {k} gain")


# ---------------------------------------------------------------------------
# Forest members


def _member_draws(tree, x, seed, t):
    """The rows member t of a forest trained with `seed` drew, checked against the
    sample counts of its leaves."""
    drawn = draws(len(x), member_seed(seed, t))
    if tree["representation"] == "oblivious_levels":
        index = _leaf_indexes(tree, x[drawn])
        counts = {leaf["leaf_index"]: leaf["stats"]["sample_count"] for leaf in tree["leaves"]}
        reached = {i: int(np.count_nonzero(index == i)) for i in counts}
    else:
        nodes, rows = _node_rows(tree, x[drawn])
        counts = {i: node["stats"]["sample_count"] for i, node in nodes.items() if node["kind"] == "leaf"}
        reached = {i: len(rows[i]) for i in counts}
    assert reached == counts, f"member {t}: its draws reach its leaves {reached}, it counted {counts}"
    return drawn


def _member_values(tree, x):
    """A member's leaf value for every row of x."""
    values = np.empty(len(x))
    if tree["representation"] == "oblivious_levels":
        by_index = {leaf["leaf_index"]: leaf["leaf"]["value"] for leaf in tree["leaves"]}
        for i, index in enumerate(_leaf_indexes(tree, x)):
            values[i] = by_index[int(index)]
        return values
    nodes, rows = _node_rows(tree, x)
    for i, node in nodes.items():
        if node["kind"] == "leaf":
            values[rows[i]] = node["leaf"]["value"]
    return values


# Without the draws, what a member's nodes must satisfy against the training rows
# routed to them.


def _within(reported, bound, floor, where):
    """reported <= bound (a Fraction), allowing for the rounding of the node's targets."""
    if reported is None:
        try:
            float(bound)
        except OverflowError:
            return
        raise AssertionError(f"{where}: reported None, bound {float(bound)!r}")
    assert Fraction(reported) <= bound * (1 + RELATIVE) + floor, f"{where}: {reported!r} exceeds {float(bound)!r}"


def _check_member_node(stats, leaf, reference, rows, criterion, where):
    """A member's node drew its rows from the training rows routed to it: its variance
    lies between 0 and a quarter of their range squared (0 when they are all equal), its
    impurity within the matching bound and its leaf value between their least and
    greatest target. Returns the exact statistics of those routed rows."""
    if stats["sample_count"] == 0:
        return reference.empty()
    assert len(rows), f"{where}: {stats['sample_count']} rows, but no training row reaches it"
    ref = reference.of(rows)
    spread = ref["high"] - ref["low"]
    variance = stats["variance"]
    if spread == 0:
        assert variance == 0.0, f"{where}: variance {variance!r} of equal targets"
    elif variance is not None:
        assert variance >= 0.0, f"{where}: variance {variance!r}"
        _within(variance, spread * spread / 4, _floor(1, ref["magnitude"], "mean"), f"{where} variance")
    if stats.get("impurity") is not None:
        per_row = spread * spread / 4 if criterion == "mean" else spread / 2
        floor = _floor(stats["sample_count"], ref["magnitude"], criterion)
        _within(stats["impurity"], stats["sample_count"] * per_row, floor, f"{where} impurity")
    if leaf is not None:
        value = leaf["value"]
        assert value is not None, where
        slack = 2 * _ulp(ref["magnitude"])
        assert ref["low"] - slack <= Fraction(value) <= ref["high"] + slack, (
            f"{where} value {value!r} outside [{float(ref['low'])!r}, {float(ref['high'])!r}]"
        )
    return ref


def _leaf_loss(stats):
    """A mean-criterion leaf's squared error from its reported variance."""
    if stats["sample_count"] == 0:
        return 0.0
    variance = stats["variance"]
    return None if variance is None else stats["sample_count"] * variance


def _consistent(reported, parts, floor, where):
    """reported == parts[0] - sum(parts[1:]) within 1e-9 of parts[0] plus `floor`,
    where every one of them is finite."""
    if reported is None or any(p is None or not math.isfinite(p) for p in parts):
        return
    expected = Fraction(parts[0]) - sum(Fraction(p) for p in parts[1:])
    assert abs(Fraction(reported) - expected) <= RELATIVE * abs(Fraction(parts[0])) + floor, (
        f"{where}: {reported!r}, but its parts give {float(expected)!r} from {parts}"
    )


def _check_member_node_tree(tree, x, reference, criterion):
    nodes, rows = _node_rows(tree, x)
    for i, node in nodes.items():
        where = f"node {i}"
        stats = node["stats"]
        ref = _check_member_node(stats, node.get("leaf"), reference, rows[i], criterion, where)
        if node["kind"] == "leaf":
            continue
        children = [nodes[node["children"][side]] for side in ("left", "right")]
        assert stats["sample_count"] == sum(c["stats"]["sample_count"] for c in children), where
        floor = _floor(stats["sample_count"], ref["magnitude"], criterion)
        if criterion == "mean":
            _consistent(stats["impurity"], [_leaf_loss(stats)], floor, f"{where} impurity against count * variance")
            losses = [c["stats"]["impurity"] if c["kind"] != "leaf" else _leaf_loss(c["stats"]) for c in children]
        else:
            losses = [c["stats"].get("impurity") for c in children]
        _consistent(stats["gain"], [stats["impurity"], *losses], 2 * floor, f"{where} gain against the impurities")


def _at_most(reported, before, after, floor, where):
    """reported <= before - after within 1e-9 of before plus `floor`, where every one of
    them is finite."""
    if reported is None or any(p is None or not math.isfinite(p) for p in (before, after)):
        return
    drop = Fraction(before) - Fraction(after)
    assert Fraction(reported) <= drop + RELATIVE * abs(Fraction(before)) + floor, (
        f"{where}: {reported!r} exceeds the drop {float(drop)!r} from {before!r} to {after!r}"
    )


def _check_member_oblivious_tree(tree, x, reference, criterion, min_leaf):
    leaf_index = _leaf_indexes(tree, x)
    for leaf in tree["leaves"]:
        rows = np.flatnonzero(leaf_index == leaf["leaf_index"])
        _check_member_node(leaf["stats"], leaf["leaf"], reference, rows, criterion, f"leaf {leaf['leaf_index']}")
    levels = [level["stats"] for level in tree["levels"]]
    count = sum(leaf["stats"]["sample_count"] for leaf in tree["leaves"])
    assert all(stats["sample_count"] == count for stats in levels)
    floor = _floor(count, float(np.abs(reference.y).max()), criterion)
    if criterion == "mean" and levels:
        leaf_losses = [_leaf_loss(leaf["stats"]) for leaf in tree["leaves"]]
        if None not in leaf_losses:
            _consistent(levels[-1]["impurity"], [sum(leaf_losses)], floor, "last level impurity against its leaves")
    for k, stats in enumerate(levels):
        assert stats["gain"] is None or stats["gain"] > 0, f"level {k} gain {stats['gain']!r}"
    for k in range(1, len(levels)):
        parts = [levels[k - 1]["impurity"], levels[k]["impurity"]]
        if _scored_from_histograms(tree["levels"][k]["split"], criterion) or min_leaf > 1:
            # Only some cells' gains count (see _level_gain), each of them part of the drop.
            _at_most(levels[k]["gain"], *parts, 2 * floor, f"level {k} gain against the impurities")
        else:
            _consistent(levels[k]["gain"], parts, 2 * floor, f"level {k} gain against the impurities")


# ---------------------------------------------------------------------------
# The table


@pytest.mark.parametrize("learner", LEARNERS)
@pytest.mark.parametrize("fixture", FIXTURES)
def test_node_statistics_are_those_of_the_nodes_own_rows(fixture, learner):
    x, y, options = _fixture(fixture)
    model = _train(x, y, learner, **options)
    document = json.loads(model.to_ir_json())
    bounds = _bin_bounds(document)
    min_leaf = document["training_metadata"]["min_samples_leaf"]
    reference = _Rows(y)
    settings = LEARNERS[learner]
    criterion = settings["criterion"] if "criterion" in settings else "mean"
    forest = settings["algorithm"] == "rf"
    for t, tree in enumerate(document["model"]["trees"]):
        try:
            if tree["representation"] != "oblivious_levels":
                check = _check_member_node_tree if forest else _check_node_tree
                check(tree, x, reference, criterion)
            elif forest:
                _check_member_oblivious_tree(tree, x, reference, criterion, min_leaf)
            else:
                _check_oblivious_tree(tree, x, reference, criterion, bounds, min_leaf)
            if forest:
                # A member against the rows it drew, as a single tree against its own.
                drawn = _member_draws(tree, x, settings["seed"], t)
                sample = _Rows(y[drawn])
                if tree["representation"] != "oblivious_levels":
                    _check_node_tree(tree, x[drawn], sample, criterion)
                else:
                    _check_oblivious_tree(tree, x[drawn], sample, criterion, bounds, min_leaf)
        except AssertionError as error:
            raise AssertionError(f"tree {t}: {error}") from None


# ---------------------------------------------------------------------------
# Properties of whole models


@pytest.mark.parametrize("constant", [8.0, 16.0, 1e9 + 8.0])
@pytest.mark.parametrize("learner", LEARNERS)
def test_a_constant_added_to_the_targets_keeps_the_tree(learner, constant):
    x, z, _ = small_integers(0.0)()
    base = _trees(_train(x, z, learner))
    shifted = _trees(_train(x, z + constant, learner))
    tolerance = 4 * np.spacing(constant + z.max())

    def compare(a, b, path):
        if isinstance(a, dict):
            assert a.keys() == b.keys(), path
            for key in a:
                if key in ("variance", "impurity", "gain"):
                    assert b[key] == pytest.approx(a[key], rel=1e-9, abs=1e-9), f"{path}.{key}"
                elif key == "value" and a.get("prediction_kind") == "regression_value":
                    assert abs(b[key] - (a[key] + constant)) <= tolerance, f"{path}.value"
                else:
                    compare(a[key], b[key], f"{path}.{key}")
        elif isinstance(a, list):
            assert len(a) == len(b), f"{path}: {len(a)} entries, shifted {len(b)}"
            for i, (left, right) in enumerate(zip(a, b)):
                compare(left, right, f"{path}[{i}]")
        else:
            assert a == b, f"{path}: {a!r}, shifted {b!r}"

    sizes = [len(tree.get("nodes", tree.get("leaves"))) for tree in base]
    shifted_sizes = [len(tree.get("nodes", tree.get("leaves"))) for tree in shifted]
    assert shifted_sizes == sizes, f"node or leaf counts {sizes}, shifted {shifted_sizes}"
    compare(base, shifted, "trees")


@pytest.mark.parametrize("learner", [name for name in LEARNERS if "oblivious" in name])
def test_oblivious_levels_stop_once_every_leaf_is_pure(learner):
    # The first column splits the targets into 0 and 1e12: one level leaves every leaf
    # pure, so no other level gains anything. Forest members see every column.
    x, y, options = _fixture("step_of_1e12")
    if LEARNERS[learner]["algorithm"] == "rf":
        options = {**options, "max_features": "all"}
    for t, tree in enumerate(_trees(_train(x, y, learner, **options))):
        levels = [(level["split"]["feature_index"], level["stats"]["impurity"]) for level in tree["levels"]]
        assert levels == [(0, 0.0)], f"tree {t}: levels (feature, impurity) {levels}"
        assert [leaf["stats"]["variance"] for leaf in tree["leaves"]] == [0.0, 0.0]


def test_the_out_of_bag_score_of_equal_targets_is_absent():
    x, y, _ = _fixture("equal_targets")
    forest = gravelwick.train(x, y, algorithm="rf", task="regression", n_trees=10, compute_oob=True, seed=1)
    assert forest.oob_score is None
    assert "oob_score" not in json.loads(forest.to_ir_json())["training_metadata"]
    # Different targets keep their score.
    varied = gravelwick.train(x, x[:, 0], algorithm="rf", task="regression", n_trees=10, compute_oob=True, seed=1)
    assert varied.oob_score > 0.5


@pytest.mark.parametrize("fixture", ["far_60pct_at_1e9", "far_50pct_at_1e12", "subtotals_every_25th_row"])
def test_ordinary_rows_beside_far_rows_are_fitted(fixture):
    # With the default settings (canaries included), the rows far from zero must not
    # stop the tree before it fits the others.
    x, y, _ = _fixture(fixture)
    model = gravelwick.train(x, y, task="regression")
    near = x[:, 3] == 0.0
    residual = y[near] - model.predict(x[near])
    centred = y[near] - y[near].mean()
    score = 1.0 - residual @ residual / (centred @ centred)
    assert score > 0.5, f"R^2 of the rows near zero: {score:.3f} ({model.tree_structure()['node_count']} nodes)"


@pytest.mark.parametrize("tree_type", ["cart", "randomized"])
def test_rows_whose_differences_round_together_split_on_their_own_structure(tree_type):
    # The far rows' targets round every near row's difference from the first centre to
    # one value; the near rows must be fitted as well as when the far rows sit near.
    rng = np.random.default_rng(8)
    x = rng.normal(size=(4000, 2))
    far = rng.random(4000) < 0.55
    near = 0.3 * x[:, 0] + 0.05 * rng.normal(size=4000)
    table = np.column_stack([x, far])

    def near_rows_r2(far_value):
        y = np.where(far, far_value + 2.0**20 * np.round(8 * x[:, 1]), near)
        model = gravelwick.train(table, y, task="regression", tree_type=tree_type, canaries=0)
        residual = near[~far] - model.predict(table[~far])
        centred = near[~far] - near[~far].mean()
        return 1.0 - residual @ residual / (centred @ centred)

    brought_near = near_rows_r2(0.0)
    assert brought_near > 0.9
    assert near_rows_r2(2.0**61 + 2.0**40) == pytest.approx(brought_near, abs=0.01)


def _exact_oob_score(forest, x, y, seed):
    """R^2 of the members' mean vote on the rows they left out, in exact arithmetic."""
    votes = [Fraction(0)] * len(x)
    counts = np.zeros(len(x), dtype=np.int64)
    for t, tree in enumerate(_trees(forest)):
        drawn = _member_draws(tree, x, seed, t)
        left_out = out_of_bag(len(x), drawn)
        for row, value in zip(left_out, _member_values(tree, x[left_out])):
            votes[row] += Fraction(value)
            counts[row] += 1
    voted = np.flatnonzero(counts)
    targets = [Fraction(y[row]) for row in voted]
    mean = sum(targets) / len(voted)
    residual = sum((target - votes[row] / counts[row]) ** 2 for target, row in zip(targets, voted))
    total = sum((target - mean) ** 2 for target in targets)
    return 1 - residual / total


@pytest.mark.parametrize("offset", [0.0, 3e13, 1e15, 2.0**52])
def test_the_out_of_bag_score_is_that_of_the_members_votes(offset):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(2000, 3))
    near = np.round(10 * x[:, 0]) + rng.integers(0, 20, 2000)
    y = near + offset
    assert np.array_equal(y - offset, near)
    options = {"n_trees": 10, "compute_oob": True, "seed": 1, "canaries": 0, "max_depth": 6}
    forest = gravelwick.train(x, y, algorithm="rf", task="regression", **options)
    exact = _exact_oob_score(forest, x, y, 1)
    assert forest.oob_score == pytest.approx(float(exact), rel=1e-9)
    # The members' leaves round at large offsets, which moves the score a little.
    unshifted = gravelwick.train(x, near, algorithm="rf", task="regression", **options)
    assert forest.oob_score == pytest.approx(unshifted.oob_score, abs=1e-3)
