#!/usr/bin/env bash
# The rows spilled to the temporary file read back as the rows kept in
# memory: every output mode on an archive of rows of every kind, once with
# all rows in memory (ONDRAX_ROW_BATCH_BYTES=0) and with a batch spilled
# after every record (1) and after a few (200), byte for byte, the metrics
# file and the damage map page too but for their times.
# With "no-temp", the spilling runs cannot make a temporary file: $TMPDIR is
# missing and /tmp read-only in a user and mount namespace, so the rows stay
# in memory, with the same output (a skip, 77, where no namespace can be
# made).  Where strace is installed it shows that the temporary file was
# made, or that it could not be.
#
# usage: spill_same.sh <checker> <fixture> <rows.desc> [no-temp]
set -u
checker=$(realpath "$1") fixture=$(realpath "$2") desc=$3 variant=${4:-spill}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$fixture" "$desc" "$work/a.ondrax" || { echo "fixture failed"; exit 1; }

# /tmp made read-only in the namespace, then the command.  The bind takes the
# mounts below /tmp along (other tests' mounts come and go there, and a user
# namespace refuses to bind a tree without its locked mounts); one that fails
# all the same is tried again.
ro_tmp='for i in 1 2 3 4 5; do
  mount --rbind /tmp /tmp 2>/dev/null && mount -o remount,bind,ro /tmp 2>/dev/null && exec "$@"
  sleep 0.2
done
echo "cannot make /tmp read-only" >&2; exit 125'
if [ "$variant" = no-temp ] && ! unshare -rm sh -c "$ro_tmp" sh true 2>/dev/null; then
  echo "skipped: no user and mount namespace to make /tmp read-only"
  exit 77
fi

# run <batch> <out-prefix> <args...>: the checker with that batch size.
run() {
  local batch=$1 out=$2
  shift 2
  if [ "$variant" = no-temp ] && [ "$batch" != 0 ]; then
    ONDRAX_ROW_BATCH_BYTES=$batch TMPDIR=/nonexistent unshare -rm sh -c "$ro_tmp" sh \
      "$checker" "$@" >"$out.stdout" 2>"$out.stderr"
  else
    ONDRAX_ROW_BATCH_BYTES=$batch "$checker" "$@" >"$out.stdout" 2>"$out.stderr"
  fi
  echo $? >"$out.exit"
  if [ "$(cat "$out.exit")" = 125 ] && grep -q 'cannot make /tmp read-only' "$out.stderr"; then
    echo "skipped: /tmp could not be made read-only for a run"
    exit 77
  fi
}

fail=0
a="$work/a.ondrax"
modes=("" "--json" "--margin --risk" "--json --margin --risk --keep-going" "--keep-going"
       "--jobs 3" "--jobs 8 --json --margin" "--warn-entry-ber 1e-5 --fail-entry-ber 1e-3"
       "--json --warn-uber 1e-30" "--risk c0 r1 six.bin")
# The metrics file and the page lie below /tmp, read-only in the no-temp runs.
[ "$variant" = no-temp ] || modes+=("--prometheus $work/m.prom" "--html $work/m.html")
# The files the runs write, without their times.
files() { # out-prefix
  [ -f "$work/m.prom" ] && grep -v '_seconds' "$work/m.prom" >"$1.prom"
  [ -f "$work/m.html" ] && grep -v 'finished 20' "$work/m.html" >"$1.html"
  rm -f "$work/m.prom" "$work/m.html"
}
for mode in "${modes[@]}"; do
  # shellcheck disable=SC2086 # the mode is a list of arguments
  run 0 "$work/mem" "$a" $mode
  [ -z "$mode" ] && cp "$work/mem.stdout" "$work/plain.stdout"
  files "$work/mem"
  for batch in 1 200; do
    # shellcheck disable=SC2086
    run "$batch" "$work/spill" "$a" $mode
    files "$work/spill"
    for part in stdout stderr exit prom html; do
      [ -f "$work/mem.$part" ] || continue
      if ! cmp -s "$work/mem.$part" "$work/spill.$part"; then
        echo "FAIL: '$mode' with a batch of $batch bytes: $part differs"
        diff "$work/mem.$part" "$work/spill.$part" | head -20
        fail=1
      fi
    done
  done
  rm -f "$work/mem.prom" "$work/spill.prom" "$work/mem.html" "$work/spill.html"
done
# The runs above must be more than an empty report.
grep -q '^r149 ' "$work/plain.stdout" || { echo "FAIL: the plain run listed no rows"; fail=1; }

if command -v strace >/dev/null; then
  ONDRAX_ROW_BATCH_BYTES=1 strace -f -o "$work/trace" -e trace=openat "$checker" "$a" >/dev/null 2>&1
  if [ "$variant" = no-temp ]; then
    ONDRAX_ROW_BATCH_BYTES=1 TMPDIR=/nonexistent unshare -rm sh -c "$ro_tmp" sh \
      strace -f -o /dev/stderr -e trace=openat "$checker" "$a" >/dev/null 2>"$work/trace"
    if grep 'O_TMPFILE' "$work/trace" | grep -qv '= -1'; then
      echo "FAIL: a temporary file was made:"; grep 'O_TMPFILE' "$work/trace"; fail=1
    fi
    grep -q 'O_TMPFILE' "$work/trace" || { echo "FAIL: no temporary file was tried"; fail=1; }
  elif ! grep 'O_TMPFILE' "$work/trace" | grep -qv '= -1'; then
    echo "FAIL: the rows were not spilled:"; grep 'O_TMPFILE' "$work/trace"; fail=1
  fi
fi
exit $fail
