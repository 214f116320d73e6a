#!/usr/bin/env bash
# Throughput of ondrax_check against `cat` on the same page-cached archive,
# on one thread and with --jobs, and its peak RSS.  Builds RelWithDebInfo
# without tests into build-bench (or $BUILD), then for each case writes an
# archive of $BENCH_GIB GiB of payload (default 4) with ondrax_biggen, reads it
# once to warm the page cache, and then, $BENCH_ROUNDS times (default 3) in
# turn, times `cat file > /dev/null`, the checker and the checker with
# --jobs $BENCH_JOBS (default 8).  It prints the medians:
#     case  cat-s  check-s  ratio  jobs-s  ratio-jobs  rss  rss-jobs  corrected/injected
# where each ratio is cat's time over the checker's (1: the speed of reading
# the file), and deletes the archive.  Then what --risk costs, one thread,
# output to /dev/null: on $BENCH_ENTRIES (default 200000) small damaged
# entries (2048 payload bytes each, code 23, BER 1e-4), where its work is per
# entry, and on one entry of $BENCH_GIB GiB (code 38, BER 1e-4); each archive
# is checked without and with --risk in turn $BENCH_RISK_ROUNDS times (default
# 7), and the line gives the medians of both times and of the ratios
# (--risk / without).  Last, many entries: $BENCH_MANY (default 10000000)
# entries of 8 payload bytes (code 23, BER 1e-4), each output mode (text,
# --json, --jobs $BENCH_JOBS, --margin --risk, --prometheus, --keep-going)
# timed $BENCH_ROUNDS times, output to /dev/null, with the medians of time and
# peak RSS; with $BENCH_BASE naming another build of the checker, each round
# runs it too, in turn, for the ratio of the times.
# Then cold reads, one archive of $BENCH_COLD_MIB MiB
# (default 512) of code 23, intact, evicted from the page cache before every
# command (fdatasync, then POSIX_FADV_DONTNEED through dd iflag=nocache), in
# turn $BENCH_COLD_ROUNDS times (default 5): `dd iflag=direct bs=4M`, `fio
# --direct=1 --bs=1M --iodepth=32 --ioengine=libaio` where fio is installed
# (whole process, its start-up included; fio's own reading time beside it),
# the checker with --direct, one thread and --jobs, `cat`, and the checker
# buffered, one thread and --jobs.  It prints the medians and the ratios of
# throughput (the other command's time over the checker's).  Files go to
# $BENCH_DIR (default the build dir).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-bench}
gib=${BENCH_GIB:-4}
rounds=${BENCH_ROUNDS:-3}
jobs=${BENCH_JOBS:-8}
dir=${BENCH_DIR:-$build}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDRAX_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target ondrax_check ondrax_biggen >/dev/null

need_kib=$(( (gib + 1) * 1024 * 1024 ))
avail_kib=$(df -Pk "$dir" | awk 'NR == 2 { print $4 }')
if (( avail_kib < need_kib )); then
  echo "bench.sh: $dir has $((avail_kib / 1024)) MiB free, $((need_kib / 1024)) MiB needed" >&2
  exit 1
fi

