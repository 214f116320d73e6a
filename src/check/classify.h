// Which archive a named path stands for, and which of its entries it covers.
#pragma once

#include "check/options.h"
#include "check/walk/measure.h"

// The classification of the named path; the texts are owned.
struct check_path {
    char *archive_path = nullptr; // the archive file to open
    char *mount_point = nullptr;  // the serving mount, when there is one
    char *path_inside = nullptr;  // relative to mount_point; null for an archive file
    check_scope scope = scope_archive;
    check_path() = default;
    check_path(const check_path &) = delete;
    check_path &operator=(const check_path &) = delete;
    ~check_path();
};

// Classifies opts->path: an archive file (recognised by its magic), or a path
// inside a served mount.  Prints the "note:" lines in text mode.  0 on
// success; otherwise prints the error and returns the exit status (2).
int classify_path(const check_options *opts, check_path *out);
