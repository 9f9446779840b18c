"""Prediction side by side: OptimizedModel.predict and Model.predict at each
kernel level the processor runs, LightGBM predict, XGBoost inplace_predict and
CatBoost predict on the same 1,000,000 x 28 float64 rows, for models of 100
trees of depth 6 and 8 (boosted, random forest and oblivious), at 1 thread and
at all physical cores.

Every library trains on the same rows (100,000 by default; prediction is what
is timed). The kernel level is read once per process, so each level runs in a
worker process of its own (GRAVELWICK_SIMD=<level>) that builds the same rows
and model and times one prediction per request; the peers run in this
process. Each predictor runs `repeats` times, interleaved with the others; the
table shows the fastest and slowest run and, per level, the throughput ratio
of OptimizedModel against each other predictor (best over best; above 1 means
OptimizedModel is faster). Needs .venv-bench (bash bench/setup_peers.sh):

    .venv-bench/bin/python bench/python_predict_peers.py [rows] [repeats] [kinds] [depths] [train_rows] [levels]

kinds is a comma-separated subset of boosted,forest,oblivious, depths of 6,8
and levels of portable,avx2,avx512 (default: every level the processor runs).
"""
import os
import subprocess
import sys
import time

import numpy as np
import psutil

import gravelwick

N_FEATURES = 28
N_TREES = 100


def make_data(n_rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n_rows, N_FEATURES))
    y = x[:, 0] * x[:, 1] + np.sin(x[:, 2]) + 0.5 * x[:, 3] ** 2 - x[:, 4] + 0.1 * rng.standard_normal(n_rows)
    return x, y


def gravelwick_models(kind, depth, x, y, cores):
    options = dict(task="regression", n_trees=N_TREES, max_depth=depth, canaries=0, seed=1)
    if kind == "boosted":
        model = gravelwick.train(x, y, algorithm="gbm", max_features="all", **options)
    elif kind == "forest":
        model = gravelwick.train(x, y, algorithm="rf", **options)
    else:
        model = gravelwick.train(x, y, algorithm="gbm", tree_type="oblivious", max_features="all", **options)
    assert model.tree_count == N_TREES, model.tree_count
    return model, {threads: model.optimize_inference(physical_cores=threads) for threads in (1, cores)}


def peer_predictors(kind, depth, x, y, cores):
    """name -> {threads: callable(x)} for the peers that build this kind of model."""
    predictors = {}
    try:
        import lightgbm as lgb

        params = dict(objective="regression", max_depth=depth, num_leaves=2 ** depth, verbose=-1, seed=1,
                      min_data_in_leaf=1)
        if kind == "forest":
            params.update(boosting="rf", bagging_fraction=0.632, bagging_freq=1, feature_fraction=0.5)
        if kind != "oblivious":
            lgb_model = lgb.train(params, lgb.Dataset(x, y), num_boost_round=N_TREES)
            predictors["LightGBM predict"] = {
                t: (lambda q, t=t, m=lgb_model: m.predict(q, num_threads=t)) for t in (1, cores)}
    except ImportError:
        pass
    try:
        import xgboost as xgb

        if kind != "oblivious":
            if kind == "boosted":
                model = xgb.XGBRegressor(n_estimators=N_TREES, max_depth=depth, tree_method="hist", n_jobs=cores)
            else:
                model = xgb.XGBRFRegressor(n_estimators=N_TREES, max_depth=depth, tree_method="hist", n_jobs=cores)
            model.fit(x, y)
            booster = model.get_booster()

            def inplace(q, t, booster=booster):
                booster.set_param({"nthread": t})
                return booster.inplace_predict(q)

            predictors["XGBoost inplace_predict"] = {t: (lambda q, t=t: inplace(q, t)) for t in (1, cores)}
    except ImportError:
        pass
    try:
        import catboost as cb

        if kind != "forest":
            model = cb.CatBoostRegressor(iterations=N_TREES, depth=depth, verbose=False, random_seed=1,
                                         thread_count=cores, allow_writing_files=False)
            model.fit(x, y)
            predictors["CatBoost predict"] = {
                t: (lambda q, t=t, m=model: m.predict(q, thread_count=t)) for t in (1, cores)}
    except ImportError:
        pass
    return predictors


