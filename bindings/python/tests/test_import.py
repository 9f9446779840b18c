import importlib

import gravelwick


def test_module_imports_once_per_process():
    again = importlib.import_module("gravelwick")
    assert again is gravelwick
