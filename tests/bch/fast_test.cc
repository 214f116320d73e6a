// The fast paths against the reference: group polynomials against the
// generator in both layouts, both remainder engines in both layouts against
// each other and the byte engine, and the fast block decoder against the
// reference decoder on damaged blocks of every code.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "bch/codec.h"
#include "bch/generator.h"
#include "bch/gf.h"
#include "bch/reference.h"
#include "bch/remainder.h"
#include "bch/remainder_fast.h"
#include "support.h"

namespace {

std::string code_name(const testing::TestParamInfo<int> &info)
{
    const bch_code &c = bch_code_table[info.param];
    return "code" + std::to_string(c.poly) + "_m" + std::to_string(c.m) + "_t" + std::to_string(c.t);
}

// Every engine this build knows, the byte-compared ones included.
const bch_remainder_impl all_impls[] = {BCH_REMAINDER_TABLE, BCH_REMAINDER_CLMUL};

// The engines this processor has; the others are named once per run, with
// what they need, so a run on a machine without them says what it skipped.
std::vector<bch_remainder_impl> engines()
{
    static bool told = false;
    std::vector<bch_remainder_impl> e;
    for (bch_remainder_impl impl : all_impls) {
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
    ~engine_reset() { bch_set_remainder_impl(BCH_REMAINDER_AUTO); }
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

// Random bytes, codewords and damaged codewords of random lengths (short
// blocks, lengths around the wide engine's minimum, every tail length, full
// blocks), with the padding bits set at random: in both layouts both engines
// give the same remainders, zero exactly when the byte engine's register is
// zero, and syndromes equal to the reference ones.
TEST_P(FastCode, EnginesAgreeWithTheByteEngine)
{
    engine_reset reset;
    const bch_code *c = code();
    const uint64_t seed = TEST_SEED + 7 * c->poly;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const uint64_t K = bch_block_data_bytes(c), B = bch_parity_bytes(c);
    const gf_field *f = gf_get_field(c->m);
    ASSERT_NE(f, nullptr);
    bch_fast_remainder frs[2];
    for (int l = 0; l < 2; ++l)
        ASSERT_EQ(bch_fast_remainder_init(&frs[l], c, layouts[l]), 0);
    const int pad = frs[0].pad;
    const int rounds = c->m * c->t > 64 ? 45 : 15;
    for (int round = 0; round < rounds; ++round) {
        const uint64_t limit = round % 5 == 3 ? 200 : round % 5 == 4 ? 3000 : 300;
        uint64_t data_len = round == 0 ? K : round == 1 ? 0 : rng() % std::min<uint64_t>(K, limit);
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
            for (int k = 0, flips = 1 + int(rng() % (c->t + 2)); k < flips; ++k)
                flip_bit(block.data(), rng() % (8 * block.size()));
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
            std::vector<uint64_t> first;
            for (bch_remainder_impl impl : engines()) {
                ASSERT_EQ(bch_set_remainder_impl(impl), 0);
                uint64_t rem[BCH_MAX_GROUPS] = {};
                bch_get_remainder_engine()->groups(&fr, block.data(), block.size(), rem);
                std::vector<uint64_t> r(rem, rem + fr.groups);
                if (first.empty())
                    first = r;
                EXPECT_EQ(r, first) << "engine " << impl;
            }
            bool zero = true;
            for (uint64_t r : first)
                zero = zero && r == 0;
            EXPECT_EQ(zero, want_zero);
            std::vector<uint32_t> got(2 * c->t);
            bch_syndromes_from_groups(&fr, first.data(), c->t, f, got.data());
            EXPECT_EQ(got, want);
        }
    }
}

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
        ASSERT_EQ(bch_set_remainder_impl(impl), 0);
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

TEST(Quadratic, SolvesExactlyTheTraceZeroValues)
{
    std::mt19937_64 rng(TEST_SEED);
    SCOPED_TRACE("seed " + std::to_string(TEST_SEED));
    for (int m = 7; m <= GF_MAX_M; ++m) {
        bch_quadratic q;
        bch_quadratic_init(&q, m);
        EXPECT_EQ(q.rows, m - 1);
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
            if (z >= 0) {
                ++solved;
                uint32_t zz = uint32_t(z);
                EXPECT_EQ(gf_mul_bitwise(zz, zz, m, prim) ^ zz, c);
            }
        }
        EXPECT_GT(solved, 0);
    }
}

TEST(RemainderImpl, ForcingAnEngine)
{
    engine_reset reset;
    EXPECT_EQ(bch_set_remainder_impl(BCH_REMAINDER_TABLE), 0);
    EXPECT_EQ(bch_get_remainder_engine()->groups, &bch_group_remainder_table);
    const bch_remainder_engine *best = bch_remainder_engine_of(BCH_REMAINDER_TABLE);
    for (bch_remainder_impl impl : all_impls) {
        const bch_remainder_engine *e = bch_remainder_engine_of(impl);
        EXPECT_EQ(bch_set_remainder_impl(impl), e ? 0 : -1) << "engine " << impl;
        if (e) {
            EXPECT_EQ(bch_get_remainder_engine(), e);
            EXPECT_EQ(e->impl, impl);
            best = e;
        }
    }
    EXPECT_EQ(bch_set_remainder_impl(static_cast<bch_remainder_impl>(99)), -1);
    EXPECT_EQ(bch_set_remainder_impl(BCH_REMAINDER_AUTO), 0);
    EXPECT_EQ(bch_get_remainder_engine(), best) << "the automatic choice is the fastest engine";
}
