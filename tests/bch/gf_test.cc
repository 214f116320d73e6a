// Field tables, arithmetic and the field cache.
#include <gtest/gtest.h>

#include <random>

#include "bch/field/gf.h"
#include "support.h"

TEST(GfField, KnownTableValues)
{
    struct {
        int m;
        uint32_t index, value;
    } cases[] = {
        {7, 6, 0x40},   {7, 7, 0x6F},       {7, 8, 0x31}, {7, 127, 1},
        {8, 8, 0x2B},   {16, 16, 0x5FBD},   {22, 22, 0x5DF9D},
    };
    for (const auto &c : cases) {
        const gf_field *f = gf_get_field(c.m);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->exp_table[c.index], c.value) << "m " << c.m << " index " << c.index;
    }
}

// Every field: alpha has order exactly n (the exp table is a permutation of
// the nonzero elements) and log inverts exp.
TEST(GfField, TablesAreInverseForEveryDegree)
{
    for (int m = 7; m <= GF_MAX_M; ++m) {
        const gf_field *f = gf_get_field(m);
        ASSERT_NE(f, nullptr) << "m " << m;
        EXPECT_EQ(f->m, m);
        EXPECT_EQ(f->n, (1u << m) - 1);
        EXPECT_EQ(f->prim_poly, bch_prim_poly[m]);
        EXPECT_EQ(f->bitwise_mul, m > 16 ? 1u : 0u);
        EXPECT_EQ(f->exp_table[f->n], 1u);
        const uint32_t *exp = f->exp_table.get();
        const uint32_t *log = f->log_table.get();
        uint32_t bad = 0;
        for (uint32_t i = 0; i < f->n; ++i)
            bad += exp[i] == 0 || log[exp[i]] != i;
        EXPECT_EQ(bad, 0u) << "m " << m;
    }
}

TEST(GfArith, ProductsByTableAndBitByBitAgree)
{
    const gf_field *f8 = gf_get_field(8);
    ASSERT_NE(f8, nullptr);
    EXPECT_EQ(gf_mul(0x80, 2, f8), 0x2Bu);
    EXPECT_EQ(gf_mul(0x53, 0xCA, f8), 0xDDu);
    EXPECT_EQ(gf_mul_bitwise(0x80, 2, 8, 0x12B), 0x2Bu);
    EXPECT_EQ(gf_mul_bitwise(0x53, 0xCA, 8, 0x12B), 0xDDu);

    std::mt19937_64 rng(TEST_SEED);
    SCOPED_TRACE("seed " + std::to_string(TEST_SEED));
    for (int m : {7, 12, 16, 17, 22}) {
        const gf_field *f = gf_get_field(m);
        ASSERT_NE(f, nullptr);
        for (int k = 0; k < 2000; ++k) {
            uint32_t a = static_cast<uint32_t>(rng() & f->n);
            uint32_t b = static_cast<uint32_t>(rng() & f->n);
            uint32_t p = gf_mul(a, b, f);
            ASSERT_EQ(p, gf_mul_bitwise(a, b, m, f->prim_poly)) << "m " << m << " " << a << "*" << b;
            ASSERT_EQ(gf_mul(a, 0, f), 0u);
            ASSERT_EQ(gf_mul(0, b, f), 0u);
            ASSERT_EQ(gf_mul(a, 1, f), a);
            ASSERT_EQ(gf_mul(1, b, f), b);
            if (a != 0 && b != 0) {
                ASSERT_EQ(gf_div(p, b, f), a) << "m " << m;
            }
        }
    }
}

