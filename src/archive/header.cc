// Readers of the archive header and the entry headers.
#include <cstdlib>
#include <cstring>

#include "archive/archive.h"
#include "archive/crc32.h"
#include "bch/bch.h"
#include "util/util.h"

namespace {

uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t le64(const unsigned char *p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

} // namespace

int read_archive_header(FILE *f, uint32_t *archive_param)
{
    unsigned char h[ARCHIVE_HEADER_SIZE];
    if (std::fread(h, 1, sizeof h, f) != sizeof h || std::memcmp(h, "ONDX", 4) != 0)
        return -1;
    if (h[4] != ARCHIVE_VERSION)
        return -2;
    *archive_param = le32(h + 6);
    return 0;
}

int read_entry_header(FILE *f, entry_header *h)
{
    std::memset(h, 0, sizeof *h);
    // Two reads: the end marker is only the two bytes of a zero name_len.
    unsigned char b[ENTRY_HEADER_SIZE];
    if (std::fread(b, 1, 2, f) != 2)
        return -1;
    uint16_t name_len = le16(b);
    if (name_len == 0)
        return 1;
    if (std::fread(b + 2, 1, ENTRY_HEADER_SIZE - 2, f) != ENTRY_HEADER_SIZE - 2)
        return -1;
    if (crc32_bytes(b, 76) != le32(b + 76))
        return -1;

    entry_header e{};
    e.method = b[2];
    // The code id's halves straddle the flags byte.
    e.poly = static_cast<uint16_t>(b[3] | (b[5] << 8));
    e.flags = b[4];
    e.orig_size = le64(b + 6);
    e.stored_size = le64(b + 14);
    e.payload_size = le64(b + 22);
    std::memcpy(e.digest, b + 30, sizeof e.digest);
    e.mode = le32(b + 62);
    e.mtime = static_cast<int64_t>(le64(b + 66));
    e.payload_crc16 = le16(b + 74);

    if (e.method > 9)
        return -1;
    if ((e.flags & ENTRY_FLAG_BCH) && !bch_find_code(e.poly))
        return -1;

    char *name = static_cast<char *>(must_alloc(size_t{name_len} + 1));
    if (std::fread(name, 1, name_len, f) != name_len) {
        std::free(name);
        return -1;
    }
    name[name_len] = '\0';
    if (!entry_name_is_safe(name)) {
        std::free(name);
        return -1;
    }
    e.name = name;
    *h = e;
    return 0;
}

int entry_name_is_safe(const char *name)
{
    size_t n = std::strlen(name);
    if (name[0] == '/' || std::strstr(name, "/../") || std::strcmp(name, "..") == 0 ||
        std::strncmp(name, "../", 3) == 0 || (n >= 3 && std::strcmp(name + n - 3, "/..") == 0))
        return 0;
    return 1;
}
