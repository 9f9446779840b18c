"""The optimized model's equality suites again at each kernel level the
processor runs, each in a fresh interpreter with GRAVELWICK_SIMD capping the
level (it is read once per process)."""
import os
import subprocess
import sys
from pathlib import Path

import pytest


def _cpu_flags():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


_REQUIRED = {"portable": set(), "avx2": {"avx2"}, "avx512": {"avx512f", "avx512bw"}}


@pytest.mark.parametrize("level", list(_REQUIRED))
def test_equality_suites_hold_at_every_kernel_level(level):
    if not _REQUIRED[level] <= _cpu_flags():
        pytest.skip(f"this processor does not run the {level} kernels")
    suite = Path(__file__).with_name("test_optimized_model.py")
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(suite), "-k", "equal"],
        env={**os.environ, "GRAVELWICK_SIMD": level},
        capture_output=True,
        text=True,
        timeout=900,
    )
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-2000:]
    assert " passed" in result.stdout, result.stdout[-2000:]
