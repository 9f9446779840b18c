#!/usr/bin/env bash
# Sets everything up, then runs every test: the C++ libraries through CTest,
# then the Python module through pytest, then both again built with the address
# and undefined-behaviour sanitizers, then each fuzz target briefly. Exits
# non-zero when any test fails.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

bash scripts/setup.sh || exit 1

export PATH="$ROOT/.venv/bin:$PATH"
JOBS=$(nproc 2>/dev/null || echo 2)

status=0
passed=0
failed=0
# Records one stage's outcome for the closing summary.
stage() { if [ "$1" -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); status=1; fi; }
cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DGRAVELWICK_BUILD_TESTS=ON -DGRAVELWICK_BUILD_PYTHON=OFF >/dev/null || exit 1
cmake --build build/cpp -j "$JOBS" || exit 1
ctest --test-dir build/cpp --output-on-failure -j "$JOBS"; stage $?

.venv/bin/python -m pytest -q bindings/python/tests; stage $?

# --- sanitizer stage -----------------------------------------------------------
# The C++ libraries, their tests and the module built once more with
# AddressSanitizer and UndefinedBehaviorSanitizer (any finding fails the run) in
# build/sanitize. CTest runs the C++ tests; pytest then runs the Python suite once
# against that module, found ahead of the installed one on PYTHONPATH. The
# interpreter is not instrumented, so the sanitizer runtime is preloaded (with the
# C++ library it must resolve first) and leak detection is off for it.
sanitize_stage() {
  local dir="$ROOT/build/sanitize"
  local flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  # Allocation failures stay std::bad_alloc, as the code under test expects.
  export ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  echo "== sanitizer stage: AddressSanitizer and UndefinedBehaviorSanitizer"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DGRAVELWICK_BUILD_TESTS=ON -DGRAVELWICK_BUILD_PYTHON=ON \
    -DPython_EXECUTABLE="$ROOT/.venv/bin/python" >/dev/null || return 1
  cmake --build "$dir" -j "$JOBS" || return 1
  local failed=0
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS" || failed=1

  local preload
  preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
  local module_dir="$dir/bindings/python"
  # Make sure the suite really runs against the instrumented module.
  if ! env LD_PRELOAD="$preload" ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=0" \
      PYTHONPATH="$module_dir" .venv/bin/python -c \
      'import gravelwick, sys; sys.exit(0 if gravelwick.__file__.startswith(sys.argv[1]) else 1)' "$module_dir"; then
    echo "sanitizer stage: the instrumented module was not the one imported" >&2
    return 1
  fi
  env LD_PRELOAD="$preload" ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=0" \
    PYTHONPATH="$module_dir" .venv/bin/python -m pytest -q -p no:cacheprovider bindings/python/tests || failed=1
  return $failed
}
( sanitize_stage ); stage $?

# Fuzz targets (fuzz/run.sh lists them): each runs briefly over its corpus.
bash fuzz/run.sh --time 30; stage $?

echo "stages: $passed passed, $failed failed"
exit $status
