// Benchmarks of the CRC-32 engines: each one forced, at an entry header's
// 76 bytes (what the reader sums) and 80, at 4 KiB and at 1 MiB, data in
// cache.  An engine the processor lacks is reported as skipped with what it
// needs; the context line at the top names the engine crc32_bytes picks.
//
//   build/bench/crc32_bench --benchmark_filter='/80$'
#include "bench_main.h"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "archive/crc32.h"
#include "bch/x86/cpu_features.h"

namespace {

void crc(benchmark::State &state, crc32_impl impl)
{
    const crc32_fn fn = crc32_engine(impl);
    if (!fn) {
        state.SkipWithError((std::string("needs ") + crc32_engine_needs(impl)).c_str());
        return;
    }
    const size_t len = static_cast<size_t>(state.range(0));
    // For short inputs, 64 different ones one after another, as headers
    // come; the CRC of one does not feed the next.
    const size_t count = len < 4096 ? 64 : 1;
    std::mt19937_64 rng(len);
    std::vector<uint8_t> buf(count * len);
    for (auto &b : buf)
        b = static_cast<uint8_t>(rng());
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn(buf.data() + i * len, len));
        if (++i == count)
            i = 0;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}

void sizes(benchmark::internal::Benchmark *b)
{
    for (int64_t len : {76, 80, 4096, 1 << 20})
        b->Arg(len);
}

}  // namespace

BENCHMARK_CAPTURE(crc, byte, CRC32_BYTE)->Apply(sizes);
BENCHMARK_CAPTURE(crc, slice16, CRC32_SLICE16)->Apply(sizes);
BENCHMARK_CAPTURE(crc, clmul, CRC32_CLMUL)->Apply(sizes);
BENCHMARK_CAPTURE(crc, vpclmul512, CRC32_VPCLMUL512)->Apply(sizes);

int main(int argc, char **argv)
{
    char text[128];
    std::snprintf(text, sizeof text, "features %x (detected %x), engine %s", bch_cpu_features(),
                  bch_cpu_features_detected(), crc32_engine_name(CRC32_AUTO));
    add_cpu_context("crc32", text);
    return run_benchmarks(argc, argv);
}
