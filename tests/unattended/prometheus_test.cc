// Prometheus output: the exact text of a small run, label escaping, which
// entries are listed, the atomic file write, and a real node exporter that
// reads the file and serves the values of the JSON report.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "check/output/prometheus.h"
#include "check/risk/entry_risk.h"
#include "check/output/report.h"
#include "check/walk/measure.h"
#include "support/archive_maker.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

// What a FILE * writer produced.
template <typename F> std::string capture(F write)
{
    // The stream allocates buf and sets it and len when it is flushed or closed, so both are read
    // only after fclose. The string is built from the length, which keeps a zero byte the writer
    // may have put out, and it copies the bytes before free gives the buffer back.
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    write(f);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// A row as check_entry leaves it; the path is borrowed until the row is
// appended.
check_row make_row(const char *path, const char *status, int64_t corrected, uint64_t bits)
{
    check_row r{};
    // The row holds a plain pointer, so the caller's string must live until append_row returns. A
    // temporary such as std::to_string(i) in the same full expression lives just long enough.
    r.path = const_cast<char *>(path);
    r.status = status;
    r.stored_bits = bits;
    // -1 stands for "no count". It stays for no-ecc, uncorrectable and unreadable rows, whatever
    // the caller passed as corrected.
    r.corrected = -1;
    if (std::strcmp(status, "no-ecc") != 0) {
        r.poly = 44;
        r.t = 8;
    }
    // Only the two decoded states get a measurement. The rate is corrected bits over stored bits,
    // so 3 of 8000 gives 0.000375; bits must not be 0 for these rows.
    if (std::strcmp(status, "clean") == 0 || std::strcmp(status, "correctable") == 0) {
        r.measured = 1;
        r.corrected = corrected;
        r.ber = static_cast<double>(corrected) / static_cast<double>(bits);
    }
    return r;
}

// Tests state the verdict outright instead of having it worked out from rows and totals, so the
// two have to be kept consistent by hand. has_overall tells a measured rate of 0 from no
// measurement at all.
check_verdict verdict_of(double overall_ber, int has_overall, const char *status, int exit_status)
{
    check_verdict v{};
    v.overall_ber = overall_ber;
    v.has_overall = has_overall;
    v.status = status;
    v.exit_status = exit_status;
    return v;
}

// One row of each of four states, compared with the complete text. A changed help line, a new
// metric or a different order therefore fails here and needs the expected text changed with it.
TEST(PrometheusText, SmallRun)
{
    check_rows rows;
    append_row(&rows, make_row("a.bin", "clean", 0, 8000));
    append_row(&rows, make_row("b \"q\"\\\n.bin", "correctable", 3, 8000));
    append_row(&rows, make_row("c.bin", "uncorrectable", 0, 4000));
    append_row(&rows, make_row("d.bin", "no-ecc", 0, 800));
    check_totals totals;
    // These totals are set by hand to agree with the rows. total_bits counts the decoded entries
    // a.bin and b alone, 8000 + 8000 = 16000, which gives the 2000 stored bytes below; the 4000
    // bits of c.bin and the 800 of d.bin stay out. The overall rate is 3 / 16000 = 0.0001875.
    totals.entries = 4, totals.bch_entries = 3, totals.no_ecc = 1, totals.with_errors = 1;
    totals.uncorrectable = 1, totals.total_corrected = 3, totals.total_bits = 16000;
    totals.worst_entry = "b \"q\"\\\n.bin", totals.worst_ber = 3.0 / 8000;
    totals.codewords = 4, totals.at_risk_codewords = 1;
    check_options opts;
    check_verdict verdict = verdict_of(3.0 / 16000, 1, "fail", 3);
    check_report report{&opts, "/srv/a.ondrax", &rows, &totals, &verdict};
    prometheus_run run{"/srv/a.ondrax", 3, 1700000000.5, 0.25, &report};

    const char *l = "archive=\"/srv/a.ondrax\"";
    // The empty std::string in front makes each + a string concatenation; a literal plus the
    // pointer l would not compile. In the per-entry part, the uncorrectable c.bin comes before the
    // correctable entry although its row comes later, and the clean and the no-ecc row are not
    // listed.
    std::string want = std::string() +
        "# HELP ondrax_check_exit_status Exit status of the last check: 0 ok, 2 could not "
        "check, 3 data at risk.\n"
        "# TYPE ondrax_check_exit_status gauge\n"
        "ondrax_check_exit_status{" + l + "} 3\n"
        "# HELP ondrax_check_last_run_timestamp_seconds Unix time at which the last check "
        "ended.\n"
        "# TYPE ondrax_check_last_run_timestamp_seconds gauge\n"
        "ondrax_check_last_run_timestamp_seconds{" + l + "} 1700000000.5\n"
        "# HELP ondrax_check_duration_seconds Wall time of the last check in seconds.\n"
        "# TYPE ondrax_check_duration_seconds gauge\n"
        "ondrax_check_duration_seconds{" + l + "} 0.25\n"
        "# HELP ondrax_check_entries Entries checked, by kind: bch (BCH-protected) or no_ecc "
        "(stored without BCH).\n"
        "# TYPE ondrax_check_entries gauge\n"
        "ondrax_check_entries{" + l + ",kind=\"bch\"} 3\n"
        "ondrax_check_entries{" + l + ",kind=\"no_ecc\"} 1\n"
        "# HELP ondrax_check_uncorrectable_entries BCH entries that could not be decoded.\n"
        "# TYPE ondrax_check_uncorrectable_entries gauge\n"
        "ondrax_check_uncorrectable_entries{" + l + "} 1\n"
        "# HELP ondrax_check_corrected_bit_errors Bits corrected by the BCH decoder over all "
        "decoded entries.\n"
        "# TYPE ondrax_check_corrected_bit_errors gauge\n"
        "ondrax_check_corrected_bit_errors{" + l + "} 3\n"
        "# HELP ondrax_check_stored_bytes Stored bytes of the decoded entries; the BER counts 8 "
        "bits per byte.\n"
        "# TYPE ondrax_check_stored_bytes gauge\n"
        "ondrax_check_stored_bytes{" + l + "} 2000\n"
        "# HELP ondrax_check_ber Overall bit error rate: corrected bits / stored bits of the "
        "decoded entries.\n"
        "# TYPE ondrax_check_ber gauge\n"
        "ondrax_check_ber{" + l + "} 0.0001875\n"
        "# HELP ondrax_check_worst_entry_ber Highest bit error rate of one decoded entry.\n"
        "# TYPE ondrax_check_worst_entry_ber gauge\n"
        "ondrax_check_worst_entry_ber{" + l + "} 0.00037500000000000001\n"
        "# HELP ondrax_check_codewords Codewords decoded.\n"
        "# TYPE ondrax_check_codewords gauge\n"
        "ondrax_check_codewords{" + l + "} 4\n"
        "# HELP ondrax_check_at_risk_codewords Decoded codewords with ceil(3t/4) or more "
        "corrected bits.\n"
        "# TYPE ondrax_check_at_risk_codewords gauge\n"
        "ondrax_check_at_risk_codewords{" + l + "} 1\n"
        "# HELP ondrax_check_entry_ber Bit error rate of a correctable entry (the 100 worst "
        "entries with corrections or failures).\n"
        "# TYPE ondrax_check_entry_ber gauge\n"
        "ondrax_check_entry_ber{" + l + ",entry=\"b \\\"q\\\"\\\\\\n.bin\"} 0.00037500000000000001\n"
        "# HELP ondrax_check_entry_uncorrectable 1 for an uncorrectable entry, 0 for a "
        "correctable one (the 100 worst entries with corrections or failures).\n"
        "# TYPE ondrax_check_entry_uncorrectable gauge\n"
        "ondrax_check_entry_uncorrectable{" + l + ",entry=\"c.bin\"} 1\n"
        "ondrax_check_entry_uncorrectable{" + l + ",entry=\"b \\\"q\\\"\\\\\\n.bin\"} 0\n";
    EXPECT_EQ(capture([&](FILE *f) { write_prometheus_metrics(f, &run); }), want);

    // Without a report (the run stopped early) only the run's own metrics.
    run.report = nullptr;
    // The full text up to the entries family holds three families: exit status, end time and
    // duration. These come from the run itself, so the shorter output must be exactly that prefix,
    // with nothing after it.
    std::string early = capture([&](FILE *f) { write_prometheus_metrics(f, &run); });
    EXPECT_EQ(early, want.substr(0, want.find("# HELP ondrax_check_entries")));
}

// With --risk: the pool's figures after the summary ones, and the listed
// entries' UBER last; without the option, or with nothing pooled, none.
TEST(PrometheusText, RiskFigures)
{
    check_rows rows;
    append_row(&rows, make_row("a.bin", "correctable", 2, 8000));
    append_row(&rows, make_row("b.bin", "uncorrectable", 0, 4000));
    // The entry's own figure is made from its row.
    char entry_uber[64];
    // The expected text is made from an identical row with 17 significant digits, enough to tell
    // any two doubles apart. The test thus checks that the writer passes the figure on unchanged,
    // not that the risk calculation is right.
    std::snprintf(entry_uber, sizeof entry_uber, "%.17g",
                  row_risk_figures(make_row("a.bin", "correctable", 2, 8000)).uber);
    check_totals totals;
    totals.bch_entries = 2, totals.uncorrectable = 1, totals.with_errors = 1;
    totals.total_corrected = 2, totals.total_bits = 8000;
    totals.worst_entry = "a.bin", totals.worst_ber = 2.0 / 8000;
    totals.risk.has = 1;
    // Powers of two have exact binary values, so the expected decimals are fixed: 2^-10 is
    // 0.0009765625 and 2^-36 prints as 1.4551915228366852e-11.
    totals.risk.rber_upper = 0x1p-10, totals.risk.uber = 0x1p-36;
    totals.risk.expected_failed = 0.125, totals.risk.expected_at_risk = 0.5;
    totals.risk.uber_lower = 0x1p-40;
    check_options opts;
    opts.risk = 1;
    check_verdict verdict = verdict_of(2.0 / 8000, 1, "fail", 3);
    check_report report{&opts, "/a", &rows, &totals, &verdict};
    prometheus_run run{"/a", 3, 1.5, 0.25, &report};
    std::string text = capture([&](FILE *f) { write_prometheus_metrics(f, &run); });
    const std::string want[] = {
        "# TYPE ondrax_check_rber_upper gauge\nondrax_check_rber_upper{archive=\"/a\"} 0.0009765625\n",
        "# TYPE ondrax_check_uber gauge\nondrax_check_uber{archive=\"/a\"} 1.4551915228366852e-11\n",
        "# TYPE ondrax_check_expected_failed_codewords gauge\n"
        "ondrax_check_expected_failed_codewords{archive=\"/a\"} 0.125\n",
        "# TYPE ondrax_check_expected_at_risk_codewords gauge\n"
        "ondrax_check_expected_at_risk_codewords{archive=\"/a\"} 0.5\n",
        "# TYPE ondrax_check_uber_lower gauge\n"
        "ondrax_check_uber_lower{archive=\"/a\"} 9.0949470177292824e-13\n",
        "# TYPE ondrax_check_entry_uber gauge\n"
        "ondrax_check_entry_uber{archive=\"/a\",entry=\"a.bin\"} " + std::string(entry_uber) +
            "\n",
    };
    // The brace makes this match the sample and not the HELP or TYPE line of the same family. Its
    // position marks the end of the summary figures, which the risk figures must follow.
    size_t at = text.find("ondrax_check_at_risk_codewords{");
    ASSERT_NE(at, std::string::npos);
    for (const std::string &w : want) {
        size_t p = text.find(w);
        EXPECT_NE(p, std::string::npos) << w << "\n" << text;
        // This compares each figure with the summary only, not with its neighbours, so the order
        // within want is not checked. A figure that is missing gives npos, which is greater than
        // any position; the check before this one catches that case.
        EXPECT_GT(p, at) << w;
    }
    EXPECT_EQ(text.find("entry_uber{archive=\"/a\",entry=\"b.bin\"}"), std::string::npos);
    // From the first per-entry UBER sample to the end of the text no further HELP line may come,
    // so no other family follows it.
    EXPECT_EQ(text.substr(text.find("ondrax_check_entry_uber{")).find("# HELP"),
              std::string::npos); // the last family

    // The report points to totals and opts, so changing them here changes the next output without
    // building a new report. First the option is on with nothing pooled, then there is a pool with
    // the option off; each alone must silence the figures.
    totals.risk.has = 0;
    std::string empty = capture([&](FILE *f) { write_prometheus_metrics(f, &run); });
    EXPECT_EQ(empty.find("rber_upper"), std::string::npos);
    // The short word covers the pool's uber and uber_lower and the per-entry entry_uber in one
    // search. It does not occur in rber_upper, which needs the search of its own above.
    EXPECT_EQ(empty.find("uber"), std::string::npos);
    totals.risk.has = 1;
    opts.risk = 0;
    std::string off = capture([&](FILE *f) { write_prometheus_metrics(f, &run); });
    EXPECT_EQ(off.find("uber"), std::string::npos);
}

// With a single unprotected entry nothing was decoded, so there is no rate to give. The BER
// families must be missing altogether, since a 0 would read as a measured, error-free archive.
TEST(PrometheusText, NoMeasurementLeavesBerOut)
{
    check_rows rows;
    append_row(&rows, make_row("d.bin", "no-ecc", 0, 800));
    check_totals totals;
    totals.entries = 1, totals.no_ecc = 1;
    check_options opts;
    check_verdict verdict = verdict_of(0, 0, "ok", 0);
    check_report report{&opts, "/a", &rows, &totals, &verdict};
    prometheus_run run{"/a", 0, 1, 1, &report};
    std::string text = capture([&](FILE *f) { write_prometheus_metrics(f, &run); });
    EXPECT_NE(text.find("ondrax_check_entries{archive=\"/a\",kind=\"no_ecc\"} 1\n"),
              std::string::npos);
    // The names are searched with a space after them, as they stand in the HELP and TYPE lines, so
    // this finds a family's header even if it has no samples. The space also keeps
    // ondrax_check_ber from matching a longer name.
    for (const char *absent : {"ondrax_check_ber", "ondrax_check_worst_entry_ber",
                               "ondrax_check_entry_ber", "ondrax_check_entry_uncorrectable"})
        EXPECT_EQ(text.find(std::string(absent) + " "), std::string::npos) << absent;
}

// With --keep-going the unreadable entries and bytes follow the codeword
// figures (0 when every read succeeded); an unreadable entry gets no
// per-entry series.  Without the option neither family appears.
TEST(PrometheusText, UnreadableWithKeepGoing)
{
    check_rows rows;
    append_row(&rows, make_row("a.bin", "clean", 0, 8000));
    append_row(&rows, make_row("u.bin", "unreadable", 0, 8000));
    // An unreadable row has its read errors beside the rows; it is neither
    // correctable nor uncorrectable, and gets no per-entry metric.
    row_unreadable ru{};
    // The index into rows, counted from 0: row 1 is u.bin. The bits in the totals below are those
    // of a.bin alone, because u.bin was not decoded.
    ru.row = 1;
    ru.bytes = 512;
    rows.unreadable.push_back(ru);
    check_totals totals;
    totals.entries = 2, totals.bch_entries = 2, totals.total_bits = 8000;
    totals.unreadable = 1, totals.unreadable_bytes = 512;
    check_options opts;
    opts.keep_going = 1;
    check_verdict verdict = verdict_of(0, 1, "fail", 3);
    check_report report{&opts, "/a", &rows, &totals, &verdict};
    prometheus_run run{"/a", 3, 1, 1, &report};
    std::string text = capture([&](FILE *f) { write_prometheus_metrics(f, &run); });
    // The expected text is compared with the very end of the output. That fixes the place of the
    // two families right after the at-risk codewords and also shows that no per-entry family
    // follows them.
    const std::string tail =
        "ondrax_check_at_risk_codewords{archive=\"/a\"} 0\n"
        "# HELP ondrax_check_unreadable_entries BCH entries with bytes that could not be read "
        "(media errors).\n"
        "# TYPE ondrax_check_unreadable_entries gauge\n"
        "ondrax_check_unreadable_entries{archive=\"/a\"} 1\n"
        "# HELP ondrax_check_unreadable_bytes Stored bytes that could not be read (media "
        "errors).\n"
        "# TYPE ondrax_check_unreadable_bytes gauge\n"
        "ondrax_check_unreadable_bytes{archive=\"/a\"} 512\n";
    // Sizes are unsigned: with a text shorter than tail the subtraction below would wrap around
    // and substr would throw, so the test stops here instead.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

    opts.keep_going = 0;
    text = capture([&](FILE *f) { write_prometheus_metrics(f, &run); });
    EXPECT_EQ(text.find("unreadable"), std::string::npos) << text;
}

TEST(PrometheusText, LabelValues)
{
    // The expected values include the surrounding quotes, which the function writes itself.
    // Backslash, quote and newline are escaped. Each byte that is not part of valid UTF-8 becomes
    // one U+FFFD (ef bf bd): the two bytes c0 80 give two of them, and the unfinished e2 82 at the
    // end gives two as well.
    struct {
        const char *in, *out;
    } cases[] = {
        {"plain/path.bin", "\"plain/path.bin\""},
        {"a\\b\"c\nd\te", "\"a\\\\b\\\"c\\nd\te\""},          // tab stays as is
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6\""},
        {"x\xffy", "\"x\xef\xbf\xbdy\""},                     // not UTF-8
        {"\xc0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\""},           // overlong zero
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""}, // surrogate
        {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""}, // > U+10FFFF
        {"end\xe2\x82", "\"end\xef\xbf\xbd\xef\xbf\xbd\""},     // cut short at the end
    };
    for (const auto &c : cases)
        EXPECT_EQ(capture([&](FILE *f) { prometheus_write_label_value(f, c.in); }), c.out)
            << c.in;
}

