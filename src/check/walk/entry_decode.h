// Reading and decoding the stored bytes of one BCH entry.
//
// An entry is read and decoded in chunks of whole codewords, each on its own
// (its own reads and its own stream decoder), and the chunks' outcomes are
// merged in file order; so the chunks of one entry can go to several
// threads (workers.h) with the same result as one after another.
#pragma once

#include <cstdint>
#include <cstdio>

#include "archive/archive.h"
#include "bch/bch.h"
#include "check/io/archive_io.h"
#include "check/io/media.h"
#include "check/walk/walk_events.h"

// What decoding one entry found.
struct entry_measure {
    int64_t corrected = 0;          // bits corrected over all codewords
    uint64_t codewords = 0;         // codewords decoded
    uint32_t max_codeword = 0;      // most bits corrected in one codeword
    uint64_t codeword_hist[BCH_MAX_T + 1] = {}; // codewords by bits corrected, 0..t
    uint64_t failed_codewords = 0;    // codewords that did not decode
    uint64_t first_failed_offset = 0; // archive offset of the first of them
    // decode_read_error: the archive offset of the first unreadable byte and
    // the errno of its read.
    uint64_t bad_offset = 0;
    int error = 0;
    // Read past read errors: the unreadable ranges, and the codewords they
    // touch, which are lost (neither decoded nor failed).
    media_ranges unreadable;
    uint64_t lost_codewords = 0;
};

enum decode_result {
    decode_ok,            // every codeword decoded; *out is filled
    decode_uncorrectable, // the stored bytes were read but do not decode
    decode_unmeasured,    // the stored bytes were read; the sizes do not fit the layout
    decode_truncated,     // fewer than stored_size bytes were left in the file
    decode_read_error,    // a read failed (only when not read past)
    decode_out_of_memory, // memory ran out before every codeword was tried: nothing is known
};

// Consumes the entry's stored_size bytes, which begin where the archive's
// stream stands, and decodes them when their size is what the code lays out
// for payload_size (bch_layout_fits; decode_unmeasured otherwise).  Never reads past stored_size.  *out is
// filled on decode_ok; with to_the_end, the codewords after a failed one are
// decoded too, and on decode_uncorrectable *out then holds the figures of the
// codewords that decoded and failed_codewords > 0 (it stays untouched when no
// codeword could be tried).  Memory that runs out in the codec gives
// decode_out_of_memory, whatever was decoded before.  A read that fails ends
// the entry with decode_read_error; with past_read_errors the entry is
// read past its unreadable ranges instead (out->unreadable), the codewords
// they touch are lost and the result is that of the codewords read.  The
// stream then stands after the stored bytes, as always but after
// decode_truncated and decode_read_error.  Tells ev's position as the chunks
// are read.
decode_result read_and_decode_entry(archive_io *io, const entry_header *h,
                                    const bch_code *code, bool to_the_end,
                                    bool past_read_errors, const walk_events *ev,
                                    entry_measure *out);

// Decodes a small entry's stored bytes, all stored_size of them in memory at
// bytes, the first at archive offset start, with the result and figures
// read_and_decode_entry gives once they are read.  Tells codewords (when not
// null) what it decodes, in pieces that do not cross a multiple of span.
// Thread-safe: it reads nothing and tells nothing else.
decode_result decode_entry_bytes(const entry_header *h, const bch_code *code, bool to_the_end,
                                 const uint8_t *bytes, uint64_t start,
                                 void (*codewords)(uint64_t offset, uint64_t len, int t,
                                                   uint64_t decoded, uint32_t worst,
                                                   uint64_t failed),
                                 uint64_t span, entry_measure *out);

// ---------------------------------------------------------------------------
// The same in parts, for a caller that spreads the chunks over threads: an
// entry_reading plans the chunks and merges their outcomes in order;
// entry_chunk_run reads and decodes one chunk and may run on any thread.

