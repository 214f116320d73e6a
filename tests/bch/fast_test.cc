// The fast paths against the reference: group polynomials against the
// generator in both layouts, both remainder engines in both layouts against
// each other and the byte engine, and the fast block decoder against the
// reference decoder on damaged blocks of every code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <tuple>

#include "bch/codec.h"
#include "bch/damaged/berlekamp_massey.h"
#include "bch/damaged/quadratic.h"
#include "bch/damaged/root_tables.h"
#include "bch/damaged/roots.h"
#include "bch/damaged/syndromes.h"
#include "bch/field/generator.h"
#include "bch/field/gf.h"
#include "bch/field/remainder.h"
#include "bch/force.h"
#include "bch/intact/remainder_fast.h"
#include "bch/intact/short_block.h"
#include "bch/reference/reference.h"
#include "bch/x86/cpu_features.h"
#include "support.h"

namespace {

std::string code_name(const testing::TestParamInfo<int> &info)
{
    const bch_code &c = bch_code_table[info.param];
    return "code" + std::to_string(c.poly) + "_m" + std::to_string(c.m) + "_t" + std::to_string(c.t);
}

// The engines this processor has; the others are named once per run, with
// what they need, so a run on a machine without them says what it skipped.
std::vector<bch_remainder_impl> engines()
{
    static bool told = false;
    std::vector<bch_remainder_impl> e;
    for (bch_remainder_impl impl : all_remainder_impls) {
        if (bch_remainder_engine_of(impl))
            e.push_back(impl);
        else if (!told)
            std::printf("engine %d skipped: it needs %s\n", int(impl), bch_remainder_impl_needs(impl));
    }
    told = true;
    return e;
}

const bch_group_layout layouts[] = {BCH_LAYOUT_NARROW, BCH_LAYOUT_WIDE};

struct engine_reset {
    ~engine_reset() { bch_force_paths({}); }
};

// GF(2) polynomial product on bit vectors (bit i: coefficient of x^i).
std::vector<uint8_t> poly_mul(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    std::vector<uint8_t> r(a.size() + b.size(), 0);
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i])
            for (size_t j = 0; j < b.size(); ++j)
                r[i + j] ^= b[j];
    while (r.size() > 1 && r.back() == 0)
        r.pop_back();
    return r;
}

// The reference syndromes of a block: the byte engine's register evaluated
// bit by bit, as the reference decoder does.
std::vector<uint32_t> reference_syndromes(const uint8_t *block, uint64_t data_len,
                                          const bch_code *code)
{
    bch_remainder_table_ptr table(bch_remainder_table_new(code));
    uint8_t reg[BCH_MAX_PARITY_BYTES];
    bch_remainder(block, data_len, block + data_len, table.get(), reg);
    const gf_field *f = gf_get_field(code->m);
    std::vector<uint32_t> s;
    for (int i = 1; i <= 2 * code->t; ++i) {
        uint32_t v = gf_poly_eval(reg, code->parity_bits, f->exp_table[i % f->n], f->m, f->prim_poly);
        uint64_t k = (uint64_t(code->parity_bits) * uint64_t(i)) % f->n;
        s.push_back(gf_mul(v, k != 0 ? f->exp_table[f->n - k] : 1, f));
    }
    return s;
}

class FastCode : public testing::TestWithParam<int> {
protected:
    const bch_code *code() const { return &bch_code_table[GetParam()]; }
};

}  // namespace

