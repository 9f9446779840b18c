"""predict_proba against predict of a boosted binary classifier: time and memory.

Time: 1,000,000 x 28 float64 rows (the data of peers_side_by_side.py), 100
boosted trees of depth 6 (learning rate 0.1, 128 bins, no canaries, all
columns per node, gradient sampling off) trained on the first 200,000 rows.
Model, OptimizedModel(physical_cores=1) and OptimizedModel(physical_cores=None)
each time predict(x) and predict_proba(x), one after the other, repeated; the
summary gives the medians and the median of the per-repeat ratios
predict_proba / predict.

Memory: 4,000,000 x 4 rows and a booster of 20 trees of depth 6 (trained on
20,000 rows). Each measurement runs in a fresh interpreter: the data is made,
the model trained and called once on a few rows (so that what a first call
builds is in place), the peak resident memory is reset, and one call runs. The
figure is the peak resident memory during the call above the resident memory
before it, also as a multiple of the bytes of the array returned. Runs of the
different calls are interleaved.

Run: .venv/bin/python bench/python_predict_proba.py [--repeat 5] [--memory-repeat 3]
       [--rows 1000000] [--memory-rows 4000000]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from boosting_memory import reset_peak, status_kib  # noqa: E402


def booster(x, y, trees):
    import gravelwick

    table = gravelwick.Table(x, y, canaries=0, bins=128)
    return gravelwick.train(table, algorithm="gbm", task="classification", n_trees=trees, max_depth=6,
                            learning_rate=0.1, max_features="all", top_gradient_fraction=1.0,
                            other_gradient_fraction=0.0, seed=1)


TARGETS = {
    "Model": lambda model: model,
    "OptimizedModel(1)": lambda model: model.optimize_inference(physical_cores=1),
    "OptimizedModel(all)": lambda model: model.optimize_inference(physical_cores=None),
}


def memory_child(target, method, rows):
    import numpy as np

    rng = np.random.default_rng(0)
    x_train = rng.standard_normal((20_000, 4))
    y_train = (x_train[:, 0] * x_train[:, 1] + np.sin(x_train[:, 2]) - x_train[:, 3] > 0).astype(np.float64)
    model = TARGETS[target](booster(x_train, y_train, 20))
    x = rng.standard_normal((rows, 4))
    call = getattr(model, method)
    call(x[:1000])
    np.asarray(x).sum()  # every page of the input resident before the baseline
    reset_peak()
    before = status_kib("VmRSS")
    result = call(x)
    peak = status_kib("VmHWM")
    print(json.dumps({"extra_mb": (peak - before) / 1024, "result_mb": result.nbytes / 2 ** 20}))


def run_memory_child(target, method, rows):
    out = subprocess.run([sys.executable, __file__, "--child", f"{target}:{method}:{rows}"],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def measure_time(rows, repeat):
    from peers_side_by_side import make_data

    x, y = make_data(rows, 28, seed=0)
    model = booster(x[:200_000], y[:200_000], 100)
    print(f"== {rows} x 28, {model.tree_count} boosted trees of depth 6: seconds of one call, median of {repeat}")
    for name, make in TARGETS.items():
        target = make(model)
        runs = {"predict": [], "predict_proba": []}
        for _ in range(repeat):
            for method in runs:
                call = getattr(target, method)
                start = time.perf_counter()
                call(x)
                runs[method].append(time.perf_counter() - start)
        ratios = [p / v for p, v in zip(runs["predict_proba"], runs["predict"])]
        print(f"  {name:<20} predict {statistics.median(runs['predict']):6.3f} s   "
              f"predict_proba {statistics.median(runs['predict_proba']):6.3f} s   "
              f"ratio median {statistics.median(ratios):.2f} (runs {', '.join(f'{r:.2f}' for r in ratios)})",
              flush=True)


def measure_memory(rows, repeat):
    print(f"== {rows} x 4, boosted binary classifier: extra peak memory of one call (fresh interpreter each)")
    calls = [(target, method) for target in TARGETS for method in ("predict", "predict_proba")]
    results = {call: [] for call in calls}
    for _ in range(repeat):
        for call in calls:
            results[call].append(run_memory_child(*call, rows))
    for (target, method), runs in results.items():
        extra = statistics.median([r["extra_mb"] for r in runs])
        result_mb = runs[0]["result_mb"]
        print(f"  {target:<20} {method:<14} +{extra:7.1f} MB   result {result_mb:6.1f} MB   "
              f"extra / result {extra / result_mb:.2f}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--memory-rows", type=int, default=4_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--memory-repeat", type=int, default=3)
    parser.add_argument("--only", choices=["time", "memory"])
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        target, method, rows = args.child.split(":")
        memory_child(target, method, int(rows))
        return
    if args.only != "memory":
        measure_time(args.rows, args.repeat)
    if args.only != "time":
        measure_memory(args.memory_rows, args.memory_repeat)


if __name__ == "__main__":
    main()
