// The metrics file of a fleet run: the metrics of every archive's own run,
// merged family by family, the per-entry ones limited over the whole run,
// and counts of the run's archives by outcome.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "check/options.h"

// The archives of a fleet run by outcome.
struct fleet_counts {
    uint64_t archives = 0, clean = 0, warnings = 0, at_risk = 0, not_checked = 0;
    uint64_t skipped = 0; // files below the directories that are no archives
};

struct fleet_metrics;
struct fleet_metrics_closer {
    void operator()(fleet_metrics *m) const;
};
using fleet_metrics_ptr = std::unique_ptr<fleet_metrics, fleet_metrics_closer>;

// An empty merge.  Exhausted memory ends the process.
fleet_metrics *fleet_metrics_start();

// Adds one archive's metrics, the text exposition format its own run wrote.
void fleet_metrics_add(fleet_metrics *m, const std::string &text);

// Writes the merged metrics and the run's own to opts->prometheus, as the
// single run writes its file (a temporary file renamed over it, mode 0644).
// Returns status, or exit_env for a clean run when the file cannot be
// written (after its "cannot write" line).
int fleet_metrics_finish(fleet_metrics *m, const check_options *opts, const fleet_counts &counts,
                         int status, const timespec &start);
