// Archive readers, CRC-32, selectors and the code table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <iterator>
#include <vector>

#include "archive/archive.h"
#include "archive/crc32.h"
#include "archive/selector.h"
#include "bch/bch.h"
#include "util/raii.h"

namespace {

// 0xCBF43926 for "123456789" is the published check value of the common CRC-32, so another
// polynomial, bit order or final inversion fails here. Empty input must give 0.
TEST(Crc32, KnownValues)
{
    EXPECT_EQ(crc32_bytes("", 0), 0u);
    EXPECT_EQ(crc32_bytes("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32_bytes("a", 1), 0xE8B7BE43u);
    std::string fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(crc32_bytes(fox.data(), fox.size()), 0x414FA339u);
}

using bytes = std::vector<uint8_t>;

// An entry record as the writer lays it out, every field a distinct value.
bytes entry(const std::string &name, uint8_t method = 0, uint8_t flags = 0, uint16_t poly = 0)
{
    // Fields not set below stay zero. The header writer takes only the length of the name, so the
    // name bytes are appended separately, after the fixed header.
    entry_header e{};
    e.method = method;
    e.poly = poly;
    e.flags = flags;
    e.orig_size = 11;
    e.stored_size = 22;
    e.payload_size = 33;
    for (int i = 0; i < 32; i++)
        e.digest[i] = static_cast<uint8_t>(i);
    e.mode = 0100644;
    e.mtime = -5;
    e.payload_crc16 = 0xBEEF;
    bytes h(ENTRY_HEADER_SIZE);
    // ADD_FAILURE rather than an ASSERT macro, because a fatal assertion needs a function that
    // returns void.
    if (write_entry_header(&e, name.size(), h.data()) != 0)
        ADD_FAILURE() << "name of " << name.size() << " bytes refused";
    h.insert(h.end(), name.begin(), name.end());
    return h;
}

// The temporary file disappears when the handle closes it. A handle made inside a call expression
// lives until that full expression ends, so passing memfile(...).get() straight to a reader works.
file_ptr memfile(const bytes &b)
{
    FILE *f = tmpfile();
    if (!b.empty())
        std::fwrite(b.data(), 1, b.size(), f);
    // Reading must start at the first byte, and a stream needs repositioning between a write and a
    // read.
    std::rewind(f);
    return file_ptr(f);
}

TEST(EntryHeader, ReadsEveryField)
{
    // Codes run from 1 to 82. The low byte of 0x0102 alone would be the valid code 2, so the
    // refusal shows that the high byte takes part in the lookup.
    file_ptr f = memfile(entry("dir/name", 3, ENTRY_FLAG_BCH | 0x01, 0x0102));
    entry_header h;
    ASSERT_EQ(read_entry_header(f.get(), &h), -1) << "code 0x0102 is not in the table";

    f = memfile(entry("dir/name", 3, ENTRY_FLAG_BCH | 0x01, 44));
    ASSERT_EQ(read_entry_header(f.get(), &h), 0);
    EXPECT_STREQ(h.name, "dir/name");
    EXPECT_EQ(h.method, 3);
    EXPECT_EQ(h.flags, ENTRY_FLAG_BCH | 0x01);
    EXPECT_EQ(h.poly, 44);
    EXPECT_EQ(h.orig_size, 11u);
    EXPECT_EQ(h.stored_size, 22u);
    EXPECT_EQ(h.payload_size, 33u);
    EXPECT_EQ(h.digest[31], 31);
    EXPECT_EQ(h.mode, 0100644u);
    EXPECT_EQ(h.mtime, -5);
    EXPECT_EQ(h.payload_crc16, 0xBEEF);
    // The reader must stop right after the name: 80 header bytes plus the 8 of "dir/name" leave
    // the position at 88, where the stored bytes would begin.
    EXPECT_EQ(ftell(f.get()), ENTRY_HEADER_SIZE + 8);
    free(h.name);
}

// The low half of the id is at byte 3, the flags at byte 4 and the high half at byte 5. 0xAB12 has
// two different halves, so swapping or dropping one shows.
TEST(EntryHeader, PolyHalvesStraddleTheFlags)
{
    // Without the BCH flag the id is not looked up, so any value reads back.
    file_ptr f = memfile(entry("x", 0, 0, 0xAB12));
    entry_header h;
    ASSERT_EQ(read_entry_header(f.get(), &h), 0);
    EXPECT_EQ(h.poly, 0xAB12);
    free(h.name);
}

TEST(EntryHeader, EndMarkerAndTruncation)
{
    entry_header h;
    // A name length of zero is the end marker and is decided from two bytes alone; the 0xFF after
    // them must not matter.
    EXPECT_EQ(read_entry_header(memfile({0, 0, 0xFF}).get(), &h), 1);
    EXPECT_EQ(h.name, nullptr);
    EXPECT_EQ(read_entry_header(memfile({}).get(), &h), -1);
    EXPECT_EQ(read_entry_header(memfile({5}).get(), &h), -1);
    bytes e = entry("name");
    // The cuts fall after the length field, inside the header, one byte short of it, right after
    // it with no name, and one byte short of the full name. The name must be null after each
    // failure, so that callers can free it unconditionally.
    for (size_t cut : {size_t{2}, size_t{40}, size_t{79}, size_t{80}, e.size() - 1}) {
        bytes part(e.begin(), e.begin() + static_cast<long>(cut));
        EXPECT_EQ(read_entry_header(memfile(part).get(), &h), -1) << "cut at " << cut;
        EXPECT_EQ(h.name, nullptr);
    }
}

TEST(EntryHeader, EverySingleBitFlipIsCaught)
{
    bytes e = entry("name");
    // The 640 flips cover the 80 header bytes, the stored checksum included. Name bytes are left
    // out because the checksum covers only the header.
    for (size_t bit = 0; bit < 80 * 8; bit++) {
        bytes m = e;
        m[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        entry_header h;
        int r = read_entry_header(memfile(m).get(), &h);
        // The length of "name" is 4, so flipping bit 2 makes it 0 and the record reads as an end
        // marker, which is recognised without a checksum. Flips elsewhere must be refused.
        if (bit < 16 && m[0] == 0 && m[1] == 0)
            EXPECT_EQ(r, 1);
        else
            EXPECT_EQ(r, -1) << "bit " << bit;
        free(h.name);
    }
}

TEST(EntryHeader, Rejections)
{
    entry_header h;
    // These records carry a valid checksum, since the writer computes it, so the refusal comes
    // from the field itself: method 10, codes 83 and 0 on either side of the table, and an
    // absolute name.
    EXPECT_EQ(read_entry_header(memfile(entry("a", 10)).get(), &h), -1);
    EXPECT_EQ(read_entry_header(memfile(entry("a", 0, ENTRY_FLAG_BCH, 83)).get(), &h), -1);
    EXPECT_EQ(read_entry_header(memfile(entry("a", 0, ENTRY_FLAG_BCH, 0)).get(), &h), -1);
    EXPECT_EQ(read_entry_header(memfile(entry("/etc/passwd")).get(), &h), -1);
    EXPECT_EQ(h.name, nullptr);
}

TEST(EntryHeader, NameWithZeroByteAndLongestName)
{
    // The explicit length keeps the zero byte; built from the literal alone, the string would end
    // after "a".
    std::string name("a\0b", 3);
    bytes e = entry(name);
    e.push_back(0x77);
    file_ptr f = memfile(e);
    entry_header h;
    ASSERT_EQ(read_entry_header(f.get(), &h), 0);
    EXPECT_STREQ(h.name, "a");
    EXPECT_EQ(std::fgetc(f.get()), 0x77) << "all name_len bytes are consumed";
    free(h.name);

    // 65535 is the largest length that the two-byte name length field can hold.
    f = memfile(entry(std::string(65535, 'n')));
    ASSERT_EQ(read_entry_header(f.get(), &h), 0);
    EXPECT_EQ(std::strlen(h.name), 65535u);
    free(h.name);
}

// The reader over bytes in memory gives the stream reader's result for
// every record, and on every prefix either that result or "not yet"; so does
// the reader into a caller's buffer, and the look at the sizes agrees.
TEST(EntryHeader, FromBytesAgreesWithTheStreamReader)
{
    bytes flipped = entry("dir/name");
    // Byte 40 lies in the digest, which fills bytes 30 to 61, so only the checksum can reveal this
    // change.
    flipped[40] ^= 0x10;
    bytes with_zero = entry(std::string("ab\0cd", 5));
    const bytes records[] = {
        entry("dir/name", 3, ENTRY_FLAG_BCH | 0x01, 44),
        entry("a"),
        entry(std::string(300, 'n')),
        with_zero,
        bytes{0, 0},
        flipped,
        entry("x", 10),
        entry("x", 0, ENTRY_FLAG_BCH, 0x0102),
        entry("../etc"),
        entry("a/.."),
        entry("/a"),
    };
    for (size_t k = 0; k < std::size(records); k++) {
        bytes rec = records[k];
        rec.push_back(0x77); // the stored bytes that follow are not the record's
        entry_header want;
        const int want_r = read_entry_header(memfile(rec).get(), &want);
        // Each record is offered at every length from nothing up to one byte past its end, as a
        // caller that receives data in pieces would see it.
        for (size_t len = 0; len <= rec.size(); len++) {
            SCOPED_TRACE("record " + std::to_string(k) + ", " + std::to_string(len) + " bytes");
            entry_header got;
            size_t used = 0;
            const int r = read_entry_header_from(rec.data(), len, &got, &used);
            // The reader into a buffer of the caller's, and the look at the
            // sizes alone, agree.
            char name[ENTRY_NAME_MAX + 1];
            entry_header into;
            size_t into_used = 0;
            EXPECT_EQ(read_entry_header_to(rec.data(), len, &into, name, &into_used), r);
            if (r == 0) {
                EXPECT_EQ(into_used, used);
                // Here the name points into the caller's buffer, so it must not be freed, unlike
                // got.name.
                EXPECT_EQ(into.name, name);
                EXPECT_STREQ(into.name, got.name);
                EXPECT_EQ(into.stored_size, got.stored_size);
            }
            entry_record_sizes sizes;
            if (peek_entry_record(rec.data(), len, &sizes) && r == 0) {
                EXPECT_EQ(ENTRY_HEADER_SIZE + sizes.name_len, used);
                EXPECT_EQ(sizes.stored_size, got.stored_size);
                EXPECT_EQ(sizes.payload_size, got.payload_size);
                EXPECT_EQ(sizes.poly, got.poly);
                EXPECT_EQ(sizes.flags, got.flags);
            }
            // A result of 2 means that more bytes are needed. No name has been allocated then, so
            // there is nothing to free before going on.
            if (r == 2) {
                EXPECT_EQ(got.name, nullptr);
                continue;
            }
            // A reader may decide before the record is complete, but an early answer must be the
            // one the whole record gets.
            ASSERT_EQ(r, want_r);
            if (r == 1) {
                EXPECT_EQ(used, 2u);
            }
            if (r != 0)
                continue;
            // The added 0x77 must not be counted: "dir/name" gives a buffer of 89 bytes, of which
            // 88 are used.
            EXPECT_EQ(used, rec.size() - 1);
            // Compared by length because one name contains a zero byte, where a string comparison
            // would stop after "ab".
            EXPECT_EQ(std::memcmp(got.name, want.name, rec.size() - 1 - ENTRY_HEADER_SIZE), 0);
            EXPECT_EQ(got.poly, want.poly);
            EXPECT_EQ(got.flags, want.flags);
            EXPECT_EQ(got.stored_size, want.stored_size);
            EXPECT_EQ(got.payload_size, want.payload_size);
            EXPECT_EQ(got.mtime, want.mtime);
            EXPECT_EQ(std::memcmp(got.digest, want.digest, sizeof got.digest), 0);
            free(got.name);
        }
        if (want_r == 0)
            free(want.name);
        // The whole record is always enough to decide.
        entry_header h;
        size_t used = 0;
        int r = read_entry_header_from(rec.data(), rec.size(), &h, &used);
        EXPECT_NE(r, 2) << "record " << k;
        if (r == 0)
            free(h.name);
    }
}

// Only a leading '/' or a component that is exactly ".." makes a name unsafe. Dots within longer
// components, such as "..." or "a..b", empty components and bytes above 127 are accepted.
TEST(EntryName, SafeForms)
{
    struct {
        const char *name;
        int safe;
    } cases[] = {
        {"a", 1},        {"./a", 1},     {"a/./b", 1},  {"...", 1},      {"a/.../b", 1},
        {"a..b", 1},     {"..a", 1},     {"a/..b", 1},  {"a//b", 1},     {"a/", 1},
        {"\xc3\xa9", 1}, {".", 1},       {"/a", 0},     {"/", 0},        {"..", 0},
        {"../a", 0},     {"a/../b", 0},  {"a/..", 0},   {"/..", 0},      {"x/..", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(entry_name_is_safe(c.name), c.safe) << c.name;
}

TEST(ArchiveHeader, MagicAndVersion)
{
    // The reserved bytes are filled to show that the reader ignores them.
    auto header = [](const char *magic, uint8_t version, size_t len = 16) {
        bytes h(ARCHIVE_HEADER_SIZE);
        write_archive_header(0xA1B2C3D4, h.data());
        // The magic and version are overwritten in an otherwise valid header, so each case differs
        // from a good one only in what it tests.
        std::memcpy(h.data(), magic, ARCHIVE_MAGIC_SIZE);
        h[4] = version;
        h[5] = 9;
        std::fill(h.begin() + 10, h.end(), 0xEE);
        h.resize(len);
        return h;
    };
    uint32_t param = 7;
    EXPECT_EQ(read_archive_header(memfile(header(ARCHIVE_MAGIC, 5)).get(), &param), 0);
    EXPECT_EQ(param, 0xA1B2C3D4u);
    // A known value is put back after the successful read, so the last check can show that the
    // failing reads left param alone. A wrong version gives -2; a wrong magic or a header one byte
    // short gives -1.
    param = 7;
    EXPECT_EQ(read_archive_header(memfile(header(ARCHIVE_MAGIC, 4)).get(), &param), -2);
    EXPECT_EQ(read_archive_header(memfile(header(ARCHIVE_MAGIC, 6)).get(), &param), -2);
    EXPECT_EQ(read_archive_header(memfile(header("ONDY", 5)).get(), &param), -1);
    EXPECT_EQ(read_archive_header(memfile(header(ARCHIVE_MAGIC, 5, 15)).get(), &param), -1);
    EXPECT_EQ(param, 7u);
}

std::string hex(const unsigned char *p, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// The bytes on disk, field by field, with the CRC-32 of bytes 0 to 75.
TEST(Writer, LaysOutTheFormat)
{
    unsigned char ah[ARCHIVE_HEADER_SIZE];
    write_archive_header(0x01020304, ah);
    EXPECT_EQ(hex(ah, sizeof ah), "4f4e4458" "05" "00" "04030201" "000000000000");

    entry_header e{};
    e.method = 2;
    e.poly = 0x0A0B;
    e.flags = 0x06;
    e.orig_size = 0x1122334455667788;
    e.stored_size = 5;
    e.payload_size = 0x100;
    // The largest value is 7 * 31 = 217, so no digest byte wraps.
    for (int i = 0; i < 32; i++)
        e.digest[i] = static_cast<uint8_t>(7 * i);
    e.mode = 0100755;
    e.mtime = -2;
    e.payload_crc16 = 0xCAFE;
    unsigned char eh[ENTRY_HEADER_SIZE];
    ASSERT_EQ(write_entry_header(&e, 3, eh), 0);
    // Multi-byte fields are little-endian: the name length 3 is "0300", mode 0100755 is 0x81ED and
    // gives "ed810000", and mtime -2 is stored in two's complement. The id 0x0A0B is split around
    // the flags byte 06.
    EXPECT_EQ(hex(eh, sizeof eh),
              "0300" "02" "0b" "06" "0a" "8877665544332211" "0500000000000000" "0001000000000000"
              "00070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9"
              "ed810000" "feffffffffffffff" "feca" "f939296a");

    unsigned char end[END_MARKER_SIZE] = {0xAA, 0xAA};
    write_end_marker(end);
    EXPECT_EQ(hex(end, sizeof end), "0000");
}

TEST(Writer, ReadBackByTheReaders)
{
    struct record {
        std::string name;
        uint8_t method, flags;
        uint16_t poly;
        uint64_t stored_size;
    } records[] = {
        {"plain", 0, 0, 0, 3},
        {"dir/bch", 9, ENTRY_FLAG_BCH | ENTRY_FLAG_SKIP | 0x80, 82, 0},
        {"poly without the flag", 1, 0x01, 0xFF01, 1},
        {std::string(ENTRY_NAME_MAX, 'n'), 0, ENTRY_FLAG_BCH, 1, 2},
    };
    bytes file(ARCHIVE_HEADER_SIZE);
    write_archive_header(0xFEEDF00D, file.data());
    for (size_t i = 0; i < std::size(records); i++) {
        const record &r = records[i];
        entry_header e{};
        e.method = r.method;
        e.poly = r.poly;
        e.flags = r.flags;
        // Sizes, times and checksums change with i, so a record read from the wrong position
        // cannot pass for its neighbour.
        e.orig_size = 1000 + i;
        e.stored_size = r.stored_size;
        e.payload_size = 2000 + i;
        e.digest[i] = 0x5A;
        e.mode = 04755;
        // From the second record on, the time needs more than 32 bits: i = 1 gives -4294967297,
        // which a truncated field would read back as -1.
        e.mtime = -1 - static_cast<int64_t>(i) * 0x100000000;
        e.payload_crc16 = static_cast<uint16_t>(0x1234 + i);
        unsigned char h[ENTRY_HEADER_SIZE];
        ASSERT_EQ(write_entry_header(&e, r.name.size(), h), 0);
        file.insert(file.end(), h, h + sizeof h);
        file.insert(file.end(), r.name.begin(), r.name.end());
        file.insert(file.end(), r.stored_size, 0x33);
    }
    // The space is filled with 0xAA first, so the marker reads as zeros only if the writer sets
    // both bytes.
    file.resize(file.size() + END_MARKER_SIZE, 0xAA);
    write_end_marker(file.data() + file.size() - END_MARKER_SIZE);

    file_ptr f = memfile(file);
    uint32_t param = 0;
    ASSERT_EQ(read_archive_header(f.get(), &param), 0);
    EXPECT_EQ(param, 0xFEEDF00Du);
    for (size_t i = 0; i < std::size(records); i++) {
        const record &r = records[i];
        entry_header h;
        ASSERT_EQ(read_entry_header(f.get(), &h), 0) << "record " << i;
        // Takes ownership at once, so the name is freed even when a later ASSERT leaves the test
        // early.
        owned_str name(h.name);
        EXPECT_EQ(std::string(h.name), r.name);
        EXPECT_EQ(h.method, r.method);
        EXPECT_EQ(h.flags, r.flags);
        EXPECT_EQ(h.poly, r.poly);
        EXPECT_EQ(h.orig_size, 1000 + i);
        EXPECT_EQ(h.stored_size, r.stored_size);
        EXPECT_EQ(h.payload_size, 2000 + i);
        for (size_t j = 0; j < sizeof h.digest; j++)
            EXPECT_EQ(h.digest[j], j == i ? 0x5A : 0) << "digest byte " << j;
        EXPECT_EQ(h.mode, 04755u);
        EXPECT_EQ(h.mtime, -1 - static_cast<int64_t>(i) * 0x100000000);
        EXPECT_EQ(h.payload_crc16, 0x1234 + i);
        // Reading a header leaves the stream at the stored bytes, which must be skipped to reach
        // the next record.
        ASSERT_EQ(std::fseek(f.get(), static_cast<long>(h.stored_size), SEEK_CUR), 0);
    }
    entry_header h;
    EXPECT_EQ(read_entry_header(f.get(), &h), 1);
    EXPECT_EQ(std::fgetc(f.get()), EOF) << "the end marker is the last two bytes";
}

TEST(Writer, RefusesNamesTheFormatCannotHold)
{
    entry_header e{};
    // A length of 0 would read back as the end marker; the other length is one above the limit.
    for (size_t name_len : {size_t{0}, ENTRY_NAME_MAX + 1}) {
        unsigned char h[ENTRY_HEADER_SIZE];
        std::memset(h, 0xAA, sizeof h);
        EXPECT_EQ(write_entry_header(&e, name_len, h), -1) << name_len;
        for (unsigned char b : h)
            ASSERT_EQ(b, 0xAA) << "out-parameter written on failure";
    }
}

// A selector matches the name itself or a leading part that ends at a '/'. Trailing slashes are
// dropped, so "" and "//" match everything, while leading and doubled inner slashes count as
// written, and so does case.
TEST(Selector, Matching)
{
    struct {
        const char *selector, *name;
        int match;
    } cases[] = {
        {"a", "a", 1},     {"a", "a/b", 1},   {"a", "a/b/c", 1}, {"a", "ab", 0},
        {"a", "a.txt", 0}, {"a", "b/a", 0},   {"a/", "a", 1},    {"a//", "a/b", 1},
        {"a/b", "a", 0},   {"", "x", 1},      {"//", "x", 1},    {"/a", "a", 0},
        {"a//b", "a/b", 0}, {"A", "a", 0},    {"a/b", "a/b", 1}, {"a/b", "a/bc", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(selector_matches(c.selector, c.name), c.match) << c.selector << " " << c.name;

    const char *list[] = {"x", "a/"};
    EXPECT_EQ(any_selector_matches("a/b", list, 2), 1);
    EXPECT_EQ(any_selector_matches("b", list, 2), 0);
    // With no selectors given, every name is selected.
    EXPECT_EQ(any_selector_matches("b", list, 0), 1);
}

TEST(CodeTable, FollowsTheRule)
{
    int row = 0;
    unsigned offset = 0;
    for (unsigned m = 7; m <= 22; m++) {
        for (unsigned t : {1u, 2u, 4u, 8u, 16u, 32u}) {
            uint32_t n = (1u << m) - 1;
            // A code is listed only if eight times its parity bits fit in the block length. For m
            // = 7, n is 127: t = 1 needs 56 and t = 2 needs 112, but t = 4 needs 224 and is left
            // out.
            if (8 * m * t > n)
                continue;
            // Fatal, so that a table shorter than the rule predicts is not read past its end.
            ASSERT_LT(row, BCH_CODE_COUNT);
            const bch_code &c = bch_code_table[row];
            EXPECT_EQ(c.poly, row + 1);
            EXPECT_EQ(c.m, m);
            EXPECT_EQ(c.t, t);
            EXPECT_EQ(c.parity_bits, m * t);
            EXPECT_EQ(c.n, n);
            // A generator of degree m * t has one more coefficient than that, rounded up to whole
            // bytes: 8 bits take 1 byte for code 1, and 15 bits take 2 for code 2. The offsets are
            // the running sum of these sizes.
            EXPECT_EQ(c.gen_bytes, (m * t + 1 + 7) / 8);
            EXPECT_EQ(c.gen_offset, offset);
            EXPECT_EQ(bch_find_code(row + 1), &c);
            offset += c.gen_bytes;
            row++;
        }
    }
    EXPECT_EQ(row, BCH_CODE_COUNT);
    EXPECT_EQ(offset, 1613u);
    EXPECT_EQ(bch_find_code(0), nullptr);
    EXPECT_EQ(bch_find_code(83), nullptr);
    EXPECT_EQ(bch_find_code(0x10001), &bch_code_table[0]) << "only the low 16 bits count";
}

// Every started block adds its full parity, and an empty payload still takes one block. Code 1
// holds 15 data bytes and 1 parity byte per block, so 15 bytes store as 16, but 16 bytes need two
// blocks and store as 18.
TEST(CodeTable, StoredSizes)
{
    struct {
        uint16_t code;
        uint64_t payload, stored;
    } cases[] = {
        {1, 0, 1},   {1, 1, 2},   {1, 15, 16},  {1, 16, 18},           {1, 30, 32},
        {1, 31, 34}, {82, 0, 88}, {82, 524199, 524287}, {82, 524200, 524376}, {46, 1, 65},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bch_stored_size(c.payload, bch_find_code(c.code)), c.stored)
            << "code " << c.code << " payload " << c.payload;
    const bch_code *c82 = bch_find_code(82);
    EXPECT_EQ(bch_parity_bytes(c82), 88u);
    // Code 82 has n = 4194303 and 704 parity bits; the remaining 4193599 bits hold 524199 whole
    // bytes, and the 7 bits left over are not used for data.
    EXPECT_EQ(bch_block_data_bytes(c82), 524199u);
}

} // namespace
