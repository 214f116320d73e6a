#!/usr/bin/env bash
# Installs the packages the build and the tests need, when some are missing
# and we may (root with apt-get).  Prints what is missing otherwise.
set -u
pkgs="cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev libfuse3-dev fuse3 clang libclang-rt-14-dev strace util-linux"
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