file="$dir/bench-$$.ondrax"
trap 'rm -f "$file" "$file".*' EXIT
now() { date +%s.%N; }
median() {
  sort -g | awk '{ v[NR] = $1 }
                 END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# One timed run of the checker: its seconds appended to the file $1, its peak
# RSS (KiB) to the file $2, the report's "total corrected" figure to $file.c.
run_check() { # times rss [option...]
  local times=$1 rss=$2 t0 t1
  shift 2
  t0=$(now)
  /usr/bin/time -f '%M' -o "$file.rss" "$build/ondrax_check" "$file" "$@" >"$file.out" || true
  t1=$(now)
  echo "$t1 - $t0" | bc -l >>"$times"
  cat "$file.rss" >>"$rss"
  awk '/^total corrected:/ { print $3 }' "$file.out" >"$file.c"
}

printf '%-18s %7s %8s %6s %8s %6s %7s %7s %s\n' case cat-s check-s ratio jobs-s ratio \
  rss-MiB rss-MiB corrected/injected
printf '%-18s %7s %8s %6s %8s %6s %7s %7s\n' "" "" "1 thread" "" "--jobs $jobs" "" \
  "1 thr" "jobs"
# code  ber  entry bytes (- for one entry): intact codes of every kind, two
# damaged cases, and many small entries.
for c in "23 0 -" "44 0 -" "33 0 -" "82 0 -" "1 0 -" "38 1e-4 -" "38 1e-3 -" "23 0 4096"; do
  set -- $c
  code=$1 ber=$2 each=$3
  label="code $code"
  [ "$ber" != 0 ] && label="$label ber $ber"
  [ "$each" != - ] && label="$label ${each}B"
  extra=()
  [ "$each" != - ] && extra=("$each")
  injected=$("$build/tools/ondrax_biggen" "$code" $((gib * 1024 * 1024 * 1024)) "$ber" 1 "$file" \
             ${extra[@]+"${extra[@]}"})
  cat "$file" > /dev/null
  rm -f "$file".cat "$file".one "$file".jobs "$file".m1 "$file".mj
  for _ in $(seq "$rounds"); do
    t0=$(now); cat "$file" > /dev/null; t1=$(now)
    echo "$t1 - $t0" | bc -l >>"$file.cat"
    run_check "$file.one" "$file.m1"; corrected=$(cat "$file.c")
    run_check "$file.jobs" "$file.mj" --jobs "$jobs"
  done
  cat_s=$(median <"$file.cat") one_s=$(median <"$file.one") jobs_s=$(median <"$file.jobs")
  rss1=$(median <"$file.m1") rssj=$(median <"$file.mj")
  awk -v l="$label" -v c="$cat_s" -v o="$one_s" -v j="$jobs_s" -v r1="$rss1" -v rj="$rssj" \
      -v k="$corrected/$injected" \
      'BEGIN { printf "%-18s %7.3f %8.3f %6.3f %8.3f %6.3f %7.1f %7.1f %s\n",
                      l, c, o, c / o, j, c / j, r1 / 1024, rj / 1024, k }'
  rm -f "$file" "$file".*
done

# --risk against the same check without it.
risk_rounds=${BENCH_RISK_ROUNDS:-7}
entries=${BENCH_ENTRIES:-200000}
risk_case() { # label
  cat "$file" > /dev/null
  rm -f "$file".plain "$file".risk "$file".ratio
  for _ in $(seq "$risk_rounds"); do
    t0=$(now); "$build/ondrax_check" "$file" >/dev/null || true
    t1=$(now); "$build/ondrax_check" "$file" --risk >/dev/null || true
    t2=$(now)
    echo "$t1 - $t0" | bc -l >>"$file.plain"
    echo "$t2 - $t1" | bc -l >>"$file.risk"
    echo "($t2 - $t1) / ($t1 - $t0)" | bc -l >>"$file.ratio"
  done
  awk -v l="$1" -v a="$(median <"$file.plain")" -v b="$(median <"$file.risk")" \
      -v r="$(median <"$file.ratio")" -v n="$risk_rounds" \
      'BEGIN { printf "--risk, %s: %.3f s without, %.3f s with, ratio %.3f (medians of %d)\n",
                      l, a, b, r, n }'
  rm -f "$file" "$file".*
}
"$build/tools/ondrax_biggen" 23 $((entries * 2048)) 1e-4 1 "$file" 2048 >/dev/null
risk_case "$entries entries of 2048 bytes, code 23 ber 1e-4"
"$build/tools/ondrax_biggen" 38 $((gib * 1024 * 1024 * 1024)) 1e-4 1 "$file" >/dev/null
risk_case "one entry of $gib GiB, code 38 ber 1e-4"

