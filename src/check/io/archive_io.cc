// Reading the archive file: one descriptor per run, a stdio stream over it
// for the walk, positioned reads for everything else, and three rules that
// hold for every read.
//
// Rate: reads are spaced so that no second holds more than the limit.  Each
// read is at most a piece of limit/32 bytes, and read k + 1 starts no earlier
// than len(k)/pace after read k, with pace = limit - piece: the reads that
// start within any one second then hold less than pace + piece bytes.
//
// Page cache: the kernel reads ahead of every read, so a page's residency is
// recorded before any read of the check can reach it: per 16 MiB slot of the
// file (cachestat for a slot cached whole or not at all, else mincore on a
// mapping that is never touched), for the slots from a read's start to a
// lookahead beyond its end.  With sequential access advised
// Linux reads ahead up to twice the device's read_ahead_kb, and starts the
// next window before the last one is consumed: the lookahead is four times
// read_ahead_kb, and at least 16 MiB.  Pages that were not resident are
// dropped (POSIX_FADV_DONTNEED) once the check is past them, and all the rest
// at the end; pages that were resident stay.  Where the kernel hides
// residency (a file the caller could not write), every page counts as
// resident and nothing is dropped.
//
// Direct reads: O_DIRECT with the file system's alignment, through an aligned
// bounce buffer per thread; what a direct read cannot give (bytes after a
// short read, a read that fails) is read again normally.  A file system that
// refuses O_DIRECT (at the open or at a read: EINVAL) gets its cached pages
// of the file dropped, and the file is read normally from then on.
#include "check/io/archive_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/raii.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint64_t SLOT_BYTES = uint64_t{16} << 20;
constexpr uint64_t MIN_LOOKAHEAD = uint64_t{16} << 20;
constexpr uint64_t MAX_LOOKAHEAD = uint64_t{1} << 30;
// Pages behind the check are dropped in steps of this many bytes, so that
// many small entries do not cost a system call each.
constexpr uint64_t DROP_STEP = uint64_t{4} << 20;
// The largest folio of the page cache (a PMD-sized one on x86-64).
constexpr uint64_t FOLIO_SPAN = uint64_t{2} << 20;
// The largest direct read.
constexpr size_t DIRECT_PIECE = size_t{1} << 20;
// The stream's buffer, under stdio's own small one: stdio drops its buffer on
// every seek of a stream of its own functions (the walk seeks past every
// entry it does not read), and refills it from this one without a system
// call.
constexpr size_t STREAM_BUFFER = size_t{64} << 10;
constexpr size_t STDIO_BUFFER = 4096;

// The read-ahead of the device that holds fd's file, in bytes, from sysfs:
// the backing device's own entry (every file system has one), else the
// block device's queue or its parent disk's; 0 when none can be read.
uint64_t read_ahead_bytes(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    char dev[32];
    std::snprintf(dev, sizeof dev, "%u:%u", major(st.st_dev), minor(st.st_dev));
    const std::string d(dev);
    for (const std::string &path :
         {"/sys/class/bdi/" + d + "/read_ahead_kb", "/sys/dev/block/" + d + "/queue/read_ahead_kb",
          "/sys/dev/block/" + d + "/../queue/read_ahead_kb"}) {
        FILE *f = std::fopen(path.c_str(), "r");
        if (!f)
            continue;
        unsigned long long kb = 0;
        int n = std::fscanf(f, "%llu", &kb);
        std::fclose(f);
        if (n == 1)
            return kb << 10;
    }
    return 0;
}

