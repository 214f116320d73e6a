#!/usr/bin/env bash
# Runs one end-to-end case with an opt-in option added in front of its
# arguments and checks that the option changes nothing it must not:
#   progress  standard error is a file here, so stdout, stderr and the exit
#             status must be exactly the case's expected files;
#   margin    stderr and the exit status must be exactly as expected; a text
#             stdout must begin with the expected stdout byte for byte and add
#             only a margin section, and only after a report's closing line
#             (after each report's, in a run over many archives); a
#             JSON stdout must be the expected one once the margin keys are
#             taken out;
#   prometheus  --prometheus FILE: stdout, stderr and the exit status exactly
#             as expected; FILE is written (mode 0644, the exit status in it)
#             unless the case is a usage error, and "promtool check metrics"
#             passes on it (the rest of the test runs without promtool, which
#             then makes it a skip, exit 77);
#   thresholds  --warn-entry-ber 1 --fail-entry-ber 1 --fail-at-risk with the
#             largest count, --warn-uber 1 --fail-uber 1: limits no run can pass
#             leave every output as it was;
#   risk      stderr and the exit status exactly as expected; a text stdout
#             must begin with the expected one and add only a risk section,
#             after a report's closing line (or the margin section's); a JSON
#             stdout must be the expected one once the "risk" keys are taken
#             out;
#   keep-going  (cases where no read fails) stdout, stderr and the exit
#             status exactly as expected, but for the keys it adds to a JSON
#             report;
#   max-rate  --max-rate 1T: a limit no case comes near leaves every output as
#             it was;
#   direct    --direct: stdout, stderr and the exit status exactly as expected
#             (a skip, 77, where the temporary directory refuses O_DIRECT and
#             the run would say so);
#   jobs      --jobs 1, 2, 3 and 8 in turn: stdout, stderr and the exit status
#             exactly as expected each time;
#   html      --html FILE: stdout, stderr and the exit status exactly as
#             expected; FILE is written (mode 0644, nothing left beside it)
#             unless the case is a usage error, and it parses as the page
#             must (tests/html/page_check.py).
# The option goes in front so that a case whose last argument waits for a
# value (--warn-ber) keeps its meaning.  The fault-injecting file system, when
# given, goes to the runner for the cases with read errors; a case the runner
# skips (77) is skipped here too.
#
# usage: same_without_options.sh <checker> <fixture> <run_case.sh> <case-dir> <mode> [<faultfs>]
set -u
checker=$1 fixture=$2 runner=$3 case=$4 mode=$5 faultfs=${6:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
copy="$work/$(basename "$case")"
cp -r "$case" "$copy"
prom="$work/metrics.prom"
page="$work/page.html"
case $mode in
  prometheus) front=(--prometheus "$prom") ;;
  html) front=(--html "$page") ;;
  thresholds) front=(--warn-entry-ber 1 --fail-entry-ber 1 --fail-at-risk 18446744073709551615
                     --warn-uber 1 --fail-uber 1) ;;
  max-rate) front=(--max-rate 1T) ;;
  *) front=("--$mode") ;;
esac
{ printf '%s\n' "${front[@]}"; [ -f "$case/args" ] && cat "$case/args"; } >"$copy/args.new"
mv "$copy/args.new" "$copy/args"

if [ "$mode" = jobs ]; then
  for n in 1 2 3 8; do
    { printf '%s\n' --jobs "$n"; [ -f "$case/args" ] && cat "$case/args"; } >"$copy/args"
    bash "$runner" "$checker" "$fixture" "$copy" "$faultfs"
    r=$?
    [ "$r" = 0 ] || { [ "$r" = 77 ] || echo "--- with --jobs $n"; exit "$r"; }
  done
  exit 0
fi

if [ "$mode" = direct ]; then
  head -c 8192 /dev/zero >"$work/probe"
  if ! dd if="$work/probe" of=/dev/null bs=4096 count=1 iflag=direct status=none 2>/dev/null; then
    echo "skipped: $(dirname "$work") refuses O_DIRECT"
    exit 77
  fi
  rm -f "$work/probe"
fi

# Not exec: the EXIT trap must still remove the copy.
if [ "$mode" = progress ] || [ "$mode" = thresholds ] || [ "$mode" = max-rate ] ||
   [ "$mode" = direct ]; then
  bash "$runner" "$checker" "$fixture" "$copy" "$faultfs"
  exit
fi

# Runs the case with an option that writes file ($1, called $2 in the
# messages) and checks what every such file must be: none after a usage
# error (then the run is over, with success), else there, of mode 0644, with
# nothing left beside it.  Sets want to the case's exit status.
check_written() {
  local file=$1 what=$2
  bash "$runner" "$checker" "$fixture" "$copy" "$faultfs"
  case $? in 0) ;; 77) exit 77 ;; *) exit 1 ;; esac
  want=0
  [ -f "$case/exit" ] && want=$(cat "$case/exit")
  if [ "$want" = 1 ]; then
    [ ! -e "$file" ] || { echo "--- a usage error wrote $file"; exit 1; }
    exit 0
  fi
  [ -f "$file" ] || { echo "--- no $what"; exit 1; }
  [ "$(stat -c %a "$file")" = 644 ] || { echo "--- $what mode $(stat -c %a "$file")"; exit 1; }
  [ -z "$(ls -A "$work" | grep -v -x -e "$(basename "$file")" -e "$(basename "$case")")" ] ||
    { echo "--- left behind:"; ls -A "$work"; exit 1; }
}

