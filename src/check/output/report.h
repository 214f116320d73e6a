// The two printers of a run's rows and totals: the text table and JSON.
#pragma once

#include <cstdio>

#include "check/options.h"
#include "check/walk/row_store.h"
#include "check/walk/verdict.h"

// Everything a report prints, gathered once by the run: the options, the
// archive, the rows in archive order, their totals and the verdict.  Both
// writers take this record and nothing else, so an opt-in section adds a
// field to a record here, never a parameter.  Everything is borrowed.
struct check_report {
    const check_options *opts;
    const char *archive_path; // the archive file the run read
    const check_rows *rows;
    const check_totals *totals;
    const check_verdict *verdict;
    // Opt-in fields below carry defaults, so that a record built without
    // them keeps its meaning.
    // Standard output is a terminal: the text report masks the bytes of
    // entry names that could control it (mask_for_terminal).
    int terminal = 0;
    // The archive changed while it was checked: the JSON document ends with
    // "changed_while_checked": true (the key is there only then).
    bool changed_while_checked = false;
};

// The fixed-width table, summary, verdict lines and closing line, on
// standard output; with opts->margin the codeword margin section follows.
// Names are written as stored unless report->terminal is set.
void write_text_report(const check_report *report);

// The whole JSON document on standard output.  Each option below adds keys
// after every key of the plain form and of the options before it, to every
// row and to the totals; without the options the document has none of them.
//  - opts->margin: rows "worst_codeword", "at_risk_codewords",
//    "codeword_hist", "failed_codewords", "first_failed_offset"; totals
//    "codewords", "at_risk_codewords", "failed_codewords".
//  - opts->keep_going: rows "unreadable_bytes", "first_unreadable_offset";
//    totals "unreadable", "unreadable_bytes".
//  - opts->risk: rows and totals "risk" (an object, or null without figures).
void write_json_report(const check_report *report);

// Writes text as a JSON string value: quotes, backslash escapes for tab, line
// feed, carriage return, quote and backslash, \u00XX for other control bytes,
// every other byte (UTF-8 or not) as is.
void json_write_string(FILE *out, const char *text);
