// Reading a BCH entry's stored bytes and decoding them.
//
// The bytes are read in chunks of whole blocks through one buffer and handed
// to the codec's stream decoder, so memory does not grow with the entry.
// Every chunk is read even after a block has failed: a short read anywhere
// makes the entry truncated, whatever was found before it.  Only when the
// accelerator backend would take the entry, and the file's reported size
// holds it, are the bytes read whole, since its hook takes the entry in one
// piece.  Asked to, the decoder also goes on decoding past failed blocks, to
// map the damage.
#include "check/entry_decode.h"

#include <sys/stat.h>

#include <algorithm>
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
bool fits_in_file(FILE *f, uint64_t size)
{
    struct stat st;
    off_t pos = ftello(f);
    if (pos < 0 || fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode))
        return true;
    return st.st_size >= pos && size <= static_cast<uint64_t>(st.st_size - pos);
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

// The whole entry in memory, offered to the accelerator first.
decode_result decode_whole(FILE *f, const entry_header *h, const bch_code *code,
                           bool to_the_end, entry_measure *out)
{
    uint64_t start = position(f);
    byte_buffer stored(static_cast<uint8_t *>(must_alloc(h->stored_size)));
    if (std::fread(stored.get(), 1, h->stored_size, f) != h->stored_size)
        return decode_truncated;
    progress_position(static_cast<uint64_t>(std::max<off_t>(ftello(f), 0)));
    byte_buffer payload(static_cast<uint8_t *>(must_alloc(h->payload_size)));
    int64_t count = 0;
    if (bch_accel_decode_stream(stored.get(), h->stored_size, h->payload_size, code,
                                payload.get(), &count) == 0) {
        // The backend reports the total only; the per-block margin is unknown.
        *out = entry_measure{};
        out->corrected = count;
        return decode_ok;
    }
    bch_stream_decoder d;
    bch_stream_begin(&d, code, h->stored_size, h->payload_size);
    d.keep_going = to_the_end;
    bch_stream_feed(&d, stored.get(), h->stored_size, nullptr);
    return finish_stream(&d, start, out);
}

} // namespace

decode_result read_and_decode_entry(FILE *f, const entry_header *h, const bch_code *code,
                                    bool size_fits, bool to_the_end, entry_measure *out)
{
    // A payload_size whose stored size only matches by wrapping around 2^64
    // does not fit the layout, and must not size the accelerator's output
    // buffer.  The stream decoder rejects it too.
    if (bch_layout_fits(h->payload_size, h->stored_size, code) &&
        bch_accel_wanted(h->payload_size, code) && fits_in_file(f, h->stored_size))
        return decode_whole(f, h, code, to_the_end, out);

    // A failed decoder (sizes that do not fit the layout, as they never do
    // when !size_fits, or no memory) only measures out the chunks to read.
    bch_stream_decoder d;
    bch_stream_begin(&d, code, h->stored_size, h->payload_size);
    d.keep_going = to_the_end;
    const uint64_t start = position(f);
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
        if (std::fread(buffer.get(), 1, len, f) != len)
            return decode_truncated;
        bch_stream_feed(&d, buffer.get(), len, nullptr);
        offset += len;
        progress_position(offset);
    }
    if (!size_fits)
        return decode_unmeasured;
    return finish_stream(&d, start, out);
}