# Many small entries: the per-entry cost and the memory the rows take.
many=${BENCH_MANY:-10000000}
base=${BENCH_BASE:-}
"$build/tools/ondrax_biggen" 23 $((many * 8)) 1e-4 1 "$file" 8 >/dev/null
cat "$file" >/dev/null
many_case() { # label [option...]
  local label=$1 t0 t1
  shift
  rm -f "$file".t "$file".m "$file".bt "$file".bm
  for _ in $(seq "$rounds"); do
    for which in new ${base:+base}; do
      local bin=$build/ondrax_check suffix=
      [ "$which" = base ] && bin=$base suffix=b
      t0=$(now)
      /usr/bin/time -f '%M' -o "$file.rss" "$bin" "$file" "$@" >/dev/null 2>&1 || true
      t1=$(now)
      echo "$t1 - $t0" | bc -l >>"$file.${suffix}t"
      cat "$file.rss" >>"$file.${suffix}m"
    done
  done
  local line
  line=$(printf '%s entries, %-22s %7.2f s %8.1f MiB' "$many" "$label" "$(median <"$file.t")" \
         "$(echo "$(median <"$file.m") / 1024" | bc -l)")
  if [ -n "$base" ]; then
    line+=$(printf '   base %7.2f s %8.1f MiB, ratio %.3f' "$(median <"$file.bt")" \
            "$(echo "$(median <"$file.bm") / 1024" | bc -l)" \
            "$(echo "$(median <"$file.t") / $(median <"$file.bt")" | bc -l)")
  fi
  echo "$line"
  many_last=$(median <"$file.t")
}
many_case text
many_one=$many_last
many_case --json --json
many_case "--jobs $jobs" --jobs "$jobs"
printf '%s entries, --jobs %s against one thread: ratio %.3f\n' "$many" "$jobs" \
  "$(echo "$many_last / $many_one" | bc -l)"
many_case "--margin --risk" --margin --risk
many_case --prometheus --prometheus "$file.prom"
many_case --keep-going --keep-going

# Cold reads: each command after the file was evicted.
cold_mib=${BENCH_COLD_MIB:-512}
cold_rounds=${BENCH_COLD_ROUNDS:-5}
"$build/tools/ondrax_biggen" 23 $((cold_mib * 1024 * 1024)) 0 1 "$file" >/dev/null
evict() { sync "$file"; dd if="$file" iflag=nocache count=0 status=none; }
cold() { # times command...
  local times=$1 t0 t1
  shift
  evict
  t0=$(now); "$@" >"$file.out" 2>&1 || true; t1=$(now)
  echo "$t1 - $t0" | bc -l >>"$times"
}
have_fio=0
command -v fio >/dev/null 2>&1 && have_fio=1
rm -f "$file".c-*
for _ in $(seq "$cold_rounds"); do
  cold "$file.c-dd" dd if="$file" of=/dev/null iflag=direct bs=4M status=none
  if [ "$have_fio" = 1 ]; then
    cold "$file.c-fio" fio --name=cold --filename="$file" --readonly --rw=read --direct=1 --bs=1M \
      --iodepth=32 --ioengine=libaio --size="$(stat -c %s "$file")"
    awk -F'run=' '/READ:/ { split($2, a, "-"); print a[1] / 1000 }' "$file.out" >>"$file.c-fiorun"
  fi
  cold "$file.c-direct" "$build/ondrax_check" "$file" --direct
  cold "$file.c-directj" "$build/ondrax_check" "$file" --direct --jobs "$jobs"
  cold "$file.c-cat" cat "$file"
  cold "$file.c-buf" "$build/ondrax_check" "$file"
  cold "$file.c-bufj" "$build/ondrax_check" "$file" --jobs "$jobs"
done
m() { median <"$file.c-$1"; }
echo "cold reads, $cold_mib MiB of code 23, intact, evicted before each command (medians of $cold_rounds):"
dd_s=$(m dd) direct_s=$(m direct) directj_s=$(m directj) cat_s=$(m cat) buf_s=$(m buf) bufj_s=$(m bufj)
awk -v dd="$dd_s" -v d="$direct_s" -v dj="$directj_s" -v c="$cat_s" -v b="$buf_s" -v bj="$bufj_s" \
    -v j="$jobs" 'BEGIN {
  printf "  dd iflag=direct bs=4M %.3f s\n", dd
  printf "  --direct %.3f s (%.3f x dd), --direct --jobs %d %.3f s (%.3f x dd)\n", d, dd / d, j, dj, dd / dj
  printf "  cat %.3f s; buffered %.3f s (%.3f x cat), --jobs %d %.3f s (%.3f x cat)\n", c, b, c / b, j, bj, c / bj
}'
if [ "$have_fio" = 1 ]; then
  awk -v f="$(m fio)" -v r="$(m fiorun)" -v dj="$directj_s" -v j="$jobs" 'BEGIN {
    printf "  fio --iodepth=32 %.3f s (its reading %.3f s): --direct --jobs %d at %.3f x fio (%.3f x its reading)\n",
           f, r, j, f / dj, r / dj
  }'
else
  echo "  fio is not installed (Debian package fio): no fio figures"
fi
rm -f "$file" "$file".*