def cpu_levels():
    """The kernel levels this processor runs, lowest first."""
    flags = set()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    flags = set(line.split(":", 1)[1].split())
                    break
    except OSError:
        pass
    levels = ["portable"]
    if "avx2" in flags:
        levels.append("avx2")
    if {"avx512f", "avx512bw"} <= flags:
        levels.append("avx512")
    return levels


def worker(kind, depth, n_rows, train_rows, cores):
    """Builds the rows and the model, then answers each request line
    ("optimized <threads>" or "model") with the seconds one prediction took."""
    x_train, y_train = make_data(train_rows, 1)
    x, _ = make_data(n_rows, 2)
    model, optimized = gravelwick_models(kind, depth, x_train, y_train, cores)
    print("ready", flush=True)
    for line in sys.stdin:
        what = line.split()
        predict = model.predict if what[0] == "model" else optimized[int(what[1])].predict
        start = time.perf_counter()
        predict(x)
        print(time.perf_counter() - start, flush=True)


class LevelWorker:
    def __init__(self, level, kind, depth, n_rows, train_rows, cores):
        self.process = subprocess.Popen(
            [sys.executable, __file__, "--worker", kind, str(depth), str(n_rows), str(train_rows), str(cores)],
            env={**os.environ, "GRAVELWICK_SIMD": level}, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline().strip() == "ready"

    def timed(self, request):
        self.process.stdin.write(request + "\n")
        self.process.stdin.flush()
        return float(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        kind, depth, n_rows, train_rows, cores = sys.argv[2], *map(int, sys.argv[3:7])
        worker(kind, depth, n_rows, train_rows, cores)
        return
    n_rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    kinds = sys.argv[3].split(",") if len(sys.argv) > 3 else ["boosted", "forest", "oblivious"]
    depths = [int(d) for d in sys.argv[4].split(",")] if len(sys.argv) > 4 else [6, 8]
    train_rows = int(sys.argv[5]) if len(sys.argv) > 5 else 100_000
    levels = sys.argv[6].split(",") if len(sys.argv) > 6 else cpu_levels()
    cores = psutil.cpu_count(logical=False) or 1
    x_train, y_train = make_data(train_rows, 1)
    x, _ = make_data(n_rows, 2)
    print(f"predict {n_rows} rows x {N_FEATURES} float64; models of {N_TREES} trees trained on {train_rows} rows; "
          f"{cores} physical cores; kernel levels {', '.join(levels)}; {repeats} interleaved runs each")
    for kind in kinds:
        for depth in depths:
            workers = {level: LevelWorker(level, kind, depth, n_rows, train_rows, cores) for level in levels}
            peers = peer_predictors(kind, depth, x_train, y_train, cores)
            for threads in (1, cores):
                predictors = {}
                for level, w in workers.items():
                    predictors[f"OptimizedModel.predict {level}"] = (lambda w=w: w.timed(f"optimized {threads}"))
                    predictors[f"Model.predict {level}"] = (lambda w=w: w.timed("model"))
                for name, by_threads in peers.items():
                    def run(predict=by_threads[threads]):
                        start = time.perf_counter()
                        predict(x)
                        return time.perf_counter() - start
                    predictors[name] = run
                times = {name: [] for name in predictors}
                for _ in range(repeats):
                    for name, run in predictors.items():
                        times[name].append(run())
                print(f"\n{kind}, depth {depth}, {threads} thread{'s' if threads > 1 else ''}:")
                for name, runs in times.items():
                    print(f"  {name:<34} {min(runs):7.3f} .. {max(runs):7.3f} s", flush=True)
                others = [name for name in times if not name.startswith("OptimizedModel")]
                for level in levels:
                    ours = min(times[f"OptimizedModel.predict {level}"])
                    ratios = ", ".join(f"{min(times[name]) / ours:5.2f}x {name}" for name in others
                                       if not name.startswith("Model.predict") or name.endswith(f" {level}"))
                    print(f"  OptimizedModel {level}: {ratios}")
                for level in levels:
                    model_time = min(times[f"Model.predict {level}"])
                    peer_ratios = ", ".join(f"{min(times[name]) / model_time:5.2f}x {name}" for name in peers)
                    if peer_ratios:
                        print(f"  Model.predict {level}: {peer_ratios}")
            for w in workers.values():
                w.close()


if __name__ == "__main__":
    main()
