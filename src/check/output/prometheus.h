// The run's metrics in the text exposition format of Prometheus, written for
// the node exporter's textfile collector (--prometheus FILE).
#pragma once

#include <cstddef>
#include <cstdio>

#include "check/output/report.h"

// One run as the metrics see it.  Everything is borrowed.
struct prometheus_run {
    const char *archive; // label value: the absolute archive path, or the path as given
    int exit_status;     // the run's exit status
    double end_time;     // Unix time at the end of the run, seconds
    double duration;     // wall time of the run, seconds
    const check_report *report; // null when the run stopped before a report
};

// At most this many entries get per-entry metrics.
inline constexpr size_t PROMETHEUS_MAX_ENTRIES = 100;

// Writes the metrics of run to out.  Every family has "# HELP" and
// "# TYPE gauge" lines and only families with samples are written; the
// summary families appear only with a report, the unreadable ones only with
// --keep-going.
void write_prometheus_metrics(FILE *out, const prometheus_run *run);

// Writes the metrics to path atomically: a temporary file in the same
// directory, mode 0644, flushed to disk, then renamed over path.  0 on
// success; -1 with errno set otherwise, when no temporary file is left behind
// and path is untouched.
int write_prometheus_file(const char *path, const prometheus_run *run);

// Writes text as a label value between double quotes: backslash, double
// quote and line feed escaped as the format requires; bytes that are not
// valid UTF-8 (which the format's readers reject) replaced by U+FFFD, one
// per byte.
void prometheus_write_label_value(FILE *out, const char *text);
