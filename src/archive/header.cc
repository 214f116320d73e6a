// Readers and writers of the archive header and the entry headers.  Both
// sides take the field offsets from the one table below.
#include <cstdlib>
#include <cstring>

#include "archive/archive.h"
#include "archive/crc32.h"
#include "bch/bch.h"
#include "util/util.h"

namespace {

// Archive header offsets.
constexpr int AH_VERSION = 4, AH_PARAM = 6;

// Entry header offsets.  The code id's halves straddle the flags byte.
constexpr int EH_NAME_LEN = 0, EH_METHOD = 2, EH_POLY_LO = 3, EH_FLAGS = 4, EH_POLY_HI = 5,
              EH_ORIG_SIZE = 6, EH_STORED_SIZE = 14, EH_PAYLOAD_SIZE = 22, EH_DIGEST = 30,
              EH_MODE = 62, EH_MTIME = 66, EH_PAYLOAD_CRC16 = 74, EH_HEADER_CRC32 = 76;

uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t le32(const unsigned char *p)
{
    // Each byte is widened before its shift, so a top byte of 0x80 or more never shifts into the
    // sign bit of an int.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t le64(const unsigned char *p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

// Stores the n low bytes of v at p, least significant first.
void put_le(unsigned char *p, uint64_t v, int n)
{
    for (int i = 0; i < n; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

} // namespace

int read_archive_header(FILE *f, uint32_t *archive_param)
{
    unsigned char h[ARCHIVE_HEADER_SIZE];
    // The magic is tested before the version, so a file of another kind gives -1 and not -2. On
    // either failure *archive_param keeps its old value.
    if (std::fread(h, 1, sizeof h, f) != sizeof h ||
        std::memcmp(h, ARCHIVE_MAGIC, ARCHIVE_MAGIC_SIZE) != 0)
        return -1;
    if (h[AH_VERSION] != ARCHIVE_VERSION)
        return -2;
    *archive_param = le32(h + AH_PARAM);
    return 0;
}

namespace {

// The fields of the 80 header bytes at b, whose CRC is already checked: 0, or
// -1 for a method above 9 or the BCH flag with an unknown code id.
int parse_fixed(const unsigned char *b, entry_header *e)
{
    *e = entry_header{};
    e->method = b[EH_METHOD];
    e->poly = static_cast<uint16_t>(b[EH_POLY_LO] | (b[EH_POLY_HI] << 8));
    e->flags = b[EH_FLAGS];
    e->orig_size = le64(b + EH_ORIG_SIZE);
    e->stored_size = le64(b + EH_STORED_SIZE);
    e->payload_size = le64(b + EH_PAYLOAD_SIZE);
    std::memcpy(e->digest, b + EH_DIGEST, sizeof e->digest);
    e->mode = le32(b + EH_MODE);
    e->mtime = static_cast<int64_t>(le64(b + EH_MTIME));
    e->payload_crc16 = le16(b + EH_PAYLOAD_CRC16);
    if (e->method > 9)
        return -1;
    if ((e->flags & ENTRY_FLAG_BCH) && !bch_find_code(e->poly))
        return -1;
    return 0;
}

// entry_name_is_safe of the n bytes at name, which hold no zero byte: not
// absolute, and no component "..", found in one pass over the components.
int name_is_safe(const char *name, size_t n)
{
    if (n > 0 && name[0] == '/')
        return 0;
    size_t i = 0;
    for (;;) {
        const void *slash = std::memchr(name + i, '/', n - i);
        const size_t end = slash ? static_cast<size_t>(static_cast<const char *>(slash) - name) : n;
        if (end - i == 2 && name[i] == '.' && name[i + 1] == '.')
            return 0;
        if (!slash)
            return 1;
        i = end + 1;
    }
}

// Whether the name of name_len bytes at src is safe.  The name as a C
// string ends at a zero byte within it, if there is one.
bool name_bytes_safe(const char *src, uint16_t name_len)
{
    const void *nul = std::memchr(src, 0, name_len);
    const size_t n = nul ? static_cast<size_t>(static_cast<const char *>(nul) - src) : name_len;
    return name_is_safe(src, n) != 0;
}

// Takes the name of name_len bytes at src into e when it is safe: 0, else -1
// with nothing held.
int take_name(const char *src, uint16_t name_len, entry_header *e)
{
    if (!name_bytes_safe(src, name_len))
        return -1;
    char *name = static_cast<char *>(must_alloc(size_t{name_len} + 1));
    std::memcpy(name, src, name_len);
    name[name_len] = '\0';
    e->name = name;
    return 0;
}

} // namespace

int read_entry_header(FILE *f, entry_header *h)
{
    std::memset(h, 0, sizeof *h);
    // Two reads: the end marker is only the two bytes of a zero name_len.
    unsigned char b[ENTRY_HEADER_SIZE];
    if (std::fread(b, 1, 2, f) != 2)
        return -1;
    uint16_t name_len = le16(b + EH_NAME_LEN);
    if (name_len == 0)
        return 1;
    if (std::fread(b + 2, 1, ENTRY_HEADER_SIZE - 2, f) != ENTRY_HEADER_SIZE - 2)
        return -1;
    if (crc32_bytes(b, EH_HEADER_CRC32) != le32(b + EH_HEADER_CRC32))
        return -1;

    entry_header e;
    if (parse_fixed(b, &e) != 0)
        return -1;
    char name[ENTRY_NAME_MAX];
    if (std::fread(name, 1, name_len, f) != name_len)
        return -1;
    if (take_name(name, name_len, &e) != 0)
        return -1;
    *h = e;
    return 0;
}

namespace {

// The checks of a record in memory up to its name, in the stream reader's
// order: 1 for the end marker, -1, 2 when the len bytes end before a result
// can be told, or 0 with the fields in *e and *name_len, the name not yet
// checked.
int parse_record(const unsigned char *p, size_t len, entry_header *e, uint16_t *name_len)
{
    if (len < END_MARKER_SIZE)
        return 2;
    *name_len = le16(p + EH_NAME_LEN);
    if (*name_len == 0)
        return 1;
    // The stream reader fails a bad CRC before it reads the name: so does
    // this one, once it holds the header.
    if (len < ENTRY_HEADER_SIZE)
        return 2;
    if (crc32_bytes(p, EH_HEADER_CRC32) != le32(p + EH_HEADER_CRC32))
        return -1;
    if (parse_fixed(p, e) != 0)
        return -1;
    if (len - ENTRY_HEADER_SIZE < *name_len)
        return 2;
    return 0;
}

} // namespace

namespace {

// read_entry_header_from, the name copied into name where it is given, else
// into a block of its own.
int read_record_bytes(const unsigned char *p, size_t len, entry_header *h, char *name,
                      size_t *used)
{
    std::memset(h, 0, sizeof *h);
    entry_header e{};
    uint16_t name_len = 0;
    int r = parse_record(p, len, &e, &name_len);
    if (r == 1)
        *used = END_MARKER_SIZE;
    if (r != 0)
        return r;
    const char *src = reinterpret_cast<const char *>(p + ENTRY_HEADER_SIZE);
    if (!name_bytes_safe(src, name_len))
        return -1;
    char *dst = name ? name : static_cast<char *>(must_alloc(size_t{name_len} + 1));
    std::memcpy(dst, src, name_len);
    dst[name_len] = '\0';
    e.name = dst;
    *used = ENTRY_HEADER_SIZE + size_t{name_len};
    *h = e;
    return 0;
}

} // namespace

int read_entry_header_from(const unsigned char *p, size_t len, entry_header *h, size_t *used)
{
    return read_record_bytes(p, len, h, nullptr, used);
}

int read_entry_header_to(const unsigned char *p, size_t len, entry_header *h, char *name,
                         size_t *used)
{
    return read_record_bytes(p, len, h, name, used);
}

bool peek_entry_record(const unsigned char *p, size_t len, entry_record_sizes *out)
{
    if (len < ENTRY_HEADER_SIZE || le16(p + EH_NAME_LEN) == 0)
        return false;
    out->name_len = le16(p + EH_NAME_LEN);
    out->flags = p[EH_FLAGS];
    out->poly = static_cast<uint16_t>(p[EH_POLY_LO] | (p[EH_POLY_HI] << 8));
    out->stored_size = le64(p + EH_STORED_SIZE);
    out->payload_size = le64(p + EH_PAYLOAD_SIZE);
    return true;
}

int entry_name_is_safe(const char *name) { return name_is_safe(name, std::strlen(name)); }

void write_archive_header(uint32_t archive_param, unsigned char out[ARCHIVE_HEADER_SIZE])
{
    // Clearing first leaves the reserved bytes, 5 and 10 to 15, at zero.
    std::memset(out, 0, ARCHIVE_HEADER_SIZE);
    std::memcpy(out, ARCHIVE_MAGIC, ARCHIVE_MAGIC_SIZE);
    out[AH_VERSION] = ARCHIVE_VERSION;
    put_le(out + AH_PARAM, archive_param, 4);
}

int write_entry_header(const entry_header *h, size_t name_len, unsigned char out[ENTRY_HEADER_SIZE])
{
    // Two bytes hold at most 65535; a length of 65536 would be stored as 0 and read as the end
    // marker.
    if (name_len == 0 || name_len > ENTRY_NAME_MAX)
        return -1;
    put_le(out + EH_NAME_LEN, name_len, 2);
    out[EH_METHOD] = h->method;
    out[EH_POLY_LO] = static_cast<unsigned char>(h->poly & 0xFF);
    out[EH_FLAGS] = h->flags;
    out[EH_POLY_HI] = static_cast<unsigned char>(h->poly >> 8);
    put_le(out + EH_ORIG_SIZE, h->orig_size, 8);
    put_le(out + EH_STORED_SIZE, h->stored_size, 8);
    put_le(out + EH_PAYLOAD_SIZE, h->payload_size, 8);
    std::memcpy(out + EH_DIGEST, h->digest, sizeof h->digest);
    put_le(out + EH_MODE, h->mode, 4);
    put_le(out + EH_MTIME, static_cast<uint64_t>(h->mtime), 8);
    put_le(out + EH_PAYLOAD_CRC16, h->payload_crc16, 2);
    // Must come last, because it sums the 76 bytes filled in above, the same range
    // read_entry_header checks.
    put_le(out + EH_HEADER_CRC32, crc32_bytes(out, EH_HEADER_CRC32), 4);
    return 0;
}

void write_end_marker(unsigned char out[END_MARKER_SIZE]) { std::memset(out, 0, END_MARKER_SIZE); }
