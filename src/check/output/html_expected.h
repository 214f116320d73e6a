// The page's histogram of decoded codewords by corrected bits, beside the
// counts that independent bit errors would give at a rate fitted to the same
// codewords (--html).
#pragma once

#include <cstdint>

#include "bch/bch.h"
#include "check/walk/rows.h"

struct html_histogram {
    int has = 0;   // some codeword decoded or failed
    int max_t = 0; // bins 0 .. max_t: the largest t among the rows
    uint64_t observed[BCH_MAX_T + 1] = {};
    uint64_t failed = 0;
    double expected[BCH_MAX_T + 1] = {};
    double expected_failed = 0;
    double rate = 0; // the fitted raw bit error rate
};

// The histogram of every row with codeword figures, and the expected counts
// at the rate html_fit_rate_truncated fits to them.
void html_histogram_fill(const check_rows *rows, html_histogram *out);

// Codewords of one length under one t.
struct html_codeword_group {
    int t;
    uint64_t bits;
    uint64_t count;
};

// The page's own fit of the raw rate, until the risk model offers the shared
// one: the maximum-likelihood p of independent bit errors given that the
// codewords seen decoded (each at most its t errors, a binomial truncated
// above t) and held corrected bits in all.  0 when nothing was corrected.
double html_fit_rate_truncated(const html_codeword_group *groups, size_t count,
                               uint64_t corrected);
