// Benchmarks of the codec per code: the group remainder engines (in the
// code's own layout, and forced narrow or wide), the byte engine, and the fast and reference block decoders on intact and damaged
// blocks.  Throughput is in bytes of stored blocks.
//
//   build/bench/bch_bench --benchmark_filter='remainder/clmul'
//   build/bench/bch_bench --benchmark_filter='remainder/clmul_(narrow|wide)/82'
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "bch/codec.h"
#include "bch/reference.h"
#include "bch/encode.h"
#include "bch/remainder.h"
#include "bch/remainder_fast.h"
#include "bch/stream.h"

namespace {

// A full block of code, encoded from fixed pseudo-random data, with flips
// distinct codeword bits flipped.
std::vector<uint8_t> make_block(const bch_code *code, int flips, uint64_t data_len)
{
    std::mt19937_64 rng(code->poly);
    std::vector<uint8_t> data(data_len);
    for (auto &b : data)
        b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> block(bch_stored_size(data_len, code));
    bch_encode_stream(data.data(), data_len, code, block.data());
    const uint64_t bits = 8 * data_len + code->parity_bits;
    for (int k = 0; k < flips; ++k) {
        uint64_t j = (k * 2654435761u + 17) % bits;
        block[j / 8] ^= static_cast<uint8_t>(0x80u >> (j % 8));
    }
    return block;
}

void remainder(benchmark::State &state, bch_remainder_impl impl, bch_group_layout layout)
{
    const bch_code *code = bch_find_code(static_cast<uint32_t>(state.range(0)));
    if (bch_set_remainder_impl(impl) != 0) {
        state.SkipWithError("engine not available");
        return;
    }
    bch_fast_remainder fr;
    if (bch_fast_remainder_init(&fr, code, layout) != 0) {
        state.SkipWithError("out of memory");
        return;
    }
    std::vector<uint8_t> block = make_block(code, 0, bch_block_data_bytes(code));
    uint64_t rem[BCH_MAX_GROUPS];
    bch_group_remainder_fn fn = bch_get_remainder_engine()->groups;
    for (auto _ : state) {
        fn(&fr, block.data(), block.size(), rem);
        benchmark::DoNotOptimize(rem);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
    bch_set_remainder_impl(BCH_REMAINDER_AUTO);
}

void byte_engine(benchmark::State &state)
{
    const bch_code *code = bch_find_code(static_cast<uint32_t>(state.range(0)));
    bch_remainder_table_ptr table(bch_remainder_table_new(code));
    const uint64_t K = bch_block_data_bytes(code);
    std::vector<uint8_t> block = make_block(code, 0, K);
    uint8_t reg[BCH_MAX_PARITY_BYTES];
    for (auto _ : state) {
        bch_remainder(block.data(), K, block.data() + K, table.get(), reg);
        benchmark::DoNotOptimize(reg);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
}

// range(1): flips; range(2): 1 for the reference decoder.
void decode(benchmark::State &state)
{
    const bch_code *code = bch_find_code(static_cast<uint32_t>(state.range(0)));
    const int flips = static_cast<int>(state.range(1));
    const bool reference = state.range(2) != 0;
    const uint64_t K = bch_block_data_bytes(code);
    std::vector<uint8_t> block = make_block(code, flips, K);
    std::vector<uint8_t> out(K);
    for (auto _ : state) {
        int32_t count = 0;
        int r = reference ? bch_decode_block_reference(block.data(), block.size(), K, code,
                                                       out.data(), &count)
                          : bch_decode_block(block.data(), block.size(), K, code, out.data(),
                                             &count);
        if (r != 0 || count != flips) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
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

const std::vector<int64_t> bench_codes = {1, 3, 11, 23, 26, 38, 40, 44, 46, 52, 58, 64, 76, 82};

void per_code(benchmark::internal::Benchmark *b)
{
    for (int64_t c : bench_codes)
        b->Arg(c);
}

void decode_args(benchmark::internal::Benchmark *b)
{
    for (int64_t c : bench_codes) {
        const bch_code *code = bch_find_code(uint32_t(c));
        for (int64_t flips : {int64_t{0}, int64_t{1}, int64_t{2}, int64_t{code->t / 2},
                              int64_t{code->t}})
            b->Args({c, flips, 0});
        // The reference walks every position: only where that stays short.
        if (code->m <= 16)
            b->Args({c, code->t, 1});
    }
}

}  // namespace

BENCHMARK_CAPTURE(remainder, table, BCH_REMAINDER_TABLE, BCH_LAYOUT_AUTO)->Apply(per_code);
BENCHMARK_CAPTURE(remainder, clmul, BCH_REMAINDER_CLMUL, BCH_LAYOUT_AUTO)->Apply(per_code);
BENCHMARK_CAPTURE(remainder, clmul_narrow, BCH_REMAINDER_CLMUL, BCH_LAYOUT_NARROW)
    ->Apply(per_code);
BENCHMARK_CAPTURE(remainder, clmul_wide, BCH_REMAINDER_CLMUL, BCH_LAYOUT_WIDE)->Apply(per_code);
BENCHMARK(byte_engine)->Apply(per_code);
BENCHMARK(decode)->Apply(decode_args)->ArgNames({"code", "flips", "reference"});
BENCHMARK(mixed_entries)->Arg(0)->Arg(1)->Arg(2)->ArgName("order");

BENCHMARK_MAIN();
