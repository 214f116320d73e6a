// Option parsing and the usage text.
#include "check/options.h"

#include <sched.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "check/io/archive_io.h"
#include "util/util.h"

// Turns the command line into a check_options in one pass over argv. Two tables drive it:
// flag_options names the int to set to 1, and valued_options pairs a name with a take function
// that parses the text through the parse functions and stores the result. An argument is tried as
// a flag, then as a valued option; what is left is an error if it starts with a dash and a
// positional otherwise. The first error ends parsing, with the options read before it already
// stored. Strings are kept as pointers into argv, so argv must outlive the options.
int parse_ber_value(const char *text, double *value)
{
    char *end = nullptr;
    // Exponent forms such as "1e-6" are read here. One too large, such as "1e999", comes back
    // infinite and is refused below; NaN needs its own test because it compares false with v < 0.
    double v = std::strtod(text, &end);
    // strtod leaves end at text when it finds no number; only "" passes then,
    // as nothing is left over.
    if (*end != '\0' || std::isinf(v) || std::isnan(v) || v < 0)
        return -1;
    *value = v;
    return 0;
}

int parse_count_value(const char *text, uint64_t *value)
{
    // strtoull would take a sign and white space; a count is digits alone.
    if (*text < '0' || *text > '9')
        return -1;
    char *end = nullptr;
    // strtoull sets errno only on failure, so a stale ERANGE would reject a good number. The
    // returned value cannot tell the cases apart: the largest 64-bit count is also what an
    // overflow returns.
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (*end != '\0' || errno == ERANGE)
        return -1;
    *value = v;
    return 0;
}

int parse_rate_value(const char *text, uint64_t *value)
{
    // The number's syntax is checked here, so that strtod's white space,
    // signs, exponents, hexadecimal forms and infinities never pass.
    const char *p = text;
    // The cast keeps bytes above 127 from reaching isdigit as negative values, for which its
    // behaviour is undefined.
    while (std::isdigit(static_cast<unsigned char>(*p)))
        p++;
    // At least one digit must come before the point: ".5" is refused, while "5." passes as 5.
    if (p == text)
        return -1;
    if (*p == '.') {
        p++;
        while (std::isdigit(static_cast<unsigned char>(*p)))
            p++;
    }
    const char *number_end = p;
    double scale = 1;
    // The test also keeps the terminator away from strchr, which would find it at the end of
    // "KMGT" and take it for a suffix.
    if (*p != '\0') {
        const char *suffix = std::strchr("KMGT", std::toupper(static_cast<unsigned char>(*p)));
        if (!suffix || p[1] != '\0')
            return -1;
        // One factor of 1024 for each letter up to the one found: "2M" passes K and M, so scale is
        // 1048576 and the result 2097152.
        for (const char *s = "KMGT"; s <= suffix; s++)
            scale *= 1024;
    }
    // The copy ends before the suffix, so strtod sees only the characters checked above. "1.5K"
    // gives 1.5 * 1024 = 1536.
    double v = std::strtod(std::string(text, number_end).c_str(), nullptr) * scale;
    // The limits apply after scaling: "0.5" is refused but "0.5K" is 512. The upper one also stops
    // an infinity from a very long number and keeps the cast to uint64_t defined.
    if (!(v >= 1) || v >= 9223372036854775808.0)
        return -1;
    *value = static_cast<uint64_t>(v);
    return 0;
}

