// Reading and decoding the stored bytes of one BCH entry.
#pragma once

#include <cstdint>
#include <cstdio>

#include "archive/archive.h"
#include "bch/bch.h"
#include "check/archive_io.h"
#include "check/media.h"

// What decoding one entry found.
struct entry_measure {
    int64_t corrected = 0;          // bits corrected over all codewords
    uint64_t blocks = 0;            // codewords decoded
    uint32_t max_block = 0;         // most bits corrected in one codeword
    uint64_t block_hist[BCH_MAX_T + 1] = {};  // codewords by bits corrected, 0..t
    uint64_t failed_blocks = 0;       // codewords that did not decode
    uint64_t first_failed_offset = 0; // archive offset of the first of them
    // decode_read_error: the archive offset of the first unreadable byte and
    // the errno of its read.
    uint64_t bad_offset = 0;
    int error = 0;
    // Read past read errors: the unreadable ranges, and the codewords they
    // touch, which are lost (neither decoded nor failed).
    media_ranges unreadable;
    uint64_t lost_blocks = 0;
};

enum decode_result {
    decode_ok,            // every codeword decoded; *out is filled
    decode_uncorrectable, // the stored bytes were read but do not decode
    decode_unmeasured,    // the stored bytes were read; the size does not fit the code
    decode_truncated,     // fewer than stored_size bytes were left in the file
    decode_read_error,    // a read failed (only when not read past)
};

// Consumes the entry's stored_size bytes from the archive's stream, which
// stands at the first stored byte, and decodes them when their size is what the code lays out
// for payload_size (size_fits).  Never reads past stored_size.  *out is
// filled on decode_ok; with to_the_end, the codewords after a failed one are
// decoded too, and on decode_uncorrectable *out then holds the figures of the
// codewords that decoded and failed_blocks > 0 (it stays untouched when no
// codeword could be tried, such as when memory ran out).  A read that fails
// ends the entry with decode_read_error; with past_read_errors the entry is
// read past its unreadable ranges instead (out->unreadable), the codewords
// they touch are lost and the result is that of the codewords read.  The stream then
// stands after the stored bytes, as always but after decode_truncated and
// decode_read_error.
decode_result read_and_decode_entry(archive_io *io, const entry_header *h,
                                    const bch_code *code, bool size_fits, bool to_the_end,
                                    bool past_read_errors, entry_measure *out);
