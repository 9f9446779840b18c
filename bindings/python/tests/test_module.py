"""Import, module attributes and the three classes."""
import importlib
import inspect
import sys
import weakref

import pytest

import gravelwick
from gravelwick import Model, OptimizedModel, Table


def test_reimport_returns_the_same_module_and_classes():
    again = importlib.import_module("gravelwick")
    assert again is gravelwick
    del sys.modules["gravelwick"]
    try:
        fresh = importlib.import_module("gravelwick")
        assert fresh is gravelwick
        assert fresh.Model is Model and fresh.Table is Table
    finally:
        sys.modules["gravelwick"] = gravelwick


def test_public_names():
    assert gravelwick.__all__ == ["Model", "OptimizedModel", "Table", "train"]
    assert isinstance(gravelwick.__all__, list)


def test_sub_interpreter_import_is_refused():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create(isolated=False)
    try:
        with pytest.raises(Exception) as info:
            interpreters.run_string(interp, "import gravelwick")
        assert "ImportError" in str(info.value)
        assert "does not support sub-interpreters" in str(info.value)
    finally:
        interpreters.destroy(interp)
    # The first interpreter's module is unaffected.
    assert importlib.import_module("gravelwick") is gravelwick


@pytest.mark.parametrize("cls, name", [(Model, "Model"), (OptimizedModel, "OptimizedModel"), (Table, "Table")])
def test_class_names_and_module(cls, name):
    assert cls.__name__ == name
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name


@pytest.mark.parametrize("cls", [Model, OptimizedModel])
def test_models_cannot_be_instantiated(cls):
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize("cls", [Model, OptimizedModel, Table])
def test_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


SHARED_SIGNATURES = {
    "predict": "($self, x)",
    "predict_proba": "($self, x)",
    "tree_structure": "($self, tree_index=0)",
    "tree_prediction_stats": "($self, tree_index=0)",
    "tree_node": "($self, node_index, tree_index=0)",
    "tree_level": "($self, level_index, tree_index=0)",
    "tree_leaf": "($self, leaf_index, tree_index=0)",
    "to_dataframe": "($self, tree_index=None)",
    "to_ir_json": "($self, pretty=False)",
    "serialize": "($self, pretty=False)",
}
MODEL_SIGNATURES = {
    "deserialize": "($cls, serialized)",
    "optimize_inference": "($self, physical_cores=None)",
    **SHARED_SIGNATURES,
}
OPTIMIZED_SIGNATURES = {
    "deserialize_compiled": "($cls, serialized, physical_cores=None)",
    "serialize_compiled": "($self)",
    **SHARED_SIGNATURES,
}


@pytest.mark.parametrize(
    "cls, name, text",
    [(Model, name, text) for name, text in MODEL_SIGNATURES.items()]
    + [(OptimizedModel, name, text) for name, text in OPTIMIZED_SIGNATURES.items()],
)
def test_method_text_signatures(cls, name, text):
    method = getattr(cls, name)
    assert method.__text_signature__ == text
    assert method.__doc__ is None
    # CPython parses the text: a method seen through its class keeps `self`
    # (positional-only), a class method comes bound to the class and drops `cls`.
    parsed = "(" + text.split(", ", 1)[1] if text.startswith("($cls") else text.replace("$self", "self, /")
    assert str(inspect.signature(method)) == parsed


def public_methods(cls):
    return {
        name for name, value in vars(cls).items()
        if not name.startswith("_") and not inspect.isgetsetdescriptor(value)
    }


@pytest.mark.parametrize("cls, table", [(Model, MODEL_SIGNATURES), (OptimizedModel, OPTIMIZED_SIGNATURES)])
def test_classes_have_exactly_the_listed_methods(cls, table):
    assert public_methods(cls) == set(table)


def test_table_and_train_signatures_and_doc():
    assert Table.__doc__ is None
    assert Table.__text_signature__ == "(x, y=None, canaries=2, bins=None)"
    assert str(inspect.signature(Table)) == "(x, y=None, canaries=2, bins=None)"
    assert str(inspect.signature(gravelwick.train)).startswith("(x, y=None, algorithm='dt', task='auto'")


def test_instances_have_no_dict_and_no_weakrefs():
    table = Table([[0.5, 2.0]])
    with pytest.raises(AttributeError):
        table.anything = 1
    with pytest.raises(AttributeError):
        table.n_rows = 3
    with pytest.raises(TypeError):
        weakref.ref(table)
    assert "object at 0x" in repr(table)
