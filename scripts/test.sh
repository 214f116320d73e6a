#!/usr/bin/env bash
# Builds everything and runs every test: once in a normal build, once built
# with clang under AddressSanitizer and UndefinedBehaviorSanitizer (with
# pointer-overflow, which clang's UBSan leaves out otherwise), then a few
# seconds of each fuzz target.  Warnings are errors here, with both compilers.
# JOBS sets the parallelism (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# A machine without GoogleTest, libfuse3 or Google Benchmark must still
# configure the project: those tests are left out there, not required.
bare=$(mktemp -d)
trap 'rm -rf "$bare"' EXIT
cmake -S . -B "$bare" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
rm -rf "$bare"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDRAX_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

# A clang tree: configured afresh where another compiler configured it
# before (CMake does not switch the compiler of an existing tree), then
# built.  $1 the folder, the rest its options.
clang_tree() {
  local dir=$1
  shift
  if [ -f "$dir/CMakeCache.txt" ] &&
     ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DONDRAX_WERROR=ON \
    -DONDRAX_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

clang_tree build-asan -DONDRAX_SANITIZE=ON
ctest --test-dir build-asan --output-on-failure -j "$jobs"

# The tests that run the checker under address-space limits (out of memory
# is "out of memory", never a verdict) once more under UBSan alone: ASan's
# reservations keep them from running in the tree above.
clang_tree build-ubsan -DONDRAX_SANITIZE_UB=ON
ctest --test-dir build-ubsan --output-on-failure -j "$jobs" -R '^(robust_test|jobs_test)\.'

# Short, bounded libFuzzer runs of every fuzz target (clang's libFuzzer).
if [ -f scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh smoke
fi