// What a chunk needs, all of it copied: a chunk outlives nothing it points to
// but the code row, which is constant.
struct entry_chunk {
    const bch_code *code = nullptr;
    uint64_t offset = 0;  // archive offset of the first byte
    uint64_t len = 0;     // stored bytes: whole codewords, the entry's last one short
    uint64_t payload = 0; // their data bytes
    bool decodes = false; // false: the entry's sizes do not fit (or no codec): only read
    bool first = false;   // the entry's first chunk
    bool to_the_end = false;
    bool past_read_errors = false;
    // The walk's codewords event and its span (walk_events), or null.
    void (*codewords)(uint64_t offset, uint64_t len, int t, uint64_t decoded,
                      uint32_t worst, uint64_t failed) = nullptr;
    uint64_t codeword_span = 1;
};

// What one chunk found: how its read went, and its figures in an
// entry_measure of its own, which entry_reading_merge adds to the entry's.
struct entry_chunk_outcome {
    int read = 0;              // 0 read (past its ranges), 1 the file ended first, -1 a read error
    // Read past read errors, the first read of a chunk after the entry's
    // first failed at its first byte: nothing else was read, as the pieces
    // that follow depend on the chunk before (entry_reading_merge reads the
    // rest).
    bool needs_context = false;
    bool decoded = false;      // a decoder ran over every codeword (failed ones aside)
    bool sound = false;        // every codeword decoded
    bool out_of_memory = false; // memory ran out in its read or decode: it tells nothing
    // bad_offset and error with read == -1; unreadable and lost_codewords read
    // past read errors; the codeword figures once decoded.
    entry_measure found;
};

struct entry_reading {
    entry_chunk next;           // the next chunk, while len != 0
    uint64_t end = 0;           // archive offset after the stored bytes
    uint64_t payload_left = 0;  // data bytes not yet planned
    bool empty_codeword = false;   // the parity-only codeword of an empty payload is due
    bool size_fits = false;     // bch_layout_fits: the sizes are the code's layout
    bool whole_in_stream = false;
    bool stopped = false;       // a chunk was truncated or failed to read: no more count
    bool unsound = false;       // a codeword failed, or a chunk could not be decoded
    bool undecoded = false;     // a chunk's decoder could not run, or stopped at a failure
    bool out_of_memory = false; // memory ran out for a chunk (then stopped too)
    entry_measure measure;      // the merged figures
    int read = 0;               // the first chunk's read status that was not 0
};

// Starts the reading of the entry whose stored bytes begin at archive offset
// start.  An entry of one chunk at most is read through the stream, by the
// walking thread (whole_in_stream); a longer one in chunks read by offset.
// The chunks tell ev's codewords event what they decode.
void entry_reading_begin(entry_reading *r, const entry_header *h, const bch_code *code,
                         uint64_t start, bool to_the_end, bool past_read_errors,
                         const walk_events *ev);

// The next chunk to read, in file order: true and *out, or false when all
// were given out.
bool entry_reading_next(entry_reading *r, entry_chunk *out);

// Reads the chunk at its offset into buf (room for chunk->len bytes) and
// decodes it.  Thread-safe.
void entry_chunk_run(archive_io *io, const entry_chunk *chunk, uint8_t *buf,
                     entry_chunk_outcome *out);

// Reads the chunk (the entry's only one) from the stream, which stands at
// its first byte, into buf, and decodes it unless the read failed, as
// entry_chunk_run does at its offset.  Only the walking thread.
void entry_chunk_run_stream(archive_io *io, const entry_chunk *chunk, uint8_t *buf,
                            entry_chunk_outcome *out);

// Decodes a chunk that was read into buf, past out->unreadable.
// Thread-safe.
void entry_chunk_decode(const entry_chunk *chunk, const uint8_t *buf, entry_chunk_outcome *out);

// Merges the outcome of the next chunk in file order (its chunk as
// entry_reading_next gave it).  May read the chunk again (on the calling
// thread) where an unreadable range runs on from the chunk before it, so that
// the range keeps its sector grid.  Moves out of *o.
void entry_reading_merge(entry_reading *r, archive_io *io, const entry_chunk *chunk,
                         entry_chunk_outcome *o);

// True once a chunk ended the entry (truncated, or a read error without
// past_read_errors): the chunks after it do not count.
bool entry_reading_stopped(const entry_reading *r);

// The entry's result once every chunk up to the end, or up to the one that
// stopped it, was merged; fills *out as read_and_decode_entry does.
decode_result entry_reading_finish(entry_reading *r, entry_measure *out);
