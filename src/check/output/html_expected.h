// The page's histogram of decoded codewords by corrected bits, beside the
// counts that independent bit errors would give at a rate fitted to the same
// codewords (--html).
#pragma once

#include <cstdint>

#include "bch/bch.h"
#include "check/walk/row_store.h"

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
// at the raw rate fitted to the codewords that decoded.
void html_histogram_fill(const check_rows *rows, html_histogram *out);
