// The page cache left as the check found it: the residency of the archive's
// pages is recorded before the check's reads can bring them in, and the
// pages that were not resident are dropped once the check is past them, and
// at the end.  Part of archive_io; the rule itself is told in page_keeper.cc.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

// The system's page size in bytes.
uint64_t page_size();

// The size fstat gives fd's file; 0 when it cannot be told.
uint64_t file_size(int fd);

// Residency of the pages of [offset, offset + len) of fd's file, one byte
// per page, 1 for resident; all 1 when it cannot be told.  Neither reads nor
// faults in any page.
std::vector<unsigned char> residency(int fd, uint64_t offset, uint64_t len);

// Not thread-safe by itself: archive_io holds a lock around every call but
// covered.
struct page_keeper {
    int fd = -1;
    uint64_t lookahead = 0;
    // Slots [first, end) recorded (or beyond the file), as first << 32 | end.
    std::atomic<uint64_t> contiguous{0};
    std::map<uint64_t, std::vector<unsigned char>> slots; // slot index -> residency before
    uint64_t dropped = 0; // pages below this were dropped; their slots are gone

    // Keeps the pages of the file fd, its lookahead from the read-ahead of
    // the device that holds it.
    void open(int file);

    // Whether every slot that a read of [offset, offset + len) needs is
    // recorded already: the common case, told without the lock.
    bool covered(uint64_t offset, uint64_t len) const;

    // Records the slots the read needs.  Under the lock.
    void before_read(uint64_t offset, uint64_t len);

    // No read below offset comes again: drops, in steps, what the check
    // brought in behind it.
    void consumed(uint64_t offset);

    // Drops what is left, and looks again a few times for pages that
    // escaped.
    void finish();

private:
    void needed(uint64_t offset, uint64_t len, uint64_t *first, uint64_t *last) const;
    template <typename Pick>
    void drop_runs(uint64_t s, size_t pages, uint64_t from, uint64_t to, Pick pick);
    void drop(uint64_t from, uint64_t to);
    bool drop_again(uint64_t s, const std::vector<unsigned char> &before);
};
