#!/usr/bin/env bash
# Runs one end-to-end case: builds the case's archives with the fixture tool
# in a fresh directory, runs the checker there and compares its stdout, stderr
# and exit status byte for byte with the case's expected files.
#
# usage: run_case.sh <checker> <fixture> <case-dir> [<faultfs>]
# A case directory holds:
#   *.desc   archive descriptions; a.desc becomes a.ondrax
#   descs    descriptions shared with other cases, one a line, as paths under
#            shared/ beside this script (empty/a.desc becomes a.ondrax)
#   setup    optional shell commands run in the work directory first
#   faults   optional: byte ranges that cannot be read (ondrax_faultfs range
#            lines); a.ondrax is then also served through the fault-injecting
#            file system as media/a.ondrax, for the args to name
#   args     the checker's arguments, one per line
#   stdout, stderr, exit   expected results (missing: empty, empty, 0)
# "@DIR@" in args and expected files stands for the work directory.
# With UPDATE=1 the expected files are rewritten from the actual results.
# Exit status 77: the case needs FUSE, which cannot be used here (the reason
# is printed).
set -u
checker=$(realpath "$1") fixture=$(realpath "$2") case=$(realpath "$3") faultfs=${4:-}
work=$(mktemp -d) out="" err="" fpid="" flog=""
dir=$(cd "$work" && pwd -P)
# The fault-injecting file system is unmounted (and so ends) before anything
# is removed.
cleanup() {
  if [ -n "$fpid" ]; then
    fusermount3 -u -q "$dir/media" 2>/dev/null || umount "$dir/media" 2>/dev/null ||
      umount -l "$dir/media" 2>/dev/null
    for _ in $(seq 500); do kill -0 "$fpid" 2>/dev/null || break; sleep 0.01; done
    kill "$fpid" 2>/dev/null
    wait "$fpid" 2>/dev/null
  fi
  chmod -R u+rwx "$work" 2>/dev/null
  rm -rf "$work" $out $err $flog
}
trap cleanup EXIT

descs=()
for d in "$case"/*.desc; do
  [ -e "$d" ] && descs+=("$d")
done
if [ -f "$case/descs" ]; then
  shared=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/shared
  while IFS= read -r d || [ -n "$d" ]; do
    [ -n "$d" ] || continue
    [ -f "$shared/$d" ] || { echo "no shared description $d"; exit 1; }
    descs+=("$shared/$d")
  done <"$case/descs"
fi
for d in ${descs[@]+"${descs[@]}"}; do
  archive="$dir/$(basename "${d%.desc}").ondrax"
  [ -e "$archive" ] && { echo "two descriptions for $(basename "$archive")"; exit 1; }
  "$fixture" "$d" "$archive" || { echo "fixture failed: $d"; exit 1; }
done
if [ -f "$case/setup" ]; then
  (cd "$dir" && bash "$case/setup") || { echo "setup failed"; exit 1; }
fi
if [ -f "$case/faults" ]; then
  [ -n "$faultfs" ] || { echo "SKIP: built without libfuse3: no fault-injecting file system"; exit 77; }
  [ -r /dev/fuse ] && [ -w /dev/fuse ] || { echo "SKIP: FUSE not usable: no access to /dev/fuse"; exit 77; }
  flog=$(mktemp)
  mkdir "$dir/media"
  "$faultfs" --ranges "$case/faults" "$dir/a.ondrax" "$dir/media" >"$flog" 2>&1 &
  fpid=$!
  for _ in $(seq 500); do
    if ! kill -0 "$fpid" 2>/dev/null; then
      wait "$fpid"; st=$?; fpid=""
      [ "$st" = 77 ] && { echo "SKIP: FUSE mount not permitted: $(cat "$flog")"; exit 77; }
      echo "fault-injecting file system failed: $(cat "$flog")"; exit 1
    fi
    [ -e "$dir/media/a.ondrax" ] && break
    sleep 0.01
  done
  [ -e "$dir/media/a.ondrax" ] || { echo "fault-injecting file system did not come up"; exit 1; }
fi

args=()
if [ -f "$case/args" ]; then
  while IFS= read -r a || [ -n "$a" ]; do args+=("${a//@DIR@/$dir}"); done <"$case/args"
fi
out=$(mktemp) err=$(mktemp)
(cd "$dir" && exec -a ondrax_check "$checker" ${args[@]+"${args[@]}"}) >"$out" 2>"$err"
code=$?

pattern=$(printf '%s' "$dir" | sed 's/[].[\*^$|]/\\&/g')
sed -i "s|$pattern|@DIR@|g" "$out" "$err"

if [ "${UPDATE:-0}" = 1 ]; then
  if [ -s "$out" ]; then cp "$out" "$case/stdout"; else rm -f "$case/stdout"; fi
  if [ -s "$err" ]; then cp "$err" "$case/stderr"; else rm -f "$case/stderr"; fi
  if [ "$code" != 0 ]; then echo "$code" >"$case/exit"; else rm -f "$case/exit"; fi
  exit 0
fi

status=0
compare() { # expected-file actual-file label
  if [ -f "$1" ]; then exp=$1; else exp=/dev/null; fi
  if ! cmp -s "$exp" "$2"; then
    echo "--- $3 differs (expected vs actual):"
    diff -a "$exp" "$2" | head -40
    status=1
  fi
}
compare "$case/stdout" "$out" stdout
compare "$case/stderr" "$err" stderr
want=0
[ -f "$case/exit" ] && want=$(cat "$case/exit")
if [ "$code" != "$want" ]; then
  echo "--- exit status $code, expected $want"
  status=1
fi
exit $status
