#!/usr/bin/env bash
# A run over many archives against runs on each archive alone.
# usage: fleet.sh <ondrax_check> <ondrax_fixture>
set -u
check=$1 fixture=$2
work=$(mktemp -d)
trap 'chmod -R u+rwx "$work"; rm -rf "$work"' EXIT
cd "$work" || exit 1
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# A tree: clean, correctable, at risk, and a name with a line feed; files
# that are no archives, a symbolic link to an archive, a short file.
mkdir -p tree/sub/deeper tree/empty
printf 'header\nentry ok.bin bch=11 random=300\nend\n' >clean.desc
printf 'header\nentry w.bin bch=11 random=900 flips=2 blocks=1\nentry n.bin data=plain\nend\n' >fixed.desc
printf 'header\nentry bad.bin bch=11 random=500 flips=9 blocks=1\nentry ok.bin bch=11 random=80\nend\n' >risk.desc
"$fixture" clean.desc tree/a.ondrax && "$fixture" fixed.desc tree/sub/b.ondrax &&
  "$fixture" risk.desc tree/sub/deeper/c.ondrax && "$fixture" clean.desc "tree/sub/new
line.ondrax" && "$fixture" clean.desc tree/Z-no-suffix || exit 1
echo text >tree/readme.txt
printf 'ON' >tree/short
ln -s a.ondrax tree/link.ondrax
ln -s sub tree/dirlink

# Each archive's part: "archive: PATH", a run's standard output, an empty line.
"$check" tree --recursive >out.txt 2>err.txt
code=$?
[ "$code" = 3 ] || fail "tree: exit $code, expected 3"
expected=""
for p in "tree/Z-no-suffix" "tree/a.ondrax" "tree/sub/b.ondrax" "tree/sub/deeper/c.ondrax" \
         "tree/sub/new
line.ondrax"; do
  expected+="archive: $p"$'\n'"$("$check" "$p" 2>/dev/null)"$'\n\n'
done
expected+="5 archives checked (4 clean, 0 with warnings, 1 with data at risk, 0 not checked)
files skipped (not archives): 4
FAIL: 1 archive with data at risk. Run ondrax_heal, then ondrax -t to fully verify."
[ "$(cat out.txt)" = "$expected" ] || { fail "tree: text differs"; diff <(echo "$expected") out.txt | head -20; }
[ "$(cat err.txt)" = "" ] || fail "tree: unexpected stderr: $(cat err.txt)"

# The "warning" count needs a threshold: the same tree with --warn-ber.
"$check" tree --recursive --warn-ber 1e-9 | grep -qx '5 archives checked (3 clean, 1 with warnings, 1 with data at risk, 0 not checked)' ||
  fail "warnings not counted"

# JSON: each element's report is the archive's own document.
"$check" tree --recursive --json >out.json 2>err.txt
code=$?
[ "$code" = 3 ] || fail "json: exit $code"
jq -e . out.json >/dev/null || fail "json: not one document"
n=$(jq '.archives | length' out.json)
for i in $(seq 0 $((n - 1))); do
  p=$(jq -r ".archives[$i].path" out.json)
  cmp -s <(jq -S ".archives[$i].report" out.json) <("$check" "$p" --json 2>/dev/null | jq -S .) ||
    fail "json: report of $p differs"
  [ "$(jq ".archives[$i].exit_status" out.json)" = "$("$check" "$p" --json >/dev/null 2>&1; echo $?)" ] ||
    fail "json: exit status of $p"
done
[ "$(jq -c .summary out.json)" = '{"archives":5,"clean":4,"warning":0,"at_risk":1,"not_checked":0,"skipped_files":4}' ] ||
  fail "json: summary $(jq -c .summary out.json)"
[ "$(jq -r .status out.json)" = fail ] || fail "json: status"
[ "$(jq -r '.archives[3].error' out.json)" = "ondrax_check: FAIL: uncorrectable entries present" ] ||
  fail "json: error of the archive at risk"
grep -qx 'ondrax_check: FAIL: 1 archive with data at risk. Run ondrax_heal, then ondrax -t to fully verify.' err.txt ||
  fail "json: FAIL line on stderr"

# --jobs gives the same bytes, text and JSON.
for j in 3 8; do
  "$check" tree --recursive --jobs $j 2>&1 | cmp -s - <("$check" tree --recursive 2>&1) || fail "--jobs $j: text differs"
  "$check" tree --recursive --jobs $j --json 2>&1 | cmp -s - <("$check" tree --recursive --json 2>&1) || fail "--jobs $j: json differs"
done

# A list, by lines and by NULs, in its own order, with a path that does not
# exist (status 2 for it, the run goes on); every positional is a selector.
printf 'tree/sub/b.ondrax\nmissing.ondrax\ntree/a.ondrax\n' >list.txt
"$check" --archives-from list.txt w.bin --require-match >out.txt 2>err.txt
code=$?
[ "$code" = 2 ] || fail "list: exit $code, expected 2"
[ "$(grep '^archive: ' out.txt | tr '\n' ' ')" = "archive: tree/sub/b.ondrax archive: missing.ondrax archive: tree/a.ondrax " ] ||
  fail "list: order $(grep '^archive: ' out.txt)"
