#!/usr/bin/env bash
# Builds the libFuzzer targets of the document readers and runs them.
#
#   bash fuzz/run.sh [--time SECONDS | --runs N] [--workers K] [TARGET...]
#
# TARGET is json_document, cbor_document or deserialize_compiled (whole
# compiled artifacts; default: all three). --time gives each
# target that many seconds, --runs that many executions per worker (default:
# --time 30). At most 3 workers. Findings are written to fuzz/findings/;
# inputs that ever failed are kept in fuzz/regressions/ and replayed by the
# C++ tests. The seed corpus is generated with the Python module into
# build/fuzz/corpus (documents and compiled artifacts of every model kind)
# unless present.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

budget=(-max_total_time=30)
workers=1
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --time) budget=(-max_total_time="$2"); shift 2 ;;
    --runs) budget=(-runs="$2"); shift 2 ;;
    --workers) workers="$2"; shift 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -eq 0 ] && targets=(json_document cbor_document deserialize_compiled)
[ "$workers" -gt 3 ] && workers=3

# clang with libFuzzer and the sanitizers, from the system packages.
if ! command -v clang++ >/dev/null 2>&1 || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "[fuzz] installing clang"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq && $SUDO apt-get install -y -qq clang libclang-rt-dev >/dev/null 2>&1 ||
    $SUDO apt-get install -y -qq clang >/dev/null
fi

OUT="$ROOT/build/fuzz"
mkdir -p "$OUT" "$ROOT/fuzz/findings"
SOURCES=(
  core/src/ir/reader_text.cpp core/src/ir/cbor_reader.cpp core/src/ir/json_text_reader.cpp
  core/src/ir/buffered_value.cpp core/src/ir/tagged_dispatch.cpp core/src/ir/tree_record_readers.cpp
  core/src/ir/direct_tree_reader.cpp core/src/ir/null_bounds.cpp
  core/src/ir/section_record_readers.cpp core/src/ir/plain_record_readers.cpp core/src/ir/write.cpp
  core/src/ir/json_writer.cpp core/src/ir/json_value.cpp core/src/ir/cbor.cpp data/src/errors.cpp
)
FLAGS=(-std=c++20 -O1 -g -fno-omit-frame-pointer -ffp-contract=off
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  -I"$ROOT/core/include" -I"$ROOT/core/src" -I"$ROOT/data/include" -I"$ROOT/fuzz")

PY="$ROOT/.venv/bin/python"
[ -x "$PY" ] || PY=python3
if [ ! -d "$OUT/corpus/json" ]; then
  echo "[fuzz] generating the seed corpus"
  "$PY" "$ROOT/fuzz/make_corpus.py" "$OUT/corpus"
fi
if [ ! -d "$OUT/corpus/compiled" ]; then
  "$PY" "$ROOT/fuzz/make_artifact_seeds.py" "$OUT/corpus/compiled"
fi

# Artifact loading reaches the whole core library: it is built once with the
# sanitizers by CMake (in parallel) and linked into the target.
build_compiled_target() {
  local lib="$OUT/lib"
  local sanitize="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -ffp-contract=off"
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$lib" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DGRAVELWICK_BUILD_TESTS=OFF -DGRAVELWICK_BUILD_PYTHON=OFF \
    -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_C_FLAGS="$sanitize" >/dev/null
  cmake --build "$lib" -j 4 --target gravelwick_core >/dev/null
  clang++ "${FLAGS[@]}" fuzz/deserialize_compiled_fuzzer.cpp "$lib/core/libgravelwick_core.a" \
    "$lib/data/libgravelwick_data.a" -ltbb -o "$1"
}

status=0
for target in "${targets[@]}"; do
  binary="$OUT/${target}_fuzzer"
  if [ "$target" = deserialize_compiled ]; then
    echo "[fuzz] building $target"
    build_compiled_target "$binary"
    kind=compiled
  else
    if [ ! -x "$binary" ] || [ -n "$(find "${SOURCES[@]}" fuzz core/include -newer "$binary" -name '*.?pp' 2>/dev/null | head -1)" ]; then
      echo "[fuzz] building $target"
      clang++ "${FLAGS[@]}" "fuzz/${target}_fuzzer.cpp" "${SOURCES[@]}" -o "$binary"
    fi
    kind=${target%_document}
  fi
  work="$OUT/work/$kind"
  mkdir -p "$work" "$ROOT/fuzz/regressions/$kind"
  echo "[fuzz] running $target (${budget[*]}, $workers worker(s))"
  args=("${budget[@]}" -max_len=65536 -rss_limit_mb=2048 -timeout=10
    -artifact_prefix="$ROOT/fuzz/findings/${kind}-" "$work" "$OUT/corpus/$kind" "$ROOT/fuzz/regressions/$kind")
  # libFuzzer's progress goes to a log; its last lines are shown, all of it on a failure.
  log="$OUT/$target.log"
  rc=0
  if [ "$workers" -gt 1 ]; then
    (cd "$OUT" && "$binary" -jobs="$workers" -workers="$workers" "${args[@]}") >"$log" 2>&1 || rc=$?
  else
    "$binary" "${args[@]}" >"$log" 2>&1 || rc=$?
  fi
  if [ "$rc" -ne 0 ]; then
    cat "$log"
    echo "[fuzz] $target FAILED (exit $rc); the failing input is in fuzz/findings/"
    status=1
  else
    echo "[fuzz] $target: $(grep -E '^Done [0-9]+ runs' "$log" | tail -1)"
  fi
done
exit $status
