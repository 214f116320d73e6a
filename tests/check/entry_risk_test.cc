// The risk figures of entries and of their pool: codeword layouts, the
// sums over codewords, and the clustering verdict, on rows made by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bch/bch.h"
#include "check/risk/entry_risk.h"
#include "check/risk/risk.h"
#include "util/util.h"

namespace {

TEST(EntryRisk, CodewordLayout)
{
    const bch_code *c1 = bch_find_code(1);   // K 15, 7 parity bits
    const bch_code *c82 = bch_find_code(82); // K 524199, 704 parity bits
    struct {
        const bch_code *code;
        uint64_t payload, full, full_bits, last_bits;
    } cases[] = {
        {c1, 0, 0, 127, 7},     // an empty payload: one codeword of parity only
        {c1, 1, 0, 127, 15},
        {c1, 15, 1, 127, 0},    // ends on a full block: no shorter one
        {c1, 16, 1, 127, 15},
        {c1, 31, 2, 127, 15},
        {c82, 524200, 1, 4194296, 8 + 704},
    };
    for (const auto &c : cases) {
        codeword_layout l = payload_codewords(c.payload, c.code);
        EXPECT_EQ(l.full, c.full) << c.payload;
        EXPECT_EQ(l.full_bits, c.full_bits) << c.payload;
        EXPECT_EQ(l.last_bits, c.last_bits) << c.payload;
    }
    // A decoded row knows its stored size, whose payload size it gives back;
    // the table stands in the order of the ids.
    for (int i = 0; i < BCH_CODE_COUNT; i++) {
        const bch_code &c = bch_code_table[i];
        EXPECT_EQ(c.poly, i + 1);
        uint64_t k = bch_block_data_bytes(&c);
        for (uint64_t payload : {uint64_t{0}, uint64_t{1}, k - 1, k, k + 1, 5 * k, 5 * k + 3})
            EXPECT_EQ(stored_payload_size(bch_stored_size(payload, &c), &c), payload)
                << c.poly << " " << payload;
    }
}

// One codeword at a raw rate of 1e-5 under four codes, and the upper limits
// after no error in 1 MB and in 1 TB (six digits of mpmath's values).
TEST(EntryRisk, CodesAtOneRate)
{
    EXPECT_NEAR(risk_binomial_above(16376, 1e-5, 16) / 1.04658e-28, 1, 1e-5); // code 33
    EXPECT_NEAR(risk_binomial_above(65528, 1e-5, 8) / 3.40827e-8, 1, 1e-5);   // code 44
    EXPECT_NEAR(risk_binomial_above(4194296, 1e-5, 32) / 0.932119, 1, 1e-5);  // code 82
    EXPECT_NEAR(risk_binomial_above(8189, 1e-5, 1) / 3.17509e-3, 1, 1e-5);    // code 23
    EXPECT_NEAR(risk_rber_upper(8000000, 0) / 3.74466e-7, 1, 1e-5);
    EXPECT_NEAR(risk_rber_upper(8000000000000, 0) / 3.74467e-13, 1, 1e-5);
}

struct made_rows {
    check_rows rows;
    check_totals totals;

