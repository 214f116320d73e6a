#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (clang, ASan + UBSan) in
# build-fuzz and runs each of them on its seed corpus.
#   scripts/fuzz.sh smoke            a few seconds per target, for CI
#   scripts/fuzz.sh long [seconds]   each target for that long (default 600)
# A crash, a sanitizer report, a hang (-timeout) or an allocation beyond
# -malloc_limit_mb fails the run; the input is kept in
# build-fuzz/fuzz-artifacts/<target>/.  The corpus grows in
# build-fuzz/fuzz-corpus/<target>/ from one run to the next.  JOBS sets the
# build's parallelism (default: every processor), as for scripts/test.sh.
set -uo pipefail
cd "$(dirname "$0")/.."

mode=${1:-smoke}
case $mode in
  smoke) seconds=5 ;;
  long) seconds=${2:-600} ;;
  *) echo "usage: $0 smoke | long [seconds]" >&2; exit 1 ;;
esac
targets=(run decode_block options selector mount)

if ! command -v clang >/dev/null || ! command -v clang++ >/dev/null; then
  echo "fuzz: skipped: clang is not installed"
  exit 0
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' \
  >"$probe/probe.cc"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cc" -o "$probe/probe" 2>/dev/null; then
  echo "fuzz: skipped: clang cannot link libFuzzer with ASan/UBSan (libclang-rt-dev missing?)"
  exit 0
fi

jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDRAX_FUZZ=ON -DONDRAX_WERROR=ON \
  -DONDRAX_TESTS=OFF -DONDRAX_BENCH=OFF >/dev/null || exit 1
cmake --build "$build" -j "$jobs" --target fuzz_seeds "${targets[@]/#/fuzz_}" >/dev/null || {
  echo "fuzz: build failed" >&2
  cmake --build "$build" -j 1 --target fuzz_seeds "${targets[@]/#/fuzz_}" 2>&1 | grep -m 20 -E 'error|Error' >&2
  exit 1
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for t in "${targets[@]}"; do
  corpus=$build/fuzz-corpus/$t artifacts=$build/fuzz-artifacts/$t
  mkdir -p "$corpus" "$artifacts"
  log=$build/fuzz-$t.log
  # Standard error of the code under test is closed (-close_fd_mask=2): the
  # checker words a diagnostic for nearly every input.  libFuzzer and the
  # sanitizers keep writing their reports to the log.
  "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -malloc_limit_mb=1024 -max_len=8192 -close_fd_mask=2 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "$build/tests/fuzz/seeds/$t" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]* corp: [^ ]*' "$log" | tail -1)
  stats="${runs:-?} runs, $cov"
  if [ $rc -eq 0 ]; then
    echo "fuzz $t: ok: $stats"
  else
    echo "fuzz $t: FAILED (status $rc); log $log, inputs in $artifacts/"
    grep -E -m 12 'ERROR|SUMMARY|runtime error|#[0-9]+ 0x' "$log"
    status=1
  fi
done
exit $status
