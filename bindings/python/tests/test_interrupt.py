"""Ctrl-C during a long call.

A SIGINT that reaches the process while the main thread is inside a long
training or prediction stops the call at its next check and raises
KeyboardInterrupt; the process then trains and predicts as before. Calls on
other threads are not stopped: Python delivers signals to its main thread.

Each scenario runs in a fresh interpreter under a timeout. The interrupted
calls would otherwise run for many minutes (or until memory runs out), so a
child that is not stopped hits the timeout.
"""

import os
import subprocess
import sys
import textwrap

import pytest

TIMEOUT = 240

PREAMBLE = textwrap.dedent(
    """
    import os, signal, threading, time
    import numpy as np
    import gravelwick as gw

    rng = np.random.default_rng(0)
    x = rng.normal(size=(3000, 6))
    y = (x[:, 0] + 0.5 * x[:, 1] + rng.normal(size=3000) > 0).astype(np.int64)
    y_reg = x[:, 0] - 2.0 * x[:, 2] + 0.1 * rng.normal(size=3000)

    def small_models():
        # Trained before and after the interrupted call: the same documents.
        return [
            gw.train(x, y, algorithm="gbm", n_trees=30, physical_cores=2).serialize(),
            gw.train(x, y, algorithm="rf", n_trees=16, physical_cores=2).serialize(),
            gw.train(x, y_reg, algorithm="dt", max_depth=8).serialize(),
            gw.train(x, y_reg, algorithm="gbm", n_trees=10, physical_cores=1).serialize(),
        ]

    def sigint_after(delay):
        timer = threading.Timer(delay, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        return timer

    def interrupted(call, delay=0.5):
        timer = sigint_after(delay)
        try:
            call()
        except KeyboardInterrupt:
            timer.join()
            return True
        timer.join()
        return False
    """
)

# Calls that run far longer than TIMEOUT unless a SIGINT stops them (no
# canary columns: a canary winning a root would end the boosting or the tree).
LONG_CALLS = {
    "gbm_endless_rounds": """
        call = lambda: gw.train(x, y, algorithm="gbm", n_trees=10**9, canaries=0)
    """,
    "gbm_endless_rounds_one_core": """
        call = lambda: gw.train(x, y_reg, algorithm="gbm", n_trees=10**9, canaries=0, physical_cores=1)
    """,
    "rf_endless_members": """
        call = lambda: gw.train(x, y, algorithm="rf", n_trees=10**9, max_depth=4, canaries=0)
    """,
    "rf_endless_members_one_core": """
        call = lambda: gw.train(x, y_reg, algorithm="rf", n_trees=10**9, max_depth=4, canaries=0,
                                physical_cores=1)
    """,
    "large_single_tree": """
        big = rng.normal(size=(3_000_000, 8))
        target = big[:, 0] + rng.normal(size=3_000_000)
        call = lambda: gw.train(big, target, algorithm="dt", criterion="median", canaries=0, physical_cores=1)
    """,
    "model_predict": """
        forest = gw.train(x, y, algorithm="rf", n_trees=1000, max_depth=12, canaries=0)
        rows = rng.normal(size=(3_000_000, 6))
        call = lambda: forest.predict(rows)
    """,
    "model_predict_proba": """
        forest = gw.train(x, y, algorithm="rf", n_trees=1000, max_depth=12, canaries=0)
        rows = rng.normal(size=(3_000_000, 6))
        call = lambda: forest.predict_proba(rows)
    """,
    "optimized_predict": """
        forest = gw.train(x, y, algorithm="rf", n_trees=1000, max_depth=12, canaries=0)
        fast = forest.optimize_inference(physical_cores=2)
        rows = rng.normal(size=(3_000_000, 6))
        call = lambda: fast.predict(rows)
    """,
    "optimized_predict_proba": """
        forest = gw.train(x, y, algorithm="rf", n_trees=1000, max_depth=12, canaries=0)
        fast = forest.optimize_inference(physical_cores=1)
        rows = rng.normal(size=(3_000_000, 6))
        call = lambda: fast.predict_proba(rows)
    """,
}


def run_child(body):
    source = PREAMBLE + textwrap.dedent(body)
    return subprocess.run(
        [sys.executable, "-c", source], capture_output=True, text=True, timeout=TIMEOUT
    )


