// Reading and decoding the stored bytes of one BCH entry.
#pragma once

#include <cstdint>
#include <cstdio>

#include "archive/archive.h"
#include "bch/bch.h"

// What decoding one entry found.
struct entry_measure {
    int64_t corrected = 0;          // bits corrected over all codewords
    uint64_t blocks = 0;            // codewords decoded
    uint32_t max_block = 0;         // most bits corrected in one codeword
    uint64_t block_hist[BCH_MAX_T + 1] = {};  // codewords by bits corrected, 0..t
};

enum decode_result {
    decode_ok,            // every codeword decoded; *out is filled
    decode_uncorrectable, // the stored bytes were read but do not decode
    decode_unmeasured,    // the stored bytes were read; the size does not fit the code
    decode_truncated,     // fewer than stored_size bytes were left in the file
};

// Consumes the entry's stored_size bytes from f, which stands at the first
// stored byte, and decodes them when their size is what the code lays out
// for payload_size (size_fits).  Never reads past stored_size.
decode_result read_and_decode_entry(FILE *f, const entry_header *h, const bch_code *code,
                                    bool size_fits, entry_measure *out);
