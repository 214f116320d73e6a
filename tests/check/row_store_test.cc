// The row store on its own: rows of every shape, spilled in small batches,
// read back field for field, by two readers at once, past the pieces the
// reader reads the temporary file in.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bch/bch.h"
#include "check/walk/row_store.h"

namespace {

// The batch size is read once, at the first row: small batches, from the
// start of the process.
const bool small_batches = setenv("ONDRAX_ROW_BATCH_BYTES", "1000", 1) == 0;

struct made_row {
    check_row row;
    std::string path;
    std::vector<uint64_t> hist;
};

const char *const statuses[] = {"no-ecc", "uncorrectable", "clean", "correctable", "unreadable"};

made_row random_row(std::mt19937_64 &rng, size_t i)
{
    made_row m;
    check_row &r = m.row;
    r = check_row{};
    size_t len = 1 + rng() % 300;
    if (i % 997 == 5)
        len = 65535; // the longest name a header can give
    for (size_t k = 0; k < len; k++)
        m.path += static_cast<char>(1 + rng() % 255);
    r.status = statuses[rng() % 5];
    r.measured = static_cast<int>(rng() % 2);
    r.read_checked = static_cast<int>(rng() % 2);
    r.t = static_cast<int>(rng() % (BCH_MAX_T + 1));
    r.poly = static_cast<uint16_t>(rng() % 83);
    r.stored_bits = rng() >> (rng() % 64);
    r.corrected = r.measured ? static_cast<int64_t>((rng() >> 1) >> (rng() % 63)) : -1;
    if (r.measured)
        r.ber = static_cast<double>(r.corrected) / static_cast<double>(r.stored_bits);
    if (rng() % 2) {
        r.worst_codeword = static_cast<uint32_t>(rng());
        r.codewords = rng();
        r.at_risk = rng() >> (rng() % 64);
        for (int k = 0; k <= r.t; k++)
            m.hist.push_back(rng() >> (rng() % 64));
    }
    if (rng() % 3 == 0) {
        r.failed_codewords = 1 + (rng() >> 1);
        r.first_failed_offset = rng();
    }
    return m;
}

void expect_same(const check_row &got, const made_row &want, size_t i)
{
    const check_row &w = want.row;
    ASSERT_EQ(std::string(got.path), want.path) << i;
    EXPECT_STREQ(got.status, w.status) << i;
    EXPECT_EQ(got.measured, w.measured) << i;
    EXPECT_EQ(got.read_checked, w.read_checked) << i;
    EXPECT_EQ(got.t, w.t) << i;
    EXPECT_EQ(got.poly, w.poly) << i;
    EXPECT_EQ(got.stored_bits, w.stored_bits) << i;
    EXPECT_EQ(got.corrected, w.corrected) << i;
    if (w.measured) { // bit for bit: 0/0 is a NaN both ways
        EXPECT_EQ(std::memcmp(&got.ber, &w.ber, sizeof w.ber), 0) << i;
    }
    ASSERT_EQ(got.codeword_hist != nullptr, !want.hist.empty()) << i;
    if (got.codeword_hist) {
        EXPECT_EQ(got.worst_codeword, w.worst_codeword) << i;
        EXPECT_EQ(got.codewords, w.codewords) << i;
        EXPECT_EQ(got.at_risk, w.at_risk) << i;
        for (int k = 0; k <= w.t; k++)
            EXPECT_EQ(got.codeword_hist[k], want.hist[k]) << i << " " << k;
    }
    EXPECT_EQ(got.failed_codewords, w.failed_codewords) << i;
    if (w.failed_codewords) {
        EXPECT_EQ(got.first_failed_offset, w.first_failed_offset) << i;
    }
}

TEST(RowStore, SpilledRowsReadBackAsAppended)
{
    ASSERT_TRUE(small_batches);
    ASSERT_EQ(row_batch_limit(), 1000u);
    std::mt19937_64 rng(20270103);
    std::vector<made_row> made;
    check_rows rows;
    // About 2 MB of records: many times the reader's piece of the file.
    for (size_t i = 0; i < 12000; i++) {
        made.push_back(random_row(rng, i));
        made_row &m = made.back();
        m.row.path = m.path.data();
        m.row.codeword_hist = m.hist.empty() ? nullptr : m.hist.data();
        append_row(&rows, m.row);
    }
    ASSERT_EQ(row_count(&rows), made.size());
    ASSERT_TRUE(rows_spilled(&rows));
    // Two readers at once, one a row behind the other.
    row_reader a(&rows), b(&rows);
    ASSERT_NE(a.next(), nullptr);
    for (size_t i = 0; i < made.size(); i++) {
        const check_row *rb = b.next();
        ASSERT_NE(rb, nullptr) << i;
        ASSERT_EQ(b.index(), i);
        expect_same(*rb, made[i], i);
        if (i + 1 < made.size()) {
            const check_row *ra = a.next();
            ASSERT_NE(ra, nullptr) << i;
            expect_same(*ra, made[i + 1], i + 1);
        }
        if (HasFatalFailure())
            return;
    }
    EXPECT_EQ(a.next(), nullptr);
    EXPECT_EQ(b.next(), nullptr);
    // By index: forward, the same row again, back, and past the end.
    row_reader c(&rows);
    for (uint64_t i : {uint64_t{7}, uint64_t{7}, uint64_t{6000}, uint64_t{3}, uint64_t{11999}}) {
        const check_row *r = c.at(i);
        ASSERT_NE(r, nullptr) << i;
        expect_same(*r, made[i], i);
    }
    EXPECT_EQ(c.at(12000), nullptr);
}

TEST(RowStore, EmptyStore)
{
    check_rows rows;
    row_reader r(&rows);
    EXPECT_EQ(r.next(), nullptr);
    EXPECT_EQ(row_count(&rows), 0u);
}

} // namespace
