// Reading the archive from media that may fail: reads that tell a read error
// from the end of the file and retry interrupted reads, the search for the
// first unreadable byte, and (for --keep-going) reading past unreadable
// ranges.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

struct archive_io;

// A disk fails whole sectors: after a failed read the bytes from there on are
// read again in pieces of this size, to find where the failure lies.
inline constexpr uint64_t MEDIA_PIECE = 512;

// Bytes of the archive that could not be read: [offset, offset + length).
struct media_range {
    uint64_t offset;
    uint64_t length;
};

// The unreadable ranges found so far, in file order; a range that continues
// the last one is joined to it.
struct media_ranges {
    std::vector<media_range> list;
    uint64_t bytes = 0;  // sum of the lengths
    int first_error = 0; // errno of the read that found the first range
};

// fread that goes on after EINTR.  Fewer than len bytes: the file ended, or a
// read failed (ferror(f) then holds and errno says why).
size_t media_fread(void *buf, size_t len, FILE *f);

// A read through the archive's stream (the walk's reads in file order) that
// came back short: stdio gives up on a whole buffer, which may fail past the
// bytes asked for, so what failed is read again straight from the file by
// offset, where the failure is found at the bytes asked for.  False when the
// stream came to the end of the file; true when its read failed, with the
// stream's error flag cleared (errno is left as the read set it): the caller
// rereads by offset and then sets the stream after the bytes with
// media_stream_resume.
bool media_stream_failed(FILE *f);

// Sets the stream at offset, after bytes that were reread by offset.  False
// when it cannot be set there.
bool media_stream_resume(FILE *f, uint64_t offset);

// Reads the len bytes at offset of the archive into buf, going on after
// EINTR and short reads.  After a failed read, the bytes from the failed
// position on are read in MEDIA_PIECE pieces until one fails; its first byte
// is the first unreadable byte.  from_bad: a read at offset has just failed,
// so start with the pieces.
//  - ranges null: 0 when every byte was read; -1 at the first unreadable
//    byte, with *got the bytes before it and *error the errno.
//  - ranges given: each unreadable range (its pieces up to the next piece
//    that reads, or to the end of the span) is appended to *ranges, zeroed in
//    buf, and reading goes on after it; 0 once the span's end is reached.
// Either way 1 when the file ends first, with *got the bytes up to its end.
int media_read_span(archive_io *io, uint64_t offset, uint8_t *buf, uint64_t len,
                    media_ranges *ranges, bool from_bad, uint64_t *got, int *error);

// Reads len bytes at offset of the archive in full, as media_read_span
// without ranges: 0 when all were read, 1 at the end of the file, -1 on a
// read error with *bad the first unreadable byte's offset and *error the
// errno.
int media_read_exact(archive_io *io, uint64_t offset, void *buf, uint64_t len, uint64_t *bad,
                     int *error);
