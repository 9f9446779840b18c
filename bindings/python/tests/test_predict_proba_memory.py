"""predict_proba's extra peak memory stays within a small multiple of its result.

Probability rows travel from the tree walk to the NumPy result in one flat
buffer; one heap allocation per row (or a second full copy of the rows) shows
as resident memory far beyond the result's bytes on a few hundred thousand
rows. Each case runs in a fresh interpreter, which trains a small binary
booster, makes one call on a few rows (so that what a first call builds is in
place), resets its peak resident size and then measures one call.
"""

import subprocess
import sys
import textwrap

import pytest

SOURCE = textwrap.dedent(
    """
    import numpy as np
    import gravelwick

    def status(field):  # bytes
        with open("/proc/self/status") as lines:
            for line in lines:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024

    rng = np.random.default_rng(0)
    x_train = rng.standard_normal((2_000, 4))
    y_train = (x_train[:, 0] + x_train[:, 1] * x_train[:, 2] > 0).astype(np.int64)
    model = gravelwick.train(x_train, y_train, algorithm="gbm", n_trees=10, max_depth=4, max_features="all")
    target = model if TARGET == "Model" else model.optimize_inference(physical_cores=2)
    x = rng.standard_normal((400_000, 4))
    target.predict_proba(x[:1000])
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak resident size (VmHWM) starts again from the current one
    before = status("VmRSS")
    proba = target.predict_proba(x)
    extra = status("VmHWM") - before
    assert proba.shape == (400_000, 2)
    print(extra, proba.nbytes)
    """
)


@pytest.mark.parametrize("target", ["Model", "OptimizedModel"])
def test_predict_proba_extra_peak_memory_is_a_small_multiple_of_the_result(target):
    with open("/proc/self/maps") as maps:
        if "libasan" in maps.read():
            pytest.skip("the address sanitizer's allocator keeps freed memory and adds its own to every block")
    child = subprocess.run([sys.executable, "-c", f"TARGET = {target!r}\n" + SOURCE], capture_output=True,
                           text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    extra, result = map(int, child.stdout.split())
    # One buffer per row cost about 4.5 times the result here; the flat path
    # holds the result, the input's bins and (for a Model) the raw scores.
    assert extra <= 2.5 * result + (4 << 20), (extra, result)