// The size fstat gives fd's file; 0 when it cannot be told.
uint64_t file_size(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

uint64_t page_size()
{
    static const uint64_t size = [] {
        long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<uint64_t>(p) : uint64_t{4096};
    }();
    return size;
}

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

// cachestat(2), Linux 6.5: the number of cached pages of a range, without a
// look at each page.  The C library may not know it yet.
#if defined(SYS_cachestat)
constexpr long CACHESTAT = SYS_cachestat;
#elif defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__riscv)
constexpr long CACHESTAT = 451;
#else
constexpr long CACHESTAT = -1;
#endif

struct cachestat_range {
    uint64_t off;
    uint64_t len;
};

struct cachestat_counts {
    uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
};

std::atomic<bool> cachestat_missing{CACHESTAT < 0};

// Cached pages of [offset, offset + len), or -1 when cachestat cannot tell.
long long cached_pages(int fd, uint64_t offset, uint64_t len)
{
    if (cachestat_missing.load(std::memory_order_relaxed))
        return -1;
    cachestat_range range{offset, len};
    cachestat_counts counts{};
    if (syscall(CACHESTAT, fd, &range, &counts, 0) != 0) {
        if (errno == ENOSYS)
            cachestat_missing = true;
        return -1;
    }
    return static_cast<long long>(counts.nr_cache);
}

// Residency of the pages of [offset, offset + len), one byte per page, 1 for
// resident; all 1 when it cannot be told.  A range cached whole or not at
// all is told by cachestat at once; any other by mincore, page by page.
std::vector<unsigned char> residency(int fd, uint64_t offset, uint64_t len)
{
    const uint64_t page = page_size();
    const uint64_t pages = (len + page - 1) / page;
    long long cached = pages > 0 ? cached_pages(fd, offset, len) : -1;
    if (cached == 0)
        return std::vector<unsigned char>(pages, 0);
    std::vector<unsigned char> res(pages, 1);
    if (res.empty() || cached >= static_cast<long long>(pages))
        return res;
    // Mapping a range neither reads nor faults in any of its pages.
    void *map = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (map == MAP_FAILED)
        return res;
    if (mincore(map, len, res.data()) != 0)
        std::fill(res.begin(), res.end(), 1);
    munmap(map, len);
    for (unsigned char &r : res)
        r &= 1;
    return res;
}

// The page-cache rule of the file header.  Not thread-safe by itself.
struct page_keeper {
    int fd = -1;
    uint64_t lookahead = MIN_LOOKAHEAD;
    // Slots [first, end) recorded (or beyond the file), as first << 32 | end.
    std::atomic<uint64_t> contiguous{0};
    std::map<uint64_t, std::vector<unsigned char>> slots; // slot index -> residency before
    uint64_t dropped = 0; // pages below this were dropped; their slots are gone

    // The slots a read of [offset, offset + len) needs recorded first:
    // [*first, *last].
    void needed(uint64_t offset, uint64_t len, uint64_t *first, uint64_t *last) const
    {
        uint64_t end = offset + len;
        end = end < offset || end > UINT64_MAX - lookahead ? UINT64_MAX : end + lookahead;
        *first = offset / SLOT_BYTES;
        *last = (end - 1) / SLOT_BYTES;
    }

    // Whether every slot that a read of [offset, offset + len) needs is
    // recorded already: the common case, told without the lock.
    bool covered(uint64_t offset, uint64_t len) const
    {
        uint64_t first, last;
        needed(offset, len, &first, &last);
        uint64_t c = contiguous.load(std::memory_order_acquire);
        return first >= (c >> 32) && last < (c & 0xffffffffu);
    }

    // Records the slots the read needs.  Under the lock.
    void before_read(uint64_t offset, uint64_t len)
    {
        uint64_t first, last;
        needed(offset, len, &first, &last);
        const uint64_t size = file_size(fd);
        for (uint64_t s = std::max(first, dropped / SLOT_BYTES); s <= last; s++) {
            uint64_t from = s * SLOT_BYTES;
            if (from >= size)
                break; // no page there yet; nothing to record or drop
            if (!slots.count(s))
                slots[s] = residency(fd, from, std::min(SLOT_BYTES, size - from));
        }
        // Slot indices stay far below 2^32 (64 PiB); beyond, the fast path
        // is never taken.
        if (last >= 0xffffffffu)
            return;
        uint64_t c = contiguous.load(std::memory_order_relaxed);
        uint64_t lo = c >> 32, hi = c & 0xffffffffu;
        if (first < lo || first > hi)
            lo = first, hi = first;
        contiguous.store(lo << 32 | std::max(hi, last + 1), std::memory_order_release);
    }

    // Drops the pages of [from, to) of the slot at index s for which
    // pick(p) holds, in runs: a large folio goes only when the range covers
    // it whole.
    template <typename Pick>
    void drop_runs(uint64_t s, size_t pages, uint64_t from, uint64_t to, Pick pick)
    {
        const uint64_t page = page_size();
        const uint64_t base = s * SLOT_BYTES;
        uint64_t first = from > base ? (from - base) / page : 0;
        uint64_t last = pages;
        if (to - base < last * page)
            last = (to - base + page - 1) / page;
        for (uint64_t p = first; p < last;) {
            if (!pick(p)) {
                p++;
                continue;
            }
            uint64_t q = p;
            while (q < last && pick(q))
                q++;
            posix_fadvise(fd, static_cast<off_t>(base + p * page),
                          static_cast<off_t>((q - p) * page), POSIX_FADV_DONTNEED);
            p = q;
        }
    }

    // Drops the pages of [from, to) that were not resident before, and
    // those of the FOLIO_SPAN before from: a folio cut by the last drop's
    // end goes now.  (Folios are aligned to their size, so none crosses a
    // slot.)
    void drop(uint64_t from, uint64_t to)
    {
        from = from > FOLIO_SPAN ? from - FOLIO_SPAN : 0;
        for (auto it = slots.lower_bound(from / SLOT_BYTES); it != slots.end(); ++it) {
            if (it->first * SLOT_BYTES >= to)
                break;
            const std::vector<unsigned char> &res = it->second;
            drop_runs(it->first, res.size(), from, to, [&](uint64_t p) { return !res[p]; });
        }
    }

    // Drops again, in the slot at index s, the pages that were not resident
    // before and are now; true when there were any.  A page can escape a
    // drop: one under read-ahead I/O, or still held in a CPU's batch of
    // pages being added to the LRU.  mincore does not show a page whose read
    // is still in flight; cachestat counts it: more cached pages than were
    // resident before means pages to drop, wherever they are.
    bool drop_again(uint64_t s, const std::vector<unsigned char> &before)
    {
        long long kept = 0;
        for (unsigned char b : before)
            kept += b;
        // A slot that was resident whole has nothing to drop, and asking
        // the kernel walks its every page.
        if (kept == static_cast<long long>(before.size()))
            return false;
        const uint64_t base = s * SLOT_BYTES, len = before.size() * page_size();
        long long cached = cached_pages(fd, base, len);
        if (cached >= 0) {
            if (cached <= kept)
                return false;
            drop_runs(s, before.size(), 0, UINT64_MAX, [&](uint64_t p) { return !before[p]; });
            return true;
        }
        std::vector<unsigned char> now = residency(fd, base, len);
        bool left = false;
        for (size_t p = 0; p < before.size(); p++)
            left |= !before[p] && now[p];
        if (left)
            drop_runs(s, before.size(), 0, UINT64_MAX,
                      [&](uint64_t p) { return !before[p] && now[p]; });
        return left;
    }

    void consumed(uint64_t offset)
    {
        uint64_t to = offset / page_size() * page_size();
        if (to < dropped || to - dropped < DROP_STEP)
            return;
        drop(dropped, to);
        dropped = to;
        // A slot a whole slot behind the drops has settled: look at it a last
        // time, and forget it.
        while (!slots.empty() && (slots.begin()->first + 2) * SLOT_BYTES <= dropped) {
            drop_again(slots.begin()->first, slots.begin()->second);
            slots.erase(slots.begin());
        }
    }

    // Drops what is left, and looks again a few times for pages that
    // escaped.
    void finish()
    {
        drop(dropped, UINT64_MAX);
        // Read-ahead I/O ends within milliseconds, unless the machine is
        // loaded: look again for up to about a tenth of a second.
        for (int round = 0; round < 10; round++) {
            bool left = false;
            for (auto &[s, before] : slots)
                left |= drop_again(s, before);
            if (!left)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * (round + 1)));
        }
        slots.clear();
    }
};

