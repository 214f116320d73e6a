// The generator table: check values, entry shape, and agreement with the
// defining rule computed two ways.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "archive/crc32.h"
#include "bch/field/generator.h"
#include "bch/field/gf.h"
#include "bchgen.h"
#include "support.h"

namespace {

std::vector<uint8_t> entry_of(const bch_code &c)
{
    return {bch_generator_bits + c.gen_offset, bch_generator_bits + c.gen_offset + c.gen_bytes};
}

// Minimal polynomial of beta by linear algebra over GF(2): the first power
// beta^d that is a GF(2) combination of 1, beta, .., beta^(d-1) gives it.
// Returned as a bit mask, bit k the coefficient of x^k.
uint64_t minimal_polynomial_by_dependency(uint32_t beta, int m, uint32_t pp)
{
    struct row {
        uint32_t value;
        uint64_t combination;
    };
    std::vector<row> basis(m, row{0, 0});  // indexed by the pivot (top) bit
    uint32_t power = 1;
    for (int k = 0; k <= m; ++k) {
        row r{power, uint64_t{1} << k};
        for (int bit = m - 1; bit >= 0; --bit)
            if ((r.value >> bit) & 1u && basis[bit].combination) {
                r.value ^= basis[bit].value;
                r.combination ^= basis[bit].combination;
            }
        if (r.value == 0)
            return r.combination;
        int top = 31 - __builtin_clz(r.value);
        basis[top] = r;
        power = gf_mul_bitwise(power, beta, m, pp);
    }
    ADD_FAILURE() << "no dependency found";
    return 0;
}

}  // namespace

TEST(Generator, CheckValues)
{
    const std::pair<int, const char *> cases[] = {
        {1, "EF"}, {2, "ED 68"}, {3, "2B 01"}, {4, "E3 CB 01"}, {5, "E3 03"},
    };
    for (const auto &[id, hex] : cases)
        EXPECT_EQ(to_hex(entry_of(*bch_find_code(id))), hex) << "code " << id;
    EXPECT_EQ(bch_generator_bits[0], bch_prim_poly[7]);

    crc32_table_init();
    EXPECT_EQ(crc32_bytes(bch_generator_bits, BCH_GENERATOR_BYTES), 0xADD03994u);
}

TEST(Generator, EntriesAreContiguousMonicOfDegreeParityBits)
{
    uint32_t offset = 0;
    for (const bch_code &c : bch_code_table) {
        SCOPED_TRACE("code " + std::to_string(c.poly));
        EXPECT_EQ(c.gen_offset, offset);
        EXPECT_EQ(c.gen_bytes, (c.parity_bits + 1 + 7) / 8);
        offset += c.gen_bytes;
        std::vector<uint8_t> e = entry_of(c);
        int lead = c.parity_bits;
        EXPECT_TRUE(e[lead / 8] & (1u << (lead % 8))) << "leading coefficient";
        EXPECT_EQ(e.back() >> (lead % 8 + 1), 0) << "bits above the leading one";
        EXPECT_TRUE(e[0] & 1u) << "constant term";
    }
    EXPECT_EQ(offset, uint32_t(BCH_GENERATOR_BYTES));
}

// The odd powers alpha^1, alpha^3, .., alpha^(2t-1) alone, with minimal
// polynomials found by a different method than the generator program's.
TEST(Generator, OddPowersByLinearAlgebraGiveTheSameEntries)
{
    for (const bch_code &c : bch_code_table) {
        SCOPED_TRACE("code " + std::to_string(c.poly));
        const uint32_t pp = bch_prim_poly[c.m];
        std::vector<uint64_t> seen;
        std::vector<uint8_t> g{1};  // index = power of x
        for (uint32_t i = 1; i < 2u * c.t; i += 2) {
            uint64_t mp = minimal_polynomial_by_dependency(gf_pow(2, i, c.m, pp), c.m, pp);
            ASSERT_EQ(63 - __builtin_clzll(mp), c.m) << "degree of M_" << i;
            if (std::find(seen.begin(), seen.end(), mp) != seen.end())
                continue;
            seen.push_back(mp);
            std::vector<uint8_t> r(g.size() + c.m, 0);
            for (size_t a = 0; a < g.size(); ++a)
                if (g[a])
                    for (int b = 0; b <= c.m; ++b)
                        r[a + b] ^= (mp >> b) & 1u;
            g = std::move(r);
        }
        ASSERT_EQ(g.size(), size_t(c.parity_bits) + 1);
        std::vector<uint8_t> entry(c.gen_bytes, 0);
        for (size_t k = 0; k < g.size(); ++k)
            if (g[k])
                entry[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
        EXPECT_EQ(to_hex(entry), to_hex(entry_of(c)));
    }
}

// The committed table is exactly what the generator program writes.
TEST(Generator, CommittedSourceMatchesGeneratorOutput)
{
    std::vector<uint8_t> bytes = bchgen_generator_bits();
    ASSERT_EQ(bytes.size(), size_t(BCH_GENERATOR_BYTES));
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), bch_generator_bits));

    std::ifstream in(ONDRAX_SOURCE_DIR "/src/bch/field/generator_bits.cc", std::ios::binary);
    ASSERT_TRUE(in) << "cannot read the committed generator_bits.cc";
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), bchgen_render_source(bytes))
        << "regenerate with: bchgen src/bch/field/generator_bits.cc";
}
