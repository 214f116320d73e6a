// The verdict over the rows and totals of a finished walk.
#pragma once

#include <cstdint>

#include "check/options.h"
#include "check/walk/row_store.h"

struct check_verdict {
    double overall_ber;
    int has_overall;
    int warned;         // the overall BER exceeds --warn-ber
    const char *status; // "fail", "warning" or "ok"
    int exit_status;    // exit_fail for "fail", else exit_ok
    int fail_ber_exceeded;         // the overall BER exceeds --fail-ber
    uint64_t entries_above_warn;   // measured entries whose BER exceeds --warn-entry-ber
    uint64_t entries_above_fail;   // measured entries whose BER exceeds --fail-entry-ber
    int at_risk_exceeded;          // the codewords at risk exceed --fail-at-risk
    int uber_warned;               // the pooled UBER (its upper figure) exceeds --warn-uber
    int uber_failed;               // the pooled uber_lower exceeds --fail-uber
};

// The verdict over the rows and totals of a finished walk.  Each failure
// condition is kept apart, so that every verdict line states its own.
check_verdict compute_verdict(const check_rows *rows, const check_totals *totals,
                              const check_options *opts);
