"""Forks while other threads are inside the module.

Pre-fork servers and multiprocessing's fork start method fork a process
whatever its other threads are doing. Each scenario runs in a fresh
interpreter: threads of it predict, train or optimize on thread pools in a
loop while the main thread forks again and again. Every child predicts and
trains on pools of its own and must get exactly the parent's results and
exit; a child that does not finish in time counts as hung. The parent's own
results must stay right all along.
"""

import os
import subprocess
import sys
import textwrap

import pytest

# The address sanitizer's runtime (preloaded for the instrumented build) keeps
# its allocator's locks across fork: a child forked while another thread
# allocates waits on them forever, inside the sanitizer, before any code of
# ours runs again. The C++ fork tests still run under the sanitizer.
pytestmark = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the preloaded address sanitizer runtime is not fork-safe in threaded processes",
)

SCENARIO = textwrap.dedent(
    """
    import multiprocessing, os, random, signal, sys, threading, time
    import numpy as np
    import gravelwick as gw

    BUSY, METHOD, FORKS = sys.argv[1].split(","), sys.argv[2], int(sys.argv[3])
    CHILD_TIMEOUT = 15.0

    rng = np.random.default_rng(0)
    x = rng.normal(size=(3000, 6))
    labels = (x[:, 0] + 0.5 * x[:, 1] > 0).astype(np.int64)
    target = x[:, 0] * 2.0 - x[:, 2] + rng.normal(scale=0.1, size=3000)
    queries = rng.normal(size=(20000, 6))

    def train_rf():
        return gw.train(x, labels, algorithm="rf", n_trees=8, max_depth=6, physical_cores=2)

    def train_gbm():
        return gw.train(x, target, algorithm="gbm", n_trees=10, max_depth=4, physical_cores=2)

    # The row path (a classifier, 256 rows and more) and the column kernels
    # (a regression ensemble), both on pools.
    classifier = train_rf().optimize_inference(physical_cores=4)
    regressor = train_gbm().optimize_inference(physical_cores=3)
    expected = {
        "proba": classifier.predict_proba(queries),
        "regression": regressor.predict(queries),
        "rf": train_rf().serialize(),
        "gbm": train_gbm().serialize(),
    }
    source = gw.train(x, labels, algorithm="rf", n_trees=4, max_depth=5, physical_cores=1)
    expected["optimized"] = source.optimize_inference(physical_cores=1).serialize_compiled()

    def check_results():
        # Everything a child (or the parent) computes on its pools; the first
        # mismatch, or None.
        if not np.array_equal(classifier.predict_proba(queries), expected["proba"]):
            return "predict_proba"
        if not np.array_equal(regressor.predict(queries), expected["regression"]):
            return "regression predict"
        if train_rf().serialize() != expected["rf"]:
            return "rf training"
        if train_gbm().serialize() != expected["gbm"]:
            return "gbm training"
        fresh = train_gbm().optimize_inference(physical_cores=2)
        if not np.array_equal(fresh.predict(queries), expected["regression"]):
            return "fresh optimized model"
        return None

    WORK = {
        "predict": lambda: (
            np.array_equal(classifier.predict_proba(queries), expected["proba"])
            and np.array_equal(regressor.predict(queries), expected["regression"])
        ),
        "train": lambda: train_rf().serialize() == expected["rf"] and train_gbm().serialize() == expected["gbm"],
        "optimize": lambda: source.optimize_inference(physical_cores=2).serialize_compiled()
        == source.optimize_inference(physical_cores=1).serialize_compiled(),
    }
    wrong, rounds, stop = [], {kind: 0 for kind in BUSY}, threading.Event()

    def busy(kind):
        while not stop.is_set():
            if not WORK[kind]():
                wrong.append(kind)
            rounds[kind] += 1

    threads = [threading.Thread(target=busy, args=(kind,), daemon=True) for kind in BUSY for _ in range(2)]
    for thread in threads:
        thread.start()
    while min(rounds.values()) == 0:
        time.sleep(0.001)

    def child_status():
        problem = check_results()
        if problem is not None:
            print("child:", problem, "differs", file=sys.stderr, flush=True)
            return 3
        return 0

    def wait_child(pid):
        deadline = time.monotonic() + CHILD_TIMEOUT
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.002)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return "hung"

    def mp_child():
        os._exit(child_status())

    failures = []
    random.seed(1)
    context = multiprocessing.get_context("fork")
    for i in range(FORKS):
        time.sleep(random.uniform(0, 0.02))
        if METHOD == "os.fork":
            pid = os.fork()
            if pid == 0:
                status = 4
                try:
                    status = child_status()
                finally:
                    # Half the children end through a normal interpreter exit.
                    if i % 2 == 0:
                        sys.exit(status)
                    os._exit(status)
            result = wait_child(pid)
        else:
            process = context.Process(target=mp_child)
            process.start()
            process.join(CHILD_TIMEOUT)
            if process.is_alive():
                process.kill()
                process.join()
                result = "hung"
            else:
                result = process.exitcode
        if result != 0:
            failures.append((i, result))

    stop.set()
    for thread in threads:
        thread.join(60)
    problem = check_results()
    print("failures", failures, "wrong", wrong, "parent", problem, flush=True)
    sys.exit(0 if not failures and not wrong and problem is None else 1)
    """
)


@pytest.mark.parametrize(
    "busy, method, forks",
    [
        ("predict", "os.fork", 20),
        ("train", "os.fork", 15),
        ("optimize", "os.fork", 15),
        ("predict,train,optimize", "multiprocessing", 10),
    ],
)
def test_children_forked_during_busy_calls_finish_with_the_parents_results(busy, method, forks):
    run = subprocess.run(
        [sys.executable, "-c", SCENARIO, busy, method, str(forks)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert run.returncode == 0, (run.stdout, run.stderr[-3000:])
    assert run.stdout == "failures [] wrong [] parent None\n"
