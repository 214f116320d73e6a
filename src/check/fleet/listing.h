// The archives of a fleet run: found below directories (--recursive), read
// from a list (--archives-from), and narrowed to one shard (--shard).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "check/options.h"

// One path to check, or a path that could not be listed.
struct fleet_item {
    std::string path;  // as shown on its "archive:" line
    std::string error; // the diagnostic (without progname) of a directory that
                       // could not be read; empty for a path to check
    bool unverified = false; // a regular file below a directory, not yet
                             // known to begin with the archive magic
};

struct fleet_list {
    std::vector<fleet_item> items; // in the order of the output
    uint64_t skipped = 0;          // files below the directories that are no regular
                                   // files (the unverified items may add more)
};

// Whether the regular file at path is to be checked: it begins with the
// archive magic, or its first bytes cannot be read (its check says why).
bool fleet_archive_candidate(const std::string &path);

// The FNV-1a hash of text, 64 bits.
uint64_t fnv1a_64(const std::string &text);

// 0 and *out filled with the archives that opts names, of its shard only.
// Otherwise prints the diagnostic (the list cannot be read) and returns the
// exit status (2).  Exhausted memory ends the process.
int list_fleet(const check_options *opts, fleet_list *out);
