// What the walk tells as it goes: where it stands, and the messages of the
// entries it records.  The walk never words or prints them itself; the run
// hands it a walk_events whose functions draw the progress line and print
// the messages (output/walk_messages.h).  Plain function pointers: the walk
// calls them for every entry and chunk, without allocating.  The codewords
// event is the one exception to calls from the walking thread alone.
#pragma once

#include <cstdint>

#include "archive/archive.h"

struct walk_events {
    // The entry now being checked.
    void (*entry)(const char *name);
    // The archive was consumed up to this byte offset.
    void (*position)(uint64_t offset);
    // A BCH entry whose stored size is not the expected one of its code.
    void (*stored_size_mismatch)(const entry_header *h, uint64_t expected);
    // An entry read past unreadable ranges: bytes unreadable in all, the
    // first range's offset and the errno of its first failed read.
    void (*unreadable)(const char *name, uint64_t bytes, uint64_t offset, int error);
    // Fewer stored bytes were left in the file than the entry claims.
    void (*truncated)(const char *name);
    // A read of the entry's stored bytes failed at offset with error.
    void (*read_error)(const char *name, uint64_t offset, int error);
    // Of the decoding threads wanted, only started could be started; error
    // is the errno of the first start that failed.
    void (*threads_short)(unsigned started, unsigned wanted, int error);
    // An entry record is truncated or corrupt: the walk ends there.
    void (*bad_header)();
    // Codewords of a t-bit code in [offset, offset + len) of the archive:
    // how many decoded, the most bits corrected in one, and how many failed.  Called
    // from every decoding thread at once.  Null (the default): nobody maps
    // the codewords, and the decoder feeds them as it always did.
    void (*codewords)(uint64_t offset, uint64_t len, int t, uint64_t decoded,
                      uint32_t worst, uint64_t failed) = nullptr;
    // With codewords: the pieces told do not cross a multiple of this many
    // bytes (at least 1), unless a single codeword does.
    uint64_t codeword_span = 1;
};
