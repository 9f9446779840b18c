"""Import, module attributes and the three classes."""
import importlib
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


def test_table_signature_and_doc():
    assert Table.__doc__ is None
    assert Table.__text_signature__ == "(x, y=None, canaries=2, bins=None)"


def test_instances_have_no_dict_and_no_weakrefs():
    table = Table([[0.5, 2.0]])
    with pytest.raises(AttributeError):
        table.anything = 1
    with pytest.raises(AttributeError):
        table.n_rows = 3
    with pytest.raises(TypeError):
        weakref.ref(table)
    assert "object at 0x" in repr(table)
