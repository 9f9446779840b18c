"""Every public entry point works as the first call after `import gravelwick`.

The module loads NumPy's C API on first use, not when it is imported, so each
entry point must work in a process where nothing has used the module yet. This
process trains the models and writes them (JSON text and compiled artifact)
with the input data; each case then runs in a fresh interpreter that imports
the module, reads what it needs, makes its calls and prints the result, which
must equal the result of the same code run here.
"""

import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import gravelwick

# Models written by the fixture: name -> train arguments beyond x and y.
MODELS = {
    "dt_class": dict(max_depth=4),
    "dt_reg": dict(task="regression", max_depth=4),
    "rf_class": dict(algorithm="rf", n_trees=4, seed=3, max_depth=3),
    "rf_reg": dict(algorithm="rf", task="regression", n_trees=4, seed=3, max_depth=3),
    "gbm_class": dict(algorithm="gbm", n_trees=4, max_depth=2),
    "gbm_reg": dict(algorithm="gbm", task="regression", n_trees=4, max_depth=2),
    "oblivious": dict(tree_type="oblivious", max_depth=2),
    # Trained on 0/1 features: a model that binary and sparse input fits.
    "gbm_binary": dict(algorithm="gbm", n_trees=4, max_depth=2),
}
CLASSIFIERS = ["dt_class", "rf_class", "gbm_class", "oblivious", "gbm_binary"]

# How a case loads the stored model `m` before its first use of it.
LOADERS = {
    "deserialize": "m = gravelwick.Model.deserialize(read_text('{model}.json'))",
    "deserialize_compiled": "m = gravelwick.OptimizedModel.deserialize_compiled(read_bytes('{model}.gwca'))",
    "optimize_inference": "m = gravelwick.Model.deserialize(read_text('{model}.json')).optimize_inference()",
}

# Every input kind, as code that binds `x` (3 features) from the stored data.
# Nothing here touches the module except the Table kinds, whose construction
# then comes first. Kinds read from binary.npy hold only 0 and 1.
INPUTS = {
    "float64": "import numpy as np; x = np.load(path('x.npy'))",
    "float64 fortran order": "import numpy as np; x = np.asfortranarray(np.load(path('x.npy')))",
    "float64 0/1": "import numpy as np; x = np.load(path('binary.npy'))",
    "float64 strided view": "import numpy as np; x = np.repeat(np.load(path('x.npy')), 2, axis=0)[::2]",
    "float32": "import numpy as np; x = np.load(path('x.npy')).astype(np.float32)",
    "int64": "import numpy as np; x = (np.load(path('x.npy')) * 4).astype(np.int64)",
    "int32": "import numpy as np; x = (np.load(path('x.npy')) * 4).astype(np.int32)",
    "bool": "import numpy as np; x = np.load(path('binary.npy')) > 0",
    "list of rows": "x = read_json('x.json')",
    "dict of columns": "x = {f'f{i}': list(c) for i, c in enumerate(zip(*read_json('x.json')))}",
    "polars": "import numpy as np, polars as pl; x = pl.DataFrame(np.load(path('x.npy')))",
    "polars lazy": "import numpy as np, polars as pl; x = pl.DataFrame(np.load(path('x.npy'))).lazy()",
    "pyarrow": "import numpy as np, pyarrow as pa; v = np.load(path('x.npy')); "
    "x = pa.table({f'f{i}': v[:, i] for i in range(v.shape[1])})",
    "scipy csr": "import numpy as np, scipy.sparse as sp; x = sp.csr_matrix(np.load(path('binary.npy')))",
    "scipy csc": "import numpy as np, scipy.sparse as sp; x = sp.csc_matrix(np.load(path('binary.npy')))",
    "Table": "import numpy as np; x = gravelwick.Table(np.load(path('x.npy')))",
    "sparse Table": "import numpy as np, scipy.sparse as sp; "
    "x = gravelwick.Table(sp.csr_matrix(np.load(path('binary.npy'))))",
}
# Single rows: prediction input only.
ROW_INPUTS = {
    "float64 row": "import numpy as np; x = np.load(path('x.npy'))[0]",
    "list row": "x = read_json('x.json')[0]",
    "dict row": "x = {f'f{i}': v for i, v in enumerate(read_json('x.json')[0])}",
}
# Targets for training, bound to `y` (class labels unless named otherwise).
TARGETS = {
    "int64": "import numpy as np; y = np.load(path('y_class.npy'))",
    "float64 regression": "import numpy as np; y = np.load(path('y_reg.npy'))",
    "bool": "import numpy as np; y = np.load(path('y_class.npy')) > 0",
    "uint64": "import numpy as np; y = np.load(path('y_class.npy')).astype(np.uint64)",
    "strings": "import numpy as np; y = np.where(np.load(path('y_class.npy')) > 0, 'yes', 'no')",
    "list": "y = read_json('y_class.json')",
    "column vector": "import numpy as np; y = np.load(path('y_class.npy')).reshape(-1, 1)",
    "polars": "import numpy as np, polars as pl; y = pl.Series(np.load(path('y_class.npy')))",
    "pyarrow": "import numpy as np, pyarrow as pa; y = pa.array(np.load(path('y_class.npy')))",
}

