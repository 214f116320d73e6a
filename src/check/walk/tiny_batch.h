// Runs of tiny entries, checked whole on a decoding thread (workers.h).
//
// An archive of many small files spends most of its time per entry, not per
// byte: the walking thread alone could only read the headers of one while it
// decoded and recorded the other.  So the walking thread copies each tiny
// entry, its header, name and stored bytes, out of the stream's buffer into
// a batch; a decoding thread decodes every entry of the batch from its copy
// and records it into rows and totals of the batch's own; and the walking
// thread, in file order, appends those rows to the walk's and adds those
// totals to the walk's.  An entry whose recording tells a message or may end
// the run (record_is_quiet) is left to the walking thread, which records it
// in its turn between the batch's rows: so the rows, totals and messages are
// those of a walk without threads, byte for byte.
//
// Most records the walking thread does not even read: it takes a run of
// records raw, by their name lengths and stored sizes alone, copied in one
// piece, and the decoding thread walks the run again, reads each header
// (CRC, fields, name) and selects the entry.  A raw record
// whose header turns out corrupt ends the walk there, in its turn, as the
// walk would have ended at it: whatever the walking thread took after it,
// by sizes it could not trust, is dropped unrecorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "check/options.h"
#include "check/walk/entry_decode.h"
#include "check/walk/measure.h"
#include "check/walk/walk_events.h"
#include "util/raii.h"

// Where in the batch's own rows an entry stands: the bytes and count of the
// rows recorded before it.
struct tiny_mark {
    size_t records_len = 0;
    uint64_t records = 0;
};

// An entry the decoding thread left to the walking thread, with its header
// and decode.
struct tiny_deferred {
    tiny_mark at;
    entry_header h{};  // its name in name, pointed to once recorded
    std::string name;
    uint64_t start = 0;
    decode_result result = decode_ok;
    entry_measure measure;
};

// A run of raw records, or an entry whose header the walking thread read
// (its header in the batch's headers).  Offsets into the arena.
struct tiny_item {
    uint64_t offset; // archive offset of the run's first record, or of the entry's first stored byte
    uint32_t at;     // the run's records back to back; or the entry's name with its 0,
                     // then its stored bytes
    uint32_t len;    // bytes of the run; or of the entry's name
    uint32_t header; // index into headers, or RAW_RUN
};

inline constexpr uint32_t RAW_RUN = UINT32_MAX;

// How a batch's run ended.
enum tiny_end {
    tiny_whole,         // every item ran
    tiny_out_of_memory, // memory ran out at end_at: nothing from there counts
    tiny_bad_header,    // the raw record at end_at is corrupt: the walk ends there
};

struct tiny_batch {
    std::vector<tiny_item> items; // in file order
    size_t entries = 0;           // entries and raw records in items
    std::vector<entry_header> headers; // of the items the walking thread read, names unset
    malloc_ptr<uint8_t> arena;         // names, raw records and stored bytes
    size_t arena_len = 0, arena_cap = 0;

    // Filled by tiny_batch_run.
    check_rows rows;   // kept apart
    check_totals totals;
    std::vector<tiny_deferred> deferred; // in file order, all before end_at
    tiny_end end = tiny_whole;
    tiny_mark end_at;
    std::string last_name;               // of the last entry that ran, if any

    tiny_batch();
};

// Empties the batch for the next run of entries, keeping its memory.
void tiny_batch_clear(tiny_batch *b);

// Appends the taken entry (header and name) whose stored bytes begin at
// archive offset start; a BCH entry's stored bytes are copied from bytes.
void tiny_batch_add(tiny_batch *b, const entry_header *h, uint64_t start, const uint8_t *bytes);

// Appends the run of count whole records (headers, names and stored bytes)
// of len bytes at records, the first at archive offset offset.
void tiny_batch_add_raw(tiny_batch *b, const uint8_t *records, size_t len, size_t count,
                        uint64_t offset);

// Whether the batch holds as many entries or bytes as it should.
bool tiny_batch_full(const tiny_batch *b);

// Reads the raw records, selects and decodes every entry of the batch, and
// records it or leaves it to tiny_batch_record.  Thread-safe (ev's codewords
// event is the only one it calls); every code its entries use was prepared
// (bch_codec_prepare).  False when a raw record is corrupt: the walk ends
// there.
bool tiny_batch_run(tiny_batch *b, const check_target *target, const check_options *opts,
                    const walk_events *ev);

// On the walking thread, once the batch ran: appends its rows to rows and its
// totals to totals, recording the entries left to it in their turn (telling
// ev their messages).  entry_read, or what record_entry gave for the entry
// that stopped the run; entry_out_of_memory where memory ran out in the batch;
// entry_stop, the bad header told, where a raw record is corrupt.
entry_result tiny_batch_record(tiny_batch *b, const check_options *opts, const walk_events *ev,
                               check_rows *rows, check_totals *totals);
