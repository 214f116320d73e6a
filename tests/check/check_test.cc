// Option parsing, threshold values, the verdict table, the masking of
// names for a terminal, and memory that runs out inside the codec.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bch/alloc.h"
#include "check/check.h"
#include "check/options.h"
#include "check/output/progress.h"
#include "check/output/terminal.h"
#include "check/walk/measure.h"
#include "check/walk/verdict.h"
#include "support/archive_maker.h"
#include "support/temp_dir.h"
#include "util/util.h"

namespace {

TEST(ParseBerValue, StrtodRules)
{
    // Read as text, return code, parsed value. The grammar is wider than plain decimals: empty
    // text counts as 0, and leading blanks, hex floats and "-0.0" pass. Blanks alone, trailing
    // characters, negatives, nan, infinities and the overflowing "1e999" are refused.
    struct {
        const char *text;
        int ok;
        double value;
    } cases[] = {
        {"0", 0, 0},        {"", 0, 0},           {"-0.0", 0, -0.0},  {"1e-6", 0, 1e-6},
        {"  2.5", 0, 2.5},  {"0x1p-10", 0, 0x1p-10}, {"1E3", 0, 1000}, {"-0.5", -1, 0},
        {"1e-3x", -1, 0},   {"nan", -1, 0},       {"inf", -1, 0},     {"-inf", -1, 0},
        {"abc", -1, 0},     {" ", -1, 0},         {"1 ", -1, 0},      {"1e999", -1, 0},
    };
    for (const auto &c : cases) {
        // 42 is a sentinel that appears in no row: finding it again after a refusal proves that
        // the parser left the output alone.
        double v = 42;
        EXPECT_EQ(parse_ber_value(c.text, &v), c.ok) << "'" << c.text << "'";
        // -0.0 compares equal to 0, so this does not check the sign of a parsed zero.
        EXPECT_EQ(v, c.ok == 0 ? c.value : 42) << "'" << c.text << "'";
    }
}

// Result of one parser run, holding only data that stays valid after the argument strings are
// gone.
struct parsed {
    int status;
    // After parse() the path is either null or the literal "set", so a test can ask whether a path
    // was given but not which one.
    check_options opts;
    std::string err;
    std::string prometheus; // the --prometheus value, copied
};

// Takes the arguments by value because the parser needs writable char pointers. Those pointers
// lead into this local vector, which dies on return.
parsed parse(std::vector<std::string> args)
{
    // The program name must go in before the pointers are collected below, since inserting moves
    // the strings and would leave earlier pointers stale.
    args.insert(args.begin(), "ondrax_check");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    parsed p;
    progname = "ondrax_check";
    // Capture has to start before the parser runs and end right after it; gtest allows only one
    // stderr capture at a time.
    testing::internal::CaptureStderr();
    // No null pointer follows the last argument here, so the parser has to stop by the count and
    // must not look for a terminator.
    p.status = parse_check_options(static_cast<int>(argv.size()), argv.data(), &p.opts);
    p.err = testing::internal::GetCapturedStderr();
    // The options borrow from args: keep only what outlives them.
    p.opts.path = p.opts.path ? "set" : nullptr;
    // Building a std::string from a null pointer is undefined, so the copy is made only when the
    // option was given; otherwise the string stays empty.
    if (p.opts.prometheus)
        p.prometheus = p.opts.prometheus;
    // The pointer led into args, so it is cleared once the text has been copied. Tests read
    // parsed::prometheus instead.
    p.opts.prometheus = nullptr;
    return p;
}

// Only the first line of the usage text is spelled out; the rest is checked by its number of
// lines.
const std::string usage_head =
    "usage: ondrax_check <path> [selector...] [--json] [--warn-ber <value>] [--fail-ber <value>]\n";

TEST(Options, Errors)
{
    // Parsing stops at the first error from the left: "--fail-ber=abc --bogus" reports the bad
    // value, and the reverse order reports the unknown option. A lone "-" is an unknown option and
    // not a selector. Options without a path give the usage text alone.
    struct {
        std::vector<std::string> args;
        std::string first_line; // "" for the usage text alone
    } cases[] = {
        {{}, ""},
        {{"--json"}, ""},
        {{"--warn-ber=1"}, ""},
        {{"--help"}, "ondrax_check: unknown option '--help'\n"},
        {{"a", "-"}, "ondrax_check: unknown option '-'\n"},
        {{"a", "-h"}, "ondrax_check: unknown option '-h'\n"},
        {{"a", "--jsn"}, "ondrax_check: unknown option '--jsn'\n"},
        {{"a", "--warn-ber"}, "ondrax_check: --warn-ber needs a value\n"},
        {{"a", "--fail-ber"}, "ondrax_check: --fail-ber needs a value\n"},
        {{"a", "--warn-ber", "-0.5"}, "ondrax_check: bad --warn-ber value '-0.5'\n"},
        {{"a", "--fail-ber=abc", "--bogus"}, "ondrax_check: bad --fail-ber value 'abc'\n"},
        {{"--bogus", "--fail-ber=abc"}, "ondrax_check: unknown option '--bogus'\n"},
        {{"a", "--warn-uber"}, "ondrax_check: --warn-uber needs a value\n"},
        {{"a", "--fail-uber=1e-15x"}, "ondrax_check: bad --fail-uber value '1e-15x'\n"},
        {{"a", "--warn-uber", "inf"}, "ondrax_check: bad --warn-uber value 'inf'\n"},
        {{"a", "--risk=1"}, "ondrax_check: unknown option '--risk=1'\n"},
    };
    for (const auto &c : cases) {
        parsed p = parse(c.args);
        EXPECT_EQ(p.status, 1);
        // Two kinds of error print the usage text: a missing path, with no message before it, and
        // an unknown option. A missing or bad value gives its one line and nothing else.
        bool with_usage = c.first_line.empty() || c.first_line.find("unknown") != std::string::npos;
        EXPECT_EQ(p.err.substr(0, c.first_line.size()), c.first_line);
        std::string rest = p.err.substr(c.first_line.size());
        if (with_usage) {
            EXPECT_EQ(rest.substr(0, usage_head.size()), usage_head);
            // This counts the newlines of the whole usage text, its first line included, so adding
            // or removing a usage line means changing this number.
            EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 14);
        } else {
            EXPECT_EQ(rest, "");
        }
    }
}

