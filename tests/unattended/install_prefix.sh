#!/usr/bin/env bash
# "cmake --install" keeps to its prefix: every file of install_manifest.txt
# lies under it, the systemd units included, and the service's ExecStart
# names the binary of that prefix.  Three installs:
#   - the build tree, configured for its own prefix, with --prefix P;
#   - a tree configured for systemd's prefix (where the units would go to
#     systemd's own directory), with --prefix P, and once with DESTDIR and no
#     --prefix, which must still use systemd's directory;
#   - that tree configured for a prefix P with a relative
#     ONDRAX_SYSTEMD_UNIT_DIR, installed from another directory.
# The second tree is only configured: the binary it installs is the build
# tree's, copied in, since the install rules are what is tested.
#
# usage: install_prefix.sh <cmake> <source-dir> <build-dir>
set -u
cmake=$1 src=$(realpath "$2") build=$(realpath "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

# check_install <label> <tree> <prefix> <unit-dir> [cmake --install arguments...]:
# installs, then checks the manifest against <prefix>, the units in
# <unit-dir> and the ExecStart against <prefix>/bin; the files are looked up
# under $DESTDIR when it is set.
check_install() {
  local label=$1 tree=$2 prefix=$3 unit_dir=$4
  shift 4
  if ! "$cmake" --install "$tree" "$@" >"$work/log" 2>&1; then
    cat "$work/log"; fail "$label: install failed"; return
  fi
  local manifest=$tree/install_manifest.txt line
  [ -s "$manifest" ] || { fail "$label: empty manifest"; return; }
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
      "$prefix"/*) ;;
      *) fail "$label: $line is outside $prefix" ;;
    esac
  done <"$manifest"
  local service=${DESTDIR:-}$unit_dir/ondrax-check@.service
  for f in "$service" "${DESTDIR:-}$unit_dir/ondrax-check@.timer" \
           "${DESTDIR:-}$prefix/bin/ondrax_check"; do
    [ -f "$f" ] || fail "$label: not installed: $f"
  done
  grep -q "^ExecStart=$prefix/bin/ondrax_check \"%f\" " "$service" 2>/dev/null ||
    fail "$label: ExecStart does not name $prefix/bin/ondrax_check: $(grep '^ExecStart=' "$service" 2>&1)"
}

p=$work/p1
check_install "build tree, --prefix" "$build" "$p" "$p/lib/systemd/system" --prefix "$p"

# systemd's prefix and unit directory, as the build finds them.
sd_prefix=$(pkg-config --variable=prefix systemd 2>/dev/null)
sd_units=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null)
if [ -z "$sd_prefix" ] || [ -z "$sd_units" ]; then
  sd_prefix=/usr sd_units=/usr/lib/systemd/system
fi
other=$work/other
"$cmake" -S "$src" -B "$other" -DCMAKE_INSTALL_PREFIX="$sd_prefix" -DONDRAX_TESTS=OFF \
  -DONDRAX_BENCH=OFF -DONDRAX_FUZZ=OFF >"$work/log" 2>&1 ||
  { cat "$work/log"; echo "configure failed"; exit 1; }
cp "$build/ondrax_check" "$other/ondrax_check"

p=$work/p2
check_install "configured for $sd_prefix, --prefix" "$other" "$p" "$p/lib/systemd/system" --prefix "$p"

# A package build: the prefix systemd uses, staged in DESTDIR.  The units go
# to systemd's directory, which need not lie under the prefix (/lib on Debian).
export DESTDIR=$work/stage
if "$cmake" --install "$other" >"$work/log" 2>&1; then
  [ -f "$DESTDIR$sd_units/ondrax-check@.service" ] ||
    fail "DESTDIR install: the service is not in $sd_units: $(cd "$DESTDIR" && find . -name 'ondrax-check@*')"
  grep -q "^ExecStart=$sd_prefix/bin/ondrax_check \"%f\" " "$DESTDIR$sd_units/ondrax-check@.service" 2>/dev/null ||
    fail "DESTDIR install: ExecStart does not name $sd_prefix/bin/ondrax_check"
else
  cat "$work/log"; fail "DESTDIR install failed"
fi
unset DESTDIR

p=$work/p3
"$cmake" -S "$src" -B "$other" -DCMAKE_INSTALL_PREFIX="$p" -DONDRAX_SYSTEMD_UNIT_DIR=lib/units \
  >"$work/log" 2>&1 || { cat "$work/log"; echo "reconfigure failed"; exit 1; }
mkdir "$work/elsewhere"
(cd "$work/elsewhere" && check_install "relative unit directory" "$other" "$p" "$p/lib/units"; exit $status) ||
  status=1
[ -z "$(ls -A "$work/elsewhere")" ] || fail "relative unit directory: files under the current directory"
exit $status