struct rate_limit {
    double pace = 0;    // bytes per second
    uint64_t piece = 0; // largest read
    clock_type::time_point next{};

    // The time at which a read of bytes may start; reserves its share.
    clock_type::time_point reserve(uint64_t bytes)
    {
        clock_type::time_point now = clock_type::now();
        clock_type::time_point at = std::max(now, next);
        next = at + std::chrono::duration_cast<clock_type::duration>(
                        std::chrono::duration<double>(static_cast<double>(bytes) / pace));
        return at;
    }
};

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

    bool limited = false;
    std::mutex rate_mutex;
    std::condition_variable rate_cv; // a wait for a turn ends early on cancel
    rate_limit rate;
    std::atomic<bool> cancelled{false};

    FILE *stream = nullptr;
    uint64_t stream_pos = 0;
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
        if (size >= STREAM_BUFFER) {
            ssize_t n = archive_io_pread(io, buf, size, pos);
            if (n > 0)
                io->stream_pos += static_cast<uint64_t>(n);
            return n;
        }
        ssize_t n = archive_io_pread(io, io->buffer.get(), STREAM_BUFFER, pos);
        if (n <= 0)
            return n;
        io->buffer_start = pos;
        io->buffer_end = pos + static_cast<uint64_t>(n);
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
    io->keeper.fd = io->fd;
    io->keeper.lookahead =
        std::clamp<uint64_t>(4 * read_ahead_bytes(io->fd), MIN_LOOKAHEAD, MAX_LOOKAHEAD);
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
    if (opts->max_rate > 0) {
        io->limited = true;
        uint64_t piece = std::max<uint64_t>(1, opts->max_rate / 32);
        if (io->direct)
            piece = (piece + io->align - 1) / io->align * io->align;
        io->rate.piece = piece;
        double rate = static_cast<double>(opts->max_rate);
        io->rate.pace = std::max(rate - static_cast<double>(piece), rate / 2);
    }
    cookie_io_functions_t funcs{cookie_read, nullptr, cookie_seek, cookie_close};
    io->stream = fopencookie(io.get(), "r", funcs);
    if (!io->stream) {
        *error = errno;
        archive_io_close(io.release());
        return -1;
    }
    setvbuf(io->stream, io->stdio_buffer, _IOFBF, sizeof io->stdio_buffer);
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
    if (io->direct_fd >= 0)
        close(io->direct_fd);
    close(io->fd);
    delete io;
}

