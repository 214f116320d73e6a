// The damage map page from records built here: names from the archive
// escaped and masked, the map bounded by its cells whatever the archive's
// size, the table of the worst bounded, and the page's fit of the raw rate
// to codewords that are truncated at t.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "check/output/html.h"
#include "check/output/html_expected.h"
#include "check/risk/risk.h"
#include "util/util.h"

namespace {

std::string page_text(const html_page &page)
{
    char *text = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&text, &len);
    write_html_page(mem, &page);
    std::fclose(mem);
    std::string s(text, len);
    std::free(text);
    return s;
}

size_t count_of(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

// A BCH row of code 38 (t = 8) with codeword figures.
check_row bch_row(const char *name, uint32_t worst, uint64_t codewords)
{
    check_row r{};
    r.path = must_strdup(name);
    r.poly = 38;
    r.t = 8;
    r.stored_bits = 8 * 2000;
    r.measured = 1;
    r.corrected = worst;
    r.ber = worst / 16000.0;
    r.status = worst ? "correctable" : "clean";
    r.worst_codeword = worst;
    r.codewords = codewords;
    r.codeword_hist = static_cast<uint64_t *>(std::calloc(9, sizeof(uint64_t)));
    r.codeword_hist[worst] = codewords;
    return r;
}

// Appends r to rows, which keep their own copies, and frees what bch_row took.
void add_row(check_rows *rows, check_row r)
{
    append_row(rows, r);
    std::free(r.path);
    std::free(r.codeword_hist);
}

struct page_fixture {
    check_options opts;
    check_rows rows;
    check_totals totals;
    check_verdict verdict{};
    bool reported = true; // the walk reached the end marker
    std::unique_ptr<damage_map> map = std::make_unique<damage_map>();
    char arg0[16] = "ondrax_check";
    char *argv[1] = {arg0};
    html_page page() const
    {
        return {&opts, 1, argv, "/srv/a.ondrax", 0, 0, &rows, &totals, reported ? &verdict : nullptr,
                map.get()};
    }
};

TEST(HtmlPage, NamesAreEscapedAndMasked)
{
    page_fixture f;
    const char *hostile = "<script>alert(1)</script>\x1b[2J&\"'.bin";
    add_row(&f.rows, bch_row(hostile, 7, 3));
    f.totals.worst_entry = hostile;
    f.verdict.has_overall = 1;
    damage_map_reset(f.map.get(), 4096);
    entry_header h{};
    h.stored_size = 4000;
    damage_map_entry(f.map.get(), &h, 16, 96);
    damage_map_codewords(f.map.get(), 96, 4000, 8, 3, 7, 0);
    const std::string s = page_text(f.page());
    EXPECT_EQ(s.find("<script"), std::string::npos);
    EXPECT_EQ(s.find('\x1b'), std::string::npos);
    const std::string shown = "&lt;script&gt;alert(1)&lt;/script&gt;?[2J&amp;&quot;&#39;.bin";
    // In the cells' titles, the table of the worst and the summary's worst entry.
    EXPECT_GE(count_of(s, shown), 3u) << s.substr(0, 2000);
}

TEST(HtmlPage, MapStaysWithinItsCellsWhateverTheArchive)
{
    for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{4095}, uint64_t{4097},
                          uint64_t{1} << 42, UINT64_MAX / 2}) {
        page_fixture f;
        damage_map_reset(f.map.get(), size);
        ASSERT_GE(f.map->cells, 1u);
        ASSERT_LE(f.map->cells, DAMAGE_MAP_MAX_CELLS);
        EXPECT_EQ(damage_map_cell_of(f.map.get(), size ? size - 1 : 0), f.map->cells - 1) << size;
        EXPECT_EQ(damage_map_cell_of(f.map.get(), UINT64_MAX), f.map->cells - 1) << size;
        // One failed codeword in the middle of the archive colours its cell.
        damage_map_codewords(f.map.get(), size / 2, 1, 8, 0, 0, 1);
        const std::string s = page_text(f.page());
        EXPECT_EQ(count_of(s, "<rect id=\"c"), f.map->cells) << size;
        EXPECT_EQ(count_of(s, "class=\"s4\""), 1u) << size;
    }
}