TEST(Options, MixedOrder)
{
    // The first argument that is neither an option nor an option's value is the path, and later
    // ones are selectors, even with options between them. Here "1e-6" belongs to --warn-ber, which
    // leaves sel1 and sel2.
    parsed p = parse({"a.ondrax", "--json", "sel1", "--warn-ber", "1e-6", "sel2"});
    ASSERT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "");
    EXPECT_TRUE(p.opts.json);
    EXPECT_TRUE(p.opts.warn_ber_set);
    EXPECT_EQ(p.opts.warn_ber, 1e-6);
    EXPECT_FALSE(p.opts.fail_ber_set);
    EXPECT_EQ(p.opts.selector_count, 2);

    // The last --warn-ber wins: 1e-3, then 1e-5, then the empty value, which parses as 0. The "0"
    // after --fail-ber is taken as its value and so is not counted as a selector.
    p = parse({"--warn-ber=1e-3", "x", "--warn-ber=1e-5", "--fail-ber", "0", "--warn-ber="});
    ASSERT_EQ(p.status, 0);
    EXPECT_EQ(p.opts.warn_ber, 0);
    // Zero is a valid threshold, so the separate flag is what tells "--fail-ber 0" from an option
    // that was not given.
    EXPECT_TRUE(p.opts.fail_ber_set);
    EXPECT_EQ(p.opts.fail_ber, 0);
    EXPECT_EQ(p.opts.selector_count, 0);
}

TEST(MarginOptions, ExactNamesOnly)
{
    parsed p = parse({"a.ondrax", "--margin", "--json"});
    ASSERT_EQ(p.status, 0);
    EXPECT_TRUE(p.opts.margin);
    EXPECT_FALSE(p.opts.progress);
    p = parse({"--progress", "a.ondrax"});
    ASSERT_EQ(p.status, 0);
    EXPECT_TRUE(p.opts.progress);
    EXPECT_FALSE(p.opts.margin);
    EXPECT_EQ(p.err, "");

    p = parse({"a.ondrax", "--keep-going"});
    ASSERT_EQ(p.status, 0);
    EXPECT_TRUE(p.opts.keep_going);
    EXPECT_FALSE(parse({"a.ondrax"}).opts.keep_going);

    // Flags match by their whole name: no prefixes, no "=value", no other case and no single dash.
    for (const char *bad : {"--margins", "--margin=1", "-margin", "--Margin", "--progress=yes",
                            "--prog", "--help", "--keep-going=1", "--keepgoing", "-k"}) {
        p = parse({"a.ondrax", bad});
        EXPECT_EQ(p.status, 1) << bad;
        // rfind with position 0 can match only at the start, so this is a "starts with" test. The
        // usage text follows the message.
        EXPECT_EQ(p.err.rfind(std::string("ondrax_check: unknown option '") + bad + "'\n", 0), 0u)
            << p.err;
        // The usage text stays as it was: the new options are in the manual only.
        std::string usage = p.err.substr(p.err.find('\n') + 1);
        // The first line was cut off above because it quotes the bad option: "--margins" there
        // would itself match "margin".
        EXPECT_EQ(usage.find("margin"), std::string::npos) << bad;
        EXPECT_EQ(usage.find("progress"), std::string::npos) << bad;
        EXPECT_EQ(usage.find("keep-going"), std::string::npos) << bad;
        EXPECT_EQ(usage.find("risk"), std::string::npos) << bad;
        EXPECT_EQ(usage.find("uber"), std::string::npos) << bad;
    }
}

