// The records of a walk: one row per taken entry, the figures few rows have
// kept apart from them, and the totals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check/io/media.h"

// The read errors of one row (--keep-going), kept apart from the rows since
// few have any.
struct row_unreadable {
    size_t row;              // the row's index in archive order
    char *path;              // owned copy of the entry name
    uint64_t stored_offset;  // archive offset of the entry's first stored byte
    uint64_t codeword_bytes; // bytes of a full codeword; 0 when the size does not fit
    uint64_t bytes;          // unreadable bytes, the sum over ranges
    uint64_t lost_codewords; // codewords that touch a range
    media_range *ranges;     // owned, count ranges in file order
    uint64_t count;
};

// The codewords of a payload under its code, grouped by length: full
// codewords, then at most one shorter last one (also the parity-only
// codeword of an empty payload).  Padding bits are no part of a codeword.
struct codeword_layout {
    uint64_t full;      // codewords of full_bits bits
    uint32_t full_bits; // 8 K + parity_bits
    uint32_t last_bits; // the shorter last codeword; 0 when there is none
};

// The risk figures of a decoded row (--risk, --warn-uber, --fail-uber),
// made from the row when a report needs them.
struct row_risk {
    uint64_t codeword_bits;     // N: the bits of the row's codewords
    double rber_upper;          // 95 % upper limit of the raw rate after corrected of N
    double expected_failed;     // codewords with more than t errors at rber_upper
    double uber;                // expected_failed / data bits; 0 without data bits
    double rber_lower;          // 95 % lower limit of the raw rate; 0 for no error
    double uber_lower;          // the uber at rber_lower
};

// The risk figures of the pool of all decoded rows; has is 0 while the pool
// is empty (then none of the others is set).
struct risk_totals {
    int has = 0;
    uint64_t entries = 0;            // decoded rows pooled
    uint64_t codeword_bits = 0;
    uint64_t data_bits = 0;
    uint64_t corrected = 0;
    double rber_upper = 0;
    double expected_failed = 0;      // the pooled rber_upper on every codeword, each its t
    double uber = 0;
    uint64_t at_risk_codewords = 0;  // observed, over the pooled rows
    double fitted_rate = 0;          // the raw rate fitted to the decoded codewords
    double expected_at_risk = 0;     // decoded codewords at risk at fitted_rate
    int errors_cluster = 0;
    double rber_lower = 0;
    double uber_lower = 0;           // the pooled rber_lower on every codeword, as uber
};

// One taken entry.  Its pointers are borrowed: the row store (row_store.h)
// keeps copies of what they point to.
struct check_row {
    char *path;           // the entry name
    uint16_t poly;        // code id; 0 without the BCH flag
    int t;                // correctable bits per codeword; 0 without the BCH flag
    uint64_t stored_bits; // 8 * stored_size
    int measured;         // the decoder succeeded
    int read_checked;     // the stored bytes were read (every BCH row)
    int64_t corrected;    // -1 while not measured
    double ber;           // corrected / stored_bits; 0 while not measured
    // "no-ecc", "uncorrectable", "clean", "correctable"; "unreadable" for a
    // row with read errors (its figures in check_rows::unreadable), which is
    // not measured, unless a codeword it read did not decode: then it is
    // "uncorrectable" with those figures all the same.
    const char *status;
    // Codeword margin over the codewords that decoded: all 0, and no
    // histogram, while the row has no codeword figures.  A measured row has
    // them; so has an uncorrectable one that was decoded to its end (the
    // damage map: --margin, --fail-at-risk, --prometheus), and an unreadable
    // one, over the codewords that were read whole.
    uint32_t worst_codeword;   // most bits corrected in one codeword
    uint64_t codewords;        // codewords decoded
    uint64_t *codeword_hist;   // t + 1 counts: codewords by bits corrected
    uint64_t at_risk;          // codewords with margin_risk_level(t) or more corrected
    uint64_t failed_codewords;    // codewords that did not decode
    uint64_t first_failed_offset; // archive offset of the first of them
};

struct check_totals {
    uint64_t entries = 0;
    uint64_t bch_entries = 0;
    uint64_t no_ecc = 0;
    uint64_t with_errors = 0;
    uint64_t uncorrectable = 0;
    uint64_t total_corrected = 0;
    uint64_t total_bits = 0;          // stored bits of decoded rows only
    const char *worst_entry = nullptr; // worst_path's text while there is a worst entry
    double worst_ber = 0;
    std::string worst_path;            // the worst entry's name
    uint64_t codewords = 0;            // codewords decoded, over the rows with figures
    uint64_t at_risk_codewords = 0;    // their at_risk, summed
    uint64_t failed_codewords = 0;     // the rows' failed_codewords, summed
    // With --require-match, per selector in command-line order: whether a
    // taken entry matched it.
    std::vector<char> selector_taken;
    uint64_t unreadable = 0;           // rows with unreadable bytes
    uint64_t unreadable_bytes = 0;
    uint64_t lost_codewords = 0;
    int walk_failed = 0;               // a read error ended the walk (--keep-going)
    uint64_t walk_failed_offset = 0;   // the first byte that read error left unread
    risk_totals risk;                  // the pooled risk figures (after compute_risk)
};

// The fewest corrected bits that put a codeword of a t-bit code at risk:
// ceil(3t/4), the point past which few more flips make it uncorrectable.
int margin_risk_level(int t);

// Codewords in hist[0..t] with margin_risk_level(t) or more bits corrected.
uint64_t codewords_at_risk(const uint64_t *hist, int t);