# Calls on a loaded model, for every loader unless the case says otherwise.
MODEL_CALLS = {
    "tree_count": "m.tree_count",
    "tree_structure": "m.tree_structure(1)",
    "tree_prediction_stats": "m.tree_prediction_stats(1)",
    "tree_node": "m.tree_node(2, 1)",
    "to_dataframe": "m.to_dataframe()",
    "to_ir_json": "m.to_ir_json()",
    "serialize": "m.serialize(pretty=True)",
    "properties": "{name: getattr(m, name) for name in PROPERTIES}",
}
PROPERTIES = [
    "algorithm", "task", "criterion", "tree_type", "canaries", "max_depth", "min_samples_split",
    "min_samples_leaf", "n_trees", "max_features", "seed", "compute_oob", "oob_score", "learning_rate",
    "bootstrap", "top_gradient_fraction", "other_gradient_fraction",
]

PRELUDE = textwrap.dedent(
    """
    import json, os
    PROPERTIES = {properties!r}
    def path(name): return os.path.join({directory!r}, name)
    def read_text(name):
        with open(path(name)) as f: return f.read()
    def read_bytes(name):
        with open(path(name), 'rb') as f: return f.read()
    def read_json(name): return json.loads(read_text(name))
    """
)

# Turns a result into JSON text, so that the child's and this process's
# results compare exactly (NaN included).
EMIT = textwrap.dedent(
    """
    def plain(value):
        import numpy as np
        if isinstance(value, np.ndarray):
            return {'dtype': value.dtype.str, 'shape': list(value.shape), 'values': value.tolist()}
        if isinstance(value, (gravelwick.Model, gravelwick.OptimizedModel)):
            return {'model': value.serialize()}
        if isinstance(value, gravelwick.Table):
            # What the table read, seen through a stored model's predictions
            # (a sparse table holds only binary features).
            probe = 'gbm_binary' if value.kind == 'sparse' else 'gbm_class'
            probe = gravelwick.Model.deserialize(read_text(probe + '.json'))
            return {'table': [value.kind, value.n_rows, value.n_features, value.canaries],
                    'predictions': probe.predict(value).tolist()}
        if hasattr(value, 'to_dicts'):
            return {'columns': value.columns, 'rows': value.to_dicts()}
        if hasattr(value, 'to_pylist'):
            return {'columns': value.column_names, 'rows': value.to_pylist()}
        if isinstance(value, (list, tuple)):
            return [plain(v) for v in value]
        return value
    def emit(value): return json.dumps(plain(value), default=repr)
    """
)


