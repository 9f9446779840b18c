"""Writes the seed corpus of the document fuzz targets: the documents the
system writes for every model kind (algorithm, task, tree type, with and
without canaries), as compact and indented JSON text and as CBOR.

Usage: python make_corpus.py OUT_DIR   (creates OUT_DIR/json and OUT_DIR/cbor)
"""
import json
import math
import os
import struct
import sys

import numpy as np

import gravelwick as g


def cbor_head(major, value):
    if value < 24:
        return bytes([(major << 5) | value])
    for width, ai, fmt in ((1, 24, ">B"), (2, 25, ">H"), (4, 26, ">I"), (8, 27, ">Q")):
        if value < 1 << (8 * width):
            return bytes([(major << 5) | ai]) + struct.pack(fmt, value)
    raise ValueError(value)


def cbor_float(value):
    # The shortest of half, single and double precision that keeps the value.
    for ai, fmt in ((25, ">e"), (26, ">f")):
        try:
            packed = struct.pack(fmt, value)
        except (OverflowError, struct.error):
            continue
        if struct.unpack(fmt, packed)[0] == value or (math.isnan(value)):
            return bytes([0xE0 | ai]) + packed
    return bytes([0xFB]) + struct.pack(">d", value)


def cbor(value):
    if value is None:
        return b"\xf6"
    if value is True:
        return b"\xf5"
    if value is False:
        return b"\xf4"
    if isinstance(value, int):
        return cbor_head(0, value) if value >= 0 else cbor_head(1, -1 - value)
    if isinstance(value, float):
        return cbor_float(value)
    if isinstance(value, str):
        data = value.encode()
        return cbor_head(3, len(data)) + data
    if isinstance(value, list):
        return cbor_head(4, len(value)) + b"".join(cbor(v) for v in value)
    if isinstance(value, dict):
        return cbor_head(5, len(value)) + b"".join(cbor(k) + cbor(v) for k, v in value.items())
    raise TypeError(type(value))


def models():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(40, 3))
    x[:, 1] = x[:, 1] > 0
    for algorithm in ("dt", "rf", "gbm"):
        for task in ("regression", "classification"):
            for tree_type in ("id3", "c45", "cart", "randomized", "oblivious"):
                for canaries in (0, 1):
                    if task == "regression":
                        y = x[:, 0] * 2 + x[:, 1]
                    elif algorithm == "gbm":
                        y = (x[:, 0] > 0).astype(np.int64)
                    else:
                        y = (x[:, 0] > 0).astype(np.int64) + (x[:, 2] > 0.5)
                    options = {} if algorithm == "dt" else {"n_trees": 2, "seed": 2**64 - 1}
                    try:
                        yield f"{algorithm}-{task}-{tree_type}-{canaries}", g.train(
                            x, y, algorithm=algorithm, task=task, tree_type=tree_type,
                            canaries=canaries, max_depth=3, **options)
                    except ValueError:
                        pass  # combinations the trainer refuses
    # Non-finite feature values, whose bin bounds the text writes as null.
    z = x.copy()
    z[:4, 0], z[4:8, 0], z[8:12, 0] = -np.inf, np.nan, np.inf
    yield "dt-classification-cart-non-finite", g.train(z, (x[:, 2] > 0).astype(np.int64), max_depth=3)


def main(out):
    os.makedirs(os.path.join(out, "json"), exist_ok=True)
    os.makedirs(os.path.join(out, "cbor"), exist_ok=True)
    for name, model in models():
        text = model.serialize()
        with open(os.path.join(out, "json", name + ".json"), "w") as f:
            f.write(text)
        with open(os.path.join(out, "json", name + "-pretty.json"), "w") as f:
            f.write(model.serialize(pretty=True))
        with open(os.path.join(out, "cbor", name + ".cbor"), "wb") as f:
            f.write(cbor(json.loads(text)))


if __name__ == "__main__":
    main(sys.argv[1])
