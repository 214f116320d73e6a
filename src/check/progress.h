// The optional live progress line on standard error.
#pragma once

#include <cstdint>

// Starts progress reporting for one archive of archive_size bytes; nothing is
// shown unless enabled.
void progress_start(uint64_t archive_size, bool enabled);
// The entry now being checked.
void progress_entry(const char *name);
// The archive has been consumed up to this byte offset.
void progress_position(uint64_t offset);
// Erases the line; call before any report is written.
void progress_finish();