[ "$(cat err.txt)" = "ondrax_check: missing.ondrax: no such file or directory" ] || fail "list: stderr $(cat err.txt)"
printf 'tree/sub/new\nline.ondrax\0tree/a.ondrax\0' | "$check" --archives-from - --null --json >out.json
[ "$(jq -r '.archives[0].path' out.json)" = "tree/sub/new
line.ondrax" ] && [ "$(jq '.archives | length' out.json)" = 2 ] || fail "NUL list"
# --require-match over the run: a selector that matches in one archive holds.
"$check" --archives-from list.txt w.bin nothing.bin --require-match >/dev/null 2>err.txt
grep -qx "ondrax_check: no entry matches selector 'nothing.bin'" err.txt && ! grep -q "'w.bin'" err.txt ||
  fail "require-match over the run: $(cat err.txt)"

# On a terminal the path is masked like an entry name.
if command -v script >/dev/null; then
  printf 'tree/sub/new\nline.ondrax\0' >nul.list
  script -qec "$check --archives-from nul.list --null" /dev/null </dev/null |
    tr -d '\r' | grep -qx 'archive: tree/sub/new?line.ondrax' || fail "terminal: path not masked"
fi

# A directory that cannot be read is an error for its path, and the run goes
# on; root reads every directory, so that part runs as nobody.
mkdir -p tree/locked && cp tree/a.ondrax tree/locked/x.ondrax && chmod 000 tree/locked
runner=()
if [ "$(id -u)" = 0 ]; then
  command -v setpriv >/dev/null && runner=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  chmod 755 "$work"
fi
if [ "$(id -u)" != 0 ] || [ ${#runner[@]} -gt 0 ]; then
  "${runner[@]}" "$check" tree --recursive --json >out.json 2>err.txt
  code=$?
  [ "$code" = 3 ] || fail "locked: exit $code"
  [ "$(jq -c '.archives[] | select(.path == "tree/locked") | [.exit_status, .report, .error]' out.json)" = \
    '[2,null,"ondrax_check: cannot read directory tree/locked: Permission denied"]' ] || fail "locked: $(cat out.json)"
  grep -qx 'ondrax_check: cannot read directory tree/locked: Permission denied' err.txt || fail "locked: stderr"
  [ "$(jq .summary.not_checked out.json)" = 1 ] || fail "locked: not counted"
fi
chmod 755 tree/locked && rm -r tree/locked

# A worker that dies (here killed, as the OOM killer would) takes only its
# archive with it; another worker checks the rest.
printf 'header\nentry big.bin bch=11 random=400000\nend\n' >slow.desc
"$fixture" slow.desc slow.ondrax || exit 1
printf 'slow.ondrax\ntree/a.ondrax\n' >slow.txt
"$check" --archives-from slow.txt --max-rate 100K >out.txt 2>err.txt &
cpid=$!
worker=""
for _ in $(seq 500); do
  worker=$(pgrep -P $cpid | head -1)
  [ -n "$worker" ] && break
  sleep 0.01
done
sleep 0.2
kill -KILL "$worker"
wait $cpid
code=$?
[ "$code" = 2 ] || fail "killed worker: exit $code"
[ "$(cat err.txt)" = "ondrax_check: the check of slow.ondrax ended by signal 9 (Killed)" ] ||
  fail "killed worker: stderr $(cat err.txt)"
[ "$(sed -n 1,2p out.txt)" = "archive: slow.ondrax" ] && grep -qx '2 archives checked (1 clean, 0 with warnings, 0 with data at risk, 1 not checked)' out.txt ||
  fail "killed worker: $(cat out.txt)"

# The metrics file: every archive's metrics under one header per family, the
# per-entry samples capped at 100 over the run, the run's counts.
mkdir many
printf 'header\nrepeat 60 e bch=11 random=100 flips=1 blocks=1\nend\n' >sixty.desc
for i in 1 2 3; do "$fixture" sixty.desc many/m$i.ondrax || exit 1; done
"$check" many --recursive --prometheus m.prom >/dev/null
[ "$(grep -c '^ondrax_check_entry_ber{' m.prom)" = 100 ] || fail "metrics: per-entry cap"
[ "$(grep -c '^# TYPE ondrax_check_exit_status ' m.prom)" = 1 ] || fail "metrics: one header a family"
[ "$(grep -c '^ondrax_check_exit_status{archive=' m.prom)" = 3 ] || fail "metrics: an exit status an archive"
grep -qx 'ondrax_check_archives{run="many",outcome="clean"} 3' m.prom || fail "metrics: run counts"
if command -v promtool >/dev/null; then
  promtool check metrics <m.prom || fail "metrics: promtool"
fi

# Usage errors, before any archive is read.
for bad in 3/3 1/0 x/2 1/1048577 -1/2 1 1/2/3; do
  out=$("$check" tree --shard "$bad" 2>&1)
  [ $? = 1 ] && [ "$out" = "ondrax_check: bad --shard value '$bad'" ] || fail "--shard $bad: $out"
done
"$check" tree --shard 1048575/1048576 --recursive >/dev/null 2>&1; [ $? != 1 ] || fail "largest shard refused"

[ $fails = 0 ] && echo "all fleet checks passed"
[ $fails = 0 ]