TEST(RiskOptions, ValuesAndFlag)
{
    parsed p = parse({"a.ondrax", "--risk", "--warn-uber", "1e-16", "--fail-uber=1e-15"});
    ASSERT_EQ(p.status, 0);
    EXPECT_TRUE(p.opts.risk);
    EXPECT_TRUE(p.opts.warn_uber_set);
    EXPECT_EQ(p.opts.warn_uber, 1e-16);
    EXPECT_TRUE(p.opts.fail_uber_set);
    EXPECT_EQ(p.opts.fail_uber, 1e-15);
    // A threshold of 0 still counts as given, and a UBER threshold does not switch on --risk by
    // itself.
    p = parse({"a.ondrax", "--fail-uber", "0"});
    ASSERT_EQ(p.status, 0);
    EXPECT_FALSE(p.opts.risk);
    EXPECT_FALSE(p.opts.warn_uber_set);
    EXPECT_TRUE(p.opts.fail_uber_set);
}

// The pooled UBER against --warn-uber (its upper figure) and --fail-uber
// (its lower one): above fires, equal passes, an empty pool never fires; the
// other conditions keep their own.
TEST(Verdict, UberThresholds)
{
    // The limits are fixed below at 1e-16 for the warning and 1e-15 for failure. In the first row
    // 3e-15 is above the one and the lower figure 2e-15 above the other, so both fire, and "fail"
    // outranks "warning" in the status.
    struct {
        int has;
        double uber, uber_lower;
        int warn_set, fail_set;
        const char *status;
        int warned, failed;
    } cases[] = {
        {1, 3e-15, 2e-15, 1, 1, "fail", 1, 1},
        {1, 3e-15, 1e-15, 1, 1, "warning", 1, 0}, // lower equal to --fail-uber passes it
        {1, 1e-16, 0, 1, 1, "ok", 0, 0},          // upper equal to --warn-uber too
        {1, 1e-3, 0, 1, 1, "warning", 1, 0},      // a small clean pool shows nothing either way
        {1, 2e-15, 2e-15, 0, 0, "ok", 0, 0},
        {0, 0, 0, 1, 1, "ok", 0, 0},              // nothing pooled
    };
    for (const auto &c : cases) {
        // Only the pooled figures are filled in. The expected "ok" rows depend on default
        // construction giving zero counts and unset thresholds for everything else.
        check_totals t;
        t.risk.has = c.has;
        t.risk.uber = c.uber;
        t.risk.uber_lower = c.uber_lower;
        check_options o;
        o.warn_uber_set = c.warn_set;
        o.warn_uber = 1e-16;
        o.fail_uber_set = c.fail_set;
        o.fail_uber = 1e-15;
        check_rows rows;
        check_verdict v = compute_verdict(&rows, &t, &o);
        EXPECT_STREQ(v.status, c.status) << c.uber;
        EXPECT_EQ(v.uber_warned, c.warned) << c.uber;
        EXPECT_EQ(v.uber_failed, c.failed) << c.uber;
        // A warning shows in the status text only; the exit status stays 0 unless the run fails.
        EXPECT_EQ(v.exit_status, c.failed ? 3 : 0);
        EXPECT_FALSE(v.fail_ber_exceeded);
    }
}

