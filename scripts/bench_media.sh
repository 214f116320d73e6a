#!/usr/bin/env bash
# The cost of bad sectors for --keep-going: one 24 MB entry served by the
# fault-injecting file system with 0, 1,000 and 10,000 unreadable 512-byte
# sectors (or the counts given), checked once each; prints the reads the file
# system served and the checker's wall and CPU time.  Needs the test build
# (build/, or BUILD=dir) and FUSE (root and /dev/fuse).
#
# usage: scripts/bench_media.sh [count...]
set -eu
cd "$(dirname "$0")/.."
build=${BUILD:-build}
check=$build/ondrax_check fixture=$build/tools/ondrax_fixture faultfs=$build/tests/faultfs/ondrax_faultfs
for b in "$check" "$fixture" "$faultfs"; do
  [ -x "$b" ] || { echo "missing $b: build the tests first" >&2; exit 1; }
done
[ -r /dev/fuse ] && [ -w /dev/fuse ] || { echo "FUSE not usable: no access to /dev/fuse" >&2; exit 1; }
work=$(mktemp -d)
fpid=""
stop() {
  if [ -n "$fpid" ]; then
    fusermount3 -u -q "$work/mnt" 2>/dev/null || umount "$work/mnt" 2>/dev/null || true
    wait "$fpid" 2>/dev/null || true
    fpid=""
  fi
}
trap 'stop; rm -rf "$work"' EXIT

printf 'header\nentry big.bin bch=38 random=24000000 seed=9\nend\n' >"$work/a.desc"
"$fixture" "$work/a.desc" "$work/a.ondrax"
mkdir "$work/mnt"
[ $# -gt 0 ] || set -- 0 1000 10000
printf '%8s %8s %10s %10s\n' sectors reads elapsed_s cpu_s
TIMEFORMAT='%R %U %S'
for n in "$@"; do
  # Spread evenly over the entry's 24 MB.
  awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "e0.stored+%d:512\n", 1000 + i * int(23000000 / n) }' \
    >"$work/ranges"
  "$faultfs" --ranges "$work/ranges" --stats "$work/stats" "$work/a.ondrax" "$work/mnt" &
  fpid=$!
  for _ in $(seq 500); do [ -e "$work/mnt/a.ondrax" ] && break; sleep 0.01; done
  { time "$check" "$work/mnt/a.ondrax" --keep-going >/dev/null 2>&1; } 2>"$work/time" || true
  stop
  read -r elapsed user sys <"$work/time"
  printf '%8s %8s %10s %10s\n' "$n" "$(awk '/^reads/ { print $2 }' "$work/stats")" "$elapsed" \
    "$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.3f", u + s }')"
done
