// The two printers of a run's rows and totals: the text table and JSON.
#pragma once

#include <cstdint>
#include <cstdio>

#include "check/measure.h"
#include "check/options.h"

// The fixed-width table, summary, verdict lines and closing line, on
// standard output; with opts->margin the codeword margin section follows.
void write_text_report(const check_rows *rows, const check_totals *totals,
                       const check_verdict *verdict, const check_options *opts);

// The codeword margin totals of a JSON report.
struct json_margin {
    uint64_t codewords;
    uint64_t at_risk_codewords;
};

// The whole JSON document on standard output.  rows may be null when
// entries is 0.  With margin, every row ends with "worst_codeword",
// "at_risk_codewords" and "codeword_hist", and the totals with "codewords"
// and "at_risk_codewords"; without it the document has none of these keys.
void write_json_report(const char *archive_path, const check_row *rows, uint64_t entries,
                       uint64_t total_corrected, uint64_t total_bits, double overall_ber,
                       int has_overall, const char *worst_entry, double worst_ber,
                       uint64_t bch_entries, uint64_t no_ecc, uint64_t with_errors,
                       uint64_t uncorrectable, const char *status,
                       const json_margin *margin = nullptr);

// Writes text as a JSON string value: quotes, backslash escapes for tab, line
// feed, carriage return, quote and backslash, \u00XX for other control bytes,
// every other byte (UTF-8 or not) as is.
void json_write_string(FILE *out, const char *text);
