// Reading a BCH entry's stored bytes and decoding them.
//
// The bytes are read in chunks of whole blocks through one buffer and handed
// to the codec's stream decoder, so memory does not grow with the entry.
// Every chunk is read even after a block has failed: a short read anywhere
// makes the entry truncated, whatever was found before it.  Only when the
// accelerator backend would take the entry, and the file's reported size
// holds it, are the bytes read whole, since its hook takes the entry in one
// piece.  Asked to, the decoder also goes on decoding past failed blocks, to
// map the damage.  A read that fails is a read error, not a truncation;
// asked to, the reader goes on past unreadable ranges, and every codeword
// that was read whole is decoded.
#include "check/entry_decode.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bch/accel.h"
#include "bch/stream.h"
#include "check/progress.h"
#include "util/raii.h"
#include "util/util.h"

namespace {

using byte_buffer = malloc_ptr<uint8_t>;

// Chunk size: whole blocks (at least one) filling about 256 KiB, so that a
// chunk is still in the core's cache when the decoder reads it, and large
// enough that the per-read cost vanishes.
constexpr uint64_t CHUNK_BYTES = uint64_t{256} << 10;

// Whether the file's reported size leaves room for size more bytes after the
// current position (yes when it cannot be told).  Only a buffer of the whole
// entry needs this: it must not be sized by a claim the file cannot back.
// The size is only a hint, as procfs, some FUSE and network file systems
// report 0 or a stale size; the chunked reader never asks, and a short read
// tells it of a real truncation.
bool fits_in_file(archive_io *io, uint64_t size)
{
    off_t pos = ftello(archive_io_stream(io));
    uint64_t file_size;
    if (pos < 0 || archive_io_size(io, &file_size) != 0)
        return true;
    return file_size >= static_cast<uint64_t>(pos) &&
           size <= file_size - static_cast<uint64_t>(pos);
}

void fill_measure(const bch_stream_decoder *d, int64_t corrected, entry_measure *out)
{
    out->corrected = corrected;
    out->blocks = d->blocks;
    out->max_block = d->max_block;
    std::memcpy(out->block_hist, d->hist, sizeof out->block_hist);
}

// The outcome of a stream fed to its end; start is the archive offset of the
// entry's first stored byte.  A stream that went on past failed blocks fills
// *out with the blocks that did decode and where the first failure lies.
decode_result finish_stream(const bch_stream_decoder *d, uint64_t start, entry_measure *out)
{
    int64_t count = 0;
    if (bch_stream_finish(d, &count) == 0) {
        fill_measure(d, count, out);
        return decode_ok;
    }
    if (d->keep_going && !d->failed && d->failed_blocks > 0) {
        fill_measure(d, d->corrected, out);
        out->failed_blocks = d->failed_blocks;
        out->first_failed_offset = start + d->first_failed;
    }
    return decode_uncorrectable;
}

// The archive offset of f's position; 0 when it cannot be told.
uint64_t position(FILE *f)
{
    off_t pos = ftello(f);
    return pos > 0 ? static_cast<uint64_t>(pos) : 0;
}

// Chunks from this size on are read straight from the file: the archive's
// stream would read them one stream buffer at a time.  Smaller ones mostly
// lie in what the stream has read ahead already.
constexpr uint64_t STRAIGHT_READ_BYTES = uint64_t{64} << 10;

// Reads the len bytes at offset, where the archive's stream stands, into
// buf, and leaves the stream after them.  0: read (with ranges, possibly
// past unreadable ranges); 1: the file ended first; -1: a read error
// (without ranges), its first unreadable byte and errno in out.
int read_chunk(archive_io *io, uint64_t offset, uint8_t *buf, uint64_t len,
               media_ranges *ranges, entry_measure *out)
{
    FILE *f = archive_io_stream(io);
    size_t n = 0;
    bool failed = false;
    if (len < STRAIGHT_READ_BYTES) {
        n = media_fread(buf, len, f);
        if (n == len)
            return 0;
        if (!std::ferror(f))
            return 1;
        // stdio gives up on a whole buffer, which may reach past these
        // bytes: read the rest again straight from the file to see what
        // fails.
        out->error = errno;
        std::clearerr(f);
        failed = true;
    }
    uint64_t got = 0;
    int r = media_read_span(io, offset + n, buf + n, len - n, ranges, failed, &got, &out->error);
    if (r < 0)
        out->bad_offset = offset + n + got;
    if (r == 0 && fseeko(f, static_cast<off_t>(offset + len), SEEK_SET) != 0)
        return 1;
    return r;
}

// Feeds the chunk of len bytes read at archive offset chunk_offset, passing
// over the codewords that touch a range of ranges from index first on: they
// were not read whole and are lost (counted in *lost).
void feed_past_ranges(bch_stream_decoder *d, const uint8_t *chunk, uint64_t len,
                      uint64_t chunk_offset, const media_ranges *ranges, size_t first,
                      uint64_t *lost)
{
    const std::vector<media_range> &list = ranges->list;
    size_t k = first;
    uint64_t pos = 0;
    while (pos < len) {
        uint64_t at = chunk_offset + pos;
        while (k < list.size() && list[k].offset + list[k].length <= at)
            k++;
        uint64_t block = d->failed ? 0 : bch_stream_next_chunk(d, 1);
        if (block == 0 || k == list.size() || list[k].offset >= chunk_offset + len) {
            // Nothing more to pass over (or nothing more to decode).
            bch_stream_feed(d, chunk + pos, len - pos, nullptr);
            return;
        }
        if (list[k].offset < at + block) {
            bch_stream_skip(d, block);
            ++*lost;
            pos += block;
            continue;
        }
        // Whole codewords before the range: decoded in one call.
        uint64_t run = bch_stream_next_chunk(d, list[k].offset - at);
        bch_stream_feed(d, chunk + pos, run, nullptr);
        pos += run;
    }
}

// The whole entry in memory, offered to the accelerator first unless some of
// it could not be read.
decode_result decode_whole(archive_io *io, const entry_header *h, const bch_code *code,
                           bool to_the_end, media_ranges *ranges, entry_measure *out)
{
    uint64_t start = position(archive_io_stream(io));
    byte_buffer stored(static_cast<uint8_t *>(must_alloc(h->stored_size)));
    int r = read_chunk(io, start, stored.get(), h->stored_size, ranges, out);
    if (r > 0)
        return decode_truncated;
    if (r < 0)
        return decode_read_error;
    progress_position(start + h->stored_size);
    bool whole = !ranges || ranges->list.empty();
    byte_buffer payload(static_cast<uint8_t *>(must_alloc(h->payload_size)));
    int64_t count = 0;
    if (whole && bch_accel_decode_stream(stored.get(), h->stored_size, h->payload_size, code,
                                         payload.get(), &count) == 0) {
        // The backend reports the total only; the per-block margin is unknown.
        *out = entry_measure{};
        out->corrected = count;
        return decode_ok;
    }
    bch_stream_decoder d;
    bch_stream_begin(&d, code, h->stored_size, h->payload_size);
    d.keep_going = to_the_end;
    if (whole)
        bch_stream_feed(&d, stored.get(), h->stored_size, nullptr);
    else
        feed_past_ranges(&d, stored.get(), h->stored_size, start, ranges, 0, &out->lost_blocks);
    return finish_stream(&d, start, out);
}

} // namespace

