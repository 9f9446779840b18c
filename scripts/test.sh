#!/usr/bin/env bash
# Sets everything up, then runs every test: the C++ libraries through CTest,
# then the Python module through pytest, then each fuzz target briefly. Exits
# non-zero when any test fails.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

bash scripts/setup.sh || exit 1

export PATH="$ROOT/.venv/bin:$PATH"
JOBS=$(nproc 2>/dev/null || echo 2)

status=0
cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DGRAVELWICK_BUILD_TESTS=ON -DGRAVELWICK_BUILD_PYTHON=OFF >/dev/null || exit 1
cmake --build build/cpp -j "$JOBS" || exit 1
ctest --test-dir build/cpp --output-on-failure -j "$JOBS" || status=1

.venv/bin/python -m pytest -q bindings/python/tests
rc=$?
if [ $rc -ne 0 ]; then status=1; fi

# Fuzz targets (fuzz/run.sh lists them): each runs briefly over its corpus.
bash fuzz/run.sh --time 30 || status=1

exit $status
