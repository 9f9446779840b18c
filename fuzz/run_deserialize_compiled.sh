#!/usr/bin/env bash
# Builds the deserialize_compiled fuzz target (clang's libFuzzer with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs it over its corpus.
#
#   bash fuzz/run_deserialize_compiled.sh [seconds] [workers] [runs]
#
# seconds: time budget of each worker (default 30); workers: parallel jobs
# (default 1); runs: executions per job instead of a time budget (0: none).
# Seeds are compiled artifacts of every model kind, written with the module in
# .venv (bash scripts/setup.sh makes it), plus the kept inputs under
# fuzz/regressions/deserialize_compiled. Crashing inputs land in
# build/fuzz/crashes; keep them under fuzz/regressions/deserialize_compiled,
# where a C++ test replays them.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUDGET=${1:-30}
WORKERS=${2:-1}
RUNS=${3:-0}
BUILD="$ROOT/build/fuzz"

if ! command -v clang++ >/dev/null 2>&1 || ! compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
  SUDO=""
  if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
  echo "[fuzz] installing clang"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang >/dev/null
fi

FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DGRAVELWICK_BUILD_TESTS=OFF -DGRAVELWICK_BUILD_PYTHON=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $FLAGS" -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link $FLAGS" >/dev/null
cmake --build "$BUILD" -j 4 --target gravelwick_core
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer $FLAGS -Icore/include -Idata/include \
  fuzz/deserialize_compiled_fuzzer.cpp "$BUILD/core/libgravelwick_core.a" "$BUILD/data/libgravelwick_data.a" \
  -ltbb -o "$BUILD/deserialize_compiled_fuzzer"

SEEDS="$BUILD/seeds_compiled"
if [ ! -d "$SEEDS" ] && [ -x .venv/bin/python ]; then
  .venv/bin/python fuzz/make_artifact_seeds.py "$SEEDS"
fi
mkdir -p "$BUILD/corpus_compiled" "$BUILD/crashes" "$SEEDS"
REGRESSIONS="$ROOT/fuzz/regressions/deserialize_compiled"
mkdir -p "$REGRESSIONS"

LIMIT=(-max_total_time="$BUDGET")
if [ "$RUNS" != "0" ]; then LIMIT=(-runs="$RUNS"); fi
PARALLEL=()
if [ "$WORKERS" -gt 1 ]; then PARALLEL=(-jobs="$WORKERS" -workers="$WORKERS"); fi
CRASHES="crashes/$(date +%Y%m%d-%H%M%S)"
cd "$BUILD"
mkdir -p "$CRASHES"
status=0
./deserialize_compiled_fuzzer corpus_compiled "$SEEDS" "$REGRESSIONS" -max_len=16384 -timeout=10 \
  -rss_limit_mb=2048 -artifact_prefix="$CRASHES/" -print_final_stats=1 "${PARALLEL[@]}" "${LIMIT[@]}" || status=1
if compgen -G "$CRASHES/*" >/dev/null; then
  echo "[fuzz] failing inputs in $BUILD/$CRASHES" >&2
  status=1
fi
exit $status
