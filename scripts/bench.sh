#!/usr/bin/env bash
# Throughput of ondrax_check against `cat` on the same page-cached archive,
# and its peak RSS.  Builds RelWithDebInfo without tests into build-bench (or $BUILD), then
# for each case writes a single-entry archive of $BENCH_GIB GiB (default 4)
# with ondrax_biggen, reads it once to warm the page cache, times
# `cat file > /dev/null` and the checker once each, prints
#     code  ber  size  cat-s  check-s  ratio(cat/check)  peak-RSS  corrected/injected
# and deletes the archive.  Files go to $BENCH_DIR (default the build dir).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-bench}
gib=${BENCH_GIB:-4}
dir=${BENCH_DIR:-$build}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDRAX_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target ondrax_check ondrax_biggen >/dev/null

need_kib=$(( (gib + 1) * 1024 * 1024 ))
avail_kib=$(df -Pk "$dir" | awk 'NR == 2 { print $4 }')
if (( avail_kib < need_kib )); then
  echo "bench.sh: $dir has $((avail_kib / 1024)) MiB free, $((need_kib / 1024)) MiB needed" >&2
  exit 1
fi

file="$dir/bench-$$.ondrax"
trap 'rm -f "$file"' EXIT
now() { date +%s.%N; }

printf '%-5s %-7s %6s %8s %8s %7s %9s %s\n' code ber GiB cat-s check-s ratio rss-MiB corrected/injected
# code  ber: intact codes of every kind, and a damaged case
for c in "23 0" "44 0" "82 0" "1 0" "38 1e-4"; do
  set -- $c
  code=$1 ber=$2
  injected=$("$build/tools/ondrax_biggen" "$code" $((gib * 1024 * 1024 * 1024)) "$ber" 1 "$file")
  cat "$file" > /dev/null
  t0=$(now); cat "$file" > /dev/null; t1=$(now)
  out=$(/usr/bin/time -f '%M' -o "$file.rss" "$build/ondrax_check" "$file" || true)
  t2=$(now)
  rss=$(cat "$file.rss"); rm -f "$file.rss"
  corrected=$(printf '%s\n' "$out" | awk '$1 == "big.bin" { print $4 }')
  awk -v c="$code" -v b="$ber" -v g="$gib" -v a="$t0" -v m="$t1" -v e="$t2" -v r="$rss" \
      -v k="$corrected/$injected" \
      'BEGIN { printf "%-5s %-7s %6s %8.3f %8.3f %7.3f %9.1f %s\n", c, b, g, m - a, e - m, (m - a) / (e - m), r / 1024, k }'
  rm -f "$file"
done
