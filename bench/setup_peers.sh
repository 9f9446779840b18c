#!/usr/bin/env bash
# Builds the benchmark-only environment .venv-bench: the module from this checkout
# plus the libraries users would pick instead (LightGBM, XGBoost, CatBoost,
# scikit-learn). None of these is a dependency of the module. Skips what is there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [ ! -x .venv-bench/bin/python ]; then
  .venv/bin/python -m venv .venv-bench
fi
BPY=.venv-bench/bin/python
peers=(numpy lightgbm xgboost catboost scikit-learn psutil)
if ! "$BPY" -c 'import numpy, lightgbm, xgboost, catboost, sklearn, psutil' 2>/dev/null; then
  "$BPY" -m pip install -q "${peers[@]}"
fi
"$BPY" -m pip install -q scikit-build-core ninja cmake
"$BPY" -m pip install -q --no-build-isolation --no-deps .
echo "[bench] ready: $BPY"
