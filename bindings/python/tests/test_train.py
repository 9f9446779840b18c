"""train: argument binding, conversion, the order of its checks, task inference."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import gravelwick
from gravelwick import Model, Table, train

X = np.array([[0.0, 1.5], [1.0, 2.5], [2.0, 0.5], [3.0, 3.5], [4.0, 1.0], [5.0, 4.5]])
Y_INT = np.array([0, 0, 0, 1, 1, 1])
Y_FLOAT = np.array([0.5, 0.25, 0.75, 2.5, 2.25, 2.75])


def test_train_function_basics():
    assert train.__module__ == "gravelwick"
    assert train.__name__ == "train"
    assert train.__doc__ is None
    assert train.__text_signature__.startswith('(x, y=None, algorithm="dt", task="auto", tree_type="cart"')
    assert train.__text_signature__.endswith("top_gradient_fraction=None, other_gradient_fraction=None)")


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "train() missing 1 required positional argument: 'x'"),
        ((X, Y_INT) + ("dt",) * 19, {}, "train() takes from 1 to 20 positional arguments but 21 were given"),
        ((X, Y_INT), {"colour": 1}, "train() got an unexpected keyword argument 'colour'"),
        ((X, Y_INT), {"x": X}, "train() got multiple values for argument 'x'"),
        ((X, Y_INT), {"algorithm": 1}, "argument 'algorithm': 'int' object cannot be converted to 'PyString'"),
        ((X, Y_INT), {"task": None}, "argument 'task': 'NoneType' object cannot be converted to 'PyString'"),
        ((X, Y_INT), {"canaries": 1.5}, "argument 'canaries': 'float' object cannot be interpreted as an integer"),
        ((X, Y_INT), {"canaries": None},
         "argument 'canaries': 'NoneType' object cannot be interpreted as an integer"),
        ((X, Y_INT), {"max_depth": 2.0}, "argument 'max_depth': 'float' object cannot be interpreted as an integer"),
        ((X, Y_INT), {"compute_oob": 1}, "argument 'compute_oob': 'int' object cannot be converted to 'PyBool'"),
        ((X, Y_INT), {"compute_oob": None},
         "argument 'compute_oob': 'NoneType' object cannot be converted to 'PyBool'"),
        ((X, Y_INT), {"bootstrap": "yes"}, "argument 'bootstrap': 'str' object cannot be converted to 'PyBool'"),
        ((X, Y_INT), {"learning_rate": "fast"}, "argument 'learning_rate': must be real number, not str"),
        # Arguments convert in parameter order: algorithm before canaries.
        ((X, Y_INT), {"canaries": -1, "algorithm": 3},
         "argument 'algorithm': 'int' object cannot be converted to 'PyString'"),
    ],
)
def test_argument_type_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        train(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "name", ["canaries", "physical_cores", "max_depth", "min_samples_split", "min_samples_leaf", "n_trees", "seed"]
)
@pytest.mark.parametrize("value", [-1, 2**64])
def test_out_of_range_counts_overflow(name, value):
    with pytest.raises(OverflowError):
        train(X, Y_INT, **{name: value})


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"task": "Auto"}, "Unsupported task 'Auto'. Expected one of: regression, classification, auto"),
        ({"algorithm": "xgb"}, "Unsupported algorithm 'xgb'. Expected one of: dt, rf, gbm"),
        ({"tree_type": "auto"},
         "Unsupported tree_type 'auto'. Expected one of: id3, c45, cart, randomized, oblivious"),
        ({"criterion": "second_order"},
         "Unsupported criterion 'second_order'. Expected one of: auto, gini, entropy, mean, median"),
        ({"max_depth": 0}, "max_depth must be at least 1."),
        ({"min_samples_split": 0}, "min_samples_split must be at least 1."),
        ({"min_samples_leaf": 0}, "min_samples_leaf must be at least 1."),
        ({"max_features": "half"},
         "Unsupported max_features 'half'. Expected one of: auto, all, sqrt, third, or a positive integer"),
        ({"max_features": -1},
         "Unsupported max_features value. Expected one of: auto, all, sqrt, third, or a positive integer"),
        ({"max_features": 0.5},
         "Unsupported max_features value. Expected one of: auto, all, sqrt, third, or a positive integer"),
        ({"learning_rate": 0.0}, "learning_rate must be a finite value greater than 0."),
        ({"learning_rate": -0.0}, "learning_rate must be a finite value greater than 0."),
        ({"learning_rate": float("inf")}, "learning_rate must be a finite value greater than 0."),
        ({"learning_rate": float("nan")}, "learning_rate must be a finite value greater than 0."),
        ({"top_gradient_fraction": 1.5}, "top_gradient_fraction must be a finite value between 0 and 1."),
        ({"other_gradient_fraction": float("nan")},
         "other_gradient_fraction must be a finite value between 0 and 1."),
        ({"other_gradient_fraction": -0.1}, "other_gradient_fraction must be a finite value between 0 and 1."),
        ({"bins": 0}, "Invalid bins value 0. Expected 'auto' or an integer between 1 and 128."),
        # The quoted string is kept whole, past an embedded NUL character.
        ({"task": "auto\0x"}, "Unsupported task 'auto\0x'. Expected one of: regression, classification, auto"),
        ({"algorithm": "dt\0"}, "Unsupported algorithm 'dt\0'. Expected one of: dt, rf, gbm"),
        ({"bins": "a\0b"}, "Unsupported bins value 'a\0b'. Expected 'auto' or an integer between 1 and 128."),
        ({"max_features": "\0all"},
         "Unsupported max_features '\0all'. Expected one of: auto, all, sqrt, third, or a positive integer"),
    ],
)
def test_value_errors(kwargs, message):
    with pytest.raises(ValueError) as info:
        train(X, Y_INT, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        # The task is checked before x or y are looked at.
        ((object(), None), {"task": "Auto"}, ValueError,
         "Unsupported task 'Auto'. Expected one of: regression, classification, auto"),
        # Bins come before the table.
        (([[1.0], [2.0, 3.0]], [0, 1]), {"bins": 0, "task": "regression"}, ValueError,
         "Invalid bins value 0. Expected 'auto' or an integer between 1 and 128."),
        # The table comes before the vocabularies and the numbers.
        (([[1.0], [2.0, 3.0]], [0, 1]), {"algorithm": "xgb", "max_depth": 0, "task": "regression"}, ValueError,
         "Ragged row at index 1: expected 1 columns, found 2."),
        ((X, Y_INT), {"algorithm": "xgb", "tree_type": "x", "criterion": "y"}, ValueError,
         "Unsupported algorithm 'xgb'. Expected one of: dt, rf, gbm"),
        ((X, Y_INT), {"tree_type": "x", "criterion": "y"}, ValueError,
         "Unsupported tree_type 'x'. Expected one of: id3, c45, cart, randomized, oblivious"),
        ((X, Y_INT), {"criterion": "y", "max_depth": 0}, ValueError,
         "Unsupported criterion 'y'. Expected one of: auto, gini, entropy, mean, median"),
        ((X, Y_INT), {"max_depth": 0, "min_samples_split": 0}, ValueError, "max_depth must be at least 1."),
        ((X, Y_INT), {"min_samples_leaf": 0, "max_features": "x"}, ValueError,
         "min_samples_leaf must be at least 1."),
        ((X, Y_INT), {"max_features": "x", "learning_rate": 0.0}, ValueError,
         "Unsupported max_features 'x'. Expected one of: auto, all, sqrt, third, or a positive integer"),
        ((X, Y_INT), {"learning_rate": 0.0, "top_gradient_fraction": 2.0}, ValueError,
         "learning_rate must be a finite value greater than 0."),
        ((X, Y_INT), {"top_gradient_fraction": 2.0, "other_gradient_fraction": 2.0}, ValueError,
         "top_gradient_fraction must be a finite value between 0 and 1."),
        ((X,), {}, ValueError, "task='auto' requires y unless x is already a Table."),
        ((X,), {"task": "classification"}, ValueError, "y is required unless x is already a Table."),
    ],
)
def test_check_order(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        train(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs",
    [
        {"learning_rate": 1, "algorithm": "gbm", "n_trees": 2},
        {"top_gradient_fraction": 1.0, "other_gradient_fraction": 0.0, "algorithm": "gbm", "n_trees": 2},
        {"other_gradient_fraction": -0.0, "algorithm": "gbm", "n_trees": 2},
        {"compute_oob": np.bool_(True), "algorithm": "rf", "n_trees": 3},
        {"canaries": True},
        {"bins": "auto"},
        {"bins": True},
        {"physical_cores": 10**6},
    ],
)
def test_values_accepted(kwargs):
    assert isinstance(train(X, Y_INT, **kwargs), Model)


def test_max_features_zero_is_left_to_the_core():
    # The Python layer passes 0 on; the core refuses it with its own text.
    with pytest.raises(ValueError) as info:
        train(X, Y_INT, algorithm="rf", n_trees=3, max_features=0)
    assert str(info.value) == "max_features must be at least 1 when provided as an integer. Received 0."


def test_core_errors_are_value_errors_with_their_text():
    with pytest.raises(ValueError) as info:
        train(X, Y_INT, algorithm="gbm", criterion="gini")
    assert str(info.value) == "Unsupported training configuration: task=Classification, tree_type=Cart, criterion=Gini."
    with pytest.raises(ValueError) as info:
        train(X, Y_INT, physical_cores=0)
    assert str(info.value).startswith("Requested 0 physical cores")


class ToPyList:
    def __init__(self, values):
        self.values = values

    def to_pylist(self):
        return self.values

    def __iter__(self):
        return iter(self.values)


@pytest.mark.parametrize(
    "y, task",
    [
        (np.array([0, 0, 0, 1, 1, 1], dtype=np.int64), "classification"),
        (np.array([0, 0, 0, 1, 1, 1], dtype=np.int32), "classification"),
        (np.array([[0], [0], [0], [1], [1], [1]], dtype=np.int64), "classification"),
        (np.array([False, False, False, True, True, True]), "classification"),
        (np.array([0, 0, 0, 1, 1, 1], dtype=np.uint8), "classification"),
        (np.array([0.0, 0.0, 0.0, 1.0, 1.0, 1.0]), "regression"),
        ([0, 0, 0, 1, 1, 1], "regression"),
        (np.array(["a", "a", "a", "b", "b", "b"]), "classification"),
        (ToPyList(["a", "a", "a", "b", "b", "b"]), "classification"),
        (ToPyList([0, 0, 0, 1, 1, 1]), "classification"),
        (ToPyList([0.0, 0.0, 0.0, 1.0, 1.0, 1.0]), "regression"),
    ],
)
def test_task_inference(y, task):
    assert train(X, y).task == task


def test_task_inference_from_polars_and_arrow():
    pl = pytest.importorskip("polars")
    pa = pytest.importorskip("pyarrow")
    assert train(X, pa.array([0, 0, 0, 1, 1, 1])).task == "classification"
    assert train(X, pa.array([0.5, 0.0, 0.0, 1.0, 1.0, 1.0])).task == "regression"
    assert train(X, pa.array(["a", "a", "a", "b", "b", "b"])).task == "classification"
    assert train(X, pl.Series([0.5, 0.0, 0.0, 1.0, 1.0, 1.0])).task == "regression"
    assert train(X, pa.array([0, 0, 0, 1, 1, 1], type=pa.uint8())).task == "classification"
    assert train(X, pa.array([False, False, False, True, True, True])).task == "classification"
    assert train(X, pa.chunked_array([[0, 0, 0], [1, 1, 1]])).task == "classification"
    assert train(X, pa.array([0.0, 0.0, 0.0, 1.0, 1.0, 1.0], type=pa.float32())).task == "regression"


def test_task_inference_from_a_table():
    assert train(Table(X, Y_INT)).task == "classification"
    assert train(Table(X, Y_FLOAT)).task == "regression"


def test_probe_exceptions_propagate():
    class Boom:
        def to_pylist(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        train(X, Boom())


def test_train_refuses_a_table_without_targets():
    with pytest.raises(ValueError, match="no targets"):
        train(Table(X))
    with pytest.raises(ValueError, match="no targets"):
        train(Table(Table(X)), task="classification")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"y": Y_INT}, "y must be omitted when x is already a Table."),
        ({"bins": 8}, "bins must be omitted when x is already a Table."),
    ],
)
def test_table_input_refusals(kwargs, message):
    with pytest.raises(ValueError) as info:
        train(Table(X, Y_INT), task="classification", **kwargs)
    assert str(info.value) == message


def test_training_releases_the_interpreter_lock(ran_while_in_progress):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(5000, 4))
    y = (x[:, 0] > 0).astype(np.int64)
    assert ran_while_in_progress(lambda: train(x, y, algorithm="rf", n_trees=10, physical_cores=1))


STRING_TARGETS = ["10.0", "10.0", "10.0", "20.0", "20.0", "20.0"]


@pytest.mark.parametrize(
    "y",
    [np.array(STRING_TARGETS), ToPyList(STRING_TARGETS)],
    ids=["numpy", "to_pylist"],
)
@pytest.mark.parametrize("algorithm", ["dt", "rf", "gbm"])
def test_string_targets_refuse_regression(y, algorithm):
    with pytest.raises(ValueError) as info:
        train(X, y, task="regression", algorithm=algorithm)
    assert str(info.value) == (
        "String targets need task='classification' (or 'auto'); task='regression' needs numeric targets."
    )
    model = train(X, y, task="classification", algorithm=algorithm)
    assert model.task == "classification"
    assert set(model.predict(X)) <= set(STRING_TARGETS)


def test_a_forest_too_large_for_memory_fails_with_memory_error_as_it_grows():
    # In a child process under an address-space limit: the forest grows tree
    # by tree until memory runs out, rather than reserving a slot for every
    # requested tree up front, and the module stays usable afterwards.
    with open("/proc/self/maps") as maps:
        if "libasan" in maps.read():
            pytest.skip("the address sanitizer reserves its memory up front and aborts on exhaustion")
    source = textwrap.dedent(
        """
        import resource
        import numpy as np
        import gravelwick as gw

        def status(field):  # bytes; VmHWM is this process's peak resident size
            with open("/proc/self/status") as lines:
                for line in lines:
                    if line.startswith(field + ":"):
                        return int(line.split()[1]) * 1024

        rng = np.random.default_rng(0)
        x = rng.normal(size=(50, 3))
        y = (x[:, 0] > 0).astype(np.int64)
        budget = 256 << 20
        before = status("VmHWM")
        resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + budget, resource.RLIM_INFINITY))
        try:
            gw.train(x, y, algorithm="rf", n_trees=2 * 10**7, physical_cores=2)
            print("trained")
        except MemoryError:
            print("MemoryError")
        grown = status("VmHWM") - before
        print(grown > budget // 4)
        print(gw.train(x, y, algorithm="rf", n_trees=10, physical_cores=1).n_trees)
        """
    )
    child = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["MemoryError", "True", "10"]