if [ "$mode" = prometheus ]; then
  check_written "$prom" "metrics file"
  grep -qE "^ondrax_check_exit_status\{archive=\".*\"\} $want\$" "$prom" ||
    { echo "--- no exit status $want in:"; cat "$prom"; exit 1; }
  if ! command -v promtool >/dev/null 2>&1; then
    echo "skipped: promtool not found (Debian package prometheus); the run itself matched"
    exit 77
  fi
  promtool check metrics <"$prom" || { echo "--- promtool rejects:"; cat "$prom"; exit 1; }
  exit 0
fi

if [ "$mode" = html ]; then
  # A run over many archives refuses --html, which draws one archive.
  if grep -q -x -e --recursive -e --archives-from -e --shard "$case/args" 2>/dev/null; then
    echo "skipped: a run over many archives draws no page"
    exit 77
  fi
  check_written "$page" page
  python3 "$(dirname "${BASH_SOURCE[0]}")/../html/page_check.py" parses "$page" ||
    { echo "--- the page does not parse"; exit 1; }
  exit 0
fi

# Regenerate the copy's expected files from a run with --margin, then compare
# them with the case's own.
rm -f "$copy/stdout" "$copy/stderr" "$copy/exit"
UPDATE=1 bash "$runner" "$checker" "$fixture" "$copy" "$faultfs"
case $? in 0) ;; 77) exit 77 ;; *) exit 1 ;; esac
status=0
same() { # expected actual label
  local exp=$1 act=$2
  [ -f "$exp" ] || exp=/dev/null
  [ -f "$act" ] || act=/dev/null
  if ! cmp -s "$exp" "$act"; then
    echo "--- $3 differs with --$mode:"; diff -a "$exp" "$act" | head -20; status=1
  fi
}
same "$case/stderr" "$copy/stderr" stderr
same "$case/exit" "$copy/exit" exit

plain="$case/stdout"; [ -f "$plain" ] || plain=/dev/null
marg="$copy/stdout"; [ -f "$marg" ] || marg=/dev/null
json=0
grep -qx -- --json "$copy/args" && json=1
# A JSON stdout must be the plain one once the option's keys (the sed
# expressions given) are taken out, wherever they stand: keys of other
# options may follow; and it must have some.
same_json_without() { # what sed-expression...
  local what=$1; shift
  sed -E "$@" "$marg" >"$work/stripped"
  same "$plain" "$work/stripped" "JSON without the $what keys"
  if [ -s "$plain" ] && cmp -s "$plain" "$marg"; then
    echo "--- a JSON report with --$mode has no $what keys"; status=1
  fi
}
if [ "$mode" = keep-going ]; then
  if [ "$json" = 1 ]; then
    same_json_without read-error \
      -e 's/, "unreadable_bytes": (null|[0-9]+), "first_unreadable_offset": (null|[0-9]+)//' \
      -e 's/, "unreadable": [0-9]+, "unreadable_bytes": [0-9]+//'
  else
    same "$plain" "$marg" stdout
  fi
  exit $status
fi
# A text stdout must begin with the plain one and add only a section, after a
# report's closing line (the plain stdout's last line matching $2): one that
# holds a line matching $3 and ends with a line matching $4.
text_adds_section() { # option closing inner last
  local n
  # A run over many archives holds a report for each: after every closing
  # line a section, and without the sections the plain stdout.
  if grep -q '^archive: ' "$plain"; then
    if ! awk -v closing="$2" -v inner="$3" -v last="$4" '
        skip { if ($0 ~ inner) seen = 1; if ($0 ~ last) { skip = 0; if (!seen) bad = 1 }; next }
        { print }
        $0 ~ closing { skip = 1; seen = 0 }
        END { if (skip || bad) exit 1 }' "$marg" >"$work/stripped"; then
      echo "--- a report without its $1 section:"; cat "$marg"; status=1
    fi
    same "$plain" "$work/stripped" "text stdout without the $1 sections"
    return
  fi
  n=$(stat -c %s "$plain")
  if ! cmp -s -n "$n" "$plain" "$marg"; then
    echo "--- text stdout with --$1 does not begin with the plain stdout"
    diff -a "$plain" "$marg" | head -20; status=1
  fi
  tail -c +$((n + 1)) "$marg" >"$work/added"
  if [ -s "$plain" ] && tail -n 1 "$plain" | grep -qE "$2"; then
    if ! grep -qE "$3" "$work/added" || ! tail -n 1 "$work/added" | grep -qE "$4"; then
      echo "--- no $1 section after the closing line:"; cat "$work/added"; status=1
    fi
  elif [ -s "$work/added" ]; then
    echo "--- $1 output without a report:"; cat "$work/added"; status=1
  fi
}
if [ "$mode" = risk ]; then
  if [ "$json" = 1 ]; then
    same_json_without risk -e 's/, "risk": (null|\{[^}]*\})//g'
  else
    text_adds_section risk '^(BER = corrected bit errors|Margin: worst = )' \
      '^(pool of [0-9]+ entr(y|ies): |risk: n/a )' '^Risk: rber_upper = '
  fi
  exit $status
fi
if [ "$json" = 1 ]; then
  same_json_without margin \
    -e 's/, "worst_codeword": [0-9a-z]+, "at_risk_codewords": [0-9a-z]+, "codeword_hist": (null|\[[0-9, ]*\]), "failed_codewords": [0-9a-z]+, "first_failed_offset": [0-9a-z]+//' \
    -e 's/, "codewords": [0-9]+, "at_risk_codewords": [0-9]+, "failed_codewords": [0-9]+//'
else
  text_adds_section margin '^BER = corrected bit errors' \
    '^codewords at risk: [0-9]* of [0-9]* decoded$' '^Margin: worst = '
fi
exit $status
