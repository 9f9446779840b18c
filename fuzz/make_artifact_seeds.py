"""Writes compiled artifacts of every model kind (small models: few rows,
shallow trees, two members per ensemble) as seeds for the
deserialize_compiled fuzz target. Run: .venv/bin/python fuzz/make_artifact_seeds.py DIR
"""
import os
import sys

import numpy as np

import gravelwick

CONFIGURATIONS = [
    ("dt", "classification", "id3"),
    ("dt", "classification", "c45"),
    ("dt", "classification", "cart"),
    ("dt", "classification", "randomized"),
    ("dt", "classification", "oblivious"),
    ("dt", "regression", "cart"),
    ("dt", "regression", "randomized"),
    ("dt", "regression", "oblivious"),
    ("rf", "classification", "c45"),
    ("rf", "classification", "cart"),
    ("rf", "classification", "oblivious"),
    ("rf", "regression", "cart"),
    ("rf", "regression", "oblivious"),
    ("gbm", "classification", "cart"),
    ("gbm", "classification", "oblivious"),
    ("gbm", "regression", "cart"),
    ("gbm", "regression", "oblivious"),
]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(3)
    numeric = rng.normal(size=(40, 1))
    levels = rng.integers(0, 3, size=(40, 1)).astype(float)
    x = np.hstack([numeric, levels])
    for algorithm, task, tree_type in CONFIGURATIONS:
        if task == "regression":
            y = numeric[:, 0] - levels[:, 0]
        elif algorithm == "gbm":
            y = (numeric[:, 0] > 0).astype(int)
        else:
            y = (numeric[:, 0] > 0).astype(int) + (levels[:, 0] > 1).astype(int)
        options = dict(algorithm=algorithm, task=task, tree_type=tree_type, max_depth=2, canaries=0)
        if algorithm != "dt":
            options["n_trees"] = 2
        model = gravelwick.train(x, y, **options)
        data = model.optimize_inference(physical_cores=1).serialize_compiled()
        with open(os.path.join(out, f"{algorithm}-{task}-{tree_type}.gwca"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
