// Many archives in one run (--recursive, --archives-from, --shard): each
// archive is checked by a worker process that runs the single-archive check
// unchanged, and the outputs are merged in path order.
#pragma once

#include <cstdio>
#include <vector>

#include "check/options.h"

// The check of one archive (opts->path) in a worker process, as check_main
// makes it, with standard output taken as a terminal when terminal is set
// and without the lines of --require-match (the fleet tells them).
// It writes fleet_write_record's line to record, and with opts->prometheus
// the run's metrics after it (instead of the file).  Returns the exit status.
using fleet_check_fn = int (*)(const check_options *opts, bool terminal, FILE *record);

// Whether opts asks for a fleet run.
bool fleet_wanted(const check_options *opts);

// The record of one archive's check: the verdict's status ("ok", "warning",
// "fail"; null when no report was made) and which selectors matched an entry.
void fleet_write_record(FILE *record, const char *verdict_status,
                        const std::vector<char> &selector_taken);

// Runs the fleet that opts names, each archive through check_one.  Returns
// the exit status: 3 when an archive has data at risk, else 2 when one could
// not be checked (or the list could not be read), else 0.
int fleet_main(const check_options *opts, fleet_check_fn check_one);
