// The clustering verdict on archives of independent bit flips, as an
// operator would make them: a t = 1 archive of ondrax_biggen, and a t = 8
// archive near the code's limit whose codewords hold truncated binomial
// counts of flips (every codeword decodable, as in any archive that was
// pooled).  Neither may say that the errors cluster, though both are archives
// on which the expectation at the plain rate k / N would.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bch/bch.h"
#include "check/risk/entry_risk.h"
#include "check/risk/risk.h"
#include "support/archive_maker.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

// The number after "key": in a JSON document; NaN when the key is missing.
double json_number(const std::string &doc, const std::string &key, size_t from = 0)
{
    size_t at = doc.find("\"" + key + "\": ", from);
    if (at == std::string::npos)
        return NAN;
    return std::strtod(doc.c_str() + at + key.size() + 4, nullptr);
}

// The pool's "risk" object of a --json --risk report.
std::string pool_risk(const std::string &doc)
{
    size_t totals = doc.find("\"totals\"");
    return totals == std::string::npos ? "" : doc.substr(doc.find("\"risk\": {", totals));
}

// What the expectation at k / N, without the condition that every codeword
// decoded, gives for a one-entry archive: the count at risk that it expects,
// over the entry's codewords.
double plain_rate_expectation(uint16_t poly, uint64_t payload, uint64_t corrected)
{
    const bch_code *code = bch_find_code(poly);
    codeword_layout l = payload_codewords(payload, code);
    double bits = static_cast<double>(l.full * l.full_bits + l.last_bits);
    double p = static_cast<double>(corrected) / bits;
    uint64_t level = static_cast<uint64_t>(margin_risk_level(code->t));
    return static_cast<double>(l.full) * risk_binomial_at_least(l.full_bits, p, level) +
           (l.last_bits ? risk_binomial_at_least(l.last_bits, p, level) : 0);
}

// The pool's figures of a --json --risk run of the checker on path.
struct pool_seen {
    double at_risk, expected, corrected;
    bool cluster;
};

pool_seen check_pool(const std::string &path)
{
    run_result r = run_check({path, "--json", "--risk"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string pool = pool_risk(r.out);
    pool_seen s{json_number(pool, "at_risk_codewords"),
                json_number(pool, "expected_at_risk_codewords"),
                json_number(r.out, "total_corrected"),
                pool.find("\"errors_cluster\": true") != std::string::npos};
    EXPECT_NE(pool.find("\"errors_cluster\": "), std::string::npos) << r.out;
    // The text report says the same.
    run_result text = run_check({path, "--risk"});
    EXPECT_EQ(text.out.find("errors cluster"), std::string::npos) << text.out;
    return s;
}

// For t = 1 every corrected codeword is at risk with its one error, and the
// fit predicts exactly as many: the test has no power there.
TEST(RiskArchive, TOneIndependentFlipsDoNotCluster)
{
    temp_dir dir;
    std::string path = dir / "t1.ondrax";
    const uint64_t payload = 268435456;
    run_result made =
        run({ONDRAX_BIGGEN_BIN, "23", std::to_string(payload), "1e-5", "3", path});
    ASSERT_EQ(made.status, 0) << made.err;
    pool_seen s = check_pool(path);
    EXPECT_FALSE(s.cluster);
    EXPECT_EQ(s.at_risk, s.corrected);
    EXPECT_NEAR(s.expected / s.at_risk, 1, 1e-6);
    // Where k / N would have seen a cluster.
    double plain = plain_rate_expectation(23, payload, static_cast<uint64_t>(s.corrected));
    EXPECT_LT(risk_poisson_at_least(plain, static_cast<uint64_t>(s.at_risk)), 0.001) << plain;
}

// Code 38 (m 15, t 8): 4080 data bytes and 15 parity bytes a codeword, no
// padding.  8000 codewords at a raw rate of 6 per codeword, each count drawn
// until it is at most 8: about one draw in seven is past the limit, which
// lowers the rate that k / N sees.
TEST(RiskArchive, TEightNearTheLimitDoesNotCluster)
{
    const uint64_t blocks = 8000, block_bits = 32760;
    const unsigned seed = 2027;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    std::binomial_distribution<int> flips_of(static_cast<int>(block_bits), 6.0 / block_bits);
    std::uniform_int_distribution<uint64_t> bit_of(0, block_bits - 1);
    std::string flips;
    for (uint64_t b = 0; b < blocks; b++) {
        int x;
        do
            x = flips_of(rng);
        while (x > 8);
        std::vector<uint64_t> bits;
        while (bits.size() < static_cast<size_t>(x)) {
            uint64_t bit = bit_of(rng);
            bool again = false;
            for (uint64_t seen : bits)
                again |= seen == bit;
            if (!again)
                bits.push_back(bit);
        }
        for (uint64_t bit : bits)
            flips += (flips.empty() ? "" : ",") + std::to_string(b) + ":" + std::to_string(bit);
    }
    temp_dir dir;
    std::string path = dir / "t8.ondrax";
    const uint64_t payload = blocks * 4080;
    ASSERT_NO_FATAL_FAILURE(make_archive(path, "header\nentry near.bin bch=38 random=" +
                                                   std::to_string(payload) + " seed=7 flip=" +
                                                   flips + "\nend\n"));
    pool_seen s = check_pool(path);
    EXPECT_FALSE(s.cluster);
    EXPECT_GT(risk_poisson_at_least(s.expected, static_cast<uint64_t>(s.at_risk)), 0.001)
        << s.at_risk << " seen, " << s.expected << " expected";
    double plain = plain_rate_expectation(38, payload, static_cast<uint64_t>(s.corrected));
    EXPECT_LT(risk_poisson_at_least(plain, static_cast<uint64_t>(s.at_risk)), 0.001) << plain;
}

} // namespace
