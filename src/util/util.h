// Process-wide program name and allocation that never returns null.
#pragma once

#include <cstddef>

// The process's exit statuses.
enum exit_code : int {
    exit_ok = 0,    // clean, only a warning, or nothing to check
    exit_usage = 1, // bad command line
    exit_env = 2,   // path missing, not an archive, cannot be opened; out of memory
    exit_fail = 3,  // uncorrectable entries, BER above --fail-ber, damaged archive
};

// Begins every diagnostic; "ondrax" until start-up sets "ondrax_check".
extern const char *progname;

// Prints "<progname>: out of memory" to standard error and exits with exit_env.
[[noreturn]] void out_of_memory();

// Allocation that never fails: a size of 0 is taken as 1, exhaustion ends the
// process through out_of_memory(). Release with free().
void *must_alloc(size_t size);
void *must_realloc(void *block, size_t size);
char *must_strdup(const char *text);