def model_cases():
    for loader, load in LOADERS.items():
        for model in MODELS:
            setup = load.format(model=model) + "\n" + INPUTS["float64 0/1" if model.endswith("binary") else "float64"]
            yield f"{loader}-{model}-predict", setup, "m.predict(x)"
            if model in CLASSIFIERS:
                yield f"{loader}-{model}-predict_proba", setup, "m.predict_proba(x)"
        if loader == "optimize_inference":
            continue  # its introspection is that of the OptimizedModel deserialize_compiled gives
        for name, call in MODEL_CALLS.items():
            yield f"{loader}-{name}", load.format(model="rf_class"), call
        for name in ["tree_level(1)", "tree_leaf(3)", "to_dataframe(0)"]:
            yield f"{loader}-oblivious-{name}", load.format(model="oblivious"), f"m.{name}"
    yield ("deserialize_compiled-serialize_compiled", LOADERS["deserialize_compiled"].format(model="gbm_reg"),
           "m.serialize_compiled()")
    yield "deserialize", "", "gravelwick.Model.deserialize(read_text('gbm_class.json'))"
    # A document whose bin bounds JSON writes as null (NaN, +inf and -inf in the features).
    yield ("deserialize-non-finite bounds", "import numpy as np; x = np.load(path('x_non_finite.npy'))",
           "gravelwick.Model.deserialize(read_text('non_finite.json')).predict_proba(x)")
    yield "deserialize_compiled", "", "gravelwick.OptimizedModel.deserialize_compiled(read_bytes('gbm_class.gwca'))"


def input_cases():
    for kind, setup in {**INPUTS, **ROW_INPUTS}.items():
        # Sparse input fits only a model whose features are all binary.
        model = "gbm_binary" if "binary.npy" in setup else "gbm_class"
        for loader, load in LOADERS.items():
            yield f"{loader}-predict-{kind}", setup + "\n" + load.format(model=model), "m.predict(x)"
            yield f"{loader}-predict_proba-{kind}", setup + "\n" + load.format(model=model), "m.predict_proba(x)"


def training_cases():
    for model, options in MODELS.items():
        features = INPUTS["float64 0/1" if model.endswith("binary") else "float64"]
        target = TARGETS["float64 regression" if options.get("task") == "regression" else "int64"]
        yield f"train-{model}", features + "\n" + target, f"gravelwick.train(x, y, **{options!r})"
    for kind, setup in INPUTS.items():
        if kind.endswith("Table") or kind == "dict of columns":
            continue  # a Table as x takes no y (see train-table); a plain dict is no training input
        yield f"train-x-{kind}", setup + "\n" + TARGETS["int64"], "gravelwick.train(x, y, max_depth=3)"
        yield f"Table-x-{kind}", setup + "\n" + TARGETS["int64"], "gravelwick.Table(x, y)"
        yield f"Table-{kind}", setup, "[gravelwick.Table(x), gravelwick.Table(x, canaries=0, bins=8)]"
    for kind, setup in TARGETS.items():
        train = "gravelwick.train(x, y, algorithm='gbm', n_trees=3)"
        if kind == "strings":
            # String labels stay out of the stored model: compare predictions.
            yield f"train-y-{kind}", INPUTS["float64"] + "\n" + setup, train + ".predict(x)"
            continue  # a Table refuses them (an error case below)
        yield f"train-y-{kind}", INPUTS["float64"] + "\n" + setup, train
        yield f"Table-y-{kind}", INPUTS["float64"] + "\n" + setup, "gravelwick.Table(x, y)"
    for kind in ["float64", "scipy csr"]:
        setup = INPUTS[kind] + "\n" + TARGETS["int64"] + "\n" + "t = gravelwick.Table(x, y)"
        yield f"train-table-{kind}", setup, "gravelwick.train(t, max_depth=3)"
    # The out-of-bag score of targets far from zero, summed about their centre.
    yield ("train-rf_reg-out-of-bag score of offset targets",
           INPUTS["float64"] + "\n" + TARGETS["float64 regression"] + "\ny = y + 2.0**52",
           "gravelwick.train(x, y, compute_oob=True, **" + repr(MODELS["rf_reg"]) + ").oob_score")


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    """The directory holding the stored models and data."""
    directory = tmp_path_factory.mktemp("stored")
    rng = np.random.default_rng(21)
    x = rng.integers(0, 40, size=(120, 3)).astype(np.float64) * 0.25
    y_class = np.where(x[:, 0] + x[:, 1] > 10.0, 1, 0).astype(np.int64)
    y_reg = x[:, 0] * 2.0 - x[:, 2]
    binary = (rng.random((120, 3)) > 0.5).astype(np.float64)
    np.save(directory / "x.npy", x)
    np.save(directory / "binary.npy", binary)
    np.save(directory / "y_class.npy", y_class)
    np.save(directory / "y_reg.npy", y_reg)
    (directory / "x.json").write_text(json.dumps(x.tolist()))
    x_non_finite = x.copy()
    x_non_finite[::7, 0] = np.nan
    x_non_finite[::5, 1] = np.inf
    x_non_finite[::6, 2] = -np.inf
    np.save(directory / "x_non_finite.npy", x_non_finite)
    model = gravelwick.train(x_non_finite, y_class, algorithm="gbm", n_trees=4, max_depth=2)
    (directory / "non_finite.json").write_text(model.serialize())
    (directory / "y_class.json").write_text(json.dumps(y_class.tolist()))
    for name, options in MODELS.items():
        y = y_reg if options.get("task") == "regression" else y_class
        model = gravelwick.train(binary if name.endswith("binary") else x, y, **options)
        (directory / f"{name}.json").write_text(model.serialize())
        (directory / f"{name}.gwca").write_bytes(model.optimize_inference().serialize_compiled())
    return directory