// Which entries get per-entry samples, in order.
std::vector<std::string> listed(const std::string &text)
{
    std::vector<std::string> names;
    // The uncorrectable family is the one to read, as it has a sample for correctable entries (0)
    // and uncorrectable ones (1) alike. The archive name is part of the key, so the run must be
    // for "/a".
    const std::string key = "ondrax_check_entry_uncorrectable{archive=\"/a\",entry=\"";
    for (size_t p = text.find(key); p != std::string::npos; p = text.find(key, p + 1)) {
        size_t b = p + key.size();
        // The name is taken up to the next quote, so this suits entry names without a quote in
        // them; an escaped one would cut the name short.
        names.push_back(text.substr(b, text.find('"', b) - b));
    }
    return names;
}

// The totals are left as constructed, so the list can only come from the rows. The rows stand in
// rising order of BER with the uncorrectable ones near the end, so output in row order would fail.
TEST(PrometheusText, AtMostTheHundredWorstEntries)
{
    check_rows rows;
    // 150 correctable entries with BER rising with the index, two clean, two
    // uncorrectable after them, and one name stored twice.
    for (int i = 0; i < 150; i++)
        append_row(&rows, make_row(("e" + std::to_string(i)).c_str(), "correctable", i + 1, 100000));
    append_row(&rows, make_row("clean", "clean", 0, 100000));
    append_row(&rows, make_row("u1", "uncorrectable", 0, 100000));
    // This second e149 has 1 corrected bit against 150 in the first. It must not push the first
    // one from its place at the head of the correctable entries.
    append_row(&rows, make_row("e149", "correctable", 1, 100000));
    append_row(&rows, make_row("u2", "uncorrectable", 0, 100000));
    check_totals totals;
    check_options opts;
    check_verdict verdict = verdict_of(0, 1, "fail", 3);
    check_report report{&opts, "/a", &rows, &totals, &verdict};
    prometheus_run run{"/a", 3, 1, 1, &report};
    std::string text = capture([&](FILE *f) { write_prometheus_metrics(f, &run); });
    std::vector<std::string> names = listed(text);
    // The loop and the two lines below index into names, so a wrong count has to end the test
    // here.
    ASSERT_EQ(names.size(), PROMETHEUS_MAX_ENTRIES);
    EXPECT_EQ(names[0], "u1");
    EXPECT_EQ(names[1], "u2");
    // After the two uncorrectable entries the rates fall: position 2 is e149, position 3 is e148,
    // and with a limit of 100 the last position, 99, is e52.
    for (size_t i = 2; i < names.size(); i++)
        EXPECT_EQ(names[i], "e" + std::to_string(149 - (i - 2))) << i;
    EXPECT_EQ(text.find("entry=\"clean\""), std::string::npos);
    // The BER series cover the same correctable entries.
    size_t ber_lines = 0;
    // The brace restricts the count to samples; HELP and TYPE lines have a space after the name.
    // The two uncorrectable entries take places in the list but have no rate, hence the limit less
    // 2.
    for (size_t p = text.find("ondrax_check_entry_ber{"); p != std::string::npos;
         p = text.find("ondrax_check_entry_ber{", p + 1))
        ber_lines++;
    EXPECT_EQ(ber_lines, PROMETHEUS_MAX_ENTRIES - 2);
}

