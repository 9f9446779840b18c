"""Calls in progress on other threads when the interpreter exits.

While the interpreter finalises, CPython ends every other thread that tries to
take the interpreter lock back. A thread inside the module at that moment must
end quietly: the process exits normally (or with KeyboardInterrupt after
Ctrl-C), never by an abort or a crash.
"""

import signal
import subprocess
import sys
import textwrap
import time

import pytest

REPEATS = 5

PREAMBLE = textwrap.dedent(
    """
    import threading, time
    import numpy as np
    import gravelwick as gw

    rng = np.random.default_rng(0)
    x = rng.normal(size=(2000, 5))
    y = (x[:, 0] > 0).astype(np.int64)
    m = gw.train(x, y, algorithm="rf", n_trees=20, physical_cores=1)
    t = gw.Table(x, y)

    class SlowArray:
        # Lets other threads run while the module converts the input.
        def toarray(self):
            time.sleep(0)
            return x
    """
)

# What each daemon thread does in a loop while the main thread returns.
DAEMON_WORK = {
    "predict": "m.predict(x)",
    "predict_proba": "m.predict_proba(x)",
    "train": 'gw.train(x, y, algorithm="rf", n_trees=5, physical_cores=1)',
    "train_parallel": 'gw.train(x, y, algorithm="rf", n_trees=8, physical_cores=2)',
    "input_callback": "m.predict(SlowArray())",
    "predict_table": "m.predict(t)",
    "train_table": 'gw.train(t, algorithm="rf", n_trees=5, physical_cores=1)',
}


def run_child(source, **kwargs):
    return subprocess.Popen(
        [sys.executable, "-c", source],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        **kwargs,
    )


@pytest.mark.parametrize("work", sorted(DAEMON_WORK))
def test_daemon_threads_inside_the_module_end_quietly_at_exit(work):
    source = PREAMBLE + textwrap.dedent(
        f"""
        started = threading.Barrier(5)

        def loop():
            started.wait()
            while True:
                {DAEMON_WORK[work]}

        for _ in range(4):
            threading.Thread(target=loop, daemon=True).start()
        started.wait()
        time.sleep(0.05)
        print("main returns", flush=True)
        """
    )
    for _ in range(REPEATS):
        child = run_child(source)
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, (child.returncode, err)
        assert out == "main returns\n"
        assert "terminate called" not in err


def test_ctrl_c_during_thread_pool_predictions_raises_keyboard_interrupt():
    source = PREAMBLE + textwrap.dedent(
        """
        from multiprocessing.pool import ThreadPool

        pool = ThreadPool(4)
        pending = pool.map_async(m.predict, [x] * 100000)
        print("ready", flush=True)
        pending.get()
        """
    )
    for _ in range(REPEATS):
        child = run_child(source)
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.1)  # let the pool's threads get into predict
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=120)
        assert child.returncode in (-signal.SIGINT, 1), (child.returncode, err)
        assert err.rstrip().endswith("KeyboardInterrupt"), err