def program(directory, setup, call, raises):
    prelude = PRELUDE.format(properties=PROPERTIES, directory=str(directory))
    if raises:
        call = textwrap.dedent(
            f"""
            try:
                result = {call}
            except Exception as error:
                result = ('raised', type(error).__name__, str(error))
            else:
                result = ('returned',)
            """
        )
    else:
        call = f"result = {call}"
    return "\n".join([prelude, EMIT, setup, call])


def start_fresh(directory, setup, call, raises):
    source = "import gravelwick\n" + program(directory, setup, call, raises) + "\nprint(emit(result))\n"
    return subprocess.Popen(
        [sys.executable, "-c", source], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )


class FreshRuns:
    """The fresh interpreters of the selected cases, started in case order from
    this thread, at most four running at a time; a case's finished process is
    kept until its test asks for it."""

    RUNNING = 4

    def __init__(self, directory, case_ids):
        self.directory = directory
        self.waiting = list(case_ids)
        self.running = {}
        self.finished = {}

    def _finish(self, case_id):
        process = self.running.pop(case_id)
        try:
            stdout, stderr = process.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            process.kill()
            stdout, stderr = process.communicate()
            stderr += "\n(killed after 120 s)"
        self.finished[case_id] = subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)

    def result(self, case_id):
        while case_id not in self.running and case_id not in self.finished:
            if len(self.running) == self.RUNNING:
                self._finish(next(iter(self.running)))
            started = self.waiting.pop(0)
            self.running[started] = start_fresh(self.directory, *CASES[started])
        if case_id in self.running:
            self._finish(case_id)
        return self.finished.pop(case_id)

    def close(self):
        for process in self.running.values():
            process.kill()
            process.communicate()


def run_here(directory, setup, call, raises):
    namespace = {"gravelwick": gravelwick}
    exec(program(directory, setup, call, raises), namespace)
    if raises:
        assert namespace["result"][0] == "raised"
    return namespace["emit"](namespace["result"])


def needs(setup):
    for module in ["polars", "pyarrow", "scipy"]:
        if module in setup:
            pytest.importorskip(module)


