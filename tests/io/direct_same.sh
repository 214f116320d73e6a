#!/usr/bin/env bash
# Reports with --direct are the plain ones, on archives large enough that the
# direct reads ahead are in play: entries across many requests (chunks and
# codewords cut by a request's end), many small entries, a selector that
# skips most of the archive, under every request size and depth, with
# threads, under a rate limit (and under one too low for reads ahead: the
# synchronous reads, the reference), and with io_uring refused (strace makes
# its system calls fail, as an old kernel or a seccomp policy does).  Through
# the fault-injecting file system, given and usable, the same for unreadable
# ranges (one at a request's end, one inside) and an interrupted read, with
# and without --keep-going.
#
# usage: direct_same.sh <checker> <ondrax_biggen> [<faultfs>]
set -u
checker=$1 biggen=$2 faultfs=${3:-}
work=$(mktemp -d)
fpid=""
cleanup() {
  if [ -n "$fpid" ]; then
    fusermount3 -u -q "$work/media" 2>/dev/null || umount -l "$work/media" 2>/dev/null
    kill "$fpid" 2>/dev/null
    wait "$fpid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
if ! dd if=/dev/zero of="$work/probe" bs=4096 count=2 status=none ||
   ! dd if="$work/probe" of=/dev/null bs=4096 count=1 iflag=direct status=none 2>/dev/null; then
  echo "skipped: $(dirname "$work") refuses O_DIRECT"
  exit 77
fi
status=0

# Runs the checker on $1 with the options after it; stdout, stderr and the
# exit status go to $work/got.
run() {
  local archive=$1
  shift
  "$checker" "$archive" "$@" >"$work/got.out" 2>"$work/got.err"
  echo "exit $?" >>"$work/got.out"
}

# same <archive> <label> <plain options> -- <direct options...>: each of the
# direct option sets (separated by --) against the plain run.
same() {
  local archive=$1 label=$2
  shift 2
  local plain=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do plain+=("$1"); shift; done
  run "$archive" ${plain[@]+"${plain[@]}"}
  mv "$work/got.out" "$work/want.out"
  mv "$work/got.err" "$work/want.err"
  while [ $# -gt 0 ]; do
    shift
    local opts=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do opts+=("$1"); shift; done
    run "$archive" ${plain[@]+"${plain[@]}"} "${opts[@]}"
    if ! cmp -s "$work/want.out" "$work/got.out" || ! cmp -s "$work/want.err" "$work/got.err"; then
      echo "--- $label: ${opts[*]} differs from ${plain[*]:-the plain run}:"
      diff "$work/want.out" "$work/got.out" | head -10
      diff "$work/want.err" "$work/got.err" | head -10
      status=1
    fi
  done
}

have_strace=0
command -v strace >/dev/null 2>&1 && have_strace=1
# io_uring refused, the checker under strace: at its setup (an old kernel),
# at its first entry (a policy that allows only the setup), and from its
# sixth entry on, in the middle of the reads.
refused() {
  [ "$have_strace" = 1 ] || return 0
  local archive=$1 how
  shift
  "$checker" "$archive" "$@" >"$work/want.out" 2>"$work/want.err"
  for how in io_uring_setup:error=ENOSYS io_uring_enter:error=EPERM \
             io_uring_enter:error=EPERM:when=6+; do
    # LeakSanitizer cannot run under a tracer.
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
      strace -f -o /dev/null -e trace=none -e inject="$how" \
      "$checker" "$archive" "$@" --direct >"$work/got.out" 2>"$work/got.err"
    if ! cmp -s "$work/want.out" "$work/got.out" || ! cmp -s "$work/want.err" "$work/got.err"; then
      echo "--- $(basename "$archive"): --direct with $how differs"
      diff "$work/want.out" "$work/got.out" | head -10
      status=1
    fi
  done
}

mib=$((1024 * 1024))
"$biggen" 38 $((6 * mib + 12345)) 1e-4 7 "$work/c38.ondrax" >/dev/null
"$biggen" 82 $((5 * mib)) 1e-4 8 "$work/c82.ondrax" >/dev/null
"$biggen" 23 $((5 * mib)) 1e-4 9 "$work/small.ondrax" 20000 >/dev/null
"$biggen" 44 $((4 * mib)) 0 10 "$work/c44.ondrax" >/dev/null

for a in c38 c82 small c44; do
  same "$work/$a.ondrax" "$a" --margin \
    -- --direct -- --direct --jobs 8 -- --direct --direct-depth 1 \
    -- --direct --direct-request 1M --direct-depth 2 --jobs 3 \
    -- --direct --direct-request 3M --direct-depth 5 -- --direct --max-rate 64M --jobs 4 \
    -- --direct --max-rate 16M
  refused "$work/$a.ondrax" --margin
done
# A selector that skips most entries: the reads jump ahead.
same "$work/small.ondrax" "small, selected" f/3 f/100 f/101 f/250 \
  -- --direct -- --direct --jobs 8 -- --direct --direct-depth 1
same "$work/c38.ondrax" "c38 --json" --json -- --direct -- --direct --jobs 8

if [ -n "$faultfs" ] && [ -r /dev/fuse ] && [ -w /dev/fuse ]; then
  mkdir "$work/media"
  "$faultfs" --range $((mib - 256)):512 --range 3000000:512 --eintr $((2 * mib + 5000)):1 \
    "$work/c38.ondrax" "$work/media" >"$work/faultfs.log" 2>&1 &
  fpid=$!
  for _ in $(seq 500); do
    kill -0 "$fpid" 2>/dev/null || { fpid=""; break; }
    [ -e "$work/media/c38.ondrax" ] && break
    sleep 0.01
  done
  if [ -e "$work/media/c38.ondrax" ]; then
    m="$work/media/c38.ondrax"
    same "$m" "faults" -- --direct -- --direct --jobs 8 -- --direct --direct-depth 1
    same "$m" "faults, --keep-going" --keep-going --margin \
      -- --direct -- --direct --jobs 8 -- --direct --direct-request 2M --direct-depth 2 --jobs 3
    refused "$m" --keep-going
    grep -q "unreadable" "$work/want.err" || { echo "--- the unreadable ranges were not found"; status=1; }
  else
    echo "note: the fault-injecting file system did not mount: $(cat "$work/faultfs.log")"
  fi
fi
exit $status