TEST(PrometheusFile, AtomicReplaceWithMode0644)
{
    temp_dir dir;
    check_rows rows;
    check_totals totals;
    check_options opts;
    check_verdict verdict = verdict_of(0, 0, "ok", 0);
    check_report report{&opts, "/a", &rows, &totals, &verdict};
    prometheus_run metrics{"/a", 0, 1, 1, &report};
    std::string path = dir / "x.prom";
    write_file(path, "old\n");
    // Under this mask a file created in the usual way would end up without group and other
    // permissions, so 0644 can only result if the writer sets the mode itself. The mask belongs to
    // the whole process and is put back before the first ASSERT, which could leave the test early.
    mode_t old_mask = umask(077);
    int rc = write_prometheus_file(path.c_str(), &metrics);
    umask(old_mask);
    ASSERT_EQ(rc, 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // st_mode also holds the file type; the mask keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(read_file(path), capture([&](FILE *f) { write_prometheus_metrics(f, &metrics); }));
    // -A lists dot files too, so a temporary file left beside the target would show up whatever
    // its name.
    run_result ls = run({"ls", "-A", dir.path()});
    EXPECT_EQ(ls.out, "x.prom\n");

    // A directory as the target, with or without a trailing slash: -1,
    // EISDIR, nothing left in it or beside it.
    std::string sub = dir / "sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    for (const std::string &target : {sub, sub + "/"}) {
        // errno is cleared first so that a value left by an earlier call cannot pass for the one
        // expected.
        errno = 0;
        EXPECT_EQ(write_prometheus_file(target.c_str(), &metrics), -1) << target;
        EXPECT_EQ(errno, EISDIR) << target << ": " << std::strerror(errno);
        EXPECT_EQ(run({"ls", "-A", dir.path()}).out, "sub\nx.prom\n");
        EXPECT_EQ(run({"ls", "-A", sub}).out, "");
    }
    // A parent directory that does not exist is reported to the caller as ENOENT; the writer does
    // not create it.
    errno = 0;
    EXPECT_EQ(write_prometheus_file((dir / "missing/x.prom").c_str(), &metrics), -1);
    EXPECT_EQ(errno, ENOENT);
}

