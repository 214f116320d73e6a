// Reading the archive file: one descriptor per run, a stdio stream over it
// for the walk, positioned reads for everything else, and three rules that
// hold for every read.
//
// Rate: no second holds more reads than the limit (rate_limit.h).
//
// Page cache: pages of the archive that were not resident before the check
// read them are dropped once the check is past them, and at the end
// (page_keeper.h).
//
// Direct reads: O_DIRECT with the file system's alignment.  Requests go out
// ahead of the check, several at once (read_ahead.h), and the check decodes
// in their buffers (archive_io_view_begin) or copies from them; what they do
// not hold is read as before, through an aligned bounce buffer per thread,
// and what such a direct read cannot give (bytes after a short read, a read
// that fails) is read again normally.  A file system that
// refuses O_DIRECT (at the open or at a read: EINVAL) gets its cached pages
// of the file dropped, and the file is read normally from then on.
#include "check/io/archive_io.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "check/io/page_keeper.h"
#include "check/io/read_ahead.h"
#include "check/io/rate_limit.h"
#include "util/raii.h"

namespace {

// The largest direct read.
constexpr size_t DIRECT_PIECE = size_t{1} << 20;
// The stream's buffer, under stdio's own small one: stdio drops its buffer on
// every seek of a stream of its own functions (the walk seeks past every
// entry it does not read), and refills it from this one without a system
// call.
constexpr size_t STREAM_BUFFER = size_t{64} << 10;
constexpr size_t STDIO_BUFFER = 4096;

// One pread, repeated after EINTR: the bytes read (fewer than len only at
// the end of the file or before a failure, as a regular file gives them), 0
// at the end, or -1 with errno.  A short read is not read on from here: the
// next read is the caller's, as with pread itself.
ssize_t pread_once(int fd, uint8_t *buf, size_t len, uint64_t offset)
{
    for (;;) {
        ssize_t n = pread(fd, buf, len, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// The calling thread's aligned bounce buffer for direct reads.
uint8_t *bounce_buffer(size_t len)
{
    thread_local malloc_ptr<uint8_t> buffer;
    thread_local size_t capacity = 0;
    if (len > capacity) {
        void *p = nullptr;
        if (posix_memalign(&p, page_size(), len) != 0)
            return nullptr;
        buffer.reset(static_cast<uint8_t *>(p));
        capacity = len;
    }
    return buffer.get();
}

} // namespace

struct archive_io {
    int fd = -1;                    // read normally
    int direct_fd = -1;             // O_DIRECT, or -1
    std::atomic<bool> direct{false}; // direct reads in use
    uint64_t align = 4096;          // offset and length alignment of direct reads
    std::atomic<bool> refused{false};
    std::atomic<bool> refusal_told{false};

    std::mutex keeper_mutex;
    page_keeper keeper;

    rate_limiter rate;
    std::unique_ptr<read_ahead> ahead; // direct requests in flight, or null

    FILE *stream = nullptr;
    uint64_t stream_pos = 0;
    uint64_t stream_next = 0; // where a refill in file order would start
    // The buffer holds the bytes of [buffer_start, buffer_end).
    std::unique_ptr<uint8_t[]> buffer{new uint8_t[STREAM_BUFFER]};
    uint64_t buffer_start = 0, buffer_end = 0;
    char stdio_buffer[STDIO_BUFFER];
};

namespace {

// Direct reads are refused from now on: read through the page cache, from
// which the file's pages go first, so that what is read comes from the media.
void refuse_direct(archive_io *io)
{
    io->direct = false;
    posix_fadvise(io->fd, 0, 0, POSIX_FADV_DONTNEED);
    io->refused = true;
}

ssize_t plain_read(archive_io *io, uint8_t *buf, size_t len, uint64_t offset)
{
    if (!io->keeper.covered(offset, len)) {
        std::lock_guard<std::mutex> lock(io->keeper_mutex);
        io->keeper.before_read(offset, len);
    }
    return pread_once(io->fd, buf, len, offset);
}

// One direct read of at most DIRECT_PIECE bytes plus alignment, or -2 when
// the file system refused it.
ssize_t direct_read(archive_io *io, uint8_t *buf, size_t len, uint64_t offset)
{
    const uint64_t a = io->align;
    uint64_t start = offset / a * a;
    uint64_t end = (offset + len + a - 1) / a * a;
    size_t span = static_cast<size_t>(end - start);
    bool in_place = start == offset && end == offset + len &&
                    reinterpret_cast<uintptr_t>(buf) % page_size() == 0;
    uint8_t *into = in_place ? buf : bounce_buffer(span);
    if (!into) {
        errno = ENOMEM;
        return -1;
    }
    ssize_t n = pread_once(io->direct_fd, into, span, start);
    if (n < 0 && errno == EINVAL)
        return -2;
    // A failed direct read fails for its whole aligned span: these bytes are
    // read again normally, so that a failure is found at the same bytes as
    // without direct reads.
    if (n < 0)
        return plain_read(io, buf, len, offset);
    uint64_t skip = offset - start;
    size_t got = static_cast<uint64_t>(n) > skip
                     ? static_cast<size_t>(std::min<uint64_t>(len, static_cast<uint64_t>(n) - skip))
                     : 0;
    if (!in_place)
        std::memcpy(buf, into + skip, got);
    if (got < len && static_cast<size_t>(n) < span) {
        // Short: the end of the file, or a device that returns short before
        // a bad range.  An aligned read cannot start at the first byte that
        // did not come, so the rest of this piece is read normally.
        ssize_t more = plain_read(io, buf + got, len - got, offset + got);
        if (more > 0)
            got += static_cast<size_t>(more);
        else if (more < 0 && got == 0)
            return -1;
    }
    return static_cast<ssize_t>(got);
}

// archive_io_pread; restart: a read far ahead of the direct requests in
// flight may move them there.
ssize_t read_at(archive_io *io, uint8_t *p, size_t len, uint64_t offset, bool restart)
{
    size_t done = 0;
    while (done < len) {
        size_t piece = len - done;
        bool direct = io->direct;
        if (direct)
            piece = std::min(piece, DIRECT_PIECE);
        if (direct && io->ahead) {
            read_view v;
            int held = io->ahead->hold(offset + done, piece, restart, &v);
            if (held < 0) {
                errno = ECANCELED;
                return -1;
            }
            if (held > 0) {
                std::memcpy(p + done, v.part[0], v.len[0]);
                if (v.len[1])
                    std::memcpy(p + done + v.len[0], v.part[1], v.len[1]);
                io->ahead->release(&v);
                done += piece;
                continue;
            }
        }
        if (io->rate.limited()) {
            piece = static_cast<size_t>(std::min<uint64_t>(piece, io->rate.piece()));
            // A direct read counts the aligned span it reads.
            uint64_t charged = piece;
            if (direct) {
                uint64_t at = offset + done;
                charged = (at + piece + io->align - 1) / io->align * io->align -
                          at / io->align * io->align;
            }
            io->rate.wait_turn(charged);
        }
        if (io->rate.cancelled()) {
            errno = ECANCELED;
            return -1;
        }
        ssize_t n = direct ? direct_read(io, p + done, piece, offset + done)
                           : plain_read(io, p + done, piece, offset + done);
        if (n == -2) {
            refuse_direct(io);
            continue;
        }
        if (n < 0)
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        done += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < piece)
            break;
    }
    return static_cast<ssize_t>(done);
}

// Reads for the stream: from its buffer, refilled a buffer's worth at a
// time, or straight into buf for a read of a buffer's size or more.  As
// stdio's own buffering, a read can come back short, and a failure is told
// on the read that asks for a byte the refill did not give.
ssize_t cookie_read(void *cookie, char *buf, size_t size)
{
    archive_io *io = static_cast<archive_io *>(cookie);
    uint64_t pos = io->stream_pos;
    if (size == 0)
        return 0;
    if (pos < io->buffer_start || pos >= io->buffer_end) {
        // Only refills in file order may move the reads ahead: a refill
        // after a seek is the walk looking at a header, perhaps far ahead of
        // the threads that read the entries.
        const bool in_order = pos == io->stream_next;
        if (size >= STREAM_BUFFER) {
            ssize_t n = read_at(io, reinterpret_cast<uint8_t *>(buf), size, pos, in_order);
            if (n > 0) {
                io->stream_pos += static_cast<uint64_t>(n);
                io->stream_next = io->stream_pos;
            }
            return n;
        }
        ssize_t n = read_at(io, io->buffer.get(), STREAM_BUFFER, pos, in_order);
        if (n <= 0)
            return n;
        io->buffer_start = pos;
        io->buffer_end = pos + static_cast<uint64_t>(n);
        io->stream_next = io->buffer_end;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(size, io->buffer_end - pos));
    std::memcpy(buf, io->buffer.get() + (pos - io->buffer_start), n);
    io->stream_pos += n;
    return static_cast<ssize_t>(n);
}

int cookie_seek(void *cookie, off64_t *offset, int whence)
{
    archive_io *io = static_cast<archive_io *>(cookie);
    int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = static_cast<int64_t>(io->stream_pos);
    } else if (whence == SEEK_END) {
        uint64_t size;
        if (archive_io_size(io, &size) != 0) {
            errno = EINVAL;
            return -1;
        }
        base = static_cast<int64_t>(size);
    } else if (whence != SEEK_SET) {
        errno = EINVAL;
        return -1;
    }
    if (*offset > 0 && base > INT64_MAX - *offset) {
        errno = EOVERFLOW;
        return -1;
    }
    int64_t to = base + *offset;
    if (to < 0) {
        errno = EINVAL;
        return -1;
    }
    io->stream_pos = static_cast<uint64_t>(to);
    *offset = to;
    return 0;
}

int cookie_close(void *) { return 0; }

// Opens the direct descriptor and tries one read with it; false when the file
// system refuses direct reads.
bool open_direct(archive_io *io, const char *path)
{
    io->direct_fd = open(path, O_RDONLY | O_CLOEXEC | O_DIRECT);
    if (io->direct_fd < 0)
        return false;
#ifdef STATX_DIOALIGN
    struct statx stx;
    if (statx(io->direct_fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &stx) == 0 &&
        (stx.stx_mask & STATX_DIOALIGN)) {
        if (stx.stx_dio_offset_align == 0)
            return false; // this file cannot be read directly
        io->align = std::max<uint64_t>(stx.stx_dio_offset_align, 512);
        if (stx.stx_dio_mem_align > page_size())
            return false;
    }
#endif
    uint8_t *probe = bounce_buffer(static_cast<size_t>(io->align));
    if (!probe)
        return false;
    for (;;) {
        if (pread(io->direct_fd, probe, io->align, 0) >= 0)
            return true;
        if (errno != EINTR)
            return errno != EINVAL;
    }
}

// Starts the direct requests ahead of the check, where they can help: a
// regular file, and no rate limit or one that allows requests of
// ARCHIVE_IO_REQUEST_MIN (a request must hold the largest codeword, and
// under a lower limit the device is idle most of the time anyway).
void start_read_ahead(archive_io *io, const archive_io_options *opts)
{
    uint64_t size;
    if (archive_io_size(io, &size) != 0)
        return;
    uint64_t request = opts->request ? opts->request : ARCHIVE_IO_REQUEST;
    request = std::clamp(request, ARCHIVE_IO_REQUEST_MIN, ARCHIVE_IO_REQUEST_MAX);
    if (io->rate.limited()) {
        if (io->rate.piece() < ARCHIVE_IO_REQUEST_MIN)
            return;
        // Each request is one read under the limit.
        request = std::min(request, io->rate.piece() / io->align * io->align);
    }
    request = (request + io->align - 1) / io->align * io->align;
    read_ahead_config config;
    config.fd = io->direct_fd;
    config.size = size;
    config.align = io->align;
    config.request = static_cast<size_t>(request);
    // Two requests per thread: each has one to decode and the next coming.
    const unsigned depth =
        opts->depth ? opts->depth : std::max(ARCHIVE_IO_DEPTH, 2 * std::min(opts->threads, 128u));
    config.depth = std::clamp(depth, 1u, ARCHIVE_IO_DEPTH_MAX);
    config.uring = opts->uring;
    config.rate = &io->rate;
    auto ahead = std::make_unique<read_ahead>();
    if (ahead->start(config) == 0)
        io->ahead = std::move(ahead);
}

} // namespace

int archive_io_open(const char *path, const archive_io_options *opts, archive_io **out,
                    int *error)
{
    std::unique_ptr<archive_io> io(new archive_io);
    io->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (io->fd < 0) {
        *error = errno;
        return -1;
    }
    io->keeper.open(io->fd);
    posix_fadvise(io->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (opts->direct) {
        if (open_direct(io.get(), path)) {
            io->direct = true;
        } else {
            if (io->direct_fd >= 0)
                close(io->direct_fd);
            io->direct_fd = -1;
            refuse_direct(io.get());
        }
    }
    io->rate.set(opts->max_rate, io->direct ? io->align : 1);
    if (io->direct)
        start_read_ahead(io.get(), opts);
    cookie_io_functions_t funcs{cookie_read, nullptr, cookie_seek, cookie_close};
    io->stream = fopencookie(io.get(), "r", funcs);
    if (!io->stream) {
        *error = errno;
        archive_io_close(io.release());
        return -1;
    }
    setvbuf(io->stream, io->stdio_buffer, _IOFBF, sizeof io->stdio_buffer);
    // Only the walking thread uses the stream: its reads and positions,
    // several per entry, need not take stdio's lock.
    __fsetlocking(io->stream, FSETLOCKING_BYCALLER);
    *out = io.release();
    return 0;
}

void archive_io_close(archive_io *io)
{
    if (!io)
        return;
    if (io->stream)
        std::fclose(io->stream);
    {
        std::lock_guard<std::mutex> lock(io->keeper_mutex);
        io->keeper.finish();
    }
    // The requests in flight end before their descriptor closes.
    io->ahead.reset();
    if (io->direct_fd >= 0)
        close(io->direct_fd);
    close(io->fd);
    delete io;
}

FILE *archive_io_stream(archive_io *io) { return io->stream; }

// The walk reads a header, a name and a small entry's bytes for every entry:
// through fread and ftello that is several calls into stdio (and a call of
// cookie_seek for every ftello).  glibc keeps the stream's buffer in the
// open FILE record, as getc_unlocked uses it: the bytes from _IO_read_ptr to
// _IO_read_end are those that come next, and the cookie stands after them.
// The stream is never pushed back into (ungetc), so no backup area is in use.
int64_t archive_io_tell(archive_io *io)
{
#ifdef __GLIBC__
    const FILE *f = io->stream;
    const uint64_t ahead = static_cast<uint64_t>(f->_IO_read_end - f->_IO_read_ptr);
    if (ahead <= io->stream_pos && io->stream_pos <= static_cast<uint64_t>(INT64_MAX))
        return static_cast<int64_t>(io->stream_pos - ahead);
#endif
    return ftello(io->stream);
}

size_t archive_io_buffered(archive_io *io, const uint8_t **at)
{
#ifdef __GLIBC__
    FILE *f = io->stream;
    if (f->_IO_read_ptr < f->_IO_read_end) {
        *at = reinterpret_cast<const uint8_t *>(f->_IO_read_ptr);
        return static_cast<size_t>(f->_IO_read_end - f->_IO_read_ptr);
    }
#else
    (void)io;
#endif
    *at = nullptr;
    return 0;
}

void archive_io_skip_buffered(archive_io *io, size_t len)
{
#ifdef __GLIBC__
    io->stream->_IO_read_ptr += len;
#else
    (void)io;
    (void)len;
#endif
}

size_t archive_io_window(archive_io *io, const uint8_t **at)
{
    const size_t n = archive_io_buffered(io, at);
    const int64_t pos = archive_io_tell(io);
    // stdio's buffer was copied out of the stream's: from the position on,
    // the stream's holds the same bytes and more.
    if (n == 0 || pos < 0)
        return n;
    const uint64_t p = static_cast<uint64_t>(pos);
    if (p < io->buffer_start || p >= io->buffer_end || io->buffer_end - p <= n)
        return n;
    *at = io->buffer.get() + (p - io->buffer_start);
    return static_cast<size_t>(io->buffer_end - p);
}

void archive_io_skip_window(archive_io *io, size_t len)
{
    const uint8_t *at;
    const size_t n = archive_io_buffered(io, &at);
    if (len <= n) {
        archive_io_skip_buffered(io, len);
        return;
    }
    // Past stdio's buffer: a seek makes stdio drop it and refill from the
    // stream's own buffer, where the position now lies.
    const int64_t pos = archive_io_tell(io);
    fseeko(io->stream, static_cast<off_t>(pos + static_cast<int64_t>(len)), SEEK_SET);
}

ssize_t archive_io_pread(archive_io *io, void *buf, size_t len, uint64_t offset)
{
    return read_at(io, static_cast<uint8_t *>(buf), len, offset, true);
}

void archive_io_cancel(archive_io *io)
{
    io->rate.cancel();
    if (io->ahead)
        io->ahead->cancel();
}

const char *archive_io_reader(archive_io *io)
{
    if (!io->direct)
        return "none";
    return io->ahead ? io->ahead->backend() : "synchronous";
}

int archive_io_view_begin(archive_io *io, uint64_t offset, size_t len, archive_io_view *v)
{
    if (!io->direct || !io->ahead)
        return 0;
    read_view held;
    int r = io->ahead->hold(offset, len, true, &held);
    if (r < 0) {
        errno = ECANCELED;
        return -1;
    }
    if (r == 0)
        return 0;
    for (int k = 0; k < 2; k++) {
        v->part[k] = held.part[k];
        v->len[k] = held.len[k];
        v->hold[k] = held.slot[k];
    }
    return 1;
}

void archive_io_view_end(archive_io *io, archive_io_view *v)
{
    read_view held;
    for (int k = 0; k < 2; k++) {
        held.part[k] = v->part[k];
        held.len[k] = v->len[k];
        held.slot[k] = v->hold[k];
    }
    io->ahead->release(&held);
}

int archive_io_size(archive_io *io, uint64_t *size)
{
    struct stat st;
    if (fstat(io->fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return -1;
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
}

int archive_io_stat(archive_io *io, struct stat *out) { return fstat(io->fd, out) == 0 ? 0 : -1; }

void archive_io_consumed(archive_io *io, uint64_t offset)
{
    std::lock_guard<std::mutex> lock(io->keeper_mutex);
    io->keeper.consumed(offset);
}

int archive_io_take_refusal(archive_io *io)
{
    if (!io->refused.load() || io->refusal_told.exchange(true))
        return 0;
    return 1;
}

int archive_io_peek(const char *path, void *buf, size_t len, size_t *got, int *opened, int *error)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    *opened = fd >= 0;
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    // No read-ahead: only the pages of these bytes come in, and they go again
    // unless they were resident.
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    const uint64_t span = (len + page_size() - 1) / page_size() * page_size();
    std::vector<unsigned char> before = residency(fd, 0, std::min(span, file_size(fd)));
    ssize_t n = pread_once(fd, static_cast<uint8_t *>(buf), len, 0);
    int err = errno;
    for (size_t p = 0; p < before.size(); p++)
        if (!before[p])
            posix_fadvise(fd, static_cast<off_t>(p * page_size()),
                          static_cast<off_t>(page_size()), POSIX_FADV_DONTNEED);
    close(fd);
    if (n < 0) {
        *error = err;
        return -1;
    }
    *got = static_cast<size_t>(n);
    return 0;
}
