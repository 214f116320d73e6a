// Reads that survive failing media: EINTR retried, read errors told from the
// end of the file, the first unreadable byte found by sector-sized rereads.
#include "check/io/media.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "check/io/archive_io.h"

namespace {

void add_range(media_ranges *ranges, uint64_t offset, uint64_t length, int error)
{
    if (ranges->list.empty())
        ranges->first_error = error;
    if (!ranges->list.empty() &&
        ranges->list.back().offset + ranges->list.back().length == offset)
        ranges->list.back().length += length;
    else
        ranges->list.push_back({offset, length});
    ranges->bytes += length;
}

// The piece to read at pos: MEDIA_PIECE bytes, or, where the last range
// ends at pos (the end of an earlier span cut it), the rest of its last
// piece, so that the pieces keep the range's sector grid.
uint64_t piece_at(const media_ranges *ranges, uint64_t pos)
{
    if (!ranges || ranges->list.empty())
        return MEDIA_PIECE;
    const media_range &last = ranges->list.back();
    uint64_t into = (pos - last.offset) % MEDIA_PIECE;
    return last.offset + last.length == pos && into != 0 ? MEDIA_PIECE - into : MEDIA_PIECE;
}

} // namespace

size_t media_fread(void *buf, size_t len, FILE *f)
{
    size_t done = 0;
    for (;;) {
        done += std::fread(static_cast<char *>(buf) + done, 1, len - done, f);
        if (done == len || !std::ferror(f) || errno != EINTR)
            return done;
        std::clearerr(f);
    }
}

bool media_stream_failed(FILE *f)
{
    if (!std::ferror(f))
        return false;
    std::clearerr(f);
    return true;
}

bool media_stream_resume(FILE *f, uint64_t offset)
{
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
}

int media_read_span(archive_io *io, uint64_t offset, uint8_t *buf, uint64_t len,
                    media_ranges *ranges, bool from_bad, uint64_t *got, int *error)
{
    const uint64_t end = offset + len;
    uint64_t pos = offset;
    // Pieces follow a failed read until one fails, and a short read, which a
    // regular file gives only at its end or before a failure.
    bool pieces = from_bad;
    while (pos < end) {
        uint64_t want = pieces ? std::min(piece_at(ranges, pos), end - pos) : end - pos;
        ssize_t n = archive_io_pread(io, buf + (pos - offset), want, pos);
        if (n > 0) {
            pos += static_cast<uint64_t>(n);
            pieces = pieces || static_cast<uint64_t>(n) < want;
            continue;
        }
        if (n == 0) {
            *got = pos - offset;
            return 1;
        }
        if (!pieces) {
            pieces = true;
            continue;
        }
        // The piece at pos failed: pos is the first unreadable byte.
        int err = errno;
        if (!ranges) {
            *got = pos - offset;
            *error = err;
            return -1;
        }
        // The range goes on until a piece reads again.
        uint64_t bad = pos;
        pos += want;
        while (pos < end) {
            want = std::min(MEDIA_PIECE, end - pos);
            n = archive_io_pread(io, buf + (pos - offset), want, pos);
            if (n >= 0)
                break;
            pos += want;
        }
        std::memset(buf + (bad - offset), 0, pos - bad);
        add_range(ranges, bad, pos - bad, err);
        if (pos < end) {
            if (n == 0) {
                *got = pos - offset;
                return 1;
            }
            pos += static_cast<uint64_t>(n);
            // A short piece stops before the next failure: stay in pieces.
            pieces = static_cast<uint64_t>(n) < want;
        }
    }
    *got = len;
    return 0;
}

int media_read_exact(archive_io *io, uint64_t offset, void *buf, uint64_t len, uint64_t *bad,
                     int *error)
{
    uint64_t got = 0;
    int r = media_read_span(io, offset, static_cast<uint8_t *>(buf), len, nullptr, false, &got,
                            error);
    if (r < 0)
        *bad = offset + got;
    return r;
}