// ---- The node exporter reads the file and serves the JSON report's values.

bool have(const char *program)
{
    // "command -v" is built into the shell and has no program file to rely on, hence sh -c. The
    // name goes into the command unquoted, so it must be a plain word. Within this namespace the
    // function hides the have() of process.h.
    return run({"sh", "-c", std::string("command -v ") + program}).status == 0;
}

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port()
{
    // The port in the zeroed address is 0, which asks the kernel to pick a free one; getsockname
    // then tells which. Once the socket is closed another process may take the port, so the caller
    // has to be ready to try again.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (s >= 0)
            close(s);
        return -1;
    }
    close(s);
    return ntohs(a.sin_port);
}

// One HTTP GET of /metrics; "" when nothing answers.
std::string scrape(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        // HTTP/1.0 keeps the reply simple: it comes without chunk sizes between the samples, and
        // the server closes the connection at its end, which is how the read loop below knows it
        // is complete.
        const char req[] = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (write(s, req, sizeof req - 1) == static_cast<ssize_t>(sizeof req - 1)) {
            char buf[65536];
            for (ssize_t n; (n = read(s, buf, sizeof buf)) > 0;)
                reply.append(buf, static_cast<size_t>(n));
        }
    }
    close(s);
    return reply;
}

// The samples of one scrape: "name{labels}" -> value, for ondrax_check_*
// and the collector's own error flag.
std::map<std::string, double> samples(const std::string &body)
{
    std::map<std::string, double> out;
    size_t p = 0;
    while (p < body.size()) {
        size_t e = body.find('\n', p);
        // A last line without a newline is taken up to the end of the body, and p then moves to
        // the end, so the loop stops.
        std::string line = body.substr(p, e == std::string::npos ? std::string::npos : e - p);
        p = e == std::string::npos ? body.size() : e + 1;
        // rfind with position 0 can only match at the start of the line, so this is a test for the
        // prefix. It drops the HTTP header, the HELP and TYPE lines and the exporter's other
        // metrics.
        if (line.rfind("ondrax_check_", 0) != 0 && line.rfind("node_textfile_scrape_error", 0) != 0)
            continue;
        // The value follows the last space, since label values may have spaces of their own. The
        // line ondrax_check_entries{archive="/a b"} 4 gives the key up to the closing brace and
        // the value 4.
        size_t sp = line.rfind(' ');
        out[line.substr(0, sp)] = std::strtod(line.c_str() + sp + 1, nullptr);
    }
    return out;
}

