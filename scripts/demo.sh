#!/usr/bin/env bash
# Builds the checker and runs it on a small sample archive whose entries hold
# a few corrected bit errors.  Extra arguments go to the checker (e.g. --json).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target ondrax_check ondrax_fixture >/dev/null
mkdir -p sample
build/tools/ondrax_fixture scripts/sample.desc sample/sample.ondrax
exec build/ondrax_check sample/sample.ondrax "$@"
