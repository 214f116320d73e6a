// The remainder table, the byte and bit steps, and the encoder's parity.
#include <gtest/gtest.h>

#include <random>

#include "bch/field/remainder.h"
#include "support.h"

namespace {
bch_remainder_table_ptr table_for(int id)
{
    bch_remainder_table_ptr t(bch_remainder_table_new(bch_find_code(id)));
    // EXPECT here, because gtest's ASSERT macros need a function that returns void.
    EXPECT_NE(t, nullptr);
    return t;
}
const uint8_t *row(const bch_remainder_table &t, int v) { return &t.rows[size_t(v) * t.parity_bytes]; }
}  // namespace

TEST(Remainder, Code1TableValues)
{
    auto t = table_for(1);
    EXPECT_EQ(t->parity_bits, 7);
    EXPECT_EQ(t->parity_bytes, 1);
    // Entry EF without its x^7 term is 6F. Its seven bits sit at the top of the byte, which reads
    // DE and leaves bit 0 as padding.
    EXPECT_EQ(t->generator[0], 0xDE);
    EXPECT_EQ(row(*t, 0x01)[0], 0xDE);
    // Row v is v(x) * x^7 mod g, so 0x80 gives x^14 mod g = 0x3D, shifted up by one to 0x7A.
    EXPECT_EQ(row(*t, 0x80)[0], 0x7A);
    EXPECT_EQ(row(*t, 0xFF)[0], 0xAC);
}

TEST(Remainder, GeneratorsAndEncodedBlocks)
{
    struct {
        int code;
        const char *generator, *payload, *stored;
    } cases[] = {
        {1, "DE", "616263", "61 62 63 46"},
        {1, "DE", "01", "01 DE"},
        {1, "DE", "0000", "00 00 00"},
        {1, "DE", "", "00"},
        {2, "A3 B4", "616263", "61 62 63 5F 24"},
        {3, "2B", "616263", "61 62 63 92"},
        {5, "F1 80", "616263", "61 62 63 E7 00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("code ") + std::to_string(c.code) + " payload " + c.payload);
        auto t = table_for(c.code);
        EXPECT_EQ(to_hex(t->generator, t->parity_bytes), c.generator);
        // An empty payload still gets its parity byte, and payload 01 gives row 1, the generator
        // itself.
        EXPECT_EQ(to_hex(encode(hex_bytes(c.payload), bch_find_code(c.code))), c.stored);
    }
}

TEST(Remainder, RegisterOfBlocks)
{
    auto t = table_for(1);
    uint8_t reg[1];
    std::vector<uint8_t> block = hex_bytes("61 62 63 46");
    bch_remainder(block.data(), 3, block.data() + 3, t.get(), reg);
    EXPECT_EQ(reg[0], 0x00);
    block[3] ^= 0x01;  // padding bit
    bch_remainder(block.data(), 3, block.data() + 3, t.get(), reg);
    EXPECT_EQ(reg[0], 0x00);
    block[0] ^= 0x80;
    bch_remainder(block.data(), 3, block.data() + 3, t.get(), reg);
    // The flipped bit is x^30 of the 31-bit block. The register holds the block times x^7 mod g,
    // so it reads x^37 mod g = 0x70, shifted up to 0xE0; the padding bit is still flipped and adds
    // nothing.
    EXPECT_EQ(reg[0], 0xE0);
}

// For every code: row 0 is zero, row 1 is the generator, no row touches the
// padding bits, and a byte step equals eight bit steps from any register.
TEST(Remainder, ByteStepEqualsEightBitStepsForEveryCode)
{
    std::mt19937_64 rng(TEST_SEED);
    SCOPED_TRACE("seed " + std::to_string(TEST_SEED));
    for (const bch_code &c : bch_code_table) {
        SCOPED_TRACE("code " + std::to_string(c.poly));
        bch_remainder_table_ptr t(bch_remainder_table_new(&c));
        ASSERT_NE(t, nullptr);
        const int B = t->parity_bytes;
        // The unused low bits of the last parity byte: 0x01 for code 1 (7 bits in 1 byte), 0x7F
        // for code 5 (9 bits in 2), 0 when the parity fills its bytes.
        const uint8_t pad_mask = static_cast<uint8_t>((1u << (8 * B - c.parity_bits)) - 1u);
        for (int i = 0; i < B; ++i) {
            ASSERT_EQ(row(*t, 0)[i], 0);
            ASSERT_EQ(row(*t, 1)[i], t->generator[i]);
        }
        for (int v = 0; v < 256; ++v)
            ASSERT_EQ(row(*t, v)[B - 1] & pad_mask, 0) << "row " << v;
        for (int k = 0; k < 20; ++k) {
            std::vector<uint8_t> by_byte(B), by_bit(B);
            for (int i = 0; i < B; ++i)
                by_byte[i] = by_bit[i] = static_cast<uint8_t>(rng());
            // Both registers start equal and with clear padding, as a remainder has.
            by_byte[B - 1] = by_bit[B - 1] &= static_cast<uint8_t>(~pad_mask);
            uint8_t in = static_cast<uint8_t>(rng());
            bch_remainder_byte_step(by_byte.data(), in, t.get());
            // The top bit goes first, as it carries the highest power of x.
            for (int bit = 7; bit >= 0; --bit)
                bch_remainder_bit_step(by_bit.data(), (in >> bit) & 1, t->generator, B);
            ASSERT_EQ(to_hex(by_byte), to_hex(by_bit));
        }
    }
}
