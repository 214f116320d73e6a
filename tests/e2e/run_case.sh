#!/usr/bin/env bash
# Runs one end-to-end case: builds the case's archives with the fixture tool
# in a fresh directory, runs the checker there and compares its stdout, stderr
# and exit status byte for byte with the case's expected files.
#
# usage: run_case.sh <checker> <fixture> <case-dir>
# A case directory holds:
#   *.desc   archive descriptions; a.desc becomes a.ondrax
#   descs    descriptions shared with other cases, one a line, as paths under
#            shared/ beside this script (empty/a.desc becomes a.ondrax)
#   setup    optional shell commands run in the work directory first
#   args     the checker's arguments, one per line
#   stdout, stderr, exit   expected results (missing: empty, empty, 0)
# "@DIR@" in args and expected files stands for the work directory.
# With UPDATE=1 the expected files are rewritten from the actual results.
set -u
checker=$(realpath "$1") fixture=$(realpath "$2") case=$(realpath "$3")
work=$(mktemp -d)
trap 'chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT
dir=$(cd "$work" && pwd -P)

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

args=()
if [ -f "$case/args" ]; then
  while IFS= read -r a || [ -n "$a" ]; do args+=("${a//@DIR@/$dir}"); done <"$case/args"
fi
out=$(mktemp) err=$(mktemp)
trap 'chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work" "$out" "$err"' EXIT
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