TEST(Verdict, Table)
{
    // One corrected bit in 100 is a BER of 0.01. It passes a limit of 0.01, warns above 0.005 and
    // fails above 0.009. Uncorrectable codewords fail the run without any threshold, and a warning
    // is still worked out beside that failure, as in the row with one of them and a warning limit
    // of 0.
    struct {
        uint64_t uncorrectable, corrected, bits;
        int warn_set;
        double warn;
        int fail_set;
        double fail;
        const char *status;
        int exit_status, warned;
    } cases[] = {
        {0, 0, 0, 1, 0, 1, 0, "ok", 0, 0},          // nothing decoded: no threshold fires
        {0, 1, 100, 0, 0, 0, 0, "ok", 0, 0},
        {0, 1, 100, 1, 0.01, 1, 0.01, "ok", 0, 0},  // equal is not above
        {0, 1, 100, 1, 0.005, 0, 0, "warning", 0, 1},
        {0, 1, 100, 1, 0.005, 1, 0.009, "fail", 3, 1},
        {1, 1, 100, 1, 0, 0, 0, "fail", 3, 1},
        {2, 0, 0, 1, 0, 0, 0, "fail", 3, 0},
    };
    for (const auto &c : cases) {
        check_totals t;
        t.uncorrectable = c.uncorrectable;
        t.total_corrected = c.corrected;
        t.total_bits = c.bits;
        check_options o;
        o.warn_ber_set = c.warn_set;
        o.warn_ber = c.warn;
        o.fail_ber_set = c.fail_set;
        o.fail_ber = c.fail;
        check_rows rows;
        check_verdict v = compute_verdict(&rows, &t, &o);
        EXPECT_STREQ(v.status, c.status);
        EXPECT_EQ(v.exit_status, c.exit_status);
        EXPECT_EQ(v.warned, c.warned);
        // With no bits decoded there is no overall BER at all, which differs from a BER of 0 over
        // many bits.
        EXPECT_EQ(v.has_overall, c.bits != 0);
        // Exact comparison holds because both sides make the same double division. The zero case
        // is split off since 0/0 would give NaN, which equals nothing.
        EXPECT_EQ(v.overall_ber, c.bits ? double(c.corrected) / double(c.bits) : 0.0);
    }
}

// Unreadable entries, and a walk that a read error ended, fail the run
// whatever the thresholds say; a warning is still computed.
TEST(Verdict, ReadErrorsFail)
{
    // Each pass sets just one of the two causes, so neither can hide that the other stopped
    // failing the run.
    for (int walk_failed : {0, 1}) {
        check_totals t;
        t.unreadable = walk_failed ? 0 : 1;
        t.walk_failed = walk_failed;
        t.total_corrected = 1;
        t.total_bits = 100;
        check_options o;
        o.warn_ber_set = 1;
        o.warn_ber = 0.005;
        // The rows stay empty, so the failure has to come from the totals. The overall BER of
        // 1/100 lies above 0.005, hence the warning expected beside it.
        check_rows rows;
        check_verdict v = compute_verdict(&rows, &t, &o);
        EXPECT_STREQ(v.status, "fail");
        EXPECT_EQ(v.exit_status, 3);
        EXPECT_EQ(v.warned, 1);
        EXPECT_FALSE(v.fail_ber_exceeded);
    }
}

// Masks a copy in place. The length is passed along, so a NUL inside the text is masked like other
// control bytes and does not end the work.
std::string masked(std::string text)
{
    mask_for_terminal(text.data(), text.size());
    return text;
}

