#!/usr/bin/env bash
# The installed systemd units: installs the build with --prefix into a
# scratch directory and runs "systemd-analyze verify" on the installed
# service, on one instance of it and on the timer, then on the service with
# drop-ins as the README and the manual show them (metrics off, another
# metrics file, more options).  The verifier checks that ExecStart's binary
# exists and is executable, so the installed path is proven too, and looks
# up the manual page of Documentation= in the prefix; any output of it (an
# unknown key, a bad value) fails.  A drop-in with an unknown key must be
# reported, or drop-ins would not be read at all.
#
# Then the service's command line is run as systemd would run it, with its
# Environment= settings and a drop-in's: with the metrics setting empty the
# checker runs without --prometheus and prints what a plain run prints; with
# it set, it writes that file; by default it names the node exporter's file.
#
# usage: verify_units.sh <cmake> <build-dir> <fixture> <archive.desc>
# Exit 77 (skipped) when systemd-analyze or man is not available.
set -u
cmake=$1 build=$2 fixture=$3 desc=$4
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "skipped: systemd-analyze not found (Debian package systemd)"
  exit 77
fi
# The verifier looks up the units' Documentation= pages with man.
if ! command -v man >/dev/null 2>&1; then
  echo "skipped: man not found (Debian package man-db), which systemd-analyze verify needs"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; echo "install failed"; exit 1; }
units=$prefix/lib/systemd/system
service=$units/ondrax-check@.service
status=0
fail() { echo "FAIL: $*"; status=1; }

instance=srv-archives-set1.ondrax
# verify <label> <unit>: the verifier passes and says nothing.
verify() {
  local out code
  out=$(cd "$units" && MANPATH=$prefix/share/man systemd-analyze verify "$2" 2>&1)
  code=$?
  if [ $code != 0 ] || [ -n "$out" ]; then
    fail "systemd-analyze verify $2 ($1): exit $code"; echo "$out"
  fi
}
verify installed ondrax-check@.service
verify installed "ondrax-check@$instance.service"
verify installed ondrax-check@.timer
verify installed ondrax-check-tree@.service
verify installed ondrax-check-tree@srv-archives.service
verify installed ondrax-check-tree@.timer

dropins=$units/ondrax-check@.service.d
mkdir "$dropins"
printf '[Service]\nUnknownKeyOfTheTest=1\n' >"$dropins/bad.conf"
out=$(cd "$units" && MANPATH=$prefix/share/man systemd-analyze verify ondrax-check@.service 2>&1)
case $out in
  *UnknownKeyOfTheTest*) ;;
  *) fail "a drop-in with an unknown key passed the verifier: drop-ins are not read" ;;
esac
rm "$dropins/bad.conf"

metrics_off='[Service]
Environment=ONDRAX_CHECK_METRICS='
metrics_moved='[Service]
Environment=ONDRAX_CHECK_METRICS=--prometheus=/srv/metrics/ondrax_check-%i.prom
ReadWritePaths=/srv/metrics'
options='[Service]
Environment="ONDRAX_CHECK_OPTIONS=--fail-entry-ber 1e-3 --fail-at-risk 0"'
for d in metrics_off metrics_moved options; do
  printf '%s\n' "${!d}" >"$dropins/$d.conf"
  verify "drop-in $d" ondrax-check@.service
  verify "drop-in $d" "ondrax-check@$instance.service"
  rm "$dropins/$d.conf"
done

# The argument vector of the service for the archive <path>, one argument a
# line, after the unit's Environment= lines and then those of the drop-in
# text <dropin>, as systemd builds it: specifiers replaced, "..." one word,
# $NAME split at white space into zero or more words.
command_of() {
  local path=$1 dropin=$2 inst line assignment
  inst=$(systemd-escape --path "$path")
  (
    set -f
    while IFS= read -r line; do
      assignment=${line#Environment=}
      assignment=${assignment#\"} assignment=${assignment%\"}
      assignment=${assignment//%i/$inst}
      export "${assignment%%=*}=${assignment#*=}"
    done < <(grep -h '^Environment=' "$service"; printf '%s\n' "$dropin" | grep '^Environment=')
    line=$(grep '^ExecStart=' "$service")
    line=${line#ExecStart=}
    line=${line//\"%f\"/\"$path\"}
    eval "set -- $line"
    printf '%s\n' "$@"
  )
}

archive=$work/set1.ondrax
"$fixture" "$desc" "$archive" || { echo "fixture failed"; exit 1; }
bin=$prefix/bin/ondrax_check
inst=$(systemd-escape --path "$archive")

expected=$(printf '%s\n' "$bin" "$archive" "--prometheus=/var/lib/prometheus/node-exporter/ondrax_check-$inst.prom")
[ "$(command_of "$archive" "")" = "$expected" ] ||
  fail "default command: $(command_of "$archive" "" | tr '\n' ' ')"

mapfile -t argv < <(command_of "$archive" "$metrics_off")
[ "${argv[*]}" = "$bin $archive" ] || fail "metrics off: the command is ${argv[*]}"
plain=$("$bin" "$archive" 2>&1; echo "exit $?")
ran=$(cd "$work" && "${argv[@]}" 2>&1; echo "exit $?")
[ "$ran" = "$plain" ] || { fail "metrics off: the run differs from a plain run"; echo "$ran"; }

mapfile -t argv < <(command_of "$archive" "[Service]
Environment=ONDRAX_CHECK_METRICS=--prometheus=$work/ondrax_check-%i.prom
Environment=\"ONDRAX_CHECK_OPTIONS=--fail-ber 1 --margin\"")
[ "${argv[*]}" = "$bin $archive --prometheus=$work/ondrax_check-$inst.prom --fail-ber 1 --margin" ] ||
  fail "metrics moved: the command is ${argv[*]}"
"${argv[@]}" >/dev/null 2>&1 || fail "metrics moved: the run failed"
grep -q '^ondrax_check_exit_status{.*} 0$' "$work/ondrax_check-$inst.prom" 2>/dev/null ||
  fail "metrics moved: no metrics in $work/ondrax_check-$inst.prom"
exit $status
