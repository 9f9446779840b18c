"""Training time and memory of gravelwick side by side with the peer libraries.

Workloads (synthetic binary classification, float64 input, 128 bins, no canaries):
  boost  100 rounds, depth 6, learning rate 0.1, all columns per node, on
         1,000,000 x 28: gravelwick with gradient sampling off
         (top_gradient_fraction=1.0, other_gradient_fraction=0.0) and with its
         default sampling, LightGBM (depth-wise: max_depth 6, 64 leaves; its
         own choice of row-wise or column-wise histograms, and for reference
         column-wise with deterministic=True, the closest to gravelwick's
         per-column parallelism and worker-independent models) and XGBoost
         (hist, depth-wise, depth 6).
  rf     100 trees of depth 8 on 200,000 x 28: gravelwick, scikit-learn's
         RandomForestClassifier and LightGBM's random-forest mode.
  tree   one CART tree of depth 8 on 1,000,000 x 28: gravelwick against
         scikit-learn's HistGradientBoostingClassifier with one iteration.

Every run trains from the NumPy arrays (binning included) in this process; the
libraries are interleaved within each repeat, at 1 thread and at all cores.
Times are reported as min / median / max and the ratios use medians. Held-out
accuracy is printed so that equal cost means equal work.

  memory mode: each library/workload/thread count runs in a child process
  and reports its peak resident memory above the memory held after the data
  is loaded.

Run in the benchmark environment (bash bench/setup_peers.sh):
  .venv-bench/bin/python bench/peers_side_by_side.py [--repeats N] [--scale F]
         [--workloads boost,rf,tree] [--threads 1,8] [--memory] [--omp-passive]

On a machine shared with other work, OpenMP workers that spin while waiting
(the default of the peers' runtimes) can slow the peers down by orders of
magnitude; --omp-passive sets OMP_WAIT_POLICY=PASSIVE before they load. That
policy also slows the peers on a quiet machine (LightGBM's 8-thread boosting
here takes more than twice as long with it), so ratios meant to compare with
the peers as their users run them are measured without it, on a quiet machine.
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time

import numpy as np


def make_data(n_rows, n_features, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n_rows, n_features))
    signal = x[:, 0] * x[:, 1] + np.sin(x[:, 2]) + 0.5 * x[:, 3] ** 2 - x[:, 4] + 0.3 * x[:, 5] * x[:, 6]
    y = (signal + 0.5 * rng.standard_normal(n_rows) > 0.5).astype(np.float64)
    return x, y


def physical_cores():
    import psutil

    return psutil.cpu_count(logical=False) or os.cpu_count() or 1


# ---------------------------------------------------------------------------
# One trainer per (workload, library): fit(x, y, threads) -> predict(x) -> labels


def gravelwick_boost(sampling):
    def fit(x, y, threads):
        import gravelwick

        options = dict(algorithm="gbm", task="classification", n_trees=100, max_depth=6, learning_rate=0.1, bins=128, canaries=0,
                       max_features="all", physical_cores=threads, seed=1)
        if not sampling:
            options.update(top_gradient_fraction=1.0, other_gradient_fraction=0.0)
        model = gravelwick.train(x, y, **options)
        return lambda data: np.asarray(model.predict(data))

    return fit


def lightgbm_boost(**layout):
    # No layout given: LightGBM picks row-wise or column-wise histograms
    # itself, as it does for its users.
    def fit(x, y, threads):
        import lightgbm as lgb

        params = dict(objective="binary", num_leaves=64, max_depth=6, learning_rate=0.1, max_bin=128,
                      num_threads=threads, min_data_in_leaf=1, min_sum_hessian_in_leaf=0.0, lambda_l2=0.0,
                      feature_fraction=1.0, bagging_fraction=1.0, verbose=-1, **layout)
        booster = lgb.train(params, lgb.Dataset(x, y, params={"max_bin": 128, "verbose": -1}), num_boost_round=100)
        return lambda data: (booster.predict(data, num_threads=threads) >= 0.5).astype(np.float64)

    return fit


def xgboost_boost(x, y, threads):
    import xgboost as xgb

    model = xgb.XGBClassifier(n_estimators=100, max_depth=6, learning_rate=0.1, tree_method="hist", max_bin=128,
                              grow_policy="depthwise", n_jobs=threads, reg_lambda=0.0, min_child_weight=0.0)
    model.fit(x, y)
    return lambda data: model.predict(data).astype(np.float64)


def gravelwick_rf(x, y, threads):
    import gravelwick

    model = gravelwick.train(x, y, algorithm="rf", task="classification", n_trees=100, max_depth=8, bins=128, canaries=0,
                             physical_cores=threads, seed=1)
    return lambda data: np.asarray(model.predict(data))


def sklearn_rf(x, y, threads):
    from sklearn.ensemble import RandomForestClassifier

    model = RandomForestClassifier(n_estimators=100, max_depth=8, max_features="sqrt", n_jobs=threads,
                                   random_state=1)
    model.fit(x, y)
    return lambda data: model.predict(data).astype(np.float64)


def lightgbm_rf(x, y, threads):
    import lightgbm as lgb

    params = dict(objective="binary", boosting="rf", num_leaves=256, max_depth=8, max_bin=128,
                  bagging_fraction=0.632, bagging_freq=1, feature_fraction_bynode=(28 ** 0.5) / 28,
                  num_threads=threads, min_data_in_leaf=1, verbose=-1, seed=1)
    booster = lgb.train(params, lgb.Dataset(x, y, params={"max_bin": 128, "verbose": -1}), num_boost_round=100)
    return lambda data: (booster.predict(data, num_threads=threads) >= 0.5).astype(np.float64)


def gravelwick_tree(x, y, threads):
    import gravelwick

    model = gravelwick.train(x, y, algorithm="dt", task="classification", tree_type="cart", max_depth=8, bins=128, canaries=0,
                             physical_cores=threads)
    return lambda data: np.asarray(model.predict(data))


def sklearn_hist_tree(x, y, threads):
    from threadpoolctl import threadpool_limits
    from sklearn.ensemble import HistGradientBoostingClassifier

    with threadpool_limits(limits=threads):
        model = HistGradientBoostingClassifier(max_iter=1, max_depth=8, max_leaf_nodes=None, max_bins=127,
                                               early_stopping=False, learning_rate=1.0, l2_regularization=0.0,
                                               min_samples_leaf=1)
        model.fit(x, y)
    return lambda data: model.predict(data).astype(np.float64)


WORKLOADS = {
    "boost": dict(rows=1_000_000, trainers=[("gravelwick, sampling off", gravelwick_boost(False)),
                                            ("gravelwick, default sampling", gravelwick_boost(True)),
                                            ("LightGBM", lightgbm_boost()),
                                            ("LightGBM, column-wise deterministic",
                                             lightgbm_boost(force_col_wise=True, deterministic=True)),
                                            ("XGBoost", xgboost_boost)]),
    "rf": dict(rows=200_000, trainers=[("gravelwick", gravelwick_rf), ("scikit-learn RF", sklearn_rf),
                                       ("LightGBM rf", lightgbm_rf)]),
    "tree": dict(rows=1_000_000, trainers=[("gravelwick", gravelwick_tree),
                                           ("scikit-learn hist, 1 iteration", sklearn_hist_tree)]),
}


def load(workload, scale):
    n_rows = max(int(WORKLOADS[workload]["rows"] * scale), 1000)
    x, y = make_data(n_rows + n_rows // 10, 28, seed=0)
    return x[:n_rows], y[:n_rows], x[n_rows:], y[n_rows:]


def trainer(workload, name):
    return dict(WORKLOADS[workload]["trainers"])[name]


def timing(args):
    cores = physical_cores()
    load_avg = os.getloadavg()
    print(f"physical cores {cores}, load average {load_avg[0]:.1f} / {load_avg[1]:.1f} / {load_avg[2]:.1f}")
    for workload in args.workloads:
        x, y, x_test, y_test = load(workload, args.scale)
        names = [name for name, _ in WORKLOADS[workload]["trainers"]]
        print(f"\n== {workload}: {x.shape[0]} x {x.shape[1]}, {args.repeats} repeats")
        for threads in args.threads or sorted({1, cores}):
            times = {name: [] for name in names}
            accuracy = {}
            for _ in range(args.repeats):
                for name in names:
                    start = time.perf_counter()
                    predict = trainer(workload, name)(x, y, threads)
                    times[name].append(time.perf_counter() - start)
                    accuracy[name] = float(np.mean(predict(x_test) == y_test))
            reference = statistics.median(times[names[0]])
            print(f"-- {threads} thread(s)")
            for name in names:
                t = times[name]
                median = statistics.median(t)
                print(f"  {name:<32} {min(t):7.2f} / {median:7.2f} / {max(t):7.2f} s   "
                      f"held-out accuracy {accuracy[name]:.4f}")
            for name in names[1:]:
                median = statistics.median(times[name])
                print(f"  ratio {names[0]} / {name}: {reference / median:.2f}")
            if workload == "boost":
                sampled = statistics.median(times[names[1]])
                for name in names[2:]:
                    print(f"  ratio {names[1]} / {name}: {sampled / statistics.median(times[name]):.2f}")
    load_avg = os.getloadavg()
    print(f"\nload average at the end {load_avg[0]:.1f} / {load_avg[1]:.1f} / {load_avg[2]:.1f}")


def child(args):
    import psutil

    x, y, _, _ = load(args.workload, args.scale)
    baseline = psutil.Process().memory_info().rss
    trainer(args.workload, args.name)(x, y, args.threads[0])
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"extra_mb": (peak - baseline) / 2 ** 20, "input_mb": x.nbytes / 2 ** 20}))


def memory(args):
    cores = physical_cores()
    for workload in args.workloads:
        print(f"\n== {workload}: peak memory above the loaded data")
        for threads in args.threads or sorted({1, cores}):
            for name, _ in WORKLOADS[workload]["trainers"]:
                out = subprocess.run([sys.executable, __file__, "--child", "--workload", workload, "--name", name,
                                      "--threads", str(threads), "--scale", str(args.scale)]
                                     + (["--omp-passive"] if args.omp_passive else []),
                                     check=True, capture_output=True, text=True).stdout
                result = json.loads(out.strip().splitlines()[-1])
                print(f"  {threads} thread(s) {name:<32} +{result['extra_mb']:7.0f} MB "
                      f"(input {result['input_mb']:.0f} MB)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--scale", type=float, default=1.0, help="fraction of each workload's rows")
    parser.add_argument("--workloads", default="boost,rf,tree")
    parser.add_argument("--threads", default="", help="thread counts, e.g. 1,8 (default: 1 and all cores)")
    parser.add_argument("--memory", action="store_true")
    parser.add_argument("--omp-passive", action="store_true")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--workload", help=argparse.SUPPRESS)
    parser.add_argument("--name", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.workloads = args.workloads.split(",")
    args.threads = [int(t) for t in args.threads.split(",") if t]
    if args.omp_passive:
        os.environ["OMP_WAIT_POLICY"] = "PASSIVE"
    if args.child:
        child(args)
    elif args.memory:
        memory(args)
    else:
        timing(args)


if __name__ == "__main__":
    main()
