#!/usr/bin/env bash
# Rows spilled to the temporary file that cannot be read back for the
# report: the run says so and exits 2, never passing a report that may lack
# rows as a check.  The failure is injected with strace into the first read
# of the temporary file (found by a traced run before), a skip (77) without
# strace.
#
# usage: read_back_fails.sh <checker> <fixture>
set -u
checker=$(realpath "$1") fixture=$(realpath "$2")
command -v strace >/dev/null || { echo "skipped: strace not found"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A sound archive, whose run would pass.
printf '%s\n' header "entry a.bin bch=11 random=500 seed=1 flips=2 blocks=1" \
  "entry b.bin bch=23 random=3000 seed=2" "entry c.bin random=100" end >"$work/a.desc"
"$fixture" "$work/a.desc" "$work/a.ondrax" || { echo "fixture failed"; exit 1; }
export ONDRAX_ROW_BATCH_BYTES=1 ASAN_OPTIONS=detect_leaks=0

# The number, among the run's pread64 calls, of the first on the temporary
# file's descriptor.
strace -o "$work/trace" -e trace=openat,pread64 "$checker" "$work/a.ondrax" >/dev/null 2>&1
fd=$(sed -n 's/.*O_TMPFILE.*= \([0-9]*\)$/\1/p' "$work/trace" | head -n 1)
[ -n "$fd" ] || { echo "no temporary file was made"; cat "$work/trace"; exit 1; }
nth=$(grep pread64 "$work/trace" | grep -n "^pread64($fd," | head -n 1 | cut -d: -f1)
[ -n "$nth" ] || { echo "the temporary file was never read"; exit 1; }

strace -o /dev/null -e trace=pread64 -e inject=pread64:error=EIO:when="$nth" \
  "$checker" "$work/a.ondrax" >"$work/out" 2>"$work/err"
status=$?
want="ondrax_check: cannot read back the rows kept in a temporary file: Input/output error"
if [ "$status" != 2 ] || [ "$(tail -n 1 "$work/err")" != "$want" ]; then
  echo "--- status $status, standard error:"
  cat "$work/err"
  exit 1
fi