@pytest.mark.parametrize("name", sorted(LONG_CALLS))
def test_sigint_stops_a_long_call_and_the_process_trains_again(name):
    result = run_child(
        LONG_CALLS[name]
        + """
        before = small_models()
        assert interrupted(call), "the call ended without KeyboardInterrupt"
        # Stopped again, right away, by a second Ctrl-C.
        assert interrupted(call)
        assert small_models() == before
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


# What the Python SIGINT handler does, and what the interrupted call then raises.
HANDLERS = [
    # A handler that returns normally: the stopped call has no result, so it
    # raises KeyboardInterrupt; the handler ran once for the signal.
    ("returns", "def handler(signum, frame): seen.append(signum)", "KeyboardInterrupt", 1),
    # A handler that raises: its exception comes out of the call.
    ("raises", "def handler(signum, frame): seen.append(signum); raise LookupError('stop')", "LookupError", 1),
]


@pytest.mark.parametrize("name,handler,raised,calls", HANDLERS, ids=[h[0] for h in HANDLERS])
def test_a_python_sigint_handler_decides_what_the_stopped_call_raises(name, handler, raised, calls):
    result = run_child(
        f"""
        seen = []
        {handler}
        signal.signal(signal.SIGINT, handler)
        timer = sigint_after(0.5)
        try:
            gw.train(x, y, algorithm="gbm", n_trees=10**9, canaries=0)
        except BaseException as error:
            print(type(error).__name__, len(seen))
        timer.join()
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [raised, str(calls)]


def test_an_ignored_sigint_leaves_the_call_running():
    result = run_child(
        """
        reference = gw.train(x, y, algorithm="gbm", n_trees=400, physical_cores=2).serialize()
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        timer = sigint_after(0.05)
        model = gw.train(x, y, algorithm="gbm", n_trees=400, physical_cores=2)
        timer.join()
        assert model.serialize() == reference
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_calls_on_other_threads_are_not_stopped():
    # Two threads train while SIGINTs arrive; the main thread gets the
    # KeyboardInterrupts and the threads' models are the ones trained without
    # any signal.
    result = run_child(
        """
        big = rng.normal(size=(200_000, 6))
        target = (big[:, 0] > 0).astype(np.int64)
        def train():
            return gw.train(big, target, algorithm="gbm", n_trees=150, physical_cores=2).serialize()
        reference = train()
        results = []
        workers = [threading.Thread(target=lambda: results.append(train())) for _ in range(2)]
        for worker in workers:
            worker.start()
        interrupts = 0
        while any(worker.is_alive() for worker in workers):
            timer = sigint_after(0.2)
            try:
                while timer.is_alive():
                    time.sleep(0.01)
                time.sleep(0.05)
            except KeyboardInterrupt:
                interrupts += 1
            timer.join()
        for worker in workers:
            worker.join()
        assert interrupts >= 1
        assert results == [reference, reference]

        # The same while the main thread's own long call is stopped.
        results = []
        workers = [threading.Thread(target=lambda: results.append(train())) for _ in range(2)]
        for worker in workers:
            worker.start()
        assert interrupted(lambda: gw.train(x, y, algorithm="gbm", n_trees=10**9, canaries=0))
        for worker in workers:
            worker.join()
        assert results == [reference, reference]
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the preloaded address sanitizer runtime is not fork-safe in threaded processes",
)
def test_a_child_forked_during_a_watched_call_can_be_interrupted():
    # Another thread forks while the main thread is inside a long call; in the
    # child, that thread is the main thread and its own long call stops on
    # Ctrl-C as well.
    result = run_child(
        """
        outcome = []
        def fork_and_wait():
            time.sleep(0.5)
            pid = os.fork()
            if pid == 0:
                try:
                    status = 0 if interrupted(lambda: gw.train(x, y_reg, algorithm="gbm", n_trees=10**9,
                                                               canaries=0, physical_cores=1)) else 3
                finally:
                    os._exit(status if "status" in dir() else 4)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    outcome.append(os.waitstatus_to_exitcode(status))
                    break
                time.sleep(0.05)
            else:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                outcome.append("hung")
            os.kill(os.getpid(), signal.SIGINT)
        forker = threading.Thread(target=fork_and_wait)
        forker.start()
        try:
            gw.train(x, y, algorithm="gbm", n_trees=10**9, canaries=0, physical_cores=1)
        except KeyboardInterrupt:
            pass
        forker.join()
        print(outcome)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[0]"
