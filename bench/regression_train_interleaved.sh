#!/usr/bin/env bash
# Compares regression training speed of the working tree with a base revision.
#
# Usage: bash bench/regression_train_interleaved.sh BASE_REV [rows] [rounds] [filter]
#        (defaults: 1000000 rows, 5 rounds, every case)
#
# Checks BASE_REV out into the worktree build/bench-base-src (reused when
# present), copies the working tree's bench/regression_train.cpp into it so both
# sides time the same benchmark source, builds the working tree into build/bench
# and the base into build/bench-base (Release), then runs `rounds` rounds of
# base then current, one timed run of each case per side per round
# (REPEATS=n in the environment makes each run the fastest of n). Prints per case
# and worker count the median over the rounds of each side's time and the ratio
# current/base (below 1: the working tree is faster), with the nodes (or trees)
# of each side when they differ, since a ratio between trees of different sizes
# is not a like-for-like timing. The raw outputs stay in build/bench-interleaved/.
set -euo pipefail

if [[ $# -lt 1 || $# -gt 4 ]]; then
  echo "usage: bash bench/regression_train_interleaved.sh BASE_REV [rows] [rounds] [filter]" >&2
  exit 2
fi
base_rev=$1
rows=${2:-1000000}
rounds=${3:-5}
filter=${4:-}
repeats=${REPEATS:-1}

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
base_src=$root/build/bench-base-src
base_build=$root/build/bench-base
current_build=$root/build/bench
out_dir=$root/build/bench-interleaved

base_commit=$(git rev-parse --verify "${base_rev}^{commit}")
if [[ -e $base_src/.git ]]; then
  # Drop the benchmark copied in by an earlier run before moving the checkout.
  git -C "$base_src" checkout --quiet --force --detach "$base_commit"
else
  mkdir -p "$root/build"
  git worktree add --quiet --detach "$base_src" "$base_commit"
fi
cp "$root/bench/regression_train.cpp" "$base_src/bench/regression_train.cpp"

configure_and_build() {  # source dir, build dir
  cmake -S "$1" -B "$2" -G Ninja -DGRAVELWICK_BUILD_BENCH=ON -DGRAVELWICK_BUILD_PYTHON=OFF \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$2" --target regression_train
}
echo "== building base $(git rev-parse --short "$base_commit") into build/bench-base"
configure_and_build "$base_src" "$base_build"
echo "== building the working tree ($(git rev-parse --short HEAD)$(git diff --quiet HEAD -- core data || echo ', with changes')) into build/bench"
configure_and_build "$root" "$current_build"

base_bin=$base_build/bench/regression_train
current_bin=$current_build/bench/regression_train
rm -rf "$out_dir"
mkdir -p "$out_dir"
for ((round = 1; round <= rounds; ++round)); do
  echo "== round $round/$rounds: base"
  "$base_bin" "$rows" "$repeats" "$filter" | tee "$out_dir/base.$round.txt"
  echo "== round $round/$rounds: current"
  "$current_bin" "$rows" "$repeats" "$filter" | tee "$out_dir/current.$round.txt"
done

echo
echo "== $rows rows, median of $rounds round(s), base $(git rev-parse --short "$base_commit") vs working tree"
# Lines look like "<case name> <workers> worker(s): <seconds> s (...)".
for f in "$out_dir"/base.*.txt; do sed 's/^/base\t/' "$f"; done >"$out_dir/all.txt"
for f in "$out_dir"/current.*.txt; do sed 's/^/current\t/' "$f"; done >>"$out_dir/all.txt"
awk -F'\t' '
  function median(list,   n, v, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; ++i) {  # insertion sort, numeric
      t = v[i] + 0
      for (j = i - 1; j >= 1 && v[j] + 0 > t; --j) v[j + 1] = v[j]
      v[j + 1] = t
    }
    if (n == 0) return -1
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  match($2, / [0-9]+ worker\(s\): [0-9.]+ s/) {
    name = substr($2, 1, RSTART - 1)
    sub(/ +$/, "", name)
    split(substr($2, RSTART + 1), parts, " ")
    key = name " @" parts[1]
    if (!(key in seen)) { seen[key] = 1; order[++count] = key }
    times[$1, key] = times[$1, key] " " parts[3]
    size = parts[5]
    gsub(/[^0-9]/, "", size)
    sizes[$1, key] = size
  }
  END {
    printf "%-56s %10s %10s %8s  %s\n", "case @workers", "base s", "current s", "cur/base", "(nodes or trees, when they differ)"
    for (i = 1; i <= count; ++i) {
      key = order[i]
      b = median(times["base", key]); c = median(times["current", key])
      differ = sizes["base", key] != sizes["current", key] ? "  base " sizes["base", key] ", current " sizes["current", key] : ""
      # (Comparisons inside printf arguments are parenthesized: a bare ">" there redirects.)
      if (b < 0 || c < 0) { printf "%-56s %10s %10s %8s\n", key, (b < 0 ? "-" : b), (c < 0 ? "-" : c), "-"; continue }
      printf "%-56s %10.4f %10.4f %8.3f%s\n", key, b, c, (b > 0 ? c / b : 0), differ
    }
  }
' "$out_dir/all.txt"
