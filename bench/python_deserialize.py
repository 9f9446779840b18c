"""Model.deserialize against json.loads on the same text: the compact
document of a 1,000-tree random forest of depth 8.

Usage: python bench/python_deserialize.py [n_trees]
"""
import json
import sys
import time

import numpy as np

import gravelwick as g

from best_of import best_of


def main():
    n_trees = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    rng = np.random.default_rng(0)
    x = rng.normal(size=(20000, 10))
    y = (x[:, 0] + 0.5 * x[:, 1] * x[:, 2] + 0.3 * rng.normal(size=20000) > 0).astype(np.int64)
    start = time.perf_counter()
    model = g.train(x, y, algorithm="rf", n_trees=n_trees, max_depth=8, seed=1)
    trained = time.perf_counter() - start
    text = model.serialize()
    mb = len(text.encode()) / 1e6
    loads = best_of(3, lambda: json.loads(text), time.process_time)
    deserialize = best_of(3, lambda: g.Model.deserialize(text), time.process_time)
    back = g.Model.deserialize(text)
    assert back.serialize() == text
    print(f"forest: {n_trees} trees of depth 8, trained in {trained:.1f} s; document {mb:.1f} MB")
    print(f"json.loads:        {loads * 1e3:8.1f} ms  {mb / loads:6.0f} MB/s")
    print(f"Model.deserialize: {deserialize * 1e3:8.1f} ms  {mb / deserialize:6.0f} MB/s"
          f"  ({deserialize / loads:.2f}x json.loads)")


if __name__ == "__main__":
    main()