unsigned usable_cpus()
{
    cpu_set_t set;
    // The affinity mask counts only the CPUs this process is allowed, which can be fewer than
    // those online. The call fails where the kernel's mask is larger than cpu_set_t; the online
    // count then serves.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

void print_usage(const char *prog)
{
    std::fprintf(stderr,
                 "usage: %s <path> [selector...] [--json] [--warn-ber <value>] [--fail-ber <value>]\n"
                 "  <path> may be an .ondrax archive, an ondrax_mount mount point, or a\n"
                 "  file or directory inside an ondrax_mount mount.\n"
                 "  Selectors use ondrax selector semantics (exact path, or a\n"
                 "  directory prefix where the next char must be '/').\n"
                 "  For each BCH entry the stored bytes are decoded in memory and\n"
                 "  the corrected bit errors counted; BER = corrected / (8 * stored\n"
                 "  size). Nothing is decompressed, and the archive is never\n"
                 "  modified.\n"
                 "  Entries with no BCH cannot be measured (reported as no-ecc).\n"
                 "  --warn-ber prints a warning when the overall BER exceeds it\n"
                 "  (still exits 0); --fail-ber exits 3 when the overall BER\n"
                 "  exceeds it. Without thresholds, only uncorrectable entries\n"
                 "  fail (exit 3).\n",
                 prog ? prog : "ondrax_check");
}

namespace {

// An option that takes a value, as "--name value" or "--name=value".  take
// stores a valid value and returns 0, or returns -1 and leaves opts as it was.
struct valued_option {
    const char *name; // "--warn-ber"
    int (*take)(const char *text, check_options *opts);
};

// The member pointers are template arguments, so each threshold gets a plain function that fits
// valued_option::take. The separate set flag tells a threshold of 0 from none given.
template <int check_options::*set, double check_options::*value>
int take_ber(const char *text, check_options *opts)
{
    if (parse_ber_value(text, &(opts->*value)) != 0)
        return -1;
    opts->*set = 1;
    return 0;
}

// A threshold whose verdict line quotes it as given.
template <int check_options::*set, double check_options::*value, const char *check_options::*given>
int take_quoted_ber(const char *text, check_options *opts)
{
    if (take_ber<set, value>(text, opts) != 0)
        return -1;
    // Keeps the pointer, not a copy. For "--name=value" it points into the middle of that
    // argument.
    opts->*given = text;
    return 0;
}

int take_fail_at_risk(const char *text, check_options *opts)
{
    if (parse_count_value(text, &opts->fail_at_risk) != 0)
        return -1;
    opts->fail_at_risk_set = 1;
    return 0;
}

int take_prometheus(const char *text, check_options *opts)
{
    if (*text == '\0')
        return -1;
    opts->prometheus = text;
    return 0;
}

int take_html(const char *text, check_options *opts)
{
    if (*text == '\0')
        return -1;
    opts->html = text;
    return 0;
}

// Above this many threads a check gains nothing and a typo would start
// thousands of them.
constexpr uint64_t MAX_JOBS = 1024;

int take_jobs(const char *text, check_options *opts)
{
    // Parsed into a local, so that a count above MAX_JOBS leaves opts->jobs alone. The range check
    // comes before the cast to unsigned, which could otherwise shorten a large count into a small
    // one.
    uint64_t n;
    if (parse_count_value(text, &n) != 0 || n > MAX_JOBS)
        return -1;
    opts->jobs = n == 0 ? usable_cpus() : static_cast<unsigned>(n);
    return 0;
}

int take_max_rate(const char *text, check_options *opts)
{
    return parse_rate_value(text, &opts->max_rate);
}

// The sizes of the direct reads ahead, within archive_io's bounds.
int take_direct_request(const char *text, check_options *opts)
{
    // The rate parser is used for its suffixes: "1M" is 1048576 bytes, subject to the bounds
    // below.
    uint64_t n;
    if (parse_rate_value(text, &n) != 0 || n < ARCHIVE_IO_REQUEST_MIN ||
        n > ARCHIVE_IO_REQUEST_MAX)
        return -1;
    opts->direct_request = n;
    return 0;
}

int take_direct_depth(const char *text, check_options *opts)
{
    uint64_t n;
    // Zero is refused because a direct_depth of 0 stands for the option not being given.
    if (parse_count_value(text, &n) != 0 || n == 0 || n > ARCHIVE_IO_DEPTH_MAX)
        return -1;
    opts->direct_depth = static_cast<unsigned>(n);
    return 0;
}

// Names that begin alike may stand in any order, since a match needs the whole name followed by
// '=' or the end of the argument.
const valued_option valued_options[] = {
    {"--warn-ber", take_ber<&check_options::warn_ber_set, &check_options::warn_ber>},
    {"--fail-ber", take_ber<&check_options::fail_ber_set, &check_options::fail_ber>},
    {"--warn-entry-ber",
     take_ber<&check_options::warn_entry_ber_set, &check_options::warn_entry_ber>},
    {"--fail-entry-ber",
     take_ber<&check_options::fail_entry_ber_set, &check_options::fail_entry_ber>},
    {"--fail-at-risk", take_fail_at_risk},
    {"--prometheus", take_prometheus},
    {"--html", take_html},
    {"--jobs", take_jobs},
    {"--max-rate", take_max_rate},
    {"--direct-request", take_direct_request},
    {"--direct-depth", take_direct_depth},
    {"--warn-uber", take_quoted_ber<&check_options::warn_uber_set, &check_options::warn_uber,
                                    &check_options::warn_uber_text>},
    {"--fail-uber", take_quoted_ber<&check_options::fail_uber_set, &check_options::fail_uber,
                                    &check_options::fail_uber_text>},
};

// Options without a value, each setting one flag.
struct flag_option {
    const char *name;
    int check_options::*flag;
};

// Compared as whole strings, so "--json=1" is no flag and ends up as an unknown option.
const flag_option flag_options[] = {
    {"--json", &check_options::json},
    {"--margin", &check_options::margin},
    {"--progress", &check_options::progress},
    {"--require-match", &check_options::require_match},
    {"--keep-going", &check_options::keep_going},
    {"--direct", &check_options::direct},
    {"--risk", &check_options::risk},
};

} // namespace

int parse_check_options(int argc, char **argv, check_options *opts)
{
    const char *prog = argc > 0 ? argv[0] : nullptr;
    if (argc < 2) {
        print_usage(prog);
        return exit_usage;
    }
    // argc is more than the selectors can number, so push_back never reallocates.
    opts->selectors.reserve(static_cast<size_t>(argc));
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        const flag_option *flag = nullptr;
        for (const flag_option &cand : flag_options)
            if (std::strcmp(arg, cand.name) == 0)
                flag = &cand;
        if (flag) {
            opts->*flag->flag = 1;
            continue;
        }
        const valued_option *opt = nullptr;
        const char *value = nullptr;
        for (const valued_option &cand : valued_options) {
            size_t n = std::strlen(cand.name);
            // For "--jobs=4", n is 6, arg[6] is '=' and value points at "4". An empty value, as in
            // "--html=", is passed on for take to judge.
            if (std::strncmp(arg, cand.name, n) == 0 && arg[n] == '=') {
                opt = &cand;
                value = arg + n + 1;
                break;
            }
            if (std::strcmp(arg, cand.name) == 0) {
                if (i + 1 >= argc) {
                    std::fprintf(stderr, "%s: %s needs a value\n", progname, cand.name);
                    return exit_usage;
                }
                opt = &cand;
                // Steps over the value so that the loop does not read it again as a path or
                // option. It is taken even if it starts with a dash: "--jobs --json" fails as a
                // bad count.
                value = argv[++i];
                break;
            }
        }
        if (opt) {
            // A repeated option runs take again, so the last valid value stands.
            if (opt->take(value, opts) != 0) {
                std::fprintf(stderr, "%s: bad %s value '%s'\n", progname, opt->name, value);
                return exit_usage;
            }
            continue;
        }
        // A lone "-" is refused here too, and "--" does not end the options. A path starting with
        // a dash has to be written as "./-name".
        if (arg[0] == '-') {
            std::fprintf(stderr, "%s: unknown option '%s'\n", progname, arg);
            print_usage(prog);
            return exit_usage;
        }
        // Relies on path being null at the start. Options may stand between positionals, as only
        // the order of the positionals counts.
        if (!opts->path)
            opts->path = arg;
        else
            opts->selectors.push_back(arg);
    }
    opts->selector_count = static_cast<int>(opts->selectors.size());
    if (!opts->path) {
        print_usage(prog);
        return exit_usage;
    }
    return 0;
}
