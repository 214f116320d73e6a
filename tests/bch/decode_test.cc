// The block decoder on known blocks, its size check, and the locator solver.
#include <gtest/gtest.h>

#include "bch/codec.h"
#include "bch/field/gf.h"
#include "bch/reference/reference.h"
#include "bch/stream.h"
#include "support.h"

TEST(DecodeBlock, KnownBlocks)
{
    struct {
        int code;
        const char *block;
        uint64_t data_len;
        int result;
        const char *data;
        int32_t count;
    } cases[] = {
        {1, "61 62 63 46", 3, 0, "61 62 63", 0},     // intact
        {1, "E1 62 63 46", 3, 0, "61 62 63", 1},     // first data bit
        {1, "61 62 63 C6", 3, 0, "61 62 63", 1},     // first parity bit
        {1, "61 62 63 47", 3, 0, "61 62 63", 0},     // padding bit only
        {1, "E1 63 63 46", 3, -1, "", 0},            // two flips, t = 1
        {1, "80", 0, 0, "", 1},                      // empty payload block
        {2, "E1 62 63 5F 20", 3, 0, "61 62 63", 2},  // one data, one parity flip
        {2, "E1 62 73 5F 20", 3, -1, "", 0},         // three flips, t = 2
        {3, "61 62 63 93", 3, 0, "61 62 63", 1},     // last parity bit, no padding
        {5, "61 62 63 E7 7F", 3, 0, "61 62 63", 0},  // all seven padding bits
        {5, "61 62 63 E7 80", 3, 0, "61 62 63", 1},  // last parity bit
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("code ") + std::to_string(c.code) + " block " + c.block);
        std::vector<uint8_t> block = hex_bytes(c.block);
        std::vector<uint8_t> out(c.data_len + 1, 0xA5);
        int32_t count = -7;
        int r = bch_decode_block(block.data(), block.size(), c.data_len, bch_find_code(c.code),
                                 out.data(), &count);
        ASSERT_EQ(r, c.result);
        if (r == 0) {
            EXPECT_EQ(count, c.count);
            EXPECT_EQ(to_hex(out.data(), c.data_len), c.data);
        } else {
            EXPECT_EQ(out, std::vector<uint8_t>(c.data_len + 1, 0xA5)) << "written on failure";
        }
        EXPECT_EQ(out[c.data_len], 0xA5) << "written past data_len";
    }
}

TEST(DecodeBlock, CountIsOptional)
{
    std::vector<uint8_t> block = hex_bytes("E1 62 63 46");
    uint8_t out[3];
    EXPECT_EQ(bch_decode_block(block.data(), 4, 3, bch_find_code(1), out, nullptr), 0);
    EXPECT_EQ(to_hex(out, 3), "61 62 63");
}

TEST(DecodeBlock, WrongBlockSizeFails)
{
    std::vector<uint8_t> block = hex_bytes("61 62 63 5F 24 00");
    uint8_t out[4] = {0xA5, 0xA5, 0xA5, 0xA5};
    for (uint64_t size : {0u, 4u, 6u})
        EXPECT_EQ(bch_decode_block(block.data(), size, 3, bch_find_code(2), out, nullptr), -1)
            << "size " << size;
    // data_len + B wraps to block_size 0.
    EXPECT_EQ(bch_decode_block(block.data(), 0, UINT64_MAX - 1, bch_find_code(2), out, nullptr), -1);
    EXPECT_EQ(to_hex(out, 4), "A5 A5 A5 A5");
}

TEST(ErrorLocator, LengthFromSyndromes)
{
    const int m = 8;
    const gf_field *f = gf_get_field(m);
    ASSERT_NE(f, nullptr);
    const uint32_t pp = f->prim_poly;
    uint32_t locator[BCH_MAX_T + 1] = {0};

    uint32_t zero[8] = {0};
    EXPECT_EQ(bch_error_locator(zero, 4, m, pp, f, locator), 0);

    // Errors with locators X_a: S_i = sum of X_a^i; Lambda = prod (1 + X_a x).
    auto syndromes_of = [&](std::vector<uint32_t> xs, int t) {
        std::vector<uint32_t> s(2 * t, 0);
        for (int i = 1; i <= 2 * t; ++i)
            for (uint32_t x : xs)
                s[i - 1] ^= gf_pow(x, i, m, pp);
        return s;
    };
    auto one = syndromes_of({f->exp_table[37]}, 2);
    ASSERT_EQ(bch_error_locator(one.data(), 2, m, pp, f, locator), 1);
    EXPECT_EQ(locator[0], 1u);
    EXPECT_EQ(locator[1], f->exp_table[37]);

    uint32_t a = f->exp_table[3], b = f->exp_table[200];
    auto two = syndromes_of({a, b}, 4);
    ASSERT_EQ(bch_error_locator(two.data(), 4, m, pp, f, locator), 2);
    EXPECT_EQ(locator[1], a ^ b);
    EXPECT_EQ(locator[2], gf_mul(a, b, f));

    // S_1 = 0, S_2 = 1 (no binary error pattern gives this) forces L = 2
    // above t = 1: the solver stops there and leaves the locator alone.
    uint32_t odd[2] = {0, 1};
    uint32_t untouched[BCH_MAX_T + 1];
    std::fill(std::begin(untouched), std::end(untouched), 0xDEADu);
    EXPECT_EQ(bch_error_locator(odd, 1, m, pp, f, untouched), 2);
    EXPECT_EQ(untouched[0], 0xDEADu);
}

// Out-parameters are written only on success: a failed decode leaves the
// count as the caller had it, in every decoder.
TEST(DecodeBlock, FailureLeavesTheCountAlone)
{
    const bch_code *code = bch_find_code(1);
    std::vector<uint8_t> two_flips = hex_bytes("E1 63 63 46");
    uint8_t out[3];
    int32_t count = -7;
    EXPECT_EQ(bch_decode_block(two_flips.data(), 4, 3, code, out, &count), -1);
    EXPECT_EQ(count, -7);
    EXPECT_EQ(bch_decode_block_reference(two_flips.data(), 4, 3, code, out, &count), -1);
    EXPECT_EQ(count, -7);
    EXPECT_EQ(bch_decode_block(two_flips.data(), 5, 3, code, out, &count), -1);
    EXPECT_EQ(count, -7);
    int64_t total = -7;
    EXPECT_EQ(bch_decode_stream(two_flips.data(), 4, 3, code, out, &total), -1);
    EXPECT_EQ(total, -7);
    EXPECT_EQ(bch_decode_stream(two_flips.data(), 3, 3, code, out, &total), -1);
    EXPECT_EQ(total, -7);
}
