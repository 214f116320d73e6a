// The checker's command line.
#pragma once

#include <cstdint>
#include <vector>

struct check_options {
    int json = 0;          // --json: JSON report, no "note:" lines
    int warn_ber_set = 0;  // a valid --warn-ber was given
    double warn_ber = 0;
    int fail_ber_set = 0;  // a valid --fail-ber was given
    double fail_ber = 0;
    int margin = 0;        // --margin: per-codeword margin section / keys
    int progress = 0;      // --progress: live line on standard error if a terminal
    int warn_entry_ber_set = 0; // --warn-entry-ber: a measured entry above it warns
    double warn_entry_ber = 0;
    int fail_entry_ber_set = 0; // --fail-entry-ber: a measured entry above it fails
    double fail_entry_ber = 0;
    int fail_at_risk_set = 0;   // --fail-at-risk: more codewords at risk fail
    uint64_t fail_at_risk = 0;
    int require_match = 0;      // --require-match: a selector matching nothing is an error
    const char *prometheus = nullptr; // --prometheus: metrics file, borrowed from argv
    const char *html = nullptr;       // --html: damage map page, borrowed from argv
    int keep_going = 0;    // --keep-going: read past unreadable ranges of stored bytes
    unsigned jobs = 0;          // --jobs: decoding threads (0 given: the usable CPUs); 0 without
    uint64_t max_rate = 0;      // --max-rate: archive bytes read per second; 0 without
    int direct = 0;             // --direct: read past the page cache (O_DIRECT)
    uint64_t direct_request = 0; // --direct-request: bytes of one direct read ahead; 0 without
    unsigned direct_depth = 0;   // --direct-depth: direct reads in flight at most; 0 without
    int risk = 0;               // --risk: the risk section / keys / metrics
    int warn_uber_set = 0;      // --warn-uber: a pooled UBER above it warns
    double warn_uber = 0;
    int fail_uber_set = 0;      // --fail-uber: a pooled UBER lower limit above it fails
    double fail_uber = 0;
    const char *warn_uber_text = nullptr; // the two as given, borrowed from argv
    const char *fail_uber_text = nullptr;
    const char *path = nullptr;          // first positional, borrowed from argv
    std::vector<const char *> selectors; // later positionals, in order, borrowed
    int selector_count = 0;
};

// 0 and *value stored for a valid threshold: strtod syntax, nothing left
// over, finite, not below zero ("" is 0).  -1 otherwise, *value untouched.
int parse_ber_value(const char *text, double *value);

// 0 and *value stored for a count: decimal digits alone, within 64 bits.
// -1 otherwise, *value untouched.
int parse_count_value(const char *text, uint64_t *value);

// 0 and *value stored for a rate: a decimal number (with an optional
// fraction) and an optional suffix K, M, G or T (powers of 1024; k, m, g, t
// as well), at least 1 byte per second and below 2^63.  -1 otherwise, *value
// untouched.
int parse_rate_value(const char *text, uint64_t *value);

// The number of CPUs this process may run on (at least 1).
unsigned usable_cpus();

// Prints the usage text to standard error; prog is argv[0].
void print_usage(const char *prog);

// Parses argv into *opts.  0 on success; on a usage error prints its message
// (and the usage text where due) to standard error and returns exit_usage,
// the exit status.
int parse_check_options(int argc, char **argv, check_options *opts);