# First calls that raise.
FAILING_CALLS = {
    "predict-wrong width": (LOADERS["deserialize_compiled"].format(model="gbm_class") + "\nimport numpy as np",
                            "m.predict(np.zeros((2, 5)))"),
    "predict_proba-regressor": (LOADERS["deserialize_compiled"].format(model="gbm_reg") + "\n" + INPUTS["float64"],
                                "m.predict_proba(x)"),
    "Model-predict-sparse into numeric features": (
        INPUTS["scipy csr"] + "\n" + LOADERS["deserialize"].format(model="gbm_class"), "m.predict(x)"),
    "OptimizedModel-predict-sparse into numeric features": (
        INPUTS["scipy csr"] + "\n" + LOADERS["deserialize_compiled"].format(model="gbm_class"), "m.predict(x)"),
    "deserialize-invalid text": ("", "gravelwick.Model.deserialize('{}')"),
    "deserialize_compiled-invalid bytes": ("", "gravelwick.OptimizedModel.deserialize_compiled(b'junk')"),
    "train-dict of columns": (INPUTS["dict of columns"] + "\n" + TARGETS["list"], "gravelwick.train(x, y)"),
    "train-mismatched lengths": (INPUTS["float64"] + "\n" + TARGETS["int64"], "gravelwick.train(x, y[:5])"),
    "Table-string targets": (INPUTS["float64"] + "\n" + TARGETS["strings"], "gravelwick.Table(x, y)"),
    "Table-ragged rows": ("", "gravelwick.Table([[1.0, 2.0], [3.0]])"),
    "train-integer labels past float64": (INPUTS["float64"] + "\ny = np.array([2**53, 2**53 + 1] * 60)",
                                          "gravelwick.train(x, y)"),
    "train-gbm targets past float64": (INPUTS["float64"] + "\ny = np.where(np.arange(120) % 2, 1.7e308, -1.7e308)",
                                       "gravelwick.train(x, y, algorithm='gbm')"),
    "train-rf-NaN target": (INPUTS["float64"] + "\ny = np.arange(120.0)\ny[17] = np.nan",
                            "gravelwick.train(x, y, algorithm='rf', task='regression', n_trees=3, seed=5)"),
    "serialize-+inf and NaN bounds only": (
        INPUTS["float64"] + "\nx[:, 0] = np.where(np.arange(len(x)) % 2, np.inf, np.nan)\n" + TARGETS["int64"]
        + "\nm = gravelwick.train(x, y)",
        "m.serialize()"),
}


SUCCEEDING_CALLS = {
    case_id: (setup, call) for case_id, setup, call in [*model_cases(), *input_cases(), *training_cases()]
}
CASES = {
    **{case_id: (setup, call, False) for case_id, (setup, call) in SUCCEEDING_CALLS.items()},
    **{case_id: (setup, call, True) for case_id, (setup, call) in FAILING_CALLS.items()},
}


@pytest.fixture(scope="module")
def fresh_runs(stored, request):
    selected = {
        item.callspec.id for item in request.session.items
        if item.module is request.module and hasattr(item, "callspec")
    }
    runs = FreshRuns(stored, [case_id for case_id in CASES if case_id in selected])
    try:
        yield runs
    finally:
        runs.close()


def check_case(stored, fresh_runs, case_id):
    setup, call, raises = CASES[case_id]
    needs(setup)
    expected = run_here(stored, setup, call, raises)
    child = fresh_runs.result(case_id)
    if child.returncode != 0:
        pytest.fail(f"exit status {child.returncode}\n{child.stderr}", pytrace=False)
    assert child.stdout.strip() == expected


@pytest.mark.parametrize("case_id", SUCCEEDING_CALLS)
def test_first_call_in_a_fresh_interpreter(stored, fresh_runs, case_id):
    check_case(stored, fresh_runs, case_id)


@pytest.mark.parametrize("case_id", FAILING_CALLS)
def test_failing_first_call_in_a_fresh_interpreter(stored, fresh_runs, case_id):
    """The same exception as here, never a crash."""
    check_case(stored, fresh_runs, case_id)
