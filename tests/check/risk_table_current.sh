#!/usr/bin/env bash
# The kept table is what risk_table.py writes today.  Skipped (77) where
# python3 has no mpmath (Debian: python3-mpmath).
set -u
here=$(dirname "$0")
if ! python3 -c 'import mpmath' 2>/dev/null; then
  echo "skipped: python3 with mpmath (python3-mpmath) is needed to remake the table"
  exit 77
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
python3 "$here/risk_table.py" "$out" || exit 1
if ! cmp -s "$out" "$here/risk_table.inc"; then
  echo "risk_table.inc differs from what risk_table.py writes:"
  diff "$here/risk_table.inc" "$out" | head -20
  exit 1
fi
