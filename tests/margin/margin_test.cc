// Codeword margin and progress: the risk level, the progress
// line's text and rate limit, and the checker's standard error on a real
// pseudo-terminal (shown, erased before messages and before the report).
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "check/options.h"
#include "check/output/progress.h"
#include "check/walk/measure.h"
#include "support/archive_maker.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/util.h"

namespace {

TEST(Margin, RiskLevelAndCount)
{
    struct {
        int t, level;
    } levels[] = {{1, 1}, {2, 2}, {3, 3}, {4, 3}, {5, 4}, {8, 6}, {12, 9}, {16, 12}, {31, 24},
                  {32, 24}};
    for (const auto &c : levels)
        EXPECT_EQ(margin_risk_level(c.t), c.level) << "t=" << c.t;

    uint64_t hist[33] = {};
    hist[0] = 100, hist[5] = 7, hist[6] = 3, hist[8] = 2, hist[9] = 50; // 9 > t: ignored
    EXPECT_EQ(codewords_at_risk(hist, 8), 5u);
    EXPECT_EQ(codewords_at_risk(hist, 6), 10u); // level 5
    uint64_t full[33];
    for (uint64_t &h : full)
        h = 1;
    EXPECT_EQ(codewords_at_risk(full, 32), 9u); // 24..32
    EXPECT_EQ(codewords_at_risk(full, 1), 1u);
}

std::string format(uint64_t done, uint64_t size, double seconds, const char *entry, int width,
                   size_t cap = 512)
{
    char buf[512];
    progress_format(buf, cap, done, size, seconds, entry, width);
    return buf;
}

TEST(ProgressLine, Text)
{
    struct {
        uint64_t done, size;
        double seconds;
        const char *entry;
        int width;
        const char *want;
    } cases[] = {
        {0, 0, 0, "", 80, "0 B of 0 B (0%), 0.0 MiB/s, --:-- left, "},
        {16, 1023, 0, "a", 80, "16 B of 1023 B (1%), 0.0 MiB/s, --:-- left, a"},
        {5 << 20, 10 << 20, 1, "docs/a.txt", 80,
         "5.0 MiB of 10.0 MiB (50%), 5.0 MiB/s, 0:01 left, docs/a.txt"},
        {1 << 20, 10ull << 30, 1, "x", 80, "1.0 MiB of 10.0 GiB (0%), 1.0 MiB/s, 2:50:39 left, x"},
        {1 << 20, 1ull << 50, 1, "x", 80, "1.0 MiB of 1.0 PiB (0%), 1.0 MiB/s, --:-- left, x"},
        // The file grew under the walk: never above 100%.
        {2048, 1536, 2, "x", 80, "2.0 KiB of 1.5 KiB (100%), 0.0 MiB/s, 0:00 left, x"},
        {1023 << 10, 1 << 20, 1, "x", 80, "1023.0 KiB of 1.0 MiB (99%), 1.0 MiB/s, 0:00 left, x"},
        // Control bytes of a name would move the cursor.
        {0, 0, 0, "a\tb\x1b[2J\x7f", 80, "0 B of 0 B (0%), 0.0 MiB/s, --:-- left, a?b?[2J?"},
        // Cut to width - 1 and to the buffer, never inside a UTF-8 character.
        {0, 0, 0, "abc", 20, "0 B of 0 B (0%), 0."},
        {0, 0, 0, "ab\xc3\xa9z", 44, "0 B of 0 B (0%), 0.0 MiB/s, --:-- left, ab"},
        {0, 0, 0, "ab\xc3\xa9z", 45, "0 B of 0 B (0%), 0.0 MiB/s, --:-- left, ab\xc3\xa9"},
        {0, 0, 0, "abc", 0, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(format(c.done, c.size, c.seconds, c.entry, c.width), c.want)
            << c.done << " " << c.size << " " << c.width;
    EXPECT_EQ(format(0, 0, 0, "abc", 80, 6), "0 B o");
}

// Everything the master side of a pty has to read, without waiting.
std::string drain(int master)
{
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd pfd{master, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0)
            break;
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

size_t count(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
        n++;
    return n;
}

// The progress functions themselves, with standard error on a pty.
TEST(ProgressLine, RateLimitedAndErased)
{
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_GE(dup2(slave, STDERR_FILENO), 0);

    auto t0 = std::chrono::steady_clock::now();
    progress_start(100000000, true);
    progress_entry("big.bin");
    for (uint64_t off = 0; off < 20000; off++)
        progress_position(off * 1000);
    auto burst = std::chrono::steady_clock::now() - t0;
    std::string first = drain(master);

    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for (int i = 0; i < 32; i++)
        progress_position(50000000);
    std::string second = drain(master);

    progress_clear();
    std::string cleared = drain(master);
    progress_finish(); // nothing shown: nothing written
    progress_position(60000000);
    std::string after = drain(master);

    dup2(saved, STDERR_FILENO);
    close(saved);
    close(slave);
    close(master);

    // The start draws at once; then at most one line per 100 ms.
    size_t allowed = 1 + static_cast<size_t>(burst / std::chrono::milliseconds(100));
    EXPECT_GE(count(first, "\r"), 1u);
    EXPECT_LE(count(first, "\r"), allowed) << first;
    EXPECT_EQ(first.rfind("\r0 B of 95.4 MiB (0%)", 0), 0u) << first;
    EXPECT_EQ(count(second, "\r"), 1u) << second;
    EXPECT_NE(second.find("\r47.7 MiB of 95.4 MiB (50%)"), std::string::npos) << second;
    EXPECT_NE(second.find(", big.bin\033[K"), std::string::npos) << second;
    EXPECT_EQ(cleared, "\r\033[K");
    EXPECT_EQ(after, "");
}

// ---- the checker on a pseudo-terminal ----

struct checked {
    int status;
    std::string out, err; // err: the pty's bytes, or the file's
};

checked check(const temp_dir &dir, std::vector<std::string> args, bool on_pty)
{
    args.insert(args.begin(), dir / "a.ondrax");
    run_options opt;
    opt.err_on_pty = on_pty;
    run_result r = run_check(args, opt);
    return {r.status, r.out, r.err};
}

const char erase[] = "\r\033[K";

// The text with every drawn segment cut out: a "\r" up to the last "\033[K"
// before the next "\r" or "\n" (a line drawn and erased, or a bare erase).
// *last receives the final segment cut.
std::string cut_drawn_lines(const std::string &s, std::string *last)
{
    std::string kept;
    size_t i = 0;
    while (i < s.size()) {
        size_t k = std::string::npos;
        if (s[i] == '\r') {
            size_t end = s.find_first_of("\r\n", i + 1);
            if (end == std::string::npos)
                end = s.size();
            if (end >= i + 4)
                k = s.rfind("\033[K", end - 3);
        }
        if (k != std::string::npos && k > i) {
            *last = s.substr(i, k + 3 - i);
            i = k + 3;
        } else {
            kept += s[i++];
        }
    }
    return kept;
}

TEST(ProgressTerminal, ShownThenErasedBeforeEveryMessage)
{
    struct {
        const char *name, *desc;
        std::vector<std::string> args;
        int messages; // lines the checker writes to standard error
    } cases[] = {
        {"clean", "header\nentry a bch=11 random=3000 seed=1 flips=2\nentry b random=10\nend\n",
         {}, 0},
        {"stored-size warning",
         "header\nentry short bch=5 random=300 seed=9 drop=1\nentry next bch=5 data=abc\nend\n",
         {}, 1},
        {"JSON verdict", "header\nentry bad bch=1 data=abc flip=0:0,0:1\nend\n", {"--json"}, 1},
        {"stop on a damaged header", "header\nentry a bch=1 data=abc\nentry b data=x crc=bad\nend\n",
         {}, 1},
        {"chunks on threads",
         "header\nentry big bch=23 random=900000 seed=2 flips=1\nentry s bch=1 data=abc\nend\n",
         {"--jobs", "3"}, 0},
        {"threads, then a stop",
         "header\nentry a bch=38 random=400000 seed=3\nentry b data=x crc=bad\nend\n",
         {"--jobs", "2"}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        make_archive(dir / "a.ondrax", c.desc);
        checked plain = check(dir, c.args, false);
        std::vector<std::string> with = c.args;
        with.push_back("--progress");
        checked shown = check(dir, with, true);
        checked quiet = check(dir, c.args, true);

        // The report and the exit status do not change.
        EXPECT_EQ(shown.status, plain.status);
        EXPECT_EQ(shown.out, plain.out);
        EXPECT_EQ(quiet.out, plain.out);

        // Without --progress the terminal gets the plain messages only (the
        // pty turns each line feed into CR LF).
        std::string crlf;
        for (char ch : plain.err) {
            if (ch == '\n')
                crlf += '\r';
            crlf += ch;
        }
        EXPECT_EQ(quiet.err, crlf);

        // With it: a line was drawn, every message starts on an erased line,
        // and the terminal is left erased once the walk is over.
        EXPECT_EQ(shown.err.rfind("\r", 0), 0u) << shown.err;
        EXPECT_NE(shown.err.find(" of "), std::string::npos) << shown.err;
        EXPECT_NE(shown.err.find(" MiB/s, "), std::string::npos) << shown.err;
        EXPECT_EQ(static_cast<int>(count(shown.err, "ondrax_check: ")), c.messages);
        for (size_t p = shown.err.find("ondrax_check: "); p != std::string::npos;
             p = shown.err.find("ondrax_check: ", p + 1)) {
            ASSERT_GE(p, 4u);
            EXPECT_EQ(shown.err.substr(p - 4, 4), erase) << shown.err;
        }
        // Taking out every drawn line and every erase leaves exactly the
        // messages, and the last of those segments is an erase.
        std::string last;
        EXPECT_EQ(cut_drawn_lines(shown.err, &last), crlf) << shown.err;
        EXPECT_EQ(last, erase);
        // Nothing from the line ever reaches standard output.
        EXPECT_EQ(shown.out.find('\r'), std::string::npos);
    }
}

} // namespace