TEST(GfArith, PowersAndEvaluation)
{
    const int m = 9;
    const uint32_t pp = bch_prim_poly[m];
    const gf_field *f = gf_get_field(m);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(gf_pow(0, 0, m, pp), 1u);
    EXPECT_EQ(gf_pow(0, 5, m, pp), 0u);
    EXPECT_EQ(gf_pow(2, f->n, m, pp), 1u);
    for (uint64_t k : {1u, 2u, 3u, 100u, 510u, 511u, 1000u})
        EXPECT_EQ(gf_pow(2, k, m, pp), f->exp_table[k % f->n]) << "k " << k;
    EXPECT_EQ(gf_pow(0x1A5, 3, m, pp),
              gf_mul(gf_mul(0x1A5, 0x1A5, f), 0x1A5, f));

    // 0xA0 holds the bits 1 0 1 first: x^2 + 1.
    const uint8_t bits[] = {0xA0, 0xFF};
    EXPECT_EQ(gf_poly_eval(bits, 0, 2, m, pp), 0u);
    EXPECT_EQ(gf_poly_eval(bits, -3, 2, m, pp), 0u);
    EXPECT_EQ(gf_poly_eval(bits, 3, 2, m, pp), 5u);
    EXPECT_EQ(gf_poly_eval(bits, 3, 0, m, pp), 1u);
    // Ten bits 1010 0000 11: x^9 + x^7 + x + 1, crossing a byte boundary.
    uint32_t a = 0x55;
    uint32_t want = gf_pow(a, 9, m, pp) ^ gf_pow(a, 7, m, pp) ^ a ^ 1;
    EXPECT_EQ(gf_poly_eval(bits, 10, a, m, pp), want);
}

struct budget_reset {
    ~budget_reset() { gf_set_cache_budget(0); }
};

// Every field is built once and kept: asking for one field after another,
// in any order, rebuilds nothing and returns the same tables.
TEST(GfCache, EachFieldIsBuiltOnce)
{
    const gf_field *f8 = gf_get_field(8);
    ASSERT_NE(f8, nullptr);
    const gf_field *f22 = gf_get_field(22);
    ASSERT_NE(f22, nullptr);
    const uint32_t *table8 = f8->exp_table.get();
    uint64_t builds = gf_field_build_count();
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(gf_get_field(round % 2 ? 8 : 22), round % 2 ? f8 : f22);
        ASSERT_EQ(gf_get_field(22)->m, 22);
    }
    const uint64_t new9 = gf_field_cached(9) ? 0 : 1;
    const gf_field *f9 = gf_get_field(9);
    ASSERT_NE(f9, nullptr);
    EXPECT_EQ(f9->m, 9);
    EXPECT_EQ(gf_field_build_count(), builds + new9);
    EXPECT_EQ(gf_get_field(8), f8);
    EXPECT_EQ(f8->exp_table.get(), table8);
    EXPECT_EQ(gf_field_build_count(), builds + new9);
}

// A smaller budget, and then a build past it, release fields the largest
// first, never one that was kept; the fields left are untouched.
TEST(GfCache, BudgetReleasesTheLargestFirst)
{
    budget_reset reset;
    for (int m = 7; m <= 16; ++m) {
        ASSERT_NE(gf_get_field(m), nullptr);
    }
    ASSERT_NE(gf_keep_field(15), nullptr);
    const gf_field *f13 = gf_get_field(13);
    // Tables take 8 << m bytes: 7 to 16 hold 1023 KiB.  Under 400 KiB any
    // larger field of other tests goes, then 16 and 14 (15 is kept).
    gf_set_cache_budget(size_t{400} << 10);
    for (int m = 7; m <= GF_MAX_M; ++m)
        EXPECT_EQ(gf_field_cached(m), m <= 13 || m == 15) << "m " << m;
    EXPECT_EQ(gf_get_field(13), f13);
    // 16 does not fit beside 15: every other field goes, and 16 is built.
    const gf_field *f16 = gf_get_field(16);
    ASSERT_NE(f16, nullptr);
    EXPECT_EQ(f16->exp_table[16], 0x5FBDu);
    for (int m = 7; m <= GF_MAX_M; ++m)
        EXPECT_EQ(gf_field_cached(m), m == 15 || m == 16) << "m " << m;
}
