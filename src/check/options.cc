// Option parsing and the usage text.
#include "check/options.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/util.h"

int parse_ber_value(const char *text, double *value)
{
    char *end = nullptr;
    double v = std::strtod(text, &end);
    // strtod leaves end at text when it finds no number; only "" passes then,
    // as nothing is left over.
    if (*end != '\0' || std::isinf(v) || std::isnan(v) || v < 0)
        return -1;
    *value = v;
    return 0;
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

struct threshold {
    const char *name; // "--warn-ber"
    int check_options::*set;
    double check_options::*value;
};

const threshold thresholds[] = {
    {"--warn-ber", &check_options::warn_ber_set, &check_options::warn_ber},
    {"--fail-ber", &check_options::fail_ber_set, &check_options::fail_ber},
};

int take_threshold(const threshold &th, const char *text, check_options *opts)
{
    double v;
    if (parse_ber_value(text, &v) != 0) {
        std::fprintf(stderr, "%s: bad %s value '%s'\n", progname, th.name, text);
        return exit_usage;
    }
    opts->*th.value = v;
    opts->*th.set = 1;
    return 0;
}

} // namespace

int parse_check_options(int argc, char **argv, check_options *opts)
{
    const char *prog = argc > 0 ? argv[0] : nullptr;
    if (argc < 2) {
        print_usage(prog);
        return exit_usage;
    }
    opts->selectors.reserve(static_cast<size_t>(argc));
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "--json") == 0) {
            opts->json = 1;
            continue;
        }
        if (std::strcmp(arg, "--margin") == 0) {
            opts->margin = 1;
            continue;
        }
        if (std::strcmp(arg, "--progress") == 0) {
            opts->progress = 1;
            continue;
        }
        const threshold *th = nullptr;
        const char *value = nullptr;
        for (const threshold &cand : thresholds) {
            size_t n = std::strlen(cand.name);
            if (std::strncmp(arg, cand.name, n) == 0 && arg[n] == '=') {
                th = &cand;
                value = arg + n + 1;
                break;
            }
            if (std::strcmp(arg, cand.name) == 0) {
                if (i + 1 >= argc) {
                    std::fprintf(stderr, "%s: %s needs a value\n", progname, cand.name);
                    return exit_usage;
                }
                th = &cand;
                value = argv[++i];
                break;
            }
        }
        if (th) {
            if (take_threshold(*th, value, opts) != 0)
                return exit_usage;
            continue;
        }
        if (arg[0] == '-') {
            std::fprintf(stderr, "%s: unknown option '%s'\n", progname, arg);
            print_usage(prog);
            return exit_usage;
        }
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