    // A decoded row of payload bytes under code, with corrected bits of
    // which at_risk codewords at ceil(3t/4) or more.
    void add(uint16_t poly, uint64_t payload, uint64_t corrected, uint64_t at_risk)
    {
        const bch_code *code = bch_find_code(poly);
        check_row r{};
        r.path = const_cast<char *>("e");
        r.poly = poly;
        r.t = code->t;
        r.stored_bits = 8 * bch_stored_size(payload, code);
        r.measured = 1;
        r.corrected = static_cast<int64_t>(corrected);
        r.at_risk = at_risk;
        // A decoded row carries its codewords by bits corrected.
        uint64_t hist[BCH_MAX_T + 1] = {};
        hist[code->t] = at_risk;
        r.codeword_hist = hist;
        r.status = corrected ? "correctable" : "clean";
        append_row(&rows, r);
        made.push_back(r);
    }
    void add_unmeasured()
    {
        check_row r{};
        r.path = const_cast<char *>("u");
        r.corrected = -1;
        r.status = "no-ecc";
        append_row(&rows, r);
        made.push_back(r);
    }
    std::vector<check_row> made; // the rows as appended
};

TEST(EntryRisk, RowsAndPool)
{
    made_rows m;
    m.add(44, 100000, 3, 0);   // 12 full blocks of 65528 bits and one of 1832 data bytes
    m.add_unmeasured();
    m.add(23, 0, 0, 0);        // empty payload: 13 bits, no data
    m.add(38, 9000, 1, 0);
    compute_risk(&m.rows, &m.totals);
    // The stored rows read back as appended, and only the decoded ones have
    // figures.
    std::vector<row_risk> risk;
    for_each_row(&m.rows, [&](const check_row &r, uint64_t i) {
        EXPECT_EQ(r.stored_bits, m.made[i].stored_bits);
        EXPECT_EQ(r.corrected, m.made[i].corrected);
        EXPECT_EQ(row_has_risk(r), i != 1) << i;
        if (row_has_risk(r))
            risk.push_back(row_risk_figures(r));
    });
    ASSERT_EQ(risk.size(), 3u);

    const row_risk &a = risk[0];
    EXPECT_EQ(a.codeword_bits, 8 * 100000u + 13 * 128);
    EXPECT_DOUBLE_EQ(a.rber_upper, risk_rber_upper(a.codeword_bits, 3));
    double failed = 12 * risk_binomial_above(65528, a.rber_upper, 8) +
                    risk_binomial_above(8 * (100000 - 12 * 8175) + 128, a.rber_upper, 8);
    EXPECT_NEAR(a.expected_failed / failed, 1, 1e-14);
    EXPECT_DOUBLE_EQ(a.uber, a.expected_failed / 800000);
    // The lower figures the same way from the lower limit.
    EXPECT_DOUBLE_EQ(a.rber_lower, risk_rber_lower(a.codeword_bits, 3));
    double failed_lower = 12 * risk_binomial_above(65528, a.rber_lower, 8) +
                          risk_binomial_above(8 * (100000 - 12 * 8175) + 128, a.rber_lower, 8);
    EXPECT_NEAR(a.uber_lower / (failed_lower / 800000), 1, 1e-14);
    EXPECT_LT(a.uber_lower, a.uber);

    const row_risk &empty = risk[1];
    EXPECT_EQ(empty.codeword_bits, 13u);
    EXPECT_DOUBLE_EQ(empty.rber_upper, -std::expm1(std::log(0.05) / 13));
    EXPECT_EQ(empty.uber, 0);
    EXPECT_GT(empty.expected_failed, 0);
    EXPECT_EQ(empty.rber_lower, 0); // no error: no lower limit
    EXPECT_EQ(empty.uber_lower, 0);

    // The pool: its own upper limit on every codeword, each with its t.
    const risk_totals &pool = m.totals.risk;
    ASSERT_TRUE(pool.has);
    EXPECT_EQ(pool.entries, 3u);
    uint64_t bits = a.codeword_bits + 13 + risk[2].codeword_bits;
    EXPECT_EQ(pool.codeword_bits, bits);
    EXPECT_EQ(pool.corrected, 4u);
    EXPECT_DOUBLE_EQ(pool.rber_upper, risk_rber_upper(bits, 4));
    uint64_t last44 = 8 * (100000 - 12 * 8175) + 128, last38 = 8 * (9000 - 2 * 4080) + 120;
    auto failed_at = [&](double p) {
        return 12 * risk_binomial_above(65528, p, 8) + risk_binomial_above(last44, p, 8) +
               risk_binomial_above(13, p, 1) + 2 * risk_binomial_above(32760, p, 8) +
               risk_binomial_above(last38, p, 8);
    };
    EXPECT_NEAR(pool.expected_failed / failed_at(pool.rber_upper), 1, 1e-13);
    EXPECT_DOUBLE_EQ(pool.uber, pool.expected_failed / static_cast<double>(800000 + 72000));
    EXPECT_DOUBLE_EQ(pool.rber_lower, risk_rber_lower(bits, 4));
    EXPECT_NEAR(pool.uber_lower / (failed_at(pool.rber_lower) / (800000 + 72000)), 1, 1e-13);
    // The codewords at risk expected at the rate fitted to every pooled
    // codeword, each with its length and t.
    const risk_decoded_codewords decoded[] = {{12, 65528, 8, 6}, {1, last44, 8, 6}, {1, 13, 1, 1},
                                              {2, 32760, 8, 6},  {1, last38, 8, 6}};
    risk_fit fit = risk_fit_decoded(decoded, 5, 4);
    EXPECT_NEAR(pool.fitted_rate / fit.rate, 1, 1e-12);
    EXPECT_NEAR(pool.expected_at_risk / fit.expected_at_level, 1, 1e-12);
    EXPECT_FALSE(pool.errors_cluster); // none seen
}

// Seen codewords at risk against those independent errors would give.
TEST(EntryRisk, Clustering)
{
    for (uint64_t seen : {0, 1, 2}) {
        made_rows m;
        m.add(44, 1000000, 12, seen); // 12 bits over 8 Mbit: about 4e-4 expected at risk
        compute_risk(&m.rows, &m.totals);
        const risk_totals &pool = m.totals.risk;
        EXPECT_LT(pool.expected_at_risk, 1e-3);
        // One is already unlikely (about 4e-4), two far more so.
        EXPECT_EQ(pool.errors_cluster, seen >= 1) << seen;
        EXPECT_EQ(pool.at_risk_codewords, seen);
    }
    made_rows none;
    none.add_unmeasured();
    compute_risk(&none.rows, &none.totals);
    EXPECT_FALSE(none.totals.risk.has);
}

} // namespace
