"""Loading a compiled artifact against loading the same model's JSON document.

Trains a 1,000-tree model (a forest of depth 8 by default, or gradient boosting
with --gbm), writes its compiled artifact and its compact JSON document, then
times OptimizedModel.deserialize_compiled(artifact, physical_cores=1) and
Model.deserialize(json_text) on one core, best of several repeats, and reports
MB/s of input. Run: .venv/bin/python bench/artifact_load.py [--gbm] [trees] [repeats]
"""
import sys
import time

import numpy as np

import gravelwick
from gravelwick import Model, OptimizedModel

from best_of import best_of


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    boosted = "--gbm" in sys.argv
    n_trees = int(args[0]) if args else 1000
    repeats = int(args[1]) if len(args) > 1 else 7
    rng = np.random.default_rng(0)
    x = rng.standard_normal((20_000, 28))
    y = (x[:, 0] * x[:, 1] + np.sin(x[:, 2]) - x[:, 4] > 0).astype(np.int64)
    options = dict(algorithm="gbm", max_depth=6, max_features="all") if boosted else dict(algorithm="rf", max_depth=8)
    start = time.perf_counter()
    model = gravelwick.train(x, y, n_trees=n_trees, seed=1, **options)
    print(f"trained {options['algorithm']} with {n_trees} trees in {time.perf_counter() - start:.1f} s")

    optimized = model.optimize_inference(physical_cores=1)
    artifact = optimized.serialize_compiled()
    text = model.serialize()
    write = best_of(repeats, optimized.serialize_compiled)
    load = best_of(repeats, lambda: OptimizedModel.deserialize_compiled(artifact, physical_cores=1))
    load_json = best_of(repeats, lambda: Model.deserialize(text))
    mb = len(artifact) / 1e6
    mb_json = len(text.encode()) / 1e6
    print(f"artifact {mb:9.2f} MB   serialize_compiled   {write * 1e3:8.1f} ms  {mb / write:8.1f} MB/s")
    print(f"artifact {mb:9.2f} MB   deserialize_compiled {load * 1e3:8.1f} ms  {mb / load:8.1f} MB/s")
    print(f"JSON     {mb_json:9.2f} MB   Model.deserialize    {load_json * 1e3:8.1f} ms  {mb_json / load_json:8.1f} MB/s")
    print(f"Model.deserialize time / deserialize_compiled time: {load_json / load:.2f}")
    loaded = OptimizedModel.deserialize_compiled(artifact, physical_cores=1)
    assert np.array_equal(loaded.predict(x[:1000]), optimized.predict(x[:1000]))


if __name__ == "__main__":
    main()
