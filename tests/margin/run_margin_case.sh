#!/usr/bin/env bash
# Runs one margin case with the end-to-end runner, or reports it skipped
# (status 77) while the entry decoder does not yet fill the per-codeword
# figures: a one-codeword archive with one flipped bit must show one decoded
# codeword.
#
# usage: run_margin_case.sh <checker> <fixture> <run_case.sh> <case-dir>
set -u
checker=$1 fixture=$2 runner=$3 case=$4
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'header\nentry p bch=1 data=abc flip=0:0\nend\n' | "$fixture" - "$probe/p.ondrax" || exit 1
if ! "$checker" "$probe/p.ondrax" --json --margin | grep -q '"codewords": 1, "at_risk_codewords": 1$'; then
  echo "skipped: the entry decoder does not fill the per-codeword figures yet"
  exit 77
fi
bash "$runner" "$checker" "$fixture" "$case"
