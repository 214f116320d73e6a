// The verdict lines (see verdict_lines.h).
#include "check/output/verdict_lines.h"

#include <string>

#include "check/output/number_format.h"
#include "check/output/terminal.h"
#include "util/util.h"

namespace {

using ull = unsigned long long;

// A threshold as the command line gave it; as "%.3g" writes it for options
// made in code, which have no text.
const char *given(const char *text, double value, char (&buf)[32])
{
    if (text)
        return text;
    format_3g(buf, value);
    return buf;
}

// The lines of the overall BER and of uncorrectable entries.  The text report
// gives the warning before the failure; the JSON form states only the
// strongest of them.
void write_overall_lines(FILE *out, verdict_form form, const check_totals *totals,
                         const check_verdict *v, const check_options *opts)
{
    if (form == verdict_form::json_stderr) {
        if (totals->uncorrectable > 0 || v->fail_ber_exceeded)
            std::fprintf(out, "%s: FAIL: %s\n", progname,
                         totals->uncorrectable > 0 ? "uncorrectable entries present"
                                                   : "overall BER above --fail-ber");
        else if (v->warned)
            std::fprintf(out, "%s: warning: overall BER %.3g exceeds --warn-ber %.3g\n", progname,
                         v->overall_ber, opts->warn_ber);
        return;
    }
    if (v->warned)
        std::fprintf(out, "warning: overall BER %.3g exceeds --warn-ber %.3g\n", v->overall_ber,
                     opts->warn_ber);
    if (totals->uncorrectable > 0)
        std::fprintf(out,
                     "FAIL: %llu uncorrectable entr%s \u2014 data-loss risk. Run ondrax_heal, "
                     "then ondrax -t to fully verify.\n",
                     static_cast<ull>(totals->uncorrectable),
                     totals->uncorrectable == 1 ? "y" : "ies");
    else if (v->fail_ber_exceeded)
        std::fprintf(out,
                     "FAIL: overall BER %.3g exceeds --fail-ber %.3g. Run ondrax_heal, then "
                     "ondrax -t to fully verify.\n",
                     v->overall_ber, opts->fail_ber);
}

// The lines of the per-entry, margin and UBER thresholds and of unreadable
// entries, each begun with prefix; the same in both forms.
void write_threshold_lines(FILE *out, const char *prefix, const check_totals *totals,
                           const check_verdict *v, const check_options *opts, bool terminal)
{
    std::string copy;
    const char *worst = totals->worst_entry ? shown_name(totals->worst_entry, terminal, &copy) : "";
    // Every entry above a threshold has a BER above the lowest one, so the
    // worst entry of the run is the worst of them.
    if (v->entries_above_warn > 0)
        std::fprintf(out, "%swarning: %llu entr%s above --warn-entry-ber %.3g (worst: %s %.3g).\n",
                     prefix, static_cast<ull>(v->entries_above_warn),
                     v->entries_above_warn == 1 ? "y" : "ies", opts->warn_entry_ber, worst,
                     totals->worst_ber);
    if (v->entries_above_fail > 0)
        std::fprintf(out,
                     "%sFAIL: %llu entr%s above --fail-entry-ber %.3g (worst: %s %.3g). Run "
                     "ondrax_heal, then ondrax -t to fully verify.\n",
                     prefix, static_cast<ull>(v->entries_above_fail),
                     v->entries_above_fail == 1 ? "y" : "ies", opts->fail_entry_ber, worst,
                     totals->worst_ber);
    if (v->at_risk_exceeded)
        std::fprintf(out,
                     "%sFAIL: codewords at risk: %llu, above --fail-at-risk %llu. Run ondrax_heal, "
                     "then ondrax -t to fully verify.\n",
                     prefix, static_cast<ull>(totals->at_risk_codewords),
                     static_cast<ull>(opts->fail_at_risk));
    if (totals->unreadable > 0)
        std::fprintf(out,
                     "%sFAIL: %llu unreadable entr%s \u2014 media errors. Run ondrax_heal, then "
                     "ondrax -t to fully verify.\n",
                     prefix, static_cast<ull>(totals->unreadable),
                     totals->unreadable == 1 ? "y" : "ies");
    // The UBER thresholds each on one end of the 95 % interval: a warning
    // while the upper figure is above the target (the data does not show the
    // UBER below it), a failure once the lower one is (the data shows it
    // above).
    char warn_text[32], fail_text[32];
    if (v->uber_warned)
        std::fprintf(out,
                     "%swarning: UBER not shown below --warn-uber %s: up to %.3g at 95 %% "
                     "confidence over %llu codeword bits.\n",
                     prefix, given(opts->warn_uber_text, opts->warn_uber, warn_text),
                     totals->risk.uber,
                     static_cast<ull>(totals->risk.codeword_bits));
    if (v->uber_failed)
        std::fprintf(out,
                     "%sFAIL: UBER at least %.3g, above --fail-uber %s. Run ondrax_heal, then "
                     "ondrax -t to fully verify.\n",
                     prefix, totals->risk.uber_lower,
                     given(opts->fail_uber_text, opts->fail_uber, fail_text));
}

} // namespace

void write_verdict_lines(FILE *out, verdict_form form, const check_totals *totals,
                         const check_verdict *v, const check_options *opts, bool terminal)
{
    write_overall_lines(out, form, totals, v, opts);
    std::string prefix = form == verdict_form::json_stderr ? std::string(progname) + ": " : "";
    write_threshold_lines(out, prefix.c_str(), totals, v, opts, terminal);
    // Last: whatever the lines above say, the entries past it are unknown.
    if (totals->walk_failed)
        std::fprintf(out,
                     "%sFAIL: the archive could not be read past offset %llu (media errors); the "
                     "entries after it were not checked. Run ondrax_heal, then ondrax -t to fully "
                     "verify.\n",
                     prefix.c_str(), static_cast<ull>(totals->walk_failed_offset));
}
