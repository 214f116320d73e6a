// Every code of the table, encoded and decoded with random payloads and
// random error patterns.  Codes with m <= 12 get payloads of several blocks
// ending in a short one; longer codes get one short block, which keeps the
// literal Chien search cheap.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "bch/codec.h"
#include "bch/field/remainder.h"
#include "bch/stream.h"
#include "support.h"

namespace {

struct block_view {
    uint64_t offset;  // in the stored bytes; every earlier block is full
    uint64_t data_len;
};

class CodeTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        code = &bch_code_table[GetParam()];
        K = bch_block_data_bytes(code);
        B = bch_parity_bytes(code);
        seed = TEST_SEED + code->poly;
        rng.seed(seed);
        uint64_t size = code->m <= 12 ? 2 * K + K / 3 + 1 : 1 + rng() % 64;
        payload.resize(size);
        for (uint8_t &b : payload)
            b = static_cast<uint8_t>(rng());
        stored = encode(payload, code);
        for (uint64_t done = 0; done < payload.size(); done += K)
            blocks.push_back({done / K * (K + B), std::min(K, payload.size() - done)});
    }

    uint64_t N(const block_view &b) const { return 8 * b.data_len + code->parity_bits; }

    // count distinct random codeword bit positions of block b.
    std::vector<uint64_t> random_positions(const block_view &b, int count)
    {
        std::vector<uint64_t> picked;
        while (int(picked.size()) < count) {
            uint64_t j = rng() % N(b);
            if (std::find(picked.begin(), picked.end(), j) == picked.end())
                picked.push_back(j);
        }
        return picked;
    }

    std::string trace() const
    {
        return "code " + std::to_string(code->poly) + " seed " + std::to_string(seed);
    }

    const bch_code *code = nullptr;
    uint64_t K = 0, B = 0, seed = 0;
    std::mt19937_64 rng;
    std::vector<uint8_t> payload, stored;
    std::vector<block_view> blocks;
};

// Codes whose parity_bits is not a multiple of 8.
class PaddedCodeTest : public CodeTest {};

std::vector<int> padded_codes()
{
    std::vector<int> out;
    for (int i = 0; i < BCH_CODE_COUNT; ++i)
        if (bch_code_table[i].parity_bits % 8 != 0)
            out.push_back(i);
    return out;
}

std::string code_name(const ::testing::TestParamInfo<int> &info)
{
    const bch_code &c = bch_code_table[info.param];
    return "code" + std::to_string(c.poly) + "_m" + std::to_string(c.m) + "_t" + std::to_string(c.t);
}

}  // namespace

TEST_P(CodeTest, EncodesSystematicCodewords)
{
    SCOPED_TRACE(trace());
    ASSERT_EQ(stored.size(), bch_stored_size(payload.size(), code));
    bch_remainder_table_ptr table(bch_remainder_table_new(code));
    ASSERT_NE(table, nullptr);
    std::vector<uint8_t> reg(B);
    const uint8_t pad_mask = static_cast<uint8_t>((1u << (8 * B - code->parity_bits)) - 1u);
    for (const block_view &b : blocks) {
        const uint8_t *block = stored.data() + b.offset;
        EXPECT_TRUE(std::equal(block, block + b.data_len, payload.begin() + b.offset / (K + B) * K));
        EXPECT_EQ(block[b.data_len + B - 1] & pad_mask, 0) << "padding bits";
        bch_remainder(block, b.data_len, block + b.data_len, table.get(), reg.data());
        EXPECT_EQ(reg, std::vector<uint8_t>(B, 0)) << "block at " << b.offset;
    }
    std::vector<uint8_t> out(payload.size());
    int64_t count = -1;
    ASSERT_EQ(bch_decode_stream(stored.data(), stored.size(), payload.size(), code, out.data(), &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(out, payload);
}

TEST_P(CodeTest, CorrectsExactlyTErrorsPerBlock)
{
    SCOPED_TRACE(trace());
    std::vector<uint8_t> damaged = stored;
    for (const block_view &b : blocks)
        for (uint64_t j : random_positions(b, code->t))
            flip_bit(damaged.data() + b.offset, j);
    std::vector<uint8_t> out(payload.size());
    int64_t count = -1;
    ASSERT_EQ(bch_decode_stream(damaged.data(), damaged.size(), payload.size(), code, out.data(), &count), 0);
    EXPECT_EQ(count, int64_t(code->t) * int64_t(blocks.size()));
    EXPECT_EQ(out, payload);
}

// Padding bits are not part of the codeword: flipping them is not seen, with
// or without a real error beside them.
TEST_P(PaddedCodeTest, IgnoresPaddingBits)
{
    SCOPED_TRACE(trace());
    const uint8_t pad_mask = static_cast<uint8_t>((1u << (8 * B - code->parity_bits)) - 1u);
    std::vector<uint8_t> damaged = stored;
    for (const block_view &b : blocks)
        damaged[b.offset + b.data_len + B - 1] ^= pad_mask;
    std::vector<uint8_t> out(payload.size());
    int64_t count = -1;
    ASSERT_EQ(bch_decode_stream(damaged.data(), damaged.size(), payload.size(), code, out.data(), &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(out, payload);

    flip_bit(damaged.data() + blocks[0].offset, random_positions(blocks[0], 1)[0]);
    ASSERT_EQ(bch_decode_stream(damaged.data(), damaged.size(), payload.size(), code, out.data(), &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(out, payload);
}

// t + 1 errors: the block fails, or it lies within t bits of another codeword
// and is corrected to that one; the decoder then flipped exactly `count`
// codeword bits, so re-encoding its output lands `count` bits from the
// damaged block.
TEST_P(CodeTest, MoreThanTErrorsFailOrMiscorrectWithinT)
{
    SCOPED_TRACE(trace());
    const block_view &b = blocks[0];
    const int trials = code->m <= 10 ? 40 : 3;
    for (int k = 0; k < trials; ++k) {
        std::vector<uint8_t> block(stored.begin() + b.offset, stored.begin() + b.offset + b.data_len + B);
        for (uint64_t j : random_positions(b, code->t + 1))
            flip_bit(block.data(), j);
        std::vector<uint8_t> out(b.data_len);
        int32_t count = -1;
        int r = bch_decode_block(block.data(), block.size(), b.data_len, code, out.data(), &count);
        if (r != 0) {
            EXPECT_EQ(r, -1);
            continue;
        }
        EXPECT_GE(count, 1);
        EXPECT_LE(count, int32_t(code->t));
        std::vector<uint8_t> reencoded = encode(out, code);
        int distance = 0;
        for (uint64_t j = 0; j < N(b); ++j)
            distance += ((reencoded[j / 8] ^ block[j / 8]) >> (7 - j % 8)) & 1;
        EXPECT_EQ(distance, count) << "trial " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(AllCodes, CodeTest, ::testing::Range(0, BCH_CODE_COUNT), code_name);
INSTANTIATE_TEST_SUITE_P(PaddedCodes, PaddedCodeTest, ::testing::ValuesIn(padded_codes()), code_name);
