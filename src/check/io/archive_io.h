// Reading the archive file.  Every byte that a check reads from the archive
// comes through one archive_io: the walk's stdio stream and the positioned
// reads of the chunk workers and of the rereads around a failed read.  That
// is where the read rate is limited (--max-rate), where direct reads bypass
// the page cache (--direct), and where the page cache is left as it was
// found: pages of the archive that were not resident before the check read
// them are dropped once the check is past them, and at the end.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

struct archive_io_options {
    uint64_t max_rate = 0; // bytes of the archive read per second; 0: no limit
    bool direct = false;   // read with O_DIRECT, past the page cache
    // Direct reads ahead: bytes of one request (rounded up to the file
    // system's alignment) and requests in flight at most; 0: the defaults,
    // ARCHIVE_IO_REQUEST and the larger of ARCHIVE_IO_DEPTH and two per
    // thread that reads (threads).  A depth of 1 still overlaps reading with
    // decoding.
    uint64_t request = 0;
    unsigned depth = 0;
    unsigned threads = 1;
    // False: the requests go through a reader thread with pread even where
    // the kernel offers io_uring.
    bool uring = true;
};

inline constexpr uint64_t ARCHIVE_IO_REQUEST = uint64_t{1} << 20;
inline constexpr unsigned ARCHIVE_IO_DEPTH = 8;
// Bounds of the tunables: a request holds at least the largest codeword.
inline constexpr uint64_t ARCHIVE_IO_REQUEST_MIN = uint64_t{1} << 20;
inline constexpr uint64_t ARCHIVE_IO_REQUEST_MAX = uint64_t{64} << 20;
inline constexpr unsigned ARCHIVE_IO_DEPTH_MAX = 256;

struct archive_io;

// Opens path read-only for a check.  Returns 0 with *out, or -1 with *error
// the errno of the failed open.  With direct reads asked for and refused by
// the file system, the file's cached pages are dropped and it is read
// normally; archive_io_take_refusal then tells so once.
int archive_io_open(const char *path, const archive_io_options *opts, archive_io **out,
                    int *error);

// Drops the pages that the check brought into the page cache and closes the
// file (and its stream).
void archive_io_close(archive_io *io);

struct archive_io_closer {
    void operator()(archive_io *io) const { archive_io_close(io); }
};
using archive_io_ptr = std::unique_ptr<archive_io, archive_io_closer>;

// The stdio stream over the file, for reads in file order (the walk); owned by
// io, and used by one thread alone: it takes no lock.  Its fileno is -1:
// positioned reads go through archive_io_pread.
FILE *archive_io_stream(archive_io *io);

// The stream's position, as ftello tells it (-1 when it cannot be told),
// mostly without a call into stdio.
int64_t archive_io_tell(archive_io *io);

// The bytes that the stream has buffered from its position on, without
// consuming them: their count, and *at where they lie (valid until the next
// call on the stream).  0 when none are (read through the stream then).
size_t archive_io_buffered(archive_io *io, const uint8_t **at);

// Consumes len bytes of those archive_io_buffered told, len at most their count.
void archive_io_skip_buffered(archive_io *io, size_t len);

// archive_io_buffered, reaching on past stdio's small buffer to the end of
// the bytes the stream has read ahead under it: at least as many bytes.
size_t archive_io_window(archive_io *io, const uint8_t **at);

// Consumes len bytes of those archive_io_window told, len at most their count.
void archive_io_skip_window(archive_io *io, size_t len);

// How direct reads are made: "io_uring" or "pread" (the reader thread) for
// requests read ahead, "synchronous" without them (a rate limit below
// ARCHIVE_IO_REQUEST_MIN * 32 bytes per second, no memory or thread for
// them, or a file that is no regular file), "none" without direct reads.
const char *archive_io_reader(archive_io *io);

// The len bytes at offset, in place in the buffers of the direct reads ahead
// when they hold them whole, in up to two parts that follow one another:
// then 1 and *v, valid until archive_io_view_end.  0 when they are not held
// (read them with archive_io_pread), -1 with errno ECANCELED once cancelled.
// Thread-safe.
struct archive_io_view {
    const uint8_t *part[2];
    size_t len[2];
    int hold[2];
};
int archive_io_view_begin(archive_io *io, uint64_t offset, size_t len, archive_io_view *v);
void archive_io_view_end(archive_io *io, archive_io_view *v);

// Reads up to len bytes at offset into buf, as pread does, with EINTR retried
// and the rate limit applied: the bytes read (fewer than len only at the end
// of the file, or when a read fails after some bytes: the next call then
// reports the failure), 0 at the end of the file, or -1 with errno.  Safe to
// call from several threads at once.
ssize_t archive_io_pread(archive_io *io, void *buf, size_t len, uint64_t offset);

// Makes every read from now on, and every one waiting for its turn under the
// rate limit, fail with ECANCELED: for threads that must stop reading soon.
void archive_io_cancel(archive_io *io);

// The file's size from fstat when it is a regular file: 0 with *size, else -1.
int archive_io_size(archive_io *io, uint64_t *size);

// fstat of the open file: 0 with *out, else -1.
int archive_io_stat(archive_io *io, struct stat *out);

// No read below offset will come again: the pages behind it that the check
// brought in may go.  Cheap enough to call for every entry.
void archive_io_consumed(archive_io *io, uint64_t offset);

// 1 the first time it is called after the file system refused direct reads
// (at the open or later); 0 otherwise.  The caller prints the warning.
int archive_io_take_refusal(archive_io *io);

// Reads up to len bytes from the start of the file at path, leaving the page
// cache as found and without read-ahead.  Returns 0 with *got the bytes read;
// -1 with *error the errno when the file cannot be opened (*opened 0) or its
// first read fails (*opened 1).
int archive_io_peek(const char *path, void *buf, size_t len, size_t *got, int *opened,
                    int *error);
