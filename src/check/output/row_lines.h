// Writing a report's lines of the rows, one or none per row, in archive
// order: with threads, formatted in stretches by several at once.
#pragma once

#include <cstdint>
#include <string>

#include "check/walk/row_store.h"

// Appends the lines of one row (perhaps none) to out.  Runs on any thread:
// it may read context, and change nothing else.
using row_put = void (*)(std::string *out, const check_row &row, uint64_t index,
                         const void *context);

// Writes to standard output, in archive order, what put gives for every row
// of rows, head first unless that is nothing.  With threads of 2 or more
// (--jobs), the stretches of rows between the store's marks are formatted
// by that many threads at once, each into a buffer of its own, and written
// out here in order; where they cannot start, this thread formats them all.
// A failed read of the stored rows (rows->read_errno) ends the lines there.
void write_row_lines(const check_rows *rows, unsigned threads, const std::string &head,
                     row_put put, const void *context);
