// The rows of a walk in archive order, kept as compact records so that a
// walk over any number of entries holds a bounded amount of memory: records
// gather in a batch in memory, and a full batch is spilled to an unlinked
// temporary file (O_TMPFILE in $TMPDIR, else /tmp).  The report reads them
// back in order with a row_reader.  Where no temporary file can be made, or
// a write to it fails, the records stay in memory, as compact as on disk.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bch/bch.h"
#include "check/walk/rows.h"

// Bytes of records the batch holds before it is spilled.  A test build can
// shrink it (row_batch_limit) to spill after every record.
inline constexpr size_t ROW_BATCH_BYTES = size_t{1} << 20;

// Rows between two marks at least (row_mark).
inline constexpr uint64_t ROW_MARK_SPACING = 4096;

// Where a row's record begins: its index, and its offset in the records
// of the store, the spilled ones then the batch.  A reader can start at a
// mark, so that several format the rows of one store at once.
struct row_mark {
    uint64_t row;
    uint64_t offset;
};

// The rows in archive order, and the read errors of the rows that have any.
// Owns its records, its temporary file and the ranges of the rows with read
// errors.
struct check_rows {
    std::vector<row_unreadable> unreadable; // by ascending row index

    uint64_t count = 0;                // rows appended
    unsigned char *batch = nullptr;    // the records not spilled, in order (malloc'd)
    size_t batch_len = 0, batch_cap = 0;
    int spill_fd = -1;                 // the temporary file, once made
    bool spill_unusable = false;       // none could be made, or a write failed
    // The errno of a read of the file that failed, or found it cut short (EIO):
    // the readers then end early, and the run is no check.  Set by readers.
    mutable std::atomic<int> read_errno{0};
    uint64_t spilled_bytes = 0;        // whole records in the file
    // Marks in row order, ROW_MARK_SPACING rows or more apart, the first
    // after row 0 (none in a store kept apart).
    std::vector<row_mark> marks;
    // Rows recorded apart, on a decoding thread, to be appended to the
    // walk's store in their turn (append_records): never spilled, and memory
    // that runs out is thrown as std::bad_alloc, for that thread to catch,
    // rather than ending the process out of turn.
    bool apart = false;

    check_rows() = default;
    check_rows(const check_rows &) = delete;
    check_rows &operator=(const check_rows &) = delete;
    ~check_rows();
};

// The batch size in bytes: ROW_BATCH_BYTES, unless ONDRAX_ROW_BATCH_BYTES is
// set in the environment (read once; a test seam, so that a small archive
// spills), where a value of 0 keeps every record in memory.
size_t row_batch_limit();

// Appends a copy of row (its path and histogram copied too) as the next row;
// row_count(rows) before the call is its index.
void append_row(check_rows *rows, const check_row &row);

inline uint64_t row_count(const check_rows *rows) { return rows->count; }

// Appends count whole records, len bytes from bytes, of a store kept apart
// (check_rows::apart), as the next rows.  Records only: read errors are
// never kept apart.
void append_records(check_rows *rows, const unsigned char *bytes, size_t len, uint64_t count);

// The read errors of the row of that index, or null when it has none.
const row_unreadable *find_unreadable(const check_rows *rows, size_t index);

// Whether records went to the temporary file (for the tests).
inline bool rows_spilled(const check_rows *rows) { return rows->spilled_bytes > 0; }

// Reads the rows back in archive order, the spilled ones then the batch.
// Each row that next() returns, with its path and histogram, stays valid
// until the next call.  Several readers may read one store at once.
class row_reader {
public:
    explicit row_reader(const check_rows *rows);
    // A reader whose first row is that of the mark.
    row_reader(const check_rows *rows, const row_mark &from);
    // Reads on from the mark's row, keeping the memory read into.
    void restart(const row_mark &from);
    // The next row, or null after the last.  A read error of the temporary
    // file ends the process through out_of_memory: the rows can then be
    // neither in memory nor on disk.
    const check_row *next();
    // The index of the row next() returned last.
    uint64_t index() const { return index_ - 1; }
    // The row of that index, reading forward to it, or null past the last
    // row.  Fast when index is not below that of the row returned last.
    const check_row *at(uint64_t index);

private:
    bool fill(size_t need);

    const check_rows *rows_;
    std::vector<unsigned char> buf_; // file records read ahead
    size_t pos_ = 0, end_ = 0;       // unread records in buf_
    uint64_t file_at_ = 0;           // file offset of buf_'s end
    bool in_batch_ = false;          // reading rows_->batch now
    uint64_t index_ = 0;
    check_row row_{};
    uint64_t hist_[BCH_MAX_T + 1] = {};
};

// Calls f(row, index) for every row in archive order.
template <typename F> void for_each_row(const check_rows *rows, F f)
{
    row_reader reader(rows);
    while (const check_row *r = reader.next())
        f(*r, reader.index());
}