// In each layout the groups multiply to the generator, and in the wide one
// every group lies inside one wide group of degree <= 256.
TEST_P(FastCode, GroupsMultiplyToTheGenerator)
{
    const bch_code *c = code();
    for (bch_group_layout layout : layouts) {
        SCOPED_TRACE("layout " + std::to_string(layout));
        bch_fast_remainder fr;
        ASSERT_EQ(bch_fast_remainder_init(&fr, c, layout), 0);
        EXPECT_EQ(fr.wide_groups > 0, layout == BCH_LAYOUT_WIDE && c->m * c->t > 64);
        std::vector<uint8_t> product = {1};
        int polys = 0;
        for (int k = 0; k < fr.groups; ++k) {
            EXPECT_LE(fr.degree[k], 64);
            for (int i = 0; i < fr.count[k]; ++i, ++polys) {
                uint64_t mp = bch_minimal_poly(c->m, uint32_t(fr.first_j[k] + 2 * i));
                ASSERT_EQ(63 - __builtin_clzll(mp), c->m);
                std::vector<uint8_t> bits;
                for (int b = 0; b <= c->m; ++b)
                    bits.push_back((mp >> b) & 1);
                product = poly_mul(product, bits);
            }
        }
        EXPECT_EQ(polys, c->t);
        ASSERT_EQ(product.size(), size_t(c->parity_bits) + 1);
        const uint8_t *g = bch_generator_bits + c->gen_offset;
        for (int i = 0; i <= c->parity_bits; ++i)
            ASSERT_EQ(product[i], (g[i / 8] >> (i % 8)) & 1) << "coefficient " << i;
        int next = 0;
        for (int w = 0; w < fr.wide_groups; ++w) {
            EXPECT_EQ(fr.wide_first[w], next);
            int degree = 0;
            for (int k = fr.wide_first[w]; k < fr.wide_first[w] + fr.wide_count[w]; ++k)
                degree += fr.degree[k];
            EXPECT_LE(degree, 256);
            next += fr.wide_count[w];
        }
        if (fr.wide_groups > 0) {
            EXPECT_EQ(next, fr.groups);
        }
    }
}

namespace {

// rem_k of a block for every group, the literal way: one bit at a time,
// T' = x T + b x^64 mod P'_k, with the padding bits cleared.
std::vector<uint64_t> bitwise_remainders(const bch_fast_remainder &fr, const uint8_t *block,
                                         uint64_t len)
{
    std::vector<uint64_t> rem(fr.groups, 0);
    for (int k = 0; k < fr.groups; ++k) {
        const uint64_t low = fr.poly[k];
        uint64_t T = 0;
        for (uint64_t j = 0; j < 8 * len; ++j) {
            bool bit = (block[j / 8] >> (7 - j % 8)) & 1;
            if (j >= 8 * len - uint64_t(fr.pad))
                bit = false;
            T = (T << 1) ^ ((T >> 63) ? low : 0) ^ (bit ? low : 0);
        }
        rem[k] = T;
    }
    return rem;
}

// A random block of code c: a codeword, random bytes, or a codeword with
// 1 to t + 1 flips (by round), with random padding bits.
std::vector<uint8_t> random_block(const bch_code *c, uint64_t data_len, int round,
                                  std::mt19937_64 &rng)
{
    const uint64_t B = bch_parity_bytes(c);
    const int pad = int(8 * B) - c->parity_bits;
    std::vector<uint8_t> data(data_len);
    for (auto &b : data)
        b = uint8_t(rng());
    std::vector<uint8_t> block = encode(data, c);
    block.resize(data_len + B);
    block.back() = uint8_t(block.back() | (rng() & ((1u << pad) - 1u)));
    if (round % 3 == 1)
        for (auto &b : block)
            b = uint8_t(rng());
    else if (round % 3 == 2)
        for (int k = 0, flips = 1 + int(rng() % (c->t + 1)); k < flips; ++k)
            flip_bit(block.data(), rng() % (8 * block.size()));
    return block;
}

using engine_param = std::tuple<bch_remainder_impl, int>;

class EngineCode : public testing::TestWithParam<engine_param> {
protected:
    void SetUp() override
    {
        impl = std::get<0>(GetParam());
        c = &bch_code_table[std::get<1>(GetParam())];
        if (!bch_remainder_engine_of(impl))
            GTEST_SKIP() << "this machine or build lacks the engine: it needs "
                         << bch_remainder_impl_needs(impl);
        ASSERT_EQ(bch_force_paths({.remainder = impl}), 0);
    }
    void TearDown() override { bch_force_paths({}); }

    bch_remainder_impl impl = BCH_REMAINDER_AUTO;
    const bch_code *c = nullptr;
};

std::string engine_code_name(const testing::TestParamInfo<engine_param> &info)
{
    static const char *names[] = {"auto", "table", "clmul", "vpclmul256", "vpclmul512"};
    const bch_code &c = bch_code_table[std::get<1>(info.param)];
    return std::string(names[std::get<0>(info.param)]) + "_code" + std::to_string(c.poly);
}

}  // namespace

