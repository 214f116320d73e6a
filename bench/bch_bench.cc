// Benchmarks of the codec per code: the group remainder engines (in the
// code's own layout, and forced narrow or wide), the byte engine, the fast
// and reference block decoders, the stream decoder, and entries of mixed
// codes.  Throughput is in bytes of data (payload bytes, not parity) per
// second, so that codes with different parity compare; the context lines at
// the top show the CPUID readings the engines were chosen from.
//
//   build/bench/bch_bench --benchmark_filter='^block/'
//   build/bench/bch_bench --benchmark_filter='remainder/.*/82'
#include "bench_main.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bch/codec.h"
#include "bch/damaged/roots.h"
#include "bch/encode.h"
#include "bch/field/gf.h"
#include "bch/field/remainder.h"
#include "bch/force.h"
#include "bch/intact/remainder_fast.h"
#include "bch/reference/reference.h"
#include "bch/stream.h"
#include "bch/x86/cpu_features.h"

namespace {

const bch_code *code_of(const benchmark::State &state)
{
    return bch_find_code(static_cast<uint32_t>(state.range(0)));
}

// The stored form of count full blocks of pseudo-random data (each block
// different), with flips distinct code bits flipped in every block.
std::vector<uint8_t> make_blocks(const bch_code *code, uint64_t count, int flips, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    const uint64_t K = bch_block_data_bytes(code), B = bch_parity_bytes(code);
    std::vector<uint8_t> data(count * K);
    for (auto &b : data)
        b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> stored(bch_stored_size(data.size(), code));
    bch_encode_stream(data.data(), data.size(), code, stored.data());
    const uint64_t bits = 8 * K + code->parity_bits;
    for (uint64_t b = 0; b < count; ++b) {
        std::vector<uint64_t> picked;
        while (int(picked.size()) < flips) {
            uint64_t j = rng() % bits;
            if (std::find(picked.begin(), picked.end(), j) == picked.end())
                picked.push_back(j);
        }
        for (uint64_t j : picked)
            stored[b * (K + B) + j / 8] ^= static_cast<uint8_t>(0x80u >> (j % 8));
    }
    return stored;
}

// Enough different blocks that a block's bytes are not all in L1 (about
// 4 MiB of data, at least 1 and at most 256 blocks).
uint64_t block_count(const bch_code *code)
{
    const uint64_t K = bch_block_data_bytes(code);
    return std::clamp<uint64_t>((uint64_t{4} << 20) / K, 1, 256);
}

void remainder(benchmark::State &state, bch_remainder_impl impl, bch_group_layout layout)
{
    const bch_code *code = code_of(state);
    if (bch_force_paths({.remainder = impl}) != 0) {
        state.SkipWithError((std::string("needs ") + bch_remainder_impl_needs(impl)).c_str());
        return;
    }
    bch_fast_remainder fr;
    if (bch_fast_remainder_init(&fr, code, layout) != 0) {
        state.SkipWithError("out of memory");
        return;
    }
    const uint64_t K = bch_block_data_bytes(code), B = bch_parity_bytes(code);
    std::vector<uint8_t> block = make_blocks(code, 1, 0, code->poly);
    uint64_t rem[BCH_MAX_GROUPS];
    bch_group_remainder_fn fn = bch_get_remainder_engine()->groups;
    for (auto _ : state) {
        fn(&fr, block.data(), K + B, rem);
        benchmark::DoNotOptimize(rem);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(K));
    bch_force_paths({});
}

void byte_engine(benchmark::State &state)
{
    const bch_code *code = code_of(state);
    bch_remainder_table_ptr table(bch_remainder_table_new(code));
    const uint64_t K = bch_block_data_bytes(code);
    std::vector<uint8_t> block = make_blocks(code, 1, 0, code->poly);
    uint8_t reg[BCH_MAX_PARITY_BYTES];
    for (auto _ : state) {
        bch_remainder(block.data(), K, block.data() + K, table.get(), reg);
        benchmark::DoNotOptimize(reg);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(K));
}

// One full block per call of bch_decode_block (range(2) = 1: the reference
// decoder), cycling over different blocks with range(1) flips each: the
// per-block figure to hold beside other libraries' per-block decoders.
void block(benchmark::State &state)
{
    const bch_code *code = code_of(state);
    const int flips = static_cast<int>(state.range(1));
    const bool reference = state.range(2) != 0;
    const uint64_t K = bch_block_data_bytes(code), B = bch_parity_bytes(code);
    const uint64_t count = reference ? 1 : block_count(code);
    std::vector<uint8_t> stored = make_blocks(code, count, flips, code->poly);
    std::vector<uint8_t> out(K);
    // The next block by a step and a wrap, not by a division: at the
    // shortest blocks a 64-bit division would cost a third of the figure.
    const uint8_t *b = stored.data();
    const uint8_t *end = stored.data() + count * (K + B);
    for (auto _ : state) {
        int32_t c = 0;
        int r = reference ? bch_decode_block_reference(b, K + B, K, code, out.data(), &c)
                          : bch_decode_block(b, K + B, K, code, out.data(), &c);
        if (r != 0 || c != flips) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        b += K + B;
        if (b == end)
            b = stored.data();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(K));
}

// The chunked stream decoder over an entry of block_count() full blocks
// (for short codes at least 1 MiB) with range(1) flips in every block, fed
// in chunks of about 256 KiB with no output: what the checker does with the
// chunks it reads.
void stream(benchmark::State &state)
{
    const bch_code *code = code_of(state);
    const int flips = static_cast<int>(state.range(1));
    const uint64_t K = bch_block_data_bytes(code), B = bch_parity_bytes(code);
    const uint64_t count = std::max<uint64_t>(block_count(code), (uint64_t{1} << 20) / K);
    std::vector<uint8_t> stored = make_blocks(code, count, flips, code->poly);
    const uint64_t chunk = std::max<uint64_t>(1, (uint64_t{256} << 10) / (K + B)) * (K + B);
    for (auto _ : state) {
        bch_stream_decoder d;
        bch_stream_begin(&d, code, stored.size(), count * K);
        for (uint64_t pos = 0; pos < stored.size(); pos += chunk)
            bch_stream_feed(&d, stored.data() + pos, std::min(chunk, stored.size() - pos), nullptr);
        int64_t c = 0;
        if (bch_stream_finish(&d, &c) != 0 || c != int64_t(count) * flips) {
            state.SkipWithError("decode failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(count * K));
}

// The roots of locators of range(1) distinct roots in GF(2^range(0)), as a
// damaged block's locator has them: the step that dominates damaged blocks;
// with the trace splitting chosen as the decoder does (auto) or forced.
void roots(benchmark::State &state, bch_root_impl impl)
{
    if (bch_force_paths({.roots = impl}) != 0) {
        state.SkipWithError("needs AVX-512 F and BW");
        return;
    }
    const int m = static_cast<int>(state.range(0));
    const int L = static_cast<int>(state.range(1));
    const gf_field *f = gf_get_field(m);
    const bch_root_tables *tables = bch_root_tables_get(m);
    std::mt19937_64 rng(uint64_t(m) * 100 + uint64_t(L));
    std::vector<std::vector<uint32_t>> lambdas(64);
    for (auto &lambda : lambdas) {
        lambda.assign(L + 1, 0);
        lambda[0] = 1;
        std::vector<uint32_t> xs;
        while (int(xs.size()) < L) {
            const uint32_t x = 1 + uint32_t(rng() % f->n);
            if (std::find(xs.begin(), xs.end(), x) == xs.end())
                xs.push_back(x);
        }
        for (int r = 0; r < L; ++r)
            for (int k = r + 1; k >= 1; --k)
                lambda[k] ^= gf_mul(lambda[k - 1], xs[r], f);
    }
    uint32_t out[BCH_MAX_T];
    size_t i = 0;
    for (auto _ : state) {
        if (bch_locator_roots(lambdas[i++ % lambdas.size()].data(), L, f, tables, out) != L) {
            state.SkipWithError("roots not found");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    bch_force_paths({});
}

// Tiny damaged entries (40 bytes, one flip) whose codes follow an order:
// range(0) = 0 all under one code of m 22, 1 alternating m 22 and m 7, 2
// cycling through one code of every m.  Each field is built once, so the
// cost per entry stays flat whatever the order.
void mixed_entries(benchmark::State &state)
{
    std::vector<int> ids;
    switch (state.range(0)) {
    case 0:
        ids = {77};
        break;
    case 1:
        ids = {77, 1};
        break;
    default:
        for (int m = 7, id = 1; m <= 22; ++m) {
            while (bch_code_table[id - 1].m != m)
                ++id;
            ids.push_back(id);
        }
    }
    std::vector<std::vector<uint8_t>> stored;
    for (int id : ids) {
        const bch_code *code = bch_find_code(uint32_t(id));
        std::vector<uint8_t> data(40, 0x5A);
        std::vector<uint8_t> s(bch_stored_size(data.size(), code));
        bch_encode_stream(data.data(), data.size(), code, s.data());
        s[3] ^= 0x10;
        stored.push_back(s);
    }
    std::vector<uint8_t> out(40);
    size_t next = 0;
    for (auto _ : state) {
        const size_t i = next++ % ids.size();
        int64_t count = 0;
        if (bch_decode_stream(stored[i].data(), stored[i].size(), 40,
                              bch_find_code(uint32_t(ids[i])), out.data(), &count) != 0 ||
            count != 1) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// The codes compared with other decoders, and a spread of the rest.
const std::vector<int64_t> compared_codes = {1, 23, 38, 39, 40, 44, 82};
const std::vector<int64_t> engine_codes = {1,  3,  11, 23, 26, 33, 38, 39,
                                          40, 44, 46, 52, 58, 64, 76, 82};

void per_code(benchmark::internal::Benchmark *b)
{
    for (int64_t c : engine_codes)
        b->Arg(c);
}

// 0, 1 and t flips per block for the compared codes, and for code 38 also
// 3, what a 4080-byte block holds on average at a bit error rate of 1e-4;
// the reference only where its walk over every position stays short.
std::vector<int64_t> flip_counts(int64_t c)
{
    const int64_t t = bch_find_code(uint32_t(c))->t;
    if (c == 38)
        return {0, 1, 3, t};
    return t == 1 ? std::vector<int64_t>{0, 1} : std::vector<int64_t>{0, 1, t};
}

void block_args(benchmark::internal::Benchmark *b)
{
    for (int64_t c : compared_codes) {
        for (int64_t flips : flip_counts(c))
            b->Args({c, flips, 0});
        if (bch_find_code(uint32_t(c))->m <= 16)
            b->Args({c, bch_find_code(uint32_t(c))->t, 1});
    }
}

void stream_args(benchmark::internal::Benchmark *b)
{
    for (int64_t c : compared_codes)
        for (int64_t flips : flip_counts(c))
            b->Args({c, flips});
}

}  // namespace

BENCHMARK_CAPTURE(remainder, table, BCH_REMAINDER_TABLE, BCH_LAYOUT_AUTO)->Apply(per_code);
BENCHMARK_CAPTURE(remainder, clmul, BCH_REMAINDER_CLMUL, BCH_LAYOUT_AUTO)->Apply(per_code);
BENCHMARK_CAPTURE(remainder, vpclmul256, BCH_REMAINDER_VPCLMUL256, BCH_LAYOUT_AUTO)
    ->Apply(per_code);
BENCHMARK_CAPTURE(remainder, vpclmul512, BCH_REMAINDER_VPCLMUL512, BCH_LAYOUT_AUTO)
    ->Apply(per_code);
BENCHMARK_CAPTURE(remainder, auto_narrow, BCH_REMAINDER_AUTO, BCH_LAYOUT_NARROW)->Apply(per_code);
BENCHMARK_CAPTURE(remainder, auto_wide, BCH_REMAINDER_AUTO, BCH_LAYOUT_WIDE)->Apply(per_code);
BENCHMARK(byte_engine)->Apply(per_code);
BENCHMARK(block)->Apply(block_args)->ArgNames({"code", "flips", "reference"});
BENCHMARK(stream)->Apply(stream_args)->ArgNames({"code", "flips"});
BENCHMARK_CAPTURE(roots, auto, BCH_ROOTS_AUTO)
    ->ArgsProduct({{13, 15, 16, 22}, {2, 3, 4, 5, 8, 16, 32}})
    ->ArgNames({"m", "L"});
BENCHMARK_CAPTURE(roots, table, BCH_ROOTS_TABLE)
    ->ArgsProduct({{15}, {5, 6, 7, 8, 9, 10, 11, 12, 16, 32}})
    ->ArgNames({"m", "L"});
BENCHMARK_CAPTURE(roots, vector, BCH_ROOTS_VECTOR)
    ->ArgsProduct({{15}, {5, 6, 7, 8, 9, 10, 11, 12, 16, 32}})
    ->ArgNames({"m", "L"});
BENCHMARK(mixed_entries)->Arg(0)->Arg(1)->Arg(2)->ArgName("order");

int main(int argc, char **argv)
{
    char text[128];
    std::snprintf(text, sizeof text, "features %x (detected %x), engine %s", bch_cpu_features(),
                  bch_cpu_features_detected(), bch_get_remainder_engine()->name);
    add_cpu_context("bch", text);
    return run_benchmarks(argc, argv);
}
