#!/usr/bin/env bash
# The sample alerting rules load ("promtool check rules") and fire as
# alerts_test.yml expects ("promtool test rules").  Exit 77 (skipped) when
# promtool is not available.
#
# usage: check_rules.sh <rules.yml> <alerts_test.yml>
set -u
rules=$(realpath "$1") tests=$2
if ! command -v promtool >/dev/null 2>&1; then
  echo "skipped: promtool not found (Debian package prometheus)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|@RULES@|$rules|" "$tests" >"$work/alerts_test.yml"
promtool check rules "$rules" && promtool test rules "$work/alerts_test.yml"