TEST(HtmlPage, EntriesReadAheadOfAStopAreNotShownAsChecked)
{
    // Three entries in three cells, all decoded (as threads may decode ahead),
    // but the check stopped at the second: only the first has a row.
    page_fixture f;
    f.reported = false;
    add_row(&f.rows, bch_row("first.bin", 0, 1));
    damage_map_reset(f.map.get(), 100 * DAMAGE_MAP_MAX_CELLS); // cells of 100 bytes
    entry_header h{};
    h.stored_size = 16;
    for (uint64_t at : {1000, 2000, 3000}) {
        damage_map_entry(f.map.get(), &h, at, at + 80);
        damage_map_codewords(f.map.get(), at + 80, 16, 8, 0, 0, 1);
    }
    const std::string s = page_text(f.page());
    EXPECT_EQ(count_of(s, "class=\"s4\""), 2u);
    EXPECT_EQ(count_of(s, "(the entry where the check stopped)"), 1u);
    EXPECT_EQ(count_of(s, "(an entry after the stop)"), 1u);
    EXPECT_NE(s.find("The check stopped before the end"), std::string::npos);
}

TEST(HtmlPage, WorstTableHoldsTheHundredWorst)
{
    page_fixture f;
    damage_map_reset(f.map.get(), 1 << 20);
    char name[32];
    for (int i = 0; i < 250; i++) {
        std::snprintf(name, sizeof name, "e%03d", i);
        add_row(&f.rows, bch_row(name, static_cast<uint32_t>(i % 9), 2));
    }
    const std::string s = page_text(f.page());
    const std::string table = s.substr(s.find("<section id=\"worst\">"));
    EXPECT_EQ(count_of(table, "<tr><td>"), HTML_MAX_WORST);
    // The 27 rows with 8 of 8 and the 28 with 7 come first, in row order.
    EXPECT_LT(table.find(">e008<"), table.find(">e017<"));
    EXPECT_NE(table.find(">e007<"), std::string::npos);
    EXPECT_EQ(table.find(">e001<"), std::string::npos); // 1 of 8: not among the worst
    EXPECT_EQ(table.find(">e000<"), std::string::npos); // clean
}

// sum count * E[X | X <= t] for X ~ Binomial(bits, p), summed plainly.
double truncated_total(uint64_t count, uint64_t bits, int t, double p)
{
    double mass = 0, mean = 0;
    for (int j = 0; j <= t; j++) {
        const double n = static_cast<double>(bits);
        const double lp = std::lgamma(n + 1) - std::lgamma(j + 1.0) - std::lgamma(n - j + 1) +
                          j * std::log(p) + (n - j) * std::log1p(-p);
        mass += std::exp(lp);
        mean += j * std::exp(lp);
    }
    return static_cast<double>(count) * mean / mass;
}

TEST(HtmlExpected, FitRecoversTheRateOfTruncatedCodewords)
{
    // Low rates, where truncation hardly matters, and rates that put many
    // codewords near t, where k / N would be too low.
    for (double p : {1e-7, 1e-5, 3e-4, 8e-4}) {
        const risk_decoded_codewords g{1000000, 8 * 1024 + 120, 8, 8};
        const auto corrected = static_cast<uint64_t>(std::llround(truncated_total(g.count, g.bits, g.t, p)));
        const double fit = risk_fit_decoded(&g, 1, corrected).rate;
        EXPECT_NEAR(fit / p, 1.0, 1e-3) << p;
    }
    const risk_decoded_codewords g{10, 8312, 8, 8};
    EXPECT_EQ(risk_fit_decoded(&g, 1, 0).rate, 0.0);
}

} // namespace
