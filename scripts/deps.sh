#!/usr/bin/env bash
# Installs the Debian packages a command needs, from the list in
# scripts/packages, when some are missing and we may (root with apt-get);
# prints what is missing otherwise.
#   deps.sh demo          a compiler, make and CMake: what scripts/demo.sh needs
#   deps.sh [test]        everything scripts/test.sh needs (the default)
#   deps.sh --list SET    print the packages of SET, one per line
set -u
list=$(dirname "$0")/packages
list_only=0
if [ "${1:-}" = --list ]; then list_only=1; shift; fi
case ${1:-test} in
  demo) sets="demo" ;;
  test) sets="demo test" ;;
  *) echo "usage: $0 [--list] demo | test" >&2; exit 1 ;;
esac
pkgs=$(awk -v sets=" $sets " 'index(sets, " " $1 " ") && NF >= 2 { print $2 }' "$list")
if [ "$list_only" = 1 ]; then
  printf '%s\n' $pkgs
  exit 0
fi

if ! command -v dpkg >/dev/null 2>&1; then
  echo "deps.sh: not a Debian system; these are the Debian names of what is needed:" $pkgs >&2
  exit 0
fi
missing=""
for p in $pkgs; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "installing:$missing"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null
else
  echo "missing packages (install them, e.g. sudo apt-get install$missing)" >&2
fi