FILE *archive_io_stream(archive_io *io) { return io->stream; }

ssize_t archive_io_pread(archive_io *io, void *buf, size_t len, uint64_t offset)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    size_t done = 0;
    while (done < len) {
        size_t piece = len - done;
        bool direct = io->direct;
        if (direct)
            piece = std::min(piece, DIRECT_PIECE);
        if (io->limited) {
            piece = static_cast<size_t>(std::min<uint64_t>(piece, io->rate.piece));
            // A direct read counts the aligned span it reads.
            uint64_t charged = piece;
            if (direct) {
                uint64_t at = offset + done;
                charged = (at + piece + io->align - 1) / io->align * io->align -
                          at / io->align * io->align;
            }
            std::unique_lock<std::mutex> lock(io->rate_mutex);
            clock_type::time_point at = io->rate.reserve(charged);
            io->rate_cv.wait_until(lock, at, [io] { return io->cancelled.load(); });
        }
        if (io->cancelled) {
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

void archive_io_cancel(archive_io *io)
{
    {
        std::lock_guard<std::mutex> lock(io->rate_mutex);
        io->cancelled = true;
    }
    io->rate_cv.notify_all();
}

int archive_io_size(archive_io *io, uint64_t *size)
{
    struct stat st;
    if (fstat(io->fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return -1;
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
}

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
