"""The shortest of several timed calls, for the Python benchmarks (run from
bench/, so that `from best_of import best_of` finds this file)."""
import time


def best_of(repeats, call, clock=time.perf_counter):
    """Seconds of the fastest of `repeats` calls of `call`, by `clock`."""
    best = float("inf")
    for _ in range(repeats):
        start = clock()
        call()
        best = min(best, clock() - start)
    return best
