// The page cache left as found.
//
// The kernel reads ahead of every read, so a page's residency is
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
#include "check/io/page_keeper.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

constexpr uint64_t SLOT_BYTES = uint64_t{16} << 20;
constexpr uint64_t MIN_LOOKAHEAD = uint64_t{16} << 20;
constexpr uint64_t MAX_LOOKAHEAD = uint64_t{1} << 30;
// Pages behind the check are dropped in steps of this many bytes, so that
// many small entries do not cost a system call each.
constexpr uint64_t DROP_STEP = uint64_t{4} << 20;
// The largest folio of the page cache (a PMD-sized one on x86-64).
constexpr uint64_t FOLIO_SPAN = uint64_t{2} << 20;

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

} // namespace

// The size fstat gives fd's file; 0 when it cannot be told.
uint64_t file_size(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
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

uint64_t page_size()
{
    static const uint64_t size = [] {
        long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<uint64_t>(p) : uint64_t{4096};
    }();
    return size;
}

void page_keeper::open(int file)
{
    fd = file;
    lookahead = std::clamp<uint64_t>(4 * read_ahead_bytes(fd), MIN_LOOKAHEAD, MAX_LOOKAHEAD);
}

// The slots a read of [offset, offset + len) needs recorded first:
// [*first, *last].
void page_keeper::needed(uint64_t offset, uint64_t len, uint64_t *first, uint64_t *last) const
{
    uint64_t end = offset + len;
    end = end < offset || end > UINT64_MAX - lookahead ? UINT64_MAX : end + lookahead;
    *first = offset / SLOT_BYTES;
    *last = (end - 1) / SLOT_BYTES;
}

// Whether every slot that a read of [offset, offset + len) needs is
// recorded already: the common case, told without the lock.
bool page_keeper::covered(uint64_t offset, uint64_t len) const
{
    uint64_t first, last;
    needed(offset, len, &first, &last);
    uint64_t c = contiguous.load(std::memory_order_acquire);
    return first >= (c >> 32) && last < (c & 0xffffffffu);
}

// Records the slots the read needs.  Under the lock.
void page_keeper::before_read(uint64_t offset, uint64_t len)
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
void page_keeper::drop_runs(uint64_t s, size_t pages, uint64_t from, uint64_t to, Pick pick)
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
void page_keeper::drop(uint64_t from, uint64_t to)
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
bool page_keeper::drop_again(uint64_t s, const std::vector<unsigned char> &before)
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

void page_keeper::consumed(uint64_t offset)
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
void page_keeper::finish()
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
