// Fuzz target: the option parser and the threshold parser.
//
// The input, cut at NUL bytes, is the argument vector after the program
// name.  A successful parse must name a path (or, with --archives-from, a
// list of archives and no path) and keep only pointers into its arguments, with
// valid thresholds and shards; a failure is usage status 1.  The whole
// input up to its first NUL is also given to parse_ber_value, which must
// accept only finite values not below zero and leave its out value alone on
// rejection.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "check/options.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool valid_threshold(double v) { return std::isfinite(v) && !(v < 0); }

// Whether text lies inside one of the arguments: an option's value given as
// --name=value begins after the '=' of its argument.
bool inside_an_argument(const std::vector<char *> &argv, const char *text)
{
    for (const char *a : argv)
        if (a && text >= a && text <= a + std::strlen(a))
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);

    double value = 0.25;
    std::string first(input.c_str()); // up to the first NUL
    if (parse_ber_value(first.c_str(), &value) == 0)
        check(valid_threshold(value));
    else
        check(value == 0.25);

    std::vector<std::string> args{"ondrax_check"};
    for (size_t start = 0; start <= input.size();) {
        size_t end = input.find('\0', start);
        if (end == std::string::npos)
            end = input.size();
        args.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::set<const char *> own(argv.begin(), argv.end() - 1);

    check_options opts;
    int r = parse_check_options(static_cast<int>(args.size()), argv.data(), &opts);
    check(r == 0 || r == 1);
    if (r != 0)
        return 0;
    if (opts.archives_from)
        check(!opts.path && inside_an_argument(argv, opts.archives_from) &&
              opts.archives_from[0] != '\0');
    else
        check(opts.path && own.count(opts.path) && opts.path != argv[0] && opts.path[0] != '-');
    if (opts.shard_set)
        check(opts.shard_index < opts.shard_count && opts.shard_count <= (1u << 20));
    check(opts.selector_count == static_cast<int>(opts.selectors.size()));
    for (const char *s : opts.selectors)
        check(own.count(s) && s != argv[0] && s[0] != '-');
    if (opts.warn_ber_set)
        check(valid_threshold(opts.warn_ber));
    if (opts.fail_ber_set)
        check(valid_threshold(opts.fail_ber));
    return 0;
}
