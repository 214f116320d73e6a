// The damage map page (--html FILE): one self-contained HTML5 file, inline
// SVG and CSS, no scripts and nothing fetched, that shows the archive as a
// map of cells, the codewords by corrected bits against what independent
// errors would give, the worst entries, and the summary and verdict lines.
#pragma once

#include <cstdio>

#include "check/options.h"
#include "check/walk/damage_map.h"
#include "check/walk/row_store.h"
#include "check/walk/verdict.h"

// One run as the page sees it.  Everything is borrowed.
struct html_page {
    const check_options *opts;
    int argc;                     // the command line, shown as the options
    char *const *argv;
    const char *archive;          // the absolute archive path, or the path as given
    int exit_status;
    double end_time;              // Unix time at the end of the run
    const check_rows *rows;       // the rows recorded, possibly none
    const check_totals *totals;
    const check_verdict *verdict; // null when the walk did not reach its end
    const damage_map *map;        // null when no archive was opened
};

// Cells of the map in one row of the picture.
inline constexpr unsigned HTML_MAP_COLUMNS = 64;
// Entries in the table of the worst.
inline constexpr size_t HTML_MAX_WORST = 100;

// Writes the page to out.
void write_html_page(FILE *out, const html_page *page);

// Writes the page to path atomically: a temporary file in the same
// directory, mode 0644, flushed to disk, then renamed over path.  0 on
// success; -1 with errno set otherwise, when no temporary file is left behind
// and path is untouched.
int write_html_file(const char *path, const html_page *page);

// Writes len bytes of text as HTML character data or attribute value:
// masked as on a terminal (mask_for_terminal), then &, <, >, " and '
// escaped.
void html_write_text(FILE *out, const char *text, size_t len);
