#!/usr/bin/env bash
# The damage map page in a real browser: runs the end-to-end case given (a
# failed codeword, a bunched zone at risk, an unreadable sector read past
# with --keep-going, an entry without BCH) with its page kept, then has
# headless Chromium load it:
#   - the page parses (page_check.py parses), and is the same with --jobs 3;
#   - --dump-dom shows the cells with their states and titles;
#   - a screenshot shows the first failed cell red at its place: found by its
#     colour, the cells around it (a clean one, the entry without BCH) must
#     lie where the map puts them relative to it.
# Exit 77 (a skip) where chromium is not on PATH or the case cannot run
# (no FUSE for the fault-injecting file system).
#
# usage: browser.sh <checker> <fixture> <run_case.sh> <case-dir> [<faultfs>]
set -u
checker=$1 fixture=$2 runner=$3 case=$4 faultfs=${5:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
browser=$(command -v chromium || command -v chromium-browser) ||
  { echo "SKIP: chromium not found on PATH (Debian package chromium)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$case" "$work/case"
page="$work/page.html"
sed -i "s|^@DIR@/page.html\$|$page|" "$work/case/args"
bash "$runner" "$checker" "$fixture" "$work/case" "$faultfs"
case $? in 0) ;; 77) exit 77 ;; *) echo "--- the case itself failed"; exit 1 ;; esac
[ -f "$page" ] || { echo "--- no page written"; exit 1; }
python3 "$here/page_check.py" parses "$page" || { echo "--- the page does not parse"; exit 1; }
# Decoding threads merge into the same cells: the page is the same but for
# the archive's directory (the runner's own), the time and the command line.
mv "$page" "$work/plain.html"
{ printf '%s\n' --jobs 3; cat "$work/case/args"; } >"$work/args" && mv "$work/args" "$work/case/args"
bash "$runner" "$checker" "$fixture" "$work/case" "$faultfs" || { echo "--- the case with --jobs 3 failed"; exit 1; }
same_part() { grep -v -e '^<title>Damage map: ' -e '^<h1>Damage map of ' -e '^<p>Checked by ' -e '^<p>Command line: ' "$1"; }
diff <(same_part "$work/plain.html") <(same_part "$page") >"$work/jobs.diff" ||
  { echo "--- the page differs with --jobs 3:"; head -20 "$work/jobs.diff"; exit 1; }

# A fresh profile per start; the sandbox needs an unprivileged user.
chrome() {
  local profile
  profile=$(mktemp -d "$work/profile.XXXXXX")
  local flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
               --disable-component-update --disable-sync "--user-data-dir=$profile")
  [ "$(id -u)" = 0 ] && flags+=(--no-sandbox)
  timeout 120 "$browser" "${flags[@]}" "$@" 2>>"$work/chrome.log"
}
chrome --dump-dom "file://$page" >"$work/dom.html" ||
  { echo "--- chromium --dump-dom failed:"; tail -5 "$work/chrome.log"; exit 1; }
python3 "$here/page_check.py" cells "$work/dom.html" >"$work/cells"
status=0
expect() { # label extended-regexp [minimum count]
  local n
  n=$(grep -cE "$2" "$work/cells")
  if [ "$n" -lt "${3:-1}" ]; then
    echo "--- $1: $n cells match /$2/, want ${3:-1} or more"; status=1
  fi
}
[ "$(wc -l <"$work/cells")" -le 4096 ] || { echo "--- more than 4096 cells"; status=1; }
expect "the failed codeword" '^c[0-9]+ s4 .*: failed \| 1 entry: failed/c\.bin .*\| failed codewords: 1$'
expect "the bunched zone" '^c[0-9]+ s3 .*: at risk \| 1 entry: zone/b\.bin \| worst codeword: 7/8 bits corrected$' 20
expect "the unreadable sector" '^c[0-9]+ s[0-4] .*, unreadable bytes \| 1 entry: media/d\.bin'
expect "the entry without BCH" '^c[0-9]+ s5 .*: no ECC \| 1 entry: plain/e\.bin$'
expect "spread corrections" '^c[0-9]+ s2 .*: corrected \| 1 entry: spread/a\.bin \| worst codeword: 1/8'
grep -q 'class="unreadable"' "$work/dom.html" || { echo "--- no hatched cells"; status=1; }

# The map's cells are 12 pixels apart, 64 to a row; a cell's square is 11
# pixels, a failed one red between black bars on its first and last two rows.
cell_xy() { # cell id -> "x y" in the map
  local i=${1#c}
  echo $((i % 64 * 12)) $((i / 64 * 12))
}
failed=$(grep -m1 -E '^c[0-9]+ s4 ' "$work/cells" | cut -d' ' -f1)
clean=$(grep -m1 -E '^c[0-9]+ s1 ' "$work/cells" | cut -d' ' -f1)
plain=$(grep -m1 -E '^c[0-9]+ s5 ' "$work/cells" | cut -d' ' -f1)
chrome --hide-scrollbars --force-device-scale-factor=1 --window-size=900,2000 \
  "--screenshot=$work/shot.png" "file://$page" >/dev/null ||
  { echo "--- chromium --screenshot failed:"; tail -5 "$work/chrome.log"; exit 1; }
read -r fx fy <<<"$(cell_xy "$failed")"
# The first pixel of the failed colour is the first failed cell's third row.
read -r px py centre <<<"$(python3 "$here/page_check.py" pixel "$work/shot.png" '#d42a20' 5 3)"
[ "$centre" = "#d42a20" ] || { echo "--- failed cell $failed: centre $centre, not #d42a20"; status=1; }
ox=$((px - fx)) oy=$((py - 2 - fy))
at() { # cell dx dy -> colour of the screenshot there
  local x y
  read -r x y <<<"$(cell_xy "$1")"
  python3 "$here/page_check.py" colour "$work/shot.png" $((ox + x + $2)) $((oy + y + $3))
}
for want in "$clean #b9dfb0" "$plain #9a9a9a"; do
  read -r cell colour <<<"$want"
  got=$(at "$cell" 8 2)
  [ "$got" = "$colour" ] || { echo "--- cell $cell: $got where the map puts $colour"; status=1; }
done
exit $status
