#!/usr/bin/env bash
# Builds every fuzz target's seed corpus in <out>/<target>/ from the committed
# seed inputs, so that no binary seed is kept in the repository:
#   run/seeds/*.desc           archives written by the fixture tool
#   decode_block/seeds/*.desc  one-entry descriptions without archive header;
#                              the seed is the bytes of the "# prefix: <hex>"
#                              line (code index, mode) and the entry's stored
#                              bytes, cut out of the fixture's output
#   <target>/seeds/seeds.txt   one seed per line, written with printf
# usage: make_seeds.sh <ondrax_fixture> <out>
set -euo pipefail
fixture=$1 out=$2
src=$(cd "$(dirname "$0")" && pwd)
rm -rf "$out"
mkdir -p "$out"

mkdir -p "$out/run"
for d in "$src"/run/seeds/*.desc; do
  "$fixture" "$d" "$out/run/$(basename "${d%.desc}")"
done

mkdir -p "$out/decode_block"
for d in "$src"/decode_block/seeds/*.desc; do
  name=$(basename "${d%.desc}")
  prefix=$(sed -n 's/^# prefix: \([0-9a-f]*\)$/\1/p' "$d")
  [ -n "$prefix" ] || { echo "make_seeds: no prefix line in $d" >&2; exit 1; }
  "$fixture" "$d" "$out/decode_block/$name.entry"
  # The entry is its 80-byte header, the one-byte name "b", the stored bytes.
  { printf "$(printf '%s' "$prefix" | sed 's/../\\x&/g')"
    tail -c +82 "$out/decode_block/$name.entry"; } >"$out/decode_block/$name"
  rm "$out/decode_block/$name.entry"
done

for t in options selector mount; do
  mkdir -p "$out/$t"
  n=0
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in '#'* | '') continue ;; esac
    n=$((n + 1))
    # shellcheck disable=SC2059 # each line is a printf format by design
    printf -- "$line" >"$out/$t/seed$n"
  done <"$src/$t/seeds/seeds.txt"
done
