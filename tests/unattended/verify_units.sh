#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR and runs "systemd-analyze verify"
# on the installed systemd units.  The service's ExecStart names the binary
# where the prefix puts it; the copy that is verified points into the DESTDIR
# instead, so the check that the command exists and is executable proves that
# the path is the one the install wrote, and the manual page that the units
# cite is looked up in the DESTDIR too.  Any output of the verifier (an
# unknown key, a bad value) fails the test.
#
# usage: verify_units.sh <cmake> <build-dir> <unit-dir> <bin-dir> <man-dir>
# (the three dirs as absolute install paths, without the DESTDIR).
# Exit 77 (skipped) when systemd-analyze or man is not available.
set -u
cmake=$1 build=$2 unit_dir=$3 bin_dir=$4 man_dir=$5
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
dest=$work/dest
DESTDIR=$dest "$cmake" --install "$build" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; echo "install failed"; exit 1; }

status=0
service=$dest$unit_dir/ondrax-check@.service
timer=$dest$unit_dir/ondrax-check@.timer
for f in "$service" "$timer"; do
  [ -f "$f" ] || { echo "not installed: $f"; status=1; }
done
[ $status = 0 ] || exit 1
if ! grep -q "^ExecStart=$bin_dir/ondrax_check \"%f\" " "$service"; then
  echo "ExecStart does not run $bin_dir/ondrax_check on the instance path:"
  grep '^ExecStart=' "$service"; exit 1
fi

mkdir "$work/units"
sed "s|^ExecStart=$bin_dir/|ExecStart=$dest$bin_dir/|" "$service" >"$work/units/ondrax-check@.service"
cp "$timer" "$work/units/"
for unit in ondrax-check@.service ondrax-check@.timer; do
  out=$(MANPATH=$dest$man_dir systemd-analyze verify "$work/units/$unit" 2>&1)
  code=$?
  if [ $code != 0 ] || [ -n "$out" ]; then
    echo "systemd-analyze verify $unit: exit $code"; echo "$out"; status=1
  fi
done
exit $status
