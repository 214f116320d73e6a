// The verdict: each failure condition of the run kept apart.
#include "check/walk/verdict.h"

#include "util/util.h"

// Needs the final totals and rows: it only reads them, and a threshold whose option is unset never
// fires.
check_verdict compute_verdict(const check_rows *rows, const check_totals *totals,
                              const check_options *opts)
{
    check_verdict v{};
    v.has_overall = totals->total_bits != 0;
    // The guard keeps a run without measured bits from dividing 0 by 0; 3 corrected of 1000 bits
    // give 0.003.
    v.overall_ber = v.has_overall ? static_cast<double>(totals->total_corrected) /
                                        static_cast<double>(totals->total_bits)
                                  : 0.0;
    // Strictly greater: a BER equal to the limit passes.
    v.fail_ber_exceeded = opts->fail_ber_set && v.has_overall && v.overall_ber > opts->fail_ber;
    v.warned = opts->warn_ber_set && v.has_overall && v.overall_ber > opts->warn_ber;
    // One pass over the stored rows, in bounded memory, only with these
    // options.
    if (opts->warn_entry_ber_set || opts->fail_entry_ber_set)
        for_each_row(rows, [&](const check_row &r, uint64_t) {
            // Leaves only the lambda; the pass goes on with the next row.
            if (!r.measured)
                return;
            // Adds 0 or 1; one row can count towards both limits.
            v.entries_above_warn += opts->warn_entry_ber_set && r.ber > opts->warn_entry_ber;
            v.entries_above_fail += opts->fail_entry_ber_set && r.ber > opts->fail_entry_ber;
        });
    v.at_risk_exceeded = opts->fail_at_risk_set && totals->at_risk_codewords > opts->fail_at_risk;
    // An empty pool has no UBER: neither threshold fires.
    v.uber_warned = opts->warn_uber_set && totals->risk.has && totals->risk.uber > opts->warn_uber;
    // Failing takes the lower figure: with uber 3, uber_lower 1 and both limits 2, the run warns
    // but does not fail.
    v.uber_failed =
        opts->fail_uber_set && totals->risk.has && totals->risk.uber_lower > opts->fail_uber;
    // Uncorrectable or unreadable data and a failed walk fail the run without any option set.
    if (totals->uncorrectable > 0 || v.fail_ber_exceeded || v.entries_above_fail > 0 ||
        v.at_risk_exceeded || totals->unreadable > 0 || totals->walk_failed || v.uber_failed)
        v.exit_status = exit_fail;
    // Failure outranks warnings, and a warning leaves exit_status untouched.
    v.status = v.exit_status == exit_fail                                 ? "fail"
               : v.warned || v.entries_above_warn > 0 || v.uber_warned ? "warning"
                                                                          : "ok";
    return v;
}
