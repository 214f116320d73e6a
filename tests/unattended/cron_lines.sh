#!/usr/bin/env bash
# The cron lines of the README and the manual, run as cron runs them (/bin/sh,
# the schedule cut off) on archives that are clean, that warn, that fail and
# that are missing, with the checker and the archive of the line replaced by
# the build's and the test's.  Cron mails what a job prints: the plain line
# prints nothing for exit 0, warnings included; the variant mails warnings
# too; both tell exit 2 from exit 3 on their first line.  A "%" would be a
# line break to cron.
#
# usage: cron_lines.sh <checker> <fixture> <README.md> <ondrax_check.1>
set -u
checker=$(realpath "$1") fixture=$2 readme=$3 manual=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

mapfile -t lines < <(grep '^17 3 \* \* \*  ' "$readme")
[ ${#lines[@]} = 2 ] || { echo "expected two cron lines in the README, found ${#lines[@]}"; exit 1; }
# The manual shows the same lines wrapped: joined, they are the README's.
manual_lines=$(sed -n '/^17 3 \* \* \*  /,/esac$/p' "$manual" | sed 's/\\-/-/g; s/\\(aq/'"'"'/g' |
  awk '/^17 3/ { if (l != "") print l; l = $0; next } { sub(/^ +/, ""); l = l " " $0 } END { print l }')
[ "$manual_lines" = "$(printf '%s\n' "${lines[@]}")" ] ||
  { fail "the manual's cron lines differ from the README's:"; echo "$manual_lines"; }

for l in "${lines[@]}"; do
  case $l in *%*) fail "a cron line holds a %, which cron turns into a line break: $l" ;; esac
done

# photos/ and docs/ as the variant selects them; one flipped bit in 100,000
# bytes is a BER of about 1.2e-6: above the variant's --warn-ber 1e-6,
# below the lines' --fail-ber 1e-4.
printf 'header\nentry photos/a.jpg bch=44 random=3000 seed=1\nentry docs/b.txt bch=23 random=2000 seed=2\nend\n' >"$work/clean.desc"
printf 'header\nentry photos/a.jpg bch=44 random=100000 seed=1 flip=0:0\nentry docs/b.txt bch=23 random=2000 seed=2\nend\n' >"$work/warn.desc"
printf 'header\nentry photos/a.jpg bch=44 random=3000 seed=1 flips=20 blocks=1\nentry docs/b.txt bch=23 random=2000 seed=2\nend\n' >"$work/fail.desc"
for a in clean warn fail; do
  "$fixture" "$work/$a.desc" "$work/$a.ondrax" || { echo "fixture failed: $a"; exit 1; }
done

# run <line> <archive>: what the job prints.
run() {
  local cmd=${1#17 3 \* \* \*  }
  cmd=${cmd//\/usr\/local\/bin\/ondrax_check/$checker}
  cmd=${cmd//\/data\/set1.ondrax/$2}
  (cd "$work" && /bin/sh -c "$cmd" 2>&1)
}

plain=${lines[0]} variant=${lines[1]}
for line in plain variant; do
  out=$(run "${!line}" "$work/clean.ondrax")
  [ -z "$out" ] || fail "$line line, clean archive: printed $out"
  out=$(run "${!line}" "$work/fail.ondrax")
  [ "${out%%$'\n'*}" = "set1: data at risk (exit 3), run ondrax_heal" ] ||
    fail "$line line, failing archive: $out"
  case $out in *"FAIL: 1 uncorrectable entry"*) ;; *) fail "$line line: no FAIL line in $out" ;; esac
  out=$(run "${!line}" "$work/missing.ondrax")
  [ "${out%%$'\n'*}" = "set1: could not be checked (exit 2)" ] ||
    fail "$line line, missing archive: $out"
done
out=$(run "$plain" "$work/warn.ondrax")
[ -z "$out" ] || fail "plain line, warning: printed $out"
out=$(run "$variant" "$work/warn.ondrax")
[ "${out%%$'\n'*}" = "set1: warning (exit 0)" ] || fail "variant, warning: $out"
case $out in *$'\n'"warning: overall BER "*) ;; *) fail "variant, warning: no warning line in $out" ;; esac
# The variant's selectors: one that matches nothing is exit 2.
out=$(run "${variant/ photos docs / photos dcos }" "$work/clean.ondrax")
[ "${out%%$'\n'*}" = "set1: could not be checked (exit 2)" ] || fail "variant, selector typo: $out"
exit $status
