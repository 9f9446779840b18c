"""The CPUs a process may run on bound the worker count of its default calls.

Each case runs a fresh interpreter under `taskset`, trains, optimizes and
loads an artifact with the default core count, then reads the available count
back from the error texts of a request for 0 cores.
"""

import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import numpy as np
    import gravelwick as gw

    rng = np.random.default_rng(0)
    x = rng.normal(size=(3000, 5))
    y = (x[:, 0] + x[:, 1] > 0).astype(np.int64)
    forest = gw.train(x, y, algorithm="rf", n_trees=16)
    gw.train(x, y, algorithm="gbm", n_trees=5)
    gw.train(x, y, max_depth=6)
    gw.Table(x)
    fast = forest.optimize_inference()
    fast.predict(x)
    artifact = fast.serialize_compiled()
    gw.OptimizedModel.deserialize_compiled(artifact).predict(x)
    for call in (
        lambda: gw.train(x, y, physical_cores=0),
        lambda: forest.optimize_inference(physical_cores=0),
        lambda: gw.OptimizedModel.deserialize_compiled(artifact, physical_cores=0),
    ):
        try:
            call()
        except ValueError as error:
            print(error)
    """
)

AVAILABLE = re.compile(r"^Requested 0 physical cores, but the available physical core count is (\d+)\.$")


def allowed_cpus():
    return sorted(os.sched_getaffinity(0))


@pytest.mark.skipif(shutil.which("taskset") is None, reason="needs taskset")
@pytest.mark.parametrize("n_cpus", [1, 2])
def test_default_calls_use_only_the_cores_of_the_affinity_mask(n_cpus):
    cpus = allowed_cpus()
    if len(cpus) <= n_cpus:
        pytest.skip(f"needs more than {n_cpus} CPUs to restrict the process to {n_cpus}")
    granted = ",".join(str(cpu) for cpu in cpus[:n_cpus])
    result = subprocess.run(
        ["taskset", "-c", granted, sys.executable, "-c", CHILD],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    counts = [int(AVAILABLE.match(line).group(1)) for line in result.stdout.splitlines()]
    assert len(counts) == 3, result.stdout
    # Hyper-threads of one core count once, and a cgroup quota may lower the count further.
    assert all(1 <= count <= n_cpus for count in counts), counts
    assert len(set(counts)) == 1, counts
    # A pool wider than the CPUs granted makes the thread library warn on stderr.
    assert "TBB" not in result.stderr, result.stderr
