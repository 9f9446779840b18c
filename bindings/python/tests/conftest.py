import sys
import threading

import numpy as np
import pytest


@pytest.fixture
def blobs():
    """Two well separated classes in four features (integer targets 0 and 1)."""
    rng = np.random.default_rng(7)
    n = 400
    y = rng.integers(0, 2, size=n)
    x = rng.normal(size=(n, 4)) + y[:, None] * 3.0
    return x, y


@pytest.fixture
def linear():
    """A noisy linear regression problem in three features."""
    rng = np.random.default_rng(11)
    x = rng.uniform(-2.0, 2.0, size=(500, 3))
    y = 2.0 * x[:, 0] - x[:, 1] + 0.1 * rng.normal(size=500)
    return x, y


@pytest.fixture
def ran_while_in_progress():
    """Runs `call` on a worker thread and tells whether this thread got to run
    while the call was still in progress.

    With a long switch interval this thread runs only while the worker has
    released the interpreter lock: inside the call's core work, or once it is
    done.
    """

    def check(call):
        state = {"started": False, "done": False, "seen": False}

        def work():
            state["started"] = True
            call()
            state["done"] = True

        previous = sys.getswitchinterval()
        sys.setswitchinterval(30.0)
        try:
            worker = threading.Thread(target=work)
            worker.start()
            while not state["done"]:
                if state["started"]:
                    state["seen"] = not state["done"]
                    break
            worker.join()
        finally:
            sys.setswitchinterval(previous)
        return state["seen"]

    return check
