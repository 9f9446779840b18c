"""Prediction side by side in one process: OptimizedModel.predict, Model.predict,
LightGBM predict, XGBoost inplace_predict and CatBoost predict on the same
1,000,000 x 28 float64 rows, for models of 100 trees of depth 6 and 8 (boosted,
random forest and oblivious), at 1 thread and at all physical cores.

Every library trains on the same rows (100,000 by default; prediction is what
is timed).
Each predictor runs `repeats` times, interleaved with the others; the table
shows the fastest and slowest run and the throughput ratio of OptimizedModel
against each other predictor (best over best). Needs .venv-bench
(bash bench/setup_peers.sh):

    .venv-bench/bin/python bench/python_predict_peers.py [rows] [repeats] [kinds] [depths] [train_rows]

kinds is a comma-separated subset of boosted,forest,oblivious and depths of 6,8.
"""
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


def main():
    n_rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    kinds = sys.argv[3].split(",") if len(sys.argv) > 3 else ["boosted", "forest", "oblivious"]
    depths = [int(d) for d in sys.argv[4].split(",")] if len(sys.argv) > 4 else [6, 8]
    train_rows = int(sys.argv[5]) if len(sys.argv) > 5 else 100_000
    cores = psutil.cpu_count(logical=False) or 1
    x_train, y_train = make_data(train_rows, 1)
    x, _ = make_data(n_rows, 2)
    print(f"predict {n_rows} rows x {N_FEATURES} float64; models of {N_TREES} trees trained on {train_rows} rows; "
          f"{cores} physical cores; {repeats} interleaved runs each")
    for kind in kinds:
        for depth in depths:
            model, optimized = gravelwick_models(kind, depth, x_train, y_train, cores)
            peers = peer_predictors(kind, depth, x_train, y_train, cores)
            for threads in (1, cores):
                predictors = {"OptimizedModel.predict": optimized[threads].predict}
                if threads == 1:
                    predictors["Model.predict"] = model.predict
                for name, by_threads in peers.items():
                    predictors[name] = by_threads[threads]
                times = {name: [] for name in predictors}
                for _ in range(repeats):
                    for name, predict in predictors.items():
                        start = time.perf_counter()
                        predict(x)
                        times[name].append(time.perf_counter() - start)
                ours = min(times["OptimizedModel.predict"])
                print(f"\n{kind}, depth {depth}, {threads} thread{'s' if threads > 1 else ''}:")
                for name, runs in times.items():
                    ratio = "" if name == "OptimizedModel.predict" else f"  optimized is {min(runs) / ours:5.2f}x"
                    print(f"  {name:<26} {min(runs):7.3f} .. {max(runs):7.3f} s{ratio}", flush=True)


if __name__ == "__main__":
    main()