// The number after "key": in text, from position from on.
double json_number(const std::string &text, const std::string &key, size_t from = 0)
{
    // The quotes in the pattern keep uber from matching uber_lower. The 4 added to the key's
    // length below skips two quotes, the colon and the space. The first match from the given
    // position on counts, so the caller selects the object by where it starts the search.
    size_t p = text.find("\"" + key + "\": ", from);
    EXPECT_NE(p, std::string::npos) << key;
    return p == std::string::npos ? -1 : std::strtod(text.c_str() + p + key.size() + 4, nullptr);
}

TEST(NodeExporter, ScrapeServesTheJsonValues)
{
    if (!have("prometheus-node-exporter"))
        GTEST_SKIP() << "prometheus-node-exporter not found (Debian package "
                        "prometheus-node-exporter)";
    temp_dir dir;
    std::string archive = dir / "set1.ondrax";
    // The entries cover the cases compared below: report.txt and beach.jpg have flipped bits that
    // can be corrected, notes.md is protected and undamaged, lost.jpg has too many flips in one
    // block, and theme.flac has no BCH. If the archive cannot be made, the test ends here.
    ASSERT_NO_FATAL_FAILURE(make_archive(
        archive, "header\n"
                 "entry docs/report.txt bch=44 random=20000 seed=11 flips=2 flipseed=1\n"
                 "entry docs/notes.md bch=23 random=3000 seed=12\n"
                 "entry photos/beach.jpg bch=38 random=50000 seed=13 flips=1 flipseed=2 blocks=3\n"
                 "entry photos/lost.jpg bch=44 random=3000 seed=16 flips=12 blocks=1\n"
                 "entry music/theme.flac random=12000 seed=15\n"
                 "end\n"));
    std::string textfiles = dir / "textfiles";
    ASSERT_EQ(mkdir(textfiles.c_str(), 0755), 0);
    // One run writes both the JSON and the metrics file, so the two must agree exactly. The
    // exporter's textfile collector reads files whose names end in .prom.
    run_result check = run({ONDRAX_CHECK_BIN, archive, "--json", "--margin", "--risk",
                            "--prometheus", textfiles + "/ondrax_check-set1.prom"});
    ASSERT_EQ(check.status, 3) << check.err; // photos/lost.jpg is uncorrectable
    const std::string &json = check.out;

    std::map<std::string, double> got;
    // A new attempt is made only when the exporter ended before it answered, as happens when the
    // port was taken in the meantime.
    for (int attempt = 0; attempt < 3 && got.empty(); attempt++) {
        int port = free_port();
        ASSERT_GT(port, 0);
        std::string log = dir / "exporter.log";
        pid_t pid = spawn({"prometheus-node-exporter",
                           "--web.listen-address=127.0.0.1:" + std::to_string(port),
                           "--collector.disable-defaults", "--collector.textfile",
                           "--collector.textfile.directory=" + textfiles},
                          "", log, log);
        ASSERT_GT(pid, 0);
        std::string body;
        // The exporter needs time to start listening: up to 100 tries with 100 ms between them,
        // about ten seconds.
        for (int i = 0; i < 100 && body.empty(); i++) {
            body = scrape(port);
            if (body.empty()) {
                int st;
                if (waitpid(pid, &st, WNOHANG) == pid) { // lost the port: try another
                    // waitpid has already reaped the child, so its number may belong to another
                    // process by now. The -1 marks it as gone for the checks on pid below, which
                    // must hold before kill: kill(-1, ...) would signal every process it may.
                    pid = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        // The exporter is stopped and reaped before the results are looked at, so a failing ASSERT
        // does not leave it running.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        got = samples(body);
        // An exporter that was still running but served no samples would do the same on another
        // port, so this fails at once and shows the reply and the log.
        if (pid > 0) {
            ASSERT_FALSE(got.empty()) << body << read_file(log);
        }
    }
    ASSERT_FALSE(got.empty());

    // A missing sample is a failure of its own, never a 0 that happens to match.
    auto value = [&](const std::string &key) {
        auto it = got.find(key);
        if (it == got.end()) {
            ADD_FAILURE() << "no sample " << key;
            return -1.0;
        }
        return it->second;
    };
    EXPECT_EQ(value("node_textfile_scrape_error"), 0);
    // The brace is left open on purpose: each key below is completed with "}" or with a further
    // label.
    const std::string a = "{archive=\"" + archive + "\"";
    // Keys such as uber also occur in the rows, so the search for a total starts at the totals
    // object.
    size_t totals = json.find("\"totals\"");
    auto total = [&](const char *key) { return json_number(json, key, totals); };
    EXPECT_EQ(value("ondrax_check_exit_status" + a + "}"), check.status);
    EXPECT_EQ(value("ondrax_check_entries" + a + ",kind=\"bch\"}"), total("bch_entries"));
    EXPECT_EQ(value("ondrax_check_entries" + a + ",kind=\"no_ecc\"}"), total("no_ecc"));
    EXPECT_EQ(value("ondrax_check_uncorrectable_entries" + a + "}"), total("uncorrectable"));
    EXPECT_EQ(value("ondrax_check_corrected_bit_errors" + a + "}"), total("total_corrected"));
    // The metric is in bytes and the JSON figure in bits.
    EXPECT_EQ(8 * value("ondrax_check_stored_bytes" + a + "}"), total("total_bits"));
    EXPECT_EQ(value("ondrax_check_ber" + a + "}"), total("overall_ber"));
    EXPECT_EQ(value("ondrax_check_worst_entry_ber" + a + "}"), total("worst_ber"));
    EXPECT_EQ(value("ondrax_check_codewords" + a + "}"), total("codewords"));
    EXPECT_EQ(value("ondrax_check_at_risk_codewords" + a + "}"), total("at_risk_codewords"));
    // The risk keys of the totals are the last ones, after their margin keys.
    size_t pool = json.find("\"risk\": {", totals);
    ASSERT_NE(pool, std::string::npos);
    for (const char *key : {"rber_upper", "uber"})
        EXPECT_EQ(value(std::string("ondrax_check_") + key + a + "}"), json_number(json, key, pool))
            << key;
    EXPECT_EQ(value("ondrax_check_expected_failed_codewords" + a + "}"),
              json_number(json, "expected_failed_codewords", pool));
    EXPECT_EQ(value("ondrax_check_expected_at_risk_codewords" + a + "}"),
              json_number(json, "expected_at_risk_codewords", pool));
    // The JSON is not compared for the duration; it is enough that the sample was served. The end
    // time is checked against the clock, with a minute's leeway for the exporter's start.
    EXPECT_GT(got.count("ondrax_check_duration_seconds" + a + "}"), 0u);
    double now = static_cast<double>(std::time(nullptr));
    EXPECT_NEAR(value("ondrax_check_last_run_timestamp_seconds" + a + "}"), now, 60);

    for (const char *entry : {"docs/report.txt", "photos/beach.jpg"}) {
        // The search starts at the row's own path, so the first "ber" and "uber" after it are the
        // ones of this row.
        size_t row = json.find(std::string("{\"path\": \"") + entry + "\"");
        ASSERT_NE(row, std::string::npos) << entry;
        std::string e = a + ",entry=\"" + entry + "\"}";
        EXPECT_EQ(value("ondrax_check_entry_ber" + e), json_number(json, "ber", row)) << entry;
        EXPECT_EQ(got.count("ondrax_check_entry_uncorrectable" + e), 1u) << entry;
        EXPECT_EQ(value("ondrax_check_entry_uncorrectable" + e), 0) << entry;
        EXPECT_EQ(value("ondrax_check_entry_uber" + e), json_number(json, "uber", row)) << entry;
    }
    // An entry that could not be decoded is served with the flag 1 and without any rate. The
    // undamaged notes.md, checked last, has no sample in the flag's family at all.
    std::string lost = a + ",entry=\"photos/lost.jpg\"}";
    EXPECT_EQ(value("ondrax_check_entry_uncorrectable" + lost), 1);
    EXPECT_EQ(got.count("ondrax_check_entry_ber" + lost), 0u);
    EXPECT_EQ(got.count("ondrax_check_entry_uber" + lost), 0u);
    EXPECT_EQ(got.count("ondrax_check_entry_uncorrectable" + a + ",entry=\"docs/notes.md\"}"), 0u);
}

} // namespace