// Random bytes, codewords and damaged codewords of random lengths (short
// blocks, lengths around the wide engine's minimum, every tail length, full
// blocks, which the 512-bit engine folds in four lanes in the wide layout),
// with the padding bits set at random: in both layouts the engine
// gives the remainders bit for bit (the table engine against the literal
// bit-serial division, the others against the table engine), zero exactly
// when the byte engine's register is zero, and syndromes equal to the
// reference ones.
TEST_P(EngineCode, RemaindersBitForBit)
{
    const uint64_t seed = TEST_SEED + 7 * c->poly + impl;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const uint64_t K = bch_block_data_bytes(c);
    const gf_field *f = gf_get_field(c->m);
    ASSERT_NE(f, nullptr);
    bch_fast_remainder frs[2];
    std::vector<uint64_t> tables[2];
    for (int l = 0; l < 2; ++l) {
        ASSERT_EQ(bch_fast_remainder_init(&frs[l], c, layouts[l]), 0);
        tables[l].resize(bch_syndrome_table_entries(&frs[l], c->m));
        bch_syndrome_table_build(&frs[l], c->t, f, tables[l].data());
    }
    const int rounds = c->m * c->t > 64 ? 45 : 15;
    for (int round = 0; round < rounds; ++round) {
        const uint64_t limit = round % 5 == 3 ? 200 : round % 5 == 4 ? 3000 : 300;
        // Full blocks intact, damaged and random (rounds 0, 2, 4).
        const bool full = round == 0 || round == 2 || round == 4;
        uint64_t data_len = full ? K : round == 1 ? 0 : rng() % std::min<uint64_t>(K, limit);
        if (impl == BCH_REMAINDER_TABLE && full && K > 3000)
            data_len = 3000;  // the bit-serial division stays short
        std::vector<uint8_t> block = random_block(c, data_len, round, rng);
        SCOPED_TRACE("round " + std::to_string(round) + " data_len " + std::to_string(data_len));
        std::vector<uint32_t> want = reference_syndromes(block.data(), data_len, c);
        bool want_zero = true;
        for (uint32_t s : want)
            want_zero = want_zero && s == 0;
        if (round % 3 == 0) {
            EXPECT_TRUE(want_zero);
        }
        for (int l = 0; l < 2; ++l) {
            const bch_fast_remainder &fr = frs[l];
            SCOPED_TRACE("layout " + std::to_string(layouts[l]));
            uint64_t rem[BCH_MAX_GROUPS] = {};
            bch_get_remainder_engine()->groups(&fr, block.data(), block.size(), rem);
            std::vector<uint64_t> got(rem, rem + fr.groups);
            if (impl == BCH_REMAINDER_TABLE) {
                EXPECT_EQ(got, bitwise_remainders(fr, block.data(), block.size()));
            } else {
                uint64_t table_rem[BCH_MAX_GROUPS] = {};
                bch_group_remainder_table(&fr, block.data(), block.size(), table_rem);
                EXPECT_EQ(got, std::vector<uint64_t>(table_rem, table_rem + fr.groups));
            }
            bool zero = true;
            for (uint64_t r : got)
                zero = zero && r == 0;
            EXPECT_EQ(zero, want_zero);
            std::vector<uint32_t> syndromes(2 * c->t);
            bch_syndromes_from_groups(&fr, tables[l].data(), got.data(), c->t, f, syndromes.data());
            EXPECT_EQ(syndromes, want);
        }
    }
}

