#!/usr/bin/env bash
# Builds the checker and the fixture tool (a compiler and CMake are all it
# needs) and runs the checker on a small sample archive whose entries hold a
# few corrected bit errors.  Extra arguments go to the checker (e.g. --json).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh demo
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDRAX_TESTS=OFF -DONDRAX_BENCH=OFF >/dev/null
cmake --build build-demo -j "$(nproc 2>/dev/null || echo 2)" --target ondrax_check ondrax_fixture >/dev/null
mkdir -p sample
build-demo/tools/ondrax_fixture scripts/sample.desc sample/sample.ondrax
exec build-demo/ondrax_check sample/sample.ondrax "$@"
