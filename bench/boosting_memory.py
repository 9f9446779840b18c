"""Extra peak memory and wall time of one boosting call, side by side with LightGBM.

Each measurement runs in a fresh interpreter: the data is made, the library's
input is built (a gravelwick Table; for LightGBM only the arrays, since its
Dataset is part of what its training holds), the peak resident memory is
reset, and one training call runs. The figure is the peak resident memory
during the call above the resident memory before it.

The work is the boost workload of peers_side_by_side.py (100 rounds, depth 6,
learning rate 0.1, 128 bins, all columns per node) at equal work: gravelwick
with gradient sampling off, LightGBM depth-wise with 64 leaves. gravelwick
with its default sampling is listed as well.

Run in the benchmark environment (bash bench/setup_peers.sh):
  .venv-bench/bin/python bench/boosting_memory.py [--rows 1000000,4000000] [--threads 1,8]
         [--libraries gravelwick,gravelwick-sampling,lightgbm] [--rounds 100] [--repeat 1]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def reset_peak():
    # Writing 5 to clear_refs resets the peak resident set (VmHWM) to the
    # current one.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def child(library, rows, threads, rounds):
    import numpy as np

    from peers_side_by_side import make_data

    x, y = make_data(rows, 28, seed=0)
    if library.startswith("gravelwick"):
        import gravelwick

        table = gravelwick.Table(x, y, canaries=0, bins=128)
        options = dict(algorithm="gbm", task="classification", n_trees=rounds, max_depth=6, learning_rate=0.1,
                       max_features="all", physical_cores=threads, seed=1)
        if library == "gravelwick":
            options.update(top_gradient_fraction=1.0, other_gradient_fraction=0.0)

        def run():
            return gravelwick.train(table, **options)
    else:
        import lightgbm as lgb

        params = dict(objective="binary", num_leaves=64, max_depth=6, learning_rate=0.1, max_bin=128,
                      num_threads=threads, min_data_in_leaf=1, min_sum_hessian_in_leaf=0.0, lambda_l2=0.0,
                      feature_fraction=1.0, bagging_fraction=1.0, verbose=-1)

        def run():
            dataset = lgb.Dataset(x, y, params={"max_bin": 128, "verbose": -1})
            return lgb.train(params, dataset, num_boost_round=rounds)

    np.asarray(x).sum()  # every page of the input resident before the baseline
    reset_peak()
    before = status_kib("VmRSS")
    start = time.perf_counter()
    model = run()
    seconds = time.perf_counter() - start
    peak = status_kib("VmHWM")
    del model
    print(json.dumps({"extra_mb": (peak - before) / 1024, "seconds": seconds, "input_mb": x.nbytes / 2 ** 20}))


def run_child(library, rows, threads, rounds):
    out = subprocess.run([sys.executable, __file__, "--child", f"{library}:{rows}:{threads}", "--rounds", str(rounds)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", default="1000000,4000000")
    parser.add_argument("--threads", default="1,8")
    parser.add_argument("--libraries", default="gravelwick,gravelwick-sampling,lightgbm")
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=1,
                        help="runs of each library, interleaved; the summary gives medians")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        library, rows, threads = args.child.split(":")
        child(library, int(rows), int(threads), args.rounds)
        return
    names = {"gravelwick": "gravelwick, sampling off", "gravelwick-sampling": "gravelwick, default sampling",
             "lightgbm": "LightGBM"}
    libraries = args.libraries.split(",")
    for rows in [int(r) for r in args.rows.split(",")]:
        print(f"== {rows} x 28, {args.rounds} rounds: extra peak memory of one call, wall time")
        for threads in [int(t) for t in args.threads.split(",")]:
            results = {library: [] for library in libraries}
            for _ in range(args.repeat):
                for library in libraries:
                    result = run_child(library, rows, threads, args.rounds)
                    results[library].append(result)
                    print(f"  {threads} thread(s) {names[library]:<30} +{result['extra_mb']:6.0f} MB "
                          f"{result['seconds']:7.2f} s   (input {result['input_mb']:.0f} MB)", flush=True)
            if args.repeat > 1:
                summarize(results, threads, names)


def summarize(results, threads, names):
    # The time ratio of each run is taken against LightGBM's run of the same
    # repetition (interleaved, so both saw the same machine).
    print(f"  {threads} thread(s), median of {len(next(iter(results.values())))} runs:")
    for library, runs in results.items():
        line = (f"    {names[library]:<30} +{statistics.median([r['extra_mb'] for r in runs]):6.0f} MB "
                f"{statistics.median([r['seconds'] for r in runs]):7.2f} s")
        if library != "lightgbm" and "lightgbm" in results:
            ratios = [r["seconds"] / peer["seconds"] for r, peer in zip(runs, results["lightgbm"])]
            line += f"   time / LightGBM's: median {statistics.median(ratios):.2f} (runs {', '.join(f'{x:.2f}' for x in ratios)})"
        print(line, flush=True)


if __name__ == "__main__":
    main()