TEST(TerminalMask, PrintableUtf8KeptEveryOtherByteMasked)
{
    // Some literals are split because a hex escape swallows the hex digits after it: "\x9b1m"
    // would read as one oversized escape. The text with a NUL needs an explicit length, or the
    // string would end at "x". In the last row the first C3 has no continuation byte and becomes
    // '?', and decoding starts again at the next byte, which keeps C3 A9 whole.
    struct {
        std::string in, out;
    } cases[] = {
        {"plain/name.txt", "plain/name.txt"},
        {"", ""},
        // C0 controls, ESC sequences and DEL; a forged line stays on its own.
        {"a\tb\nc\rd\x1b[2Je\x7f", "a?b?c?d?[2Je?"},
        {std::string("x\0y", 3), "x?y"},
        // C1 controls: raw bytes and as UTF-8 (C2 80 to C2 9F), one '?' per byte.
        {"\x9b" "1m", "?1m"},
        {"\xc2\x9b" "2J", "??2J"},
        {"\xc2\x80\xc2\x9f", "????"},
        // The first printable characters past them, and wider ones.
        {"\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
        {"\xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
         "\xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
        // Invalid: lone continuation, overlong forms, surrogates, above
        // U+10FFFF, bytes that never occur, and sequences cut short.
        {"\x80", "?"},
        {"\xc0\xaf\xc1\xbf", "????"},
        {"\xe0\x80\xaf", "???"},
        {"\xf0\x8f\xbf\xbf", "????"},
        {"\xed\xa0\x80", "???"},
        {"\xf4\x90\x80\x80", "????"},
        {"\xf5\x80\x80\x80\xfe\xff", "??????"},
        {"\xe2\x82" "a", "??a"},
        {"\xf0\x9f\x98", "???"},
        {"ok\xc3", "ok?"},
        {"\xc3\xc3\xa9", "?\xc3\xa9"},
    };
    for (const auto &c : cases) {
        std::string got = masked(c.in);
        EXPECT_EQ(got, c.out) << testing::PrintToString(c.in);
        // Masking swaps byte for byte, so the length must not change even where a multi-byte
        // sequence is invalid.
        EXPECT_EQ(got.size(), c.in.size());
    }
}

TEST(TerminalMask, ProgressLineMasksTheSameBytes)
{
    // The name mixes a raw C1 byte, its UTF-8 form, an ESC sequence and a sequence cut short at
    // the end. The literal is split because 'b' and 'c' are hex digits.
    const char *name = "a\x9b" "b\xc2\x9b" "c\x1b[2J\xe2\x82";
    char buf[512];
    progress_format(buf, sizeof buf, 0, 0, 0, name, 80);
    // Zero totals must still give a full line, with 0% and an unknown time left, and must not
    // divide by zero.
    EXPECT_EQ(std::string(buf), "0 B of 0 B (0%), 0.0 MiB/s, --:-- left, " + masked(name));
    // The check above compares with masked() itself, so this one pins the actual bytes; otherwise
    // an error shared by both would go unseen.
    EXPECT_EQ(masked(name), "a?b??c?[2J??");
}

TEST(ParseCountValue, DigitsAlone)
{
    // Stricter than the BER parser: no sign, blank, fraction, exponent, hex or empty text. The
    // largest 64-bit value is accepted, and one more is refused rather than wrapped to 0.
    struct {
        const char *text;
        int ok;
        uint64_t value;
    } cases[] = {
        {"0", 0, 0},      {"7", 0, 7},     {"18446744073709551615", 0, UINT64_MAX},
        {"007", 0, 7},    {"", -1, 0},     {"18446744073709551616", -1, 0},
        {"-1", -1, 0},    {"+1", -1, 0},   {" 1", -1, 0}, {"1 ", -1, 0},
        {"1.5", -1, 0},   {"1e3", -1, 0},  {"0x10", -1, 0}, {"abc", -1, 0},
    };
    for (const auto &c : cases) {
        uint64_t v = 42;
        EXPECT_EQ(parse_count_value(c.text, &v), c.ok) << "'" << c.text << "'";
        EXPECT_EQ(v, c.ok == 0 ? c.value : 42) << "'" << c.text << "'";
    }
}

TEST(UnattendedOptions, ValuesAndErrors)
{
    parsed p = parse({"a.ondrax", "--warn-entry-ber", "1e-4", "--fail-entry-ber=1e-3",
                      "--fail-at-risk", "5", "--require-match", "--prometheus", "-m.prom", "s"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_TRUE(p.opts.warn_entry_ber_set);
    EXPECT_EQ(p.opts.warn_entry_ber, 1e-4);
    EXPECT_TRUE(p.opts.fail_entry_ber_set);
    EXPECT_EQ(p.opts.fail_entry_ber, 1e-3);
    EXPECT_TRUE(p.opts.fail_at_risk_set);
    EXPECT_EQ(p.opts.fail_at_risk, 5u);
    EXPECT_TRUE(p.opts.require_match);
    EXPECT_EQ(p.prometheus, "-m.prom"); // the value is taken whatever it looks like
    EXPECT_EQ(p.opts.selector_count, 1);
    // The per-entry thresholds have their own flags and must leave the overall ones unset,
    // although the names differ by one word.
    EXPECT_FALSE(p.opts.warn_ber_set || p.opts.fail_ber_set);

    // A following "-1" is consumed as the value and then refused, not reported as an unknown
    // option. An empty count or file name is an error, unlike an empty BER, which means 0.
    struct {
        std::vector<std::string> args;
        std::string err;
    } errors[] = {
        {{"a", "--warn-entry-ber"}, "ondrax_check: --warn-entry-ber needs a value\n"},
        {{"a", "--fail-at-risk"}, "ondrax_check: --fail-at-risk needs a value\n"},
        {{"a", "--prometheus"}, "ondrax_check: --prometheus needs a value\n"},
        {{"a", "--fail-entry-ber", "-1"}, "ondrax_check: bad --fail-entry-ber value '-1'\n"},
        {{"a", "--fail-at-risk=1.5"}, "ondrax_check: bad --fail-at-risk value '1.5'\n"},
        {{"a", "--fail-at-risk="}, "ondrax_check: bad --fail-at-risk value ''\n"},
        {{"a", "--prometheus="}, "ondrax_check: bad --prometheus value ''\n"},
    };
    for (const auto &c : errors) {
        p = parse(c.args);
        EXPECT_EQ(p.status, 1) << c.err;
        // The whole of stderr is compared, so a usage text printed after a value error would fail
        // here.
        EXPECT_EQ(p.err, c.err);
    }
    for (const char *bad : {"--require-match=1", "--require", "--prometheus-file=x"}) {
        p = parse({"a.ondrax", bad});
        EXPECT_EQ(p.status, 1) << bad;
        EXPECT_EQ(p.err.rfind(std::string("ondrax_check: unknown option '") + bad + "'\n", 0), 0u);
    }
}

TEST(ParseRateValue, NumberAndBinarySuffix)
{
    // Suffixes are powers of 1024 in either case: 1.5M is 1.5 * 1048576 = 1572864. A result below
    // one is refused, so "0.5" fails while "0.5K" gives 512. A digit must come first, which allows
    // "10." but not ".5K". The top is just under 2^63: 8388607T is 2^63 - 2^40 and passes,
    // 8388608T is 2^63 and does not.
    struct {
        const char *text;
        int ok;
        uint64_t value;
    } cases[] = {
        {"1", 0, 1},
        {"100", 0, 100},
        {"64K", 0, 65536},
        {"64k", 0, 65536},
        {"1.5M", 0, 1572864},
        {"2G", 0, uint64_t{2} << 30},
        {"3T", 0, uint64_t{3} << 40},
        {"0.5K", 0, 512},
        {"10.", 0, 10},
        {"8388607T", 0, uint64_t{8388607} << 40},
        {"8388608T", -1, 0}, // 2^63
        {"0", -1, 0},
        {"0.5", -1, 0},
        {"", -1, 0},
        {"K", -1, 0},
        {".5K", -1, 0},
        {"-1K", -1, 0},
        {"+1K", -1, 0},
        {" 1K", -1, 0},
        {"1K ", -1, 0},
        {"1KB", -1, 0},
        {"1KiB", -1, 0},
        {"1P", -1, 0},
        {"1e3", -1, 0},
        {"0x10", -1, 0},
        {"inf", -1, 0},
        {"1.2.3", -1, 0},
    };
    for (const auto &c : cases) {
        uint64_t v = 42;
        EXPECT_EQ(parse_rate_value(c.text, &v), c.ok) << "'" << c.text << "'";
        EXPECT_EQ(v, c.ok == 0 ? c.value : 42) << "'" << c.text << "'";
    }
}

TEST(IoOptions, JobsRateDirect)
{
    parsed p = parse({"a.ondrax", "--max-rate", "10M", "--direct"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.opts.max_rate, uint64_t{10} << 20);
    EXPECT_TRUE(p.opts.direct);
    // A repeated option replaces the earlier value, so the result is 2 * 1024.
    p = parse({"a.ondrax", "--max-rate=1K", "--max-rate=2K"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.opts.max_rate, 2048u);
    EXPECT_FALSE(p.opts.direct);

    struct {
        std::vector<std::string> args;
        std::string err;
    } errors[] = {
        {{"a", "--max-rate"}, "ondrax_check: --max-rate needs a value\n"},
        {{"a", "--max-rate", "0"}, "ondrax_check: bad --max-rate value '0'\n"},
        {{"a", "--max-rate=10MB"}, "ondrax_check: bad --max-rate value '10MB'\n"},
        {{"a", "--max-rate="}, "ondrax_check: bad --max-rate value ''\n"},
    };
    for (const auto &c : errors) {
        p = parse(c.args);
        EXPECT_EQ(p.status, 1) << c.err;
        EXPECT_EQ(p.err, c.err);
    }
    p = parse({"a.ondrax", "--jobs", "8"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.opts.jobs, 8u);
    // "--jobs=0" asks for one job per usable CPU and is resolved while parsing. A stored 0
    // therefore keeps a single meaning, that the option was absent, as checked below.
    p = parse({"a.ondrax", "--jobs=0"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.opts.jobs, usable_cpus());
    EXPECT_GE(p.opts.jobs, 1u);
    p = parse({"a.ondrax"});
    EXPECT_EQ(p.opts.jobs, 0u); // no threads
    // 1025 is refused for its size, the others for their form; the empty string is an error here
    // too.
    for (const char *bad : {"-1", "x", "1025", "", "2.5", "+3"}) {
        p = parse({"a.ondrax", "--jobs", bad});
        EXPECT_EQ(p.status, 1) << bad;
        EXPECT_EQ(p.err, std::string("ondrax_check: bad --jobs value '") + bad + "'\n");
    }
    p = parse({"a.ondrax", "--jobs"});
    EXPECT_EQ(p.err, "ondrax_check: --jobs needs a value\n");

    p = parse({"a.ondrax", "--direct=1"});
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err.rfind("ondrax_check: unknown option '--direct=1'\n", 0), 0u);
}

// The per-entry and margin thresholds: strictly above fails or warns, each
// condition kept apart from the overall ones.
TEST(Verdict, EntryAndMarginThresholds)
{
    // One set of rows serves all the cases, so compute_verdict must leave it unchanged for the
    // later ones to hold.
    check_rows rows;
    // BERs of 1e-6, 2e-3, 5e-4, none and 2e-3.
    auto add = [&](int measured, int64_t corrected, uint64_t bits) {
        check_row r{};
        // The field takes a plain char pointer, hence the cast; writing through it would be
        // undefined because it points to a literal.
        r.path = const_cast<char *>("e");
        r.status = measured ? "correctable" : "uncorrectable";
        r.measured = measured;
        // An unmeasured row carries -1 corrected bits. Counted as a number it would give a
        // negative BER, so such rows have to be skipped by their measured flag.
        r.corrected = measured ? corrected : -1;
        r.stored_bits = bits;
        append_row(&rows, r);
    };
    add(1, 1, 1000000), add(1, 2, 1000), add(1, 5, 10000), add(0, 0, 8), add(1, 2, 1000);
    check_totals t;
    t.total_corrected = 10, t.total_bits = 1000000, t.at_risk_codewords = 6;
    // With limits 1e-4 and 1e-3, the BERs 2e-3, 5e-4 and 2e-3 lie above the first and the two of
    // 2e-3 above the second, giving 3 and 2. Six codewords are at risk, so a limit of 6 passes and
    // 5 is exceeded.
    struct {
        double warn, fail; // < 0: not given
        long long at_risk; // < 0: not given
        uint64_t above_warn, above_fail;
        int risk_exceeded;
        const char *status;
    } cases[] = {
        {-1, -1, -1, 0, 0, 0, "ok"},
        {5e-4, -1, -1, 2, 0, 0, "warning"},  // 5e-4 itself is not above
        {1e-7, -1, -1, 4, 0, 0, "warning"},  // the unmeasured row never counts
        {-1, 2e-3, -1, 0, 0, 0, "ok"},
        {-1, 1e-3, -1, 0, 2, 0, "fail"},
        {1e-4, 1e-3, 6, 3, 2, 0, "fail"},
        {-1, -1, 6, 0, 0, 0, "ok"},
        {-1, -1, 5, 0, 0, 1, "fail"},
        {-1, -1, 0, 0, 0, 1, "fail"},
    };
    for (const auto &c : cases) {
        check_options o;
        // An absent limit is stored as -1 with its flag off. Every measured BER is above -1, so
        // the zero counts expected in the first case show that the flag is consulted before the
        // value.
        o.warn_entry_ber_set = c.warn >= 0, o.warn_entry_ber = c.warn;
        o.fail_entry_ber_set = c.fail >= 0, o.fail_entry_ber = c.fail;
        o.fail_at_risk_set = c.at_risk >= 0;
        o.fail_at_risk = static_cast<uint64_t>(c.at_risk);
        check_verdict v = compute_verdict(&rows, &t, &o);
        EXPECT_EQ(v.entries_above_warn, c.above_warn) << c.warn;
        EXPECT_EQ(v.entries_above_fail, c.above_fail) << c.fail;
        EXPECT_EQ(v.at_risk_exceeded, c.risk_exceeded) << c.at_risk;
        EXPECT_STREQ(v.status, c.status);
        EXPECT_EQ(v.exit_status, std::string(c.status) == "fail" ? 3 : 0);
        EXPECT_FALSE(v.fail_ber_exceeded); // the overall figure is another condition
    }
}

} // namespace

namespace {

// Outcome of one child run: its exit status, or 128 plus the signal number if a signal ended it,
// along with what it wrote to each stream.
struct child_run {
    int status;
    std::string out, err;
};

// check_main in a child process whose codec allocations fail after the
// first allowed ones (negative: none fails).
child_run check_with_codec_allocations(const temp_dir &d, std::vector<std::string> args,
                                       int64_t allowed)
{
    args.insert(args.begin(), "ondrax_check");
    // Each run reuses these two files; opening them with O_TRUNC in the child drops the output of
    // the run before.
    const std::string out = d / "out", err = d / "err";
    // A separate process keeps the failing allocator and whatever state check_main leaves behind
    // out of the test process, and lets a crash be reported as a status.
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, STDOUT_FILENO);
        dup2(e, STDERR_FILENO);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // Armed last, directly before check_main, so that the count starts with the run under
        // test.
        bch_alloc_fail_after(allowed);
        int status = check_main(static_cast<int>(args.size()), argv.data());
        // _exit does not flush stdio, so buffered output would be lost without this. Plain exit
        // would also run the exit handlers inherited from the test process.
        std::fflush(stdout);
        _exit(status);
    }
    int st = 0;
    // The files are read only after the child has ended; read earlier, they could hold part of the
    // output.
    waitpid(pid, &st, 0);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), read_file(out), read_file(err)};
}

} // namespace

// Each allocation of the codec in turn fails, the first to the last a run
// makes: the run ends with "out of memory" and status 2, or, where the
// failure came after the last allocation it needed, gives the full report;
// a damaged codeword is never taken for uncorrectable for it.  The entries
// are decoded on the walking thread, in batches and in chunks by the
// workers, under three fields.
TEST(CodecMemory, EveryFailedAllocationIsOutOfMemory)
{
    temp_dir d;
    const std::string archive = d / "a.ondrax";
    // Every entry is damaged but still correctable, so an undisturbed run ends with status 0, and
    // a codeword wrongly reported as uncorrectable would change the result.
    make_archive(archive, "header\n"
                          "entry tiny bch=2 random=40 flips=1 flipseed=5 blocks=1\n"
                          "entry mid bch=44 random=30000 seed=4 flips=2 flipseed=4\n"
                          "entry big bch=82 random=300000 seed=2 flips=3 flipseed=2\n"
                          "end\n");
    for (const char *jobs : {"0", "4"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        // "0" stands for leaving --jobs out altogether, which decodes without worker threads.
        // Passing "--jobs 0" would instead start one job per usable CPU.
        const std::vector<std::string> args = jobs[0] == '0'
                                                  ? std::vector<std::string>{archive, "--margin"}
                                                  : std::vector<std::string>{archive, "--margin",
                                                                             "--jobs", jobs};
        // The undisturbed run is the reference for status and both streams. It is made anew for
        // each jobs setting and must succeed, or the comparisons below would mean nothing.
        child_run free_run = check_with_codec_allocations(d, args, -1);
        ASSERT_EQ(free_run.status, 0) << free_run.err;
        int failed = 0;
        // With allowed = 0 the first allocation fails, with 1 the second, and so on. Once the
        // number passes what a run needs, nothing fails and the run must match the reference.
        for (int64_t allowed = 0; allowed < 80; allowed++) {
            SCOPED_TRACE("allowed " + std::to_string(allowed));
            child_run r = check_with_codec_allocations(d, args, allowed);
            if (r.status == 2) {
                failed++;
                EXPECT_EQ(r.err, "ondrax_check: out of memory\n");
                continue;
            }
            // A run that does not report lack of memory has to match the reference exactly. A
            // failed allocation that quietly changed a result would show up here as a different
            // status or report.
            EXPECT_EQ(r.status, free_run.status);
            EXPECT_EQ(r.out, free_run.out);
            EXPECT_EQ(r.err, free_run.err);
        }
        // Guards against an empty success: if the injected failures stopped reaching the codec,
        // all the runs would match the reference and the loop alone would pass.
        EXPECT_GT(failed, 3);
    }
}
