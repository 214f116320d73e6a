// The .ondrax archive layout, its readers and its writers.
//
// An archive is a 16-byte archive header, entries back to back (an 80-byte
// entry header, name_len name bytes, stored_size stored bytes), and an end
// marker of two zero bytes.  All integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The first bytes of every archive (without the terminating zero).
inline constexpr char ARCHIVE_MAGIC[] = "ONDX";
inline constexpr int ARCHIVE_MAGIC_SIZE = 4;
inline constexpr int ARCHIVE_HEADER_SIZE = 16;
inline constexpr int ENTRY_HEADER_SIZE = 80;
inline constexpr int END_MARKER_SIZE = 2;
inline constexpr uint8_t ARCHIVE_VERSION = 5;
inline constexpr size_t ENTRY_NAME_MAX = 65535;

inline constexpr uint8_t ENTRY_FLAG_SKIP = 0x02;
inline constexpr uint8_t ENTRY_FLAG_BCH = 0x04;

// One entry header as read, with its name.  The caller frees name after each
// entry; the reader clears the record at the start of every call.  The
// writer takes every field but the name.
struct entry_header {
    char *name;
    uint8_t method;
    uint16_t poly;
    uint8_t flags;
    uint64_t orig_size;
    uint64_t stored_size;
    uint64_t payload_size;
    uint8_t digest[32];
    uint32_t mode;
    int64_t mtime;
    uint16_t payload_crc16;
};

// Reads the 16-byte archive header.  0 (and *archive_param stored) for magic
// "ONDX" and version 5; -1 when short or the magic differs; -2 for another
// version.
int read_archive_header(FILE *f, uint32_t *archive_param);

// Reads the next entry record.  0: an entry, its name allocated, the file at
// its first stored byte (the caller must consume exactly stored_size bytes);
// 1: the end marker; -1: truncated or corrupt (bad CRC, method above 9, BCH
// flag with an unknown code id, short name, unsafe name), with no name held.
int read_entry_header(FILE *f, entry_header *h);

// read_entry_header over the len bytes at p, where the record begins: the
// same result, and *used the bytes of the record (the end marker's two, or
// the header and the name); 2 when the len bytes end before the record
// does or before a result can be told, and nothing is decided.
int read_entry_header_from(const unsigned char *p, size_t len, entry_header *h, size_t *used);

// read_entry_header_from, with the name copied into name (room for
// ENTRY_NAME_MAX + 1 bytes), to which h->name then points: it allocates
// nothing.
int read_entry_header_to(const unsigned char *p, size_t len, entry_header *h, char *name,
                         size_t *used);

// The fields of the entry record at p that tell how far it reaches, as they
// stand, unchecked: for a reader that hands the record on whole and leaves
// its checks to whoever reads it.  False for the end marker, or when fewer
// than ENTRY_HEADER_SIZE bytes are given.
struct entry_record_sizes {
    uint16_t name_len;
    uint8_t flags;
    uint16_t poly;
    uint64_t stored_size;
    uint64_t payload_size;
};
bool peek_entry_record(const unsigned char *p, size_t len, entry_record_sizes *out);

// 1 for a relative name without a ".." component, else 0.
int entry_name_is_safe(const char *name);

// The writers lay the bytes out in a caller's buffer; the caller writes them
// out, the entry header followed by the name_len bytes of the name.

// The archive header: the magic, ARCHIVE_VERSION, archive_param, the reserved
// bytes zero.
void write_archive_header(uint32_t archive_param, unsigned char out[ARCHIVE_HEADER_SIZE]);

// The entry header of h (its name is not used) for a name of name_len bytes,
// header_crc32 included.  0 on success; -1 with out untouched when name_len
// is 0 (that would read as the end marker) or above ENTRY_NAME_MAX.
int write_entry_header(const entry_header *h, size_t name_len, unsigned char out[ENTRY_HEADER_SIZE]);

// The end marker: a name_len of 0.
void write_end_marker(unsigned char out[END_MARKER_SIZE]);