decode_result read_and_decode_entry(archive_io *io, const entry_header *h,
                                    const bch_code *code, bool size_fits, bool to_the_end,
                                    bool past_read_errors, entry_measure *out)
{
    media_ranges *ranges = past_read_errors ? &out->unreadable : nullptr;
    // A payload_size whose stored size only matches by wrapping around 2^64
    // does not fit the layout, and must not size the accelerator's output
    // buffer.  The stream decoder rejects it too.
    if (bch_layout_fits(h->payload_size, h->stored_size, code) &&
        bch_accel_wanted(h->payload_size, code) && fits_in_file(io, h->stored_size))
        return decode_whole(io, h, code, to_the_end, ranges, out);

    // A failed decoder (sizes that do not fit the layout, as they never do
    // when !size_fits, or no memory) only measures out the chunks to read.
    bch_stream_decoder d;
    bch_stream_begin(&d, code, h->stored_size, h->payload_size);
    d.keep_going = to_the_end;
    const uint64_t start = position(archive_io_stream(io));
    uint64_t offset = start;
    byte_buffer buffer;
    uint64_t capacity = 0;
    for (;;) {
        uint64_t len = bch_stream_next_chunk(&d, CHUNK_BYTES);
        if (len == 0)
            break;
        if (len > capacity) {
            buffer.reset(static_cast<uint8_t *>(must_alloc(len)));
            capacity = len;
        }
        // A range that ran to the end of the last chunk may go on here.
        size_t first = ranges && !ranges->list.empty() ? ranges->list.size() - 1 : 0;
        int r = read_chunk(io, offset, buffer.get(), len, ranges, out);
        if (r > 0)
            return decode_truncated;
        if (r < 0)
            return decode_read_error;
        if (ranges && !ranges->list.empty())
            feed_past_ranges(&d, buffer.get(), len, offset, ranges, first, &out->lost_blocks);
        else
            bch_stream_feed(&d, buffer.get(), len, nullptr);
        offset += len;
        progress_position(offset);
    }
    if (!size_fits)
        return decode_unmeasured;
    return finish_stream(&d, start, out);
}
