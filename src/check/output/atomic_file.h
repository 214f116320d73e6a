// A file that readers see whole or not at all: written beside its target
// and renamed over it.
#pragma once

#include <cstdio>

// Writes path atomically through write(out, context): a temporary file in
// the same directory (a dot before the name, a random suffix after it),
// mode 0644, flushed to disk, then renamed over path.  0 on success; -1 with
// errno set otherwise, when no temporary file is left behind and path is
// untouched (EISDIR when path names a directory).
int write_file_atomically(const char *path, void (*write)(FILE *out, const void *context),
                          const void *context);
