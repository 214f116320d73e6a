// The verdict lines of a run: every warning and FAIL line that a threshold or
// a finding adds after the report, worded here alone.
#pragma once

#include <cstdio>

#include "check/options.h"
#include "check/walk/row_store.h"
#include "check/walk/verdict.h"

// How the lines are written: after the text report, with their figures, on
// standard output; or beside the JSON document, on standard error, each
// begun with the program name, where the lines of the overall BER and of
// uncorrectable entries take their short figure-less forms.
enum class verdict_form { text_report, json_stderr };

// Writes the verdict's lines (nothing for a clean run).  With terminal set,
// the worst entry's name is masked as in the text report.
void write_verdict_lines(FILE *out, verdict_form form, const check_totals *totals,
                         const check_verdict *v, const check_options *opts, bool terminal);
