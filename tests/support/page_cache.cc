// A file's pages in the page cache (page_cache.h).
#include "support/page_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Asks mincore about a read-only mapping of the whole file. An empty file yields an empty result,
// as mmap rejects length zero.
std::vector<unsigned char> pages_of(const std::string &path)
{
    std::vector<unsigned char> res;
    int fd = open(path.c_str(), O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) {
        if (fd >= 0)
            close(fd);
        return res;
    }
    size_t len = static_cast<size_t>(st.st_size);
    void *map = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        return res;
    long page = sysconf(_SC_PAGESIZE);
    // One byte per page, rounded up: with 4096-byte pages, 4097 bytes give 8192 / 4096 = 2
    // entries.
    res.resize((len + static_cast<size_t>(page) - 1) / static_cast<size_t>(page));
    if (mincore(map, len, res.data()) != 0)
        res.clear();
    munmap(map, len);
    // mincore defines only the lowest bit; the mask lets resident_pages add the entries up.
    for (unsigned char &r : res)
        r &= 1;
    return res;
}

long resident_pages(const std::string &path)
{
    std::vector<unsigned char> pages = pages_of(path);
    if (pages.empty())
        return -1;
    long n = 0;
    for (unsigned char r : pages)
        n += r;
    return n;
}

bool evict(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    // POSIX_FADV_DONTNEED leaves dirty pages in the cache, so they are written back first.
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
    return resident_pages(path) == 0;
}
