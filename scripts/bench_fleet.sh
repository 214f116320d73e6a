#!/usr/bin/env bash
# What a run over many archives costs.  Builds RelWithDebInfo without tests
# into build-bench (or $BUILD), writes $FLEET_ARCHIVES (default 10000)
# archives of 10 small BCH entries each with ondrax_fixture into a tree of
# directories of 100 (hard links of 100 copies of one archive), and times,
# $FLEET_ROUNDS times (default 3) in turn: a shell loop of single runs over the sorted paths,
# one --recursive run, and one with --jobs $FLEET_JOBS (default 8).  It
# prints the medians and the ratios (loop / --recursive, --recursive /
# --jobs), then the peak RSS of a --recursive --jobs run over
# $FLEET_BIG (default 100000) archives.  Files go to $BENCH_DIR (default the
# build dir) and are removed at the end; JOBS sets the build's parallelism.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-bench}
count=${FLEET_ARCHIVES:-10000}
rounds=${FLEET_ROUNDS:-3}
jobs=${FLEET_JOBS:-8}
big=${FLEET_BIG:-100000}
dir=${BENCH_DIR:-$build}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDRAX_TESTS=OFF >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target ondrax_check ondrax_fixture >/dev/null
check=$build/ondrax_check

work=$(mktemp -d "$dir/fleet-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
printf 'header\nrepeat 10 f bch=11 random=200\nend\n' >"$work/one.desc"
"$build/tools/ondrax_fixture" "$work/one.desc" "$work/one.ondrax"
# tree <dir> <archives>: 100 copies of the one archive, and directories of
# hard links to them (a file system allows only so many links to one file).
tree() {
  local i
  mkdir -p "$1/d0"
  for ((i = 0; i < 100 && i < $2; i++)); do cp "$work/one.ondrax" "$1/d0/a$i.ondrax"; done
  for ((i = 100; i < $2; i += 100)); do cp -al "$1/d0" "$1/d$((i / 100))"; done
}
tree "$work/tree" "$count"

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
timed() { local t0; t0=$(now); "$@" >/dev/null 2>&1 || true; awk -v a="$(now)" -v b="$t0" 'BEGIN { print a - b }'; }
loop() {
  find "$work/tree" -type f | sort | while IFS= read -r f; do "$check" "$f"; done
}
: >"$work/loop" >"$work/rec" >"$work/jobs"
for ((r = 0; r < rounds; r++)); do
  timed loop >>"$work/loop"
  timed "$check" "$work/tree" --recursive >>"$work/rec"
  timed "$check" "$work/tree" --recursive --jobs "$jobs" >>"$work/jobs"
done
l=$(median <"$work/loop") c=$(median <"$work/rec") j=$(median <"$work/jobs")
awk -v n="$count" -v l="$l" -v c="$c" -v jobs="$jobs" -v j="$j" 'BEGIN {
  printf "%s archives: loop %.2f s, --recursive %.2f s (%.1f x), --jobs %s %.2f s (%.1f x)\n",
         n, l, c, l / c, jobs, j, c / j }'

rm -rf "$work/tree"
tree "$work/big" "$big"
rss=$( { /usr/bin/time -f '%M' "$check" "$work/big" --recursive --jobs "$jobs" >/dev/null; } 2>&1 | tail -1)
printf '%s archives: peak RSS %s KiB\n' "$big" "$rss"