// Runs of 1 to 64 full blocks, some damaged (one in the middle of a batch,
// one at each end, random ones): the batch check flags exactly the blocks
// whose remainders are nonzero, and gives their remainders as the table
// engine does.
TEST_P(EngineCode, BatchFlagsTheDamagedBlocksWithTheirRemainders)
{
    const uint64_t seed = TEST_SEED + 11 * c->poly + impl;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const uint64_t K = bch_block_data_bytes(c), B = bch_parity_bytes(c);
    if (K + B > 16384)
        GTEST_SKIP() << "runs of blocks of " << K + B << " bytes take long";
    bch_fast_remainder fr;
    ASSERT_EQ(bch_fast_remainder_init(&fr, c), 0);
    const uint64_t G = uint64_t(fr.groups);
    for (uint64_t count : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64}) {
        if (K + B > 4096 && count > 9)
            break;
        std::vector<uint8_t> blocks;
        std::vector<uint64_t> want_rem(count * G);
        uint64_t want = 0;
        for (uint64_t i = 0; i < count; ++i) {
            const bool damage = i == count / 2 || i == count - 1 || rng() % 4 == 0;
            std::vector<uint8_t> block = random_block(c, K, damage ? 2 : 0, rng);
            bch_group_remainder_table(&fr, block.data(), block.size(), &want_rem[i * G]);
            uint64_t any = 0;
            for (uint64_t k = 0; k < G; ++k)
                any |= want_rem[i * G + k];
            want |= uint64_t(any != 0) << i;
            blocks.insert(blocks.end(), block.begin(), block.end());
        }
        std::vector<uint64_t> rem(count * G, 0xA5A5);
        EXPECT_EQ(bch_get_remainder_engine()->batch(&fr, blocks.data(), K + B, count, rem.data()),
                  want)
            << "count " << count;
        for (uint64_t i = 0; i < count; ++i)
            if (want & (uint64_t{1} << i)) {
                EXPECT_TRUE(std::equal(&rem[i * G], &rem[i * G] + G, &want_rem[i * G]))
                    << "count " << count << " block " << i;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(AllEngines, EngineCode,
                         testing::Combine(testing::ValuesIn(all_remainder_impls),
                                          testing::Range(0, BCH_CODE_COUNT)),
                         engine_code_name);

// Damaged blocks with 0 to t + 2 flips: the fast decoder gives the
// reference's outcome, count and data.  Long codes use short blocks, where
// the reference's Chien search stays quick.
TEST_P(FastCode, DecoderMatchesTheReference)
{
    engine_reset reset;
    const bch_code *c = code();
    const uint64_t seed = TEST_SEED + 13 * c->poly;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const uint64_t K = bch_block_data_bytes(c), B = bch_parity_bytes(c);
    const uint64_t max_len = std::min<uint64_t>(K, c->m <= 12 ? 256 : 96);
    for (bch_remainder_impl impl : engines()) {
        ASSERT_EQ(bch_force_paths({.remainder = impl}), 0);
        for (int round = 0; round < 40; ++round) {
            // Round 0: a full block where the reference stays quick.
            uint64_t data_len = round == 0 && c->m <= 12 ? K : rng() % (max_len + 1);
            std::vector<uint8_t> data(data_len);
            for (auto &b : data)
                b = uint8_t(rng());
            std::vector<uint8_t> block = encode(data, c);
            block.resize(data_len + B);
            int flips = round % (c->t + 3);
            for (int k = 0; k < flips; ++k)
                flip_bit(block.data(), rng() % (8 * block.size()));
            SCOPED_TRACE("engine " + std::to_string(impl) + " round " + std::to_string(round) +
                         " data_len " + std::to_string(data_len) + " flips " +
                         std::to_string(flips));
            std::vector<uint8_t> want(data_len + 1, 0xA5), got(data_len + 1, 0xA5);
            int32_t want_count = -1, got_count = -1;
            int want_r = bch_decode_block_reference(block.data(), block.size(), data_len, c,
                                                    want.data(), &want_count);
            int got_r = bch_decode_block(block.data(), block.size(), data_len, c, got.data(),
                                         &got_count);
            ASSERT_EQ(got_r, want_r);
            EXPECT_EQ(got, want);
            if (want_r == 0) {
                EXPECT_EQ(got_count, want_count);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllCodes, FastCode, testing::Range(0, BCH_CODE_COUNT), code_name);

// The forms of the full-block check, whether or not this machine has them.
constexpr bch_short_impl all_short_impls[] = {BCH_SHORT_TABLE, BCH_SHORT_GFNI};

// Why a test of the GFNI form is skipped.
constexpr const char *NO_GFNI =
    "needs GFNI and AVX-512 F, BW, VL and VPOPCNTDQ with the ZMM state enabled "
    "(or ONDRAX_DISABLE_CPU_FEATURES is set)";

struct short_impl_reset {
    ~short_impl_reset() { bch_force_paths({}); }
};

class ShortForm : public testing::TestWithParam<bch_short_impl> {};

// The codes whose blocks fit the short-block tables, with each form of the
// full-block check forced: their remainder from the tables is the table
// engine's at every length (and the GFNI form's the tables' on full
// blocks), and the decoder agrees with the reference at every length on the
// intact block, every single flip (padding bits included) and random damage
// up to t + 2 flips, with and without the optional outputs.
TEST_P(ShortForm, EveryLengthAndEveryFlipAsTheReference)
{
    const bch_short_impl impl = GetParam();
    if (!bch_short_impl_available(impl))
        GTEST_SKIP() << NO_GFNI;
    short_impl_reset reset;
    ASSERT_EQ(bch_force_paths({.short_block = impl}), 0);
    std::mt19937_64 rng(TEST_SEED);
    SCOPED_TRACE("seed " + std::to_string(TEST_SEED));
    int fitting = 0;
    for (const bch_code &code : bch_code_table) {
        const bch_code *c = &code;
        bch_fast_remainder fr;
        ASSERT_EQ(bch_fast_remainder_init(&fr, c), 0);
        const bool fits = bch_short_tables_fit(c, &fr);
        EXPECT_EQ(fits, c->poly == 1 || c->poly == 2) << "code " << c->poly;
        if (!fits)
            continue;
        ++fitting;
        std::unique_ptr<bch_short_tables> s = bch_short_tables_new(c, &fr);
        ASSERT_NE(s, nullptr);
        const uint64_t K = bch_block_data_bytes(c), B = bch_parity_bytes(c);
        EXPECT_EQ(s->full_data_bytes, K);
        for (uint64_t data_len = 0; data_len <= K; ++data_len) {
            std::vector<uint8_t> data(data_len);
            for (auto &b : data)
                b = uint8_t(rng());
            std::vector<uint8_t> good = encode(data, c);
            good.resize(data_len + B);
            const uint64_t bits = 8 * good.size();
            // -1: intact; 0 .. bits - 1: that bit flipped; then random.
            for (int64_t round = -1; round < int64_t(bits) + 20; ++round) {
                std::vector<uint8_t> block = good;
                if (round >= 0 && round < int64_t(bits)) {
                    flip_bit(block.data(), uint64_t(round));
                } else if (round >= int64_t(bits)) {
                    for (int k = 0, n = 2 + int(rng() % (c->t + 1)); k < n; ++k)
                        flip_bit(block.data(), rng() % bits);
                }
                SCOPED_TRACE("code " + std::to_string(c->poly) + " data_len " +
                             std::to_string(data_len) + " round " + std::to_string(round));
                uint64_t rem = 0;
                bch_group_remainder_table(&fr, block.data(), block.size(), &rem);
                const uint32_t r16 = bch_short_remainder(s.get(), block.data(), block.size());
                EXPECT_EQ(uint64_t{r16} << 48, rem);
                if (impl == BCH_SHORT_GFNI && s->byte_rows && data_len == K) {
                    EXPECT_EQ(bch_short_remainder_gfni(s.get(), block.data()), r16);
                }
                std::vector<uint8_t> want(data_len + 1, 0xA5), got(data_len + 1, 0xA5);
                int32_t want_count = -1, got_count = -1;
                const int want_r = bch_decode_block_reference(block.data(), block.size(), data_len,
                                                              c, want.data(), &want_count);
                const int got_r = bch_decode_block(block.data(), block.size(), data_len, c,
                                                   got.data(), &got_count);
                ASSERT_EQ(got_r, want_r);
                EXPECT_EQ(got, want);
                if (want_r == 0) {
                    EXPECT_EQ(got_count, want_count);
                }
                EXPECT_EQ(bch_decode_block(block.data(), block.size(), data_len, c, nullptr,
                                           nullptr),
                          want_r);
            }
        }
    }
    EXPECT_EQ(fitting, 2);
}

INSTANTIATE_TEST_SUITE_P(
    EveryForm, ShortForm, testing::ValuesIn(all_short_impls),
    [](const testing::TestParamInfo<bch_short_impl> &info) -> std::string {
        return info.param == BCH_SHORT_GFNI ? "gfni" : "table";
    });

// Uniformly random full blocks of code 1 (nearly all far from any
// codeword): the GFNI form's remainder is the tables' (beside the sweep
// above, which derives every block from a few codewords).
TEST(ShortBlocks, GfniRemainderOfRandomBlocks)
{
    if (!bch_short_impl_available(BCH_SHORT_GFNI))
        GTEST_SKIP() << NO_GFNI;
    const bch_code *c = bch_find_code(1);
    bch_fast_remainder fr;
    ASSERT_EQ(bch_fast_remainder_init(&fr, c), 0);
    std::unique_ptr<bch_short_tables> s = bch_short_tables_new(c, &fr);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->byte_rows);
    std::mt19937_64 rng(TEST_SEED + 1);
    SCOPED_TRACE("seed " + std::to_string(TEST_SEED + 1));
    for (int i = 0; i < 20000; ++i) {
        uint8_t block[BCH_SHORT_BLOCK_BYTES];
        for (uint8_t &b : block)
            b = uint8_t(rng());
        EXPECT_EQ(bch_short_remainder_gfni(s.get(), block),
                  bch_short_remainder(s.get(), block, BCH_SHORT_BLOCK_BYTES))
            << to_hex(block, sizeof block);
    }
}

TEST(ShortBlocks, ForcingAForm)
{
    short_impl_reset reset;
    EXPECT_EQ(bch_force_paths({.short_block = BCH_SHORT_TABLE}), 0);
    EXPECT_FALSE(bch_short_use_gfni.load());
    const bool gfni = bch_short_impl_available(BCH_SHORT_GFNI);
    EXPECT_EQ(gfni, bch_cpu_has(BCH_SHORT_GFNI_NEEDS));
    EXPECT_EQ(bch_force_paths({.short_block = BCH_SHORT_GFNI}), gfni ? 0 : -1);
    EXPECT_EQ(bch_short_use_gfni.load(), gfni);
    EXPECT_EQ(bch_force_paths({}), 0);
    EXPECT_EQ(bch_short_use_gfni.load(), gfni);
}

TEST(Quadratic, SolvesExactlyTheTraceZeroValues)
{
    std::mt19937_64 rng(TEST_SEED);
    SCOPED_TRACE("seed " + std::to_string(TEST_SEED));
    for (int m = 7; m <= GF_MAX_M; ++m) {
        bch_quadratic q;
        bch_quadratic_init(&q, m);
        EXPECT_EQ(q.rows, m - 1);
        // The root finder's byte rows of the same solver.
        const bch_root_tables *tables = bch_root_tables_get(m);
        ASSERT_NE(tables, nullptr);
        const uint32_t prim = bch_prim_poly[m];
        int solved = 0;
        for (int i = 0; i < 200; ++i) {
            uint32_t c = uint32_t(rng()) & ((1u << m) - 1);
            // Tr(c) = c + c^2 + ... + c^(2^(m-1)), 0 or 1.
            uint32_t tr = 0, p = c;
            for (int s = 0; s < m; ++s, p = gf_mul_bitwise(p, p, m, prim))
                tr ^= p;
            int64_t z = bch_quadratic_solve(&q, c);
            ASSERT_EQ(z >= 0, tr == 0) << "m " << m << " c " << c;
            const int64_t row = bch_quadratic_solve_rows(&tables->quad_rows, c);
            ASSERT_EQ(row >= 0, tr == 0) << "m " << m << " c " << c;
            if (z >= 0) {
                ++solved;
                uint32_t zz = uint32_t(z);
                EXPECT_EQ(gf_mul_bitwise(zz, zz, m, prim) ^ zz, c);
                zz = uint32_t(row);
                EXPECT_EQ(gf_mul_bitwise(zz, zz, m, prim) ^ zz, c) << "byte rows";
            }
        }
        EXPECT_GT(solved, 0);
    }
}

TEST(RemainderImpl, ForcingAnEngine)
{
    engine_reset reset;
    EXPECT_EQ(bch_force_paths({.remainder = BCH_REMAINDER_TABLE}), 0);
    EXPECT_EQ(bch_get_remainder_engine()->groups, &bch_group_remainder_table);
    const bch_remainder_engine *best = bch_remainder_engine_of(BCH_REMAINDER_TABLE);
    for (bch_remainder_impl impl : all_remainder_impls) {
        const bch_remainder_engine *e = bch_remainder_engine_of(impl);
        EXPECT_EQ(bch_force_paths({.remainder = impl}), e ? 0 : -1) << "engine " << impl;
        if (e) {
            EXPECT_EQ(bch_get_remainder_engine(), e);
            EXPECT_EQ(e->impl, impl);
            best = e;
        }
    }
    EXPECT_EQ(bch_force_paths({.remainder = static_cast<bch_remainder_impl>(99)}), -1);
    EXPECT_EQ(bch_force_paths({}), 0);
    EXPECT_EQ(bch_get_remainder_engine(), best) << "the automatic choice is the fastest engine";
}

// The fast Berlekamp-Massey (products by table, the even-index steps left
// out) against the reference on the syndromes of random binary words with
// 0 to t + 3 flips of a codeword and of random bytes: the same length, and
// the same locator where it fits.
TEST(ErrorLocatorTable, SameAsTheReference)
{
    std::mt19937_64 rng(TEST_SEED);
    SCOPED_TRACE("seed " + std::to_string(TEST_SEED));
    for (const bch_code &code : bch_code_table) {
        const bch_code *c = &code;
        const gf_field *f = gf_get_field(c->m);
        ASSERT_NE(f, nullptr);
        for (int round = 0; round < 30; ++round) {
            const uint64_t data_len = rng() % 64;
            std::vector<uint8_t> block = encode(std::vector<uint8_t>(data_len, uint8_t(round)), c);
            block.resize(data_len + bch_parity_bytes(c));
            if (round % 5 == 4)
                for (auto &b : block)
                    b = uint8_t(rng());
            else
                for (int k = 0, flips = int(rng() % (c->t + 4)); k < flips; ++k)
                    flip_bit(block.data(), rng() % (8 * block.size()));
            std::vector<uint32_t> s = reference_syndromes(block.data(), data_len, c);
            uint32_t want[BCH_MAX_T + 1], got[BCH_MAX_T + 1];
            const int want_l = bch_error_locator(s.data(), c->t, c->m, f->prim_poly, f, want);
            const int got_l = bch_error_locator_table(s.data(), c->t, f, got);
            ASSERT_EQ(got_l, want_l) << "code " << c->poly << " round " << round;
            if (want_l <= c->t) {
                for (int k = 0; k <= want_l; ++k)
                    ASSERT_EQ(got[k], want[k]) << "code " << c->poly << " coefficient " << k;
            }
        }
    }
}

// The root finder with each way of splitting forced, AUTO restored after.
class RootImpl : public testing::TestWithParam<bch_root_impl> {
protected:
    void SetUp() override
    {
        if (!bch_root_impl_available(GetParam()))
            GTEST_SKIP() << "this machine or build lacks the vector splitting: it needs "
                            "AVX-512 F and BW with the ZMM state";
        ASSERT_EQ(bch_force_paths({.roots = GetParam()}), 0);
    }
    void TearDown() override { bch_force_paths({}); }
};

// Locators with L distinct roots in the field, and random polynomials of
// each degree, in small fields where every element can be tried: the roots
// are found exactly when the polynomial splits into distinct factors, and
// they are its roots.
TEST_P(RootImpl, ExactlyThePolynomialsThatSplit)
{
    std::mt19937_64 rng(TEST_SEED);
    SCOPED_TRACE("seed " + std::to_string(TEST_SEED));
    for (int m : {7, 8, 10, 13}) {
        const gf_field *f = gf_get_field(m);
        ASSERT_NE(f, nullptr);
        const bch_root_tables *tables = bch_root_tables_get(m);
        ASSERT_NE(tables, nullptr);
        for (int L = 1; L <= BCH_MAX_T; ++L) {
            for (int round = 0; round < 12; ++round) {
                // Even rounds: prod (1 + X_r x) over distinct X_r; odd
                // rounds: random coefficients with Lambda_0 = 1.
                uint32_t lambda[BCH_MAX_T + 1] = {1};
                if (round % 2 == 0) {
                    std::vector<uint32_t> xs;
                    while (int(xs.size()) < L) {
                        uint32_t x = 1 + uint32_t(rng() % f->n);
                        if (std::find(xs.begin(), xs.end(), x) == xs.end())
                            xs.push_back(x);
                    }
                    for (int r = 0; r < L; ++r)
                        for (int k = r + 1; k >= 1; --k)
                            lambda[k] ^= gf_mul(lambda[k - 1], xs[r], f);
                } else {
                    for (int k = 1; k <= L; ++k)
                        lambda[k] = uint32_t(rng() % (f->n + 1));
                    lambda[L] |= 1;
                }
                std::vector<uint32_t> want;
                for (uint32_t x = 1; x <= f->n; ++x) {
                    uint32_t v = 0;
                    for (int k = L; k >= 0; --k)
                        v = gf_mul(v, x, f) ^ lambda[k];
                    if (v == 0)
                        want.push_back(x);
                }
                // Distinct roots, as many as the degree: with repeated ones
                // the count of distinct roots falls short.
                const bool splits = int(want.size()) == L;
                uint32_t roots[BCH_MAX_T];
                const int got = bch_locator_roots(lambda, L, f, tables, roots);
                ASSERT_EQ(got, splits ? L : -1) << "m " << m << " L " << L << " round " << round;
                if (splits) {
                    std::vector<uint32_t> found(roots, roots + L);
                    std::sort(found.begin(), found.end());
                    EXPECT_EQ(found, want) << "m " << m << " L " << L;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothWays, RootImpl, testing::Values(BCH_ROOTS_TABLE, BCH_ROOTS_VECTOR),
                         [](const testing::TestParamInfo<bch_root_impl> &info) {
                             return std::string(info.param == BCH_ROOTS_TABLE ? "table"
                                                                              : "vector");
                         });

// The closed forms for degrees 2 to 4 on the cases that pick their
// branches, in fields of odd and even m (where 3 divides n and a cubic
// without its y term can have three roots): products of distinct roots,
// cubics x^3 + a x^2 + b x + c with a^2 + b = 0 or ab + c = 0, quartics
// with no x^3 term or with a root at sqrt(c / a), polynomials with a
// repeated root, and random ones; the roots are found exactly when the
// polynomial splits into distinct factors, as every element tried says.
TEST(LocatorRoots, ClosedFormsOnTheirBranches)
{
    std::mt19937_64 rng(TEST_SEED + 3);
    SCOPED_TRACE("seed " + std::to_string(TEST_SEED + 3));
    for (int m : {7, 8, 9, 10, 12}) {
        const gf_field *f = gf_get_field(m);
        ASSERT_NE(f, nullptr);
        const bch_root_tables *tables = bch_root_tables_get(m);
        ASSERT_NE(tables, nullptr);
        auto mul = [&](uint32_t a, uint32_t b) { return gf_mul(a, b, f); };
        auto value = [&](const std::vector<uint32_t> &monic, uint32_t x) {
            uint32_t v = 0;
            for (size_t k = monic.size(); k-- > 0;)
                v = mul(v, x) ^ monic[k];
            return v;
        };
        auto element = [&] { return 1 + uint32_t(rng() % f->n); };
        for (int round = 0; round < 400; ++round) {
            const int L = 2 + round % 3;
            const int kind = round / 3 % 6;
            // The monic polynomial, lowest coefficient first.
            std::vector<uint32_t> monic(L + 1, 0);
            monic[L] = 1;
            if (kind == 5) {
                for (int k = 0; k < L; ++k)
                    monic[k] = uint32_t(rng() % (f->n + 1));
                monic[0] |= 1;
            } else {
                // Roots: distinct, or with one repeated (kind 4).
                std::vector<uint32_t> xs;
                while (int(xs.size()) < L) {
                    const uint32_t x = element();
                    if (std::find(xs.begin(), xs.end(), x) == xs.end())
                        xs.push_back(x);
                }
                if (kind == 4)
                    xs[1] = xs[0];
                if (kind == 1 && L == 3) {
                    // a^2 + b = 0 holds exactly when x2 solves
                    // x2^2 + (x0 + x1) x2 + x0^2 + x0 x1 + x1^2 = 0.
                    for (uint32_t x = 1; x <= f->n; ++x)
                        if ((mul(x, x) ^ mul(xs[0] ^ xs[1], x) ^ mul(xs[0], xs[0]) ^
                             mul(xs[0], xs[1]) ^ mul(xs[1], xs[1])) == 0) {
                            xs[2] = x;
                            break;
                        }
                }
                if (kind == 2 && L == 4)
                    xs[3] = xs[0] ^ xs[1] ^ xs[2];  // no x^3 term
                std::vector<uint32_t> p = {1};
                for (uint32_t x : xs) {
                    p.push_back(0);
                    for (size_t k = p.size() - 1; k >= 1; --k)
                        p[k] = p[k - 1] ^ mul(p[k], x);
                    p[0] = mul(p[0], x);
                }
                monic = p;
            }
            if (kind == 3 && L == 3)
                monic[0] = mul(monic[2], monic[1]);  // ab + c = 0: a double root
            std::vector<uint32_t> want;
            for (uint32_t x = 1; x <= f->n; ++x)
                if (value(monic, x) == 0)
                    want.push_back(x);
            // As a locator, Lambda_0 = 1, with the same roots.
            if (monic[0] == 0)
                continue;  // a root at 0: no locator
            uint32_t lambda[BCH_MAX_T + 1] = {};
            for (int k = 0; k <= L; ++k)
                lambda[k] = monic[k] == 0 ? 0 : gf_div(monic[k], monic[0], f);
            const bool splits = int(want.size()) == L;
            uint32_t roots[BCH_MAX_T];
            const int got = bch_locator_roots(lambda, L, f, tables, roots);
            SCOPED_TRACE("m " + std::to_string(m) + " L " + std::to_string(L) + " kind " +
                         std::to_string(kind));
            ASSERT_EQ(got, splits ? L : -1);
            if (splits) {
                std::vector<uint32_t> found(roots, roots + L);
                std::sort(found.begin(), found.end());
                EXPECT_EQ(found, want);
            }
        }
    }
}
