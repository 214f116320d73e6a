// The optional live progress line on standard error (--progress).  It is
// written only when standard error is a terminal, is redrawn at most ten
// times a second, and is erased before any other text goes to standard
// error and before the report.
#pragma once

#include <cstddef>
#include <cstdint>

// Starts progress reporting for one archive of archive_size bytes and draws
// the first line.  Nothing is ever written unless requested is set and
// standard error is a terminal; then, until progress_finish, SIGINT and
// SIGTERM erase the line and end the process by the same signal.
void progress_start(uint64_t archive_size, bool requested);

// The entry now being checked; the name is copied.
void progress_entry(const char *name);

// The archive has been consumed up to this byte offset.  Cheap enough to call
// for every chunk read: most calls only store the offset, and the clock is
// read only after enough calls or bytes.
void progress_position(uint64_t offset);

// Erases the line if one is shown, so that a message can follow on standard
// error; a later position update draws it again.
void progress_clear();

// Erases the line, gives SIGINT and SIGTERM back their earlier actions and
// ends progress reporting; call before the report.
void progress_finish();

// Formats the line's text (no carriage return, no erase sequence) into buf,
// cut to fewer than width bytes and to cap - 1: "<done> of <size> (<p>%),
// <rate> MiB/s, <eta> left, <entry>" (sizes in powers of 1024), the entry
// name masked by mask_for_terminal.
void progress_format(char *buf, size_t cap, uint64_t done, uint64_t size, double seconds,
                     const char *entry, int width);
