// Reading a BCH entry's stored bytes and decoding them.
//
// The bytes are read in chunks of whole codewords, so memory does not grow
// with the entry: an entry of one small chunk through the walk's stream (it
// is most likely in the stream's buffer already), a longer one chunk by
// chunk at its offset.  Each chunk is decoded by a stream decoder of its own,
// and the chunks' figures add up in file order.  Every chunk is read even
// after a codeword has failed: a short read anywhere makes the entry
// truncated, whatever was found before it.  Only when the accelerator backend
// would take the entry, and the file's reported size holds it, are the bytes
// read whole, since its hook takes the entry in one piece.  Asked to, the
// decoder also goes on decoding past failed codewords, to map the damage.  A
// read that fails is a read error, not a truncation; asked to, the reader goes
// on past unreadable ranges, and every codeword that was read whole is
// decoded.
#include "check/walk/entry_decode.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "bch/stream.h"
#include "util/raii.h"
#include "util/util.h"

namespace {

using byte_buffer = malloc_ptr<uint8_t>;

// Chunk size: whole codewords (at least one) filling about 256 KiB, so that a
// chunk is still in the core's cache when the decoder reads it, and large
// enough that the per-read cost vanishes.
constexpr uint64_t CHUNK_BYTES = uint64_t{256} << 10;
// Chunks from this size on are read straight from the file: the archive's
// stream would read them one stream buffer at a time.  Smaller ones mostly
// lie in what the stream has read ahead already: an entry of one such chunk
// is read through the stream, a longer one chunk by chunk at its offset.
constexpr uint64_t STRAIGHT_READ_BYTES = uint64_t{64} << 10;

// Whether the file's reported size leaves room for size more bytes after the
// current position (yes when it cannot be told).  Only a buffer of the whole
// entry needs this: it must not be sized by a claim the file cannot back.
// The size is only a hint, as procfs, some FUSE and network file systems
// report 0 or a stale size; the chunked reader never asks, and a short read
// tells it of a real truncation.
bool fits_in_file(archive_io *io, uint64_t size)
{
    int64_t pos = archive_io_tell(io);
    uint64_t file_size;
    if (pos < 0 || archive_io_size(io, &file_size) != 0)
        return true;
    return file_size >= static_cast<uint64_t>(pos) &&
           size <= file_size - static_cast<uint64_t>(pos);
}

// The decoder's counts over the codewords that decoded, with corrected the
// bits corrected in them.
void fill_measure(const bch_stream_decoder *d, int64_t corrected, entry_measure *out)
{
    out->corrected = corrected;
    out->codewords = d->blocks;
    out->max_codeword = d->max_block;
    std::memcpy(out->codeword_hist, d->hist, sizeof out->codeword_hist);
}

// The merged figures of the codewords that decoded.
void copy_figures(const entry_measure &m, entry_measure *out)
{
    out->corrected = m.corrected;
    out->codewords = m.codewords;
    out->max_codeword = m.max_codeword;
    std::memcpy(out->codeword_hist, m.codeword_hist, sizeof out->codeword_hist);
}

// The outcome of a stream fed to its end; start is the archive offset of the
// entry's first stored byte.  A stream that went on past failed codewords
// fills *out with the codewords that did decode and where the first failure lies.
decode_result finish_stream(const bch_stream_decoder *d, uint64_t start, entry_measure *out)
{
    int64_t count = 0;
    if (bch_stream_finish(d, &count) == 0) {
        fill_measure(d, count, out);
        return decode_ok;
    }
    if (d->out_of_memory)
        return decode_out_of_memory;
    if (d->keep_going && !d->failed && d->failed_blocks > 0) {
        fill_measure(d, d->corrected, out);
        out->failed_codewords = d->failed_blocks;
        out->first_failed_offset = start + d->first_failed;
    }
    return decode_uncorrectable;
}

// The archive offset of the stream's position; 0 when it cannot be told.
uint64_t position(archive_io *io)
{
    int64_t pos = archive_io_tell(io);
    return pos > 0 ? static_cast<uint64_t>(pos) : 0;
}

// Reads the len bytes at offset, where the archive's stream stands, into
// buf, and leaves the stream after them.  0: read (with ranges, possibly
// past unreadable ranges); 1: the file ended first; -1: a read error
// (without ranges), its first unreadable byte and errno in *bad and *error.
int read_chunk(archive_io *io, uint64_t offset, uint8_t *buf, uint64_t len,
               media_ranges *ranges, uint64_t *bad, int *error)
{
    FILE *f = archive_io_stream(io);
    size_t n = 0;
    bool failed = false;
    if (len < STRAIGHT_READ_BYTES) {
        n = media_fread(buf, len, f);
        if (n == len)
            return 0;
        const int read_errno = errno;
        if (!media_stream_failed(f))
            return 1;
        *error = read_errno;
        failed = true;
    }
    uint64_t got = 0;
    int r = media_read_span(io, offset + n, buf + n, len - n, ranges, failed, &got, error);
    if (r < 0)
        *bad = offset + n + got;
    if (r == 0 && !media_stream_resume(f, offset + len))
        return 1;
    return r;
}

// The walk's codewords event, where one is connected: what a feed decodes
// is told in pieces of whole codewords that do not cross a multiple of span.
struct codeword_teller {
    void (*tell)(uint64_t offset, uint64_t len, int t, uint64_t decoded, uint32_t worst,
                 uint64_t failed);
    uint64_t span;
};

// bch_stream_feed of len bytes that begin at archive offset at, told to
// teller piece by piece.  Without an event, one feed as before.  A piece's
// worst codeword is the highest count whose histogram bin grew in it.
void feed_told(bch_stream_decoder *d, const uint8_t *bytes, uint64_t len, uint64_t at,
               const codeword_teller &teller)
{
    if (!teller.tell) {
        bch_stream_feed(d, bytes, len, nullptr);
        return;
    }
    const int t = d->code ? d->code->t : 0;
    uint64_t pos = 0;
    while (pos < len) {
        const uint64_t to_edge = teller.span - (at + pos) % teller.span;
        uint64_t n = d->failed ? 0 : bch_stream_next_chunk(d, to_edge);
        if (n == 0 || n > len - pos)
            n = len - pos;
        const bool was_failed = d->failed;
        uint64_t before[BCH_MAX_T + 1];
        std::memcpy(before, d->hist, sizeof before);
        const uint64_t blocks = d->blocks, failed_blocks = d->failed_blocks;
        bch_stream_feed(d, bytes + pos, n, nullptr);
        if (!was_failed) {
            uint32_t worst = 0;
            for (int k = t; k > 0; k--)
                if (d->hist[k] != before[k]) {
                    worst = static_cast<uint32_t>(k);
                    break;
                }
            const uint64_t failed = d->failed_blocks - failed_blocks + (d->failed ? 1 : 0);
            if (d->blocks != blocks || failed > 0)
                teller.tell(at + pos, n, t, d->blocks - blocks, worst, failed);
        }
        pos += n;
    }
}

// Feeds the chunk of len bytes read at archive offset chunk_offset, passing
// over the codewords that touch a range of ranges from index first on: they
// were not read whole and are lost (counted in *lost).
void feed_past_ranges(bch_stream_decoder *d, const uint8_t *chunk, uint64_t len,
                      uint64_t chunk_offset, const media_ranges *ranges, size_t first,
                      uint64_t *lost, const codeword_teller &teller)
{
    const std::vector<media_range> &list = ranges->list;
    size_t k = first;
    uint64_t pos = 0;
    while (pos < len) {
        uint64_t at = chunk_offset + pos;
        while (k < list.size() && list[k].offset + list[k].length <= at)
            k++;
        uint64_t codeword = d->failed ? 0 : bch_stream_next_chunk(d, 1);
        if (codeword == 0 || k == list.size() || list[k].offset >= chunk_offset + len) {
            // Nothing more to pass over (or nothing more to decode).
            feed_told(d, chunk + pos, len - pos, at, teller);
            return;
        }
        if (list[k].offset < at + codeword) {
            bch_stream_skip(d, codeword);
            ++*lost;
            pos += codeword;
            continue;
        }
        // Whole codewords before the range: decoded in one call.
        uint64_t run = bch_stream_next_chunk(d, list[k].offset - at);
        feed_told(d, chunk + pos, run, at, teller);
        pos += run;
    }
}

// The whole entry in memory, offered to the accelerator first unless some of
// it could not be read.
decode_result decode_whole(archive_io *io, const entry_header *h, const bch_code *code,
                           bool to_the_end, media_ranges *ranges, const walk_events *ev,
                           entry_measure *out)
{
    uint64_t start = position(io);
    byte_buffer stored(static_cast<uint8_t *>(must_alloc(h->stored_size)));
    int r = read_chunk(io, start, stored.get(), h->stored_size, ranges, &out->bad_offset,
                       &out->error);
    if (r > 0)
        return decode_truncated;
    if (r < 0)
        return decode_read_error;
    ev->position(start + h->stored_size);
    bool whole = !ranges || ranges->list.empty();
    byte_buffer payload(static_cast<uint8_t *>(must_alloc(h->payload_size)));
    int64_t count = 0;
    if (whole && bch_accel_decode_stream(stored.get(), h->stored_size, h->payload_size, code,
                                         payload.get(), &count) == 0) {
        // The backend reports the total only; the per-codeword margin is unknown.
        *out = entry_measure{};
        out->corrected = count;
        return decode_ok;
    }
    bch_stream_decoder d;
    bch_stream_begin(&d, code, h->stored_size, h->payload_size);
    d.keep_going = to_the_end;
    const codeword_teller teller{ev->codewords, ev->codeword_span};
    if (whole)
        feed_told(&d, stored.get(), h->stored_size, start, teller);
    else
        feed_past_ranges(&d, stored.get(), h->stored_size, start, ranges, 0, &out->lost_codewords,
                         teller);
    return finish_stream(&d, start, out);
}

// An entry of one small chunk that lies whole in the stream's buffer, as
// most entries of an archive of many small files do, decoded where it lies
// (decode_entry_bytes), without the planning of chunks: true with *result,
// the stream after the stored bytes.  False, with nothing read, when the
// entry is not such an entry: the chunked path then takes it.
bool decode_small_in_place(archive_io *io, const entry_header *h, const bch_code *code,
                           bool to_the_end, const walk_events *ev, entry_measure *out,
                           decode_result *result)
{
    const uint8_t *bytes;
    if (h->stored_size >= STRAIGHT_READ_BYTES ||
        archive_io_buffered(io, &bytes) < h->stored_size)
        return false;
    const uint64_t start = position(io);
    *result = decode_entry_bytes(h, code, to_the_end, bytes, start, ev->codewords,
                                 ev->codeword_span, out);
    archive_io_skip_buffered(io, static_cast<size_t>(h->stored_size));
    ev->position(start + h->stored_size);
    return true;
}

// Reads the chunk at its offset into buf, filling the read part of *out.
// context: null, or the last range of the chunk before, which ends at this
// chunk's first byte, with whose sector grid the pieces go on.  bad_start:
// the chunk's first read was made and failed at once (with out->error): go
// on in pieces.  Without either, a chunk after an entry's first that is read
// past read errors and whose first byte cannot be read is left with
// needs_context, and false returned: where the range before it ends is the
// merge's to tell.
bool read_chunk_at(archive_io *io, const entry_chunk *c, uint8_t *buf,
                   const media_range *context, bool bad_start, entry_chunk_outcome *out)
{
    int first_error = out->found.error;
    *out = entry_chunk_outcome{};
    media_ranges *ranges = c->past_read_errors ? &out->found.unreadable : nullptr;
    if (ranges && context) {
        ranges->list.push_back(*context);
        ranges->bytes = context->length;
    }
    // The span's first read is made here, as media_read_span would make it,
    // to tell whether it failed at the first byte.
    ssize_t n = bad_start ? -1 : archive_io_pread(io, buf, c->len, c->offset);
    if (n == 0 && c->len > 0) {
        out->read = 1;
    } else if (n >= 0 && static_cast<uint64_t>(n) == c->len) {
        out->read = 0;
    } else {
        out->found.error = bad_start ? first_error : errno;
        if (n < 0 && ranges && !bad_start && !context && !c->first) {
            out->needs_context = true;
            return false;
        }
        const uint64_t skip = n > 0 ? static_cast<uint64_t>(n) : 0;
        uint64_t got = 0;
        out->read = media_read_span(io, c->offset + skip, buf + skip, c->len - skip, ranges,
                                    true, &got, &out->found.error);
        if (out->read < 0)
            out->found.bad_offset = c->offset + skip + got;
    }
    if (ranges && context) {
        // What the context took part in is this chunk's own.
        media_range first = ranges->list.front();
        ranges->list.erase(ranges->list.begin());
        ranges->bytes -= context->length;
        if (first.length > context->length)
            ranges->list.insert(ranges->list.begin(),
                                {context->offset + context->length,
                                 first.length - context->length});
    }
    return true;
}

// Starts *d on the chunk's bytes; false, with the out-of-memory told in
// *out, when the chunk's codec cannot be had.
bool begin_chunk(bch_stream_decoder *d, const entry_chunk *c, entry_chunk_outcome *out)
{
    if (bch_stream_begin(d, c->code, c->len, c->payload) != 0) {
        out->out_of_memory = d->out_of_memory != 0;
        return false;
    }
    d->keep_going = c->to_the_end;
    return true;
}

// The figures of the chunk's decoder, fed every byte of it, in *out.
void record_chunk(const entry_chunk *c, const bch_stream_decoder &d, entry_chunk_outcome *out)
{
    if (d.failed) {
        out->out_of_memory = d.out_of_memory != 0;
        return;
    }
    out->decoded = true;
    out->sound = bch_stream_finish(&d, nullptr) == 0;
    fill_measure(&d, d.corrected, &out->found);
    out->found.failed_codewords = d.failed_blocks;
    out->found.first_failed_offset = c->offset + d.first_failed;
}

// Reads and decodes the chunk; the arguments as read_chunk_at's.
void run_chunk(archive_io *io, const entry_chunk *c, uint8_t *buf, const media_range *context,
               bool bad_start, entry_chunk_outcome *out)
{
    if (read_chunk_at(io, c, buf, context, bad_start, out) && out->read == 0)
        entry_chunk_decode(c, buf, out);
}

} // namespace

decode_result decode_entry_bytes(const entry_header *h, const bch_code *code, bool to_the_end,
                                 const uint8_t *bytes, uint64_t start,
                                 void (*codewords)(uint64_t offset, uint64_t len, int t,
                                                   uint64_t decoded, uint32_t worst,
                                                   uint64_t failed),
                                 uint64_t span, entry_measure *out)
{
    // The chunked path's outcomes where the decoder cannot start: sizes
    // outside the layout are only read, and otherwise begin fails only for
    // want of memory.
    bch_stream_decoder d;
    if (bch_stream_begin(&d, code, h->stored_size, h->payload_size) != 0)
        return d.out_of_memory ? decode_out_of_memory : decode_unmeasured;
    d.keep_going = to_the_end;
    feed_told(&d, bytes, h->stored_size, start, codeword_teller{codewords, span});
    return finish_stream(&d, start, out);
}

void entry_reading_begin(entry_reading *r, const entry_header *h, const bch_code *code,
                         uint64_t start, bool to_the_end, bool past_read_errors,
                         const walk_events *ev)
{
    *r = entry_reading{};
    r->end = start + h->stored_size;
    r->payload_left = h->payload_size;
    r->empty_codeword = h->payload_size == 0;
    r->size_fits = bch_layout_fits(h->payload_size, h->stored_size, code);
    entry_chunk &c = r->next;
    c.code = code;
    c.offset = start;
    c.to_the_end = to_the_end;
    c.past_read_errors = past_read_errors;
    c.codewords = ev->codewords;
    c.codeword_span = ev->codeword_span;
    // Sizes that do not fit the layout leave nothing to decode: the chunks
    // are only read.  A codec that cannot be built is memory run out: the
    // entry stops before its first chunk.
    c.decodes = r->size_fits;
    if (r->size_fits && !bch_codec_get(code)) {
        r->out_of_memory = true;
        r->stopped = true;
    }
    c.first = true;
    entry_reading_next(r, &c);
    r->next = c;
    r->whole_in_stream = c.len == h->stored_size && c.len < STRAIGHT_READ_BYTES;
    // entry_reading_next moved past the first chunk: plan it again from the start.
    r->payload_left = h->payload_size;
    r->empty_codeword = h->payload_size == 0;
    r->next.offset = start;
}

bool entry_reading_next(entry_reading *r, entry_chunk *out)
{
    entry_chunk &c = r->next;
    const uint64_t left = r->end - c.offset;
    if (left == 0 && !(c.decodes && r->empty_codeword)) {
        c.len = 0;
        return false;
    }
    if (!c.decodes) {
        c.len = std::min(left, CHUNK_BYTES);
        c.payload = 0;
    } else if (r->empty_codeword) {
        c.len = bch_parity_bytes(c.code);
        c.payload = 0;
        r->empty_codeword = false;
    } else {
        const uint64_t K = bch_block_data_bytes(c.code), B = bch_parity_bytes(c.code);
        const uint64_t full = r->payload_left / K, rest = r->payload_left % K;
        const uint64_t want = std::max<uint64_t>(1, CHUNK_BYTES / (K + B));
        if (want <= full) {
            c.len = want * (K + B);
            c.payload = want * K;
        } else {
            c.len = full * (K + B) + (rest != 0 ? rest + B : 0);
            c.payload = r->payload_left;
        }
        r->payload_left -= c.payload;
    }
    *out = c;
    c.offset += c.len;
    c.first = false;
    return true;
}

namespace {

// Feeds the chunk held in two parts: the whole codewords of the first, the
// one codeword that runs on into the second through a copy of its own, then
// the rest of the second.
void feed_parts(bch_stream_decoder *d, const archive_io_view &v, uint64_t at,
                const codeword_teller &teller)
{
    const uint8_t *p0 = v.part[0], *p1 = v.part[1];
    const uint64_t n0 = v.len[0], n1 = v.len[1];
    uint64_t run = d->failed ? n0 : bch_stream_next_chunk(d, n0);
    if (run > n0)
        run = 0; // not one codeword lies whole in the first part
    if (run > 0)
        feed_told(d, p0, run, at, teller);
    const uint64_t head = n0 - run;
    uint64_t used = 0; // bytes of the second part fed with the codeword across
    if (head > 0) {
        const uint64_t codeword = d->failed ? head : bch_stream_next_chunk(d, 1);
        used = std::min(codeword - std::min(codeword, head), n1);
        byte_buffer across(static_cast<uint8_t *>(must_alloc(head + used)));
        std::memcpy(across.get(), p0 + run, head);
        std::memcpy(across.get() + head, p1, used);
        feed_told(d, across.get(), head + used, at + run, teller);
    }
    if (n1 > used)
        feed_told(d, p1 + used, n1 - used, at + n0 + used, teller);
}

// Decodes the chunk in place in the direct reads' buffers, as
// entry_chunk_decode decodes it from one buffer.
void decode_view(const entry_chunk *c, const archive_io_view &v, entry_chunk_outcome *out)
{
    *out = entry_chunk_outcome{};
    if (!c->decodes)
        return;
    if (v.len[1] == 0) {
        entry_chunk_decode(c, v.part[0], out);
        return;
    }
    bch_stream_decoder d;
    if (!begin_chunk(&d, c, out))
        return;
    feed_parts(&d, v, c->offset, codeword_teller{c->codewords, c->codeword_span});
    record_chunk(c, d, out);
}

} // namespace

void entry_chunk_run(archive_io *io, const entry_chunk *chunk, uint8_t *buf,
                     entry_chunk_outcome *out)
{
    // Read ahead whole already: decoded where the bytes lie.
    archive_io_view v;
    if (chunk->len > 0 && archive_io_view_begin(io, chunk->offset, chunk->len, &v) == 1) {
        decode_view(chunk, v, out);
        archive_io_view_end(io, &v);
        return;
    }
    run_chunk(io, chunk, buf, nullptr, false, out);
}

void entry_chunk_run_stream(archive_io *io, const entry_chunk *chunk, uint8_t *buf,
                            entry_chunk_outcome *out)
{
    *out = entry_chunk_outcome{};
    FILE *f = archive_io_stream(io);
    size_t n = media_fread(buf, chunk->len, f);
    if (n != chunk->len) {
        if (!media_stream_failed(f)) {
            out->read = 1;
            return;
        }
        // Read again whole at its offset, as entry_chunk_run reads it, so
        // that a failure is found at the same bytes whichever way the entry
        // was read.
        read_chunk_at(io, chunk, buf, nullptr, false, out);
        if (out->read == 0 && !media_stream_resume(f, chunk->offset + chunk->len))
            out->read = 1;
        if (out->read != 0)
            return;
    }
    entry_chunk_decode(chunk, buf, out);
}

void entry_chunk_decode(const entry_chunk *c, const uint8_t *buf, entry_chunk_outcome *out)
{
    if (!c->decodes)
        return;
    bch_stream_decoder d;
    if (!begin_chunk(&d, c, out))
        return;
    const codeword_teller teller{c->codewords, c->codeword_span};
    if (out->found.unreadable.list.empty())
        feed_told(&d, buf, c->len, c->offset, teller);
    else
        feed_past_ranges(&d, buf, c->len, c->offset, &out->found.unreadable, 0,
                         &out->found.lost_codewords, teller);
    record_chunk(c, d, out);
}

void entry_reading_merge(entry_reading *r, archive_io *io, const entry_chunk *chunk,
                         entry_chunk_outcome *o)
{
    if (r->stopped)
        return;
    entry_measure &m = r->measure;
    std::vector<media_range> &list = m.unreadable.list;
    // A chunk whose first byte could not be read is read on from here: a
    // range cut by the end of the chunk before may go on there, and its
    // pieces keep that range's sector grid.
    if (o->needs_context) {
        byte_buffer buf(static_cast<uint8_t *>(must_alloc(chunk->len)));
        bool runs_on = !list.empty() && list.back().offset + list.back().length == chunk->offset;
        media_range context = runs_on ? list.back() : media_range{};
        run_chunk(io, chunk, buf.get(), runs_on ? &context : nullptr, true, o);
    }
    if (o->out_of_memory) {
        r->out_of_memory = true;
        r->stopped = true;
        return;
    }
    if (o->read != 0 && !(o->read < 0 && chunk->past_read_errors)) {
        r->read = o->read;
        m.bad_offset = o->found.bad_offset;
        m.error = o->found.error;
        r->stopped = true;
        return;
    }
    for (const media_range &u : o->found.unreadable.list) {
        if (list.empty())
            m.unreadable.first_error = o->found.unreadable.first_error;
        if (!list.empty() && list.back().offset + list.back().length == u.offset)
            list.back().length += u.length;
        else
            list.push_back(u);
        m.unreadable.bytes += u.length;
    }
    m.lost_codewords += o->found.lost_codewords;
    if (!chunk->decodes)
        return;
    if (!o->decoded || !o->sound)
        r->unsound = true;
    if (!o->decoded) {
        r->undecoded = true;
        return;
    }
    m.corrected += o->found.corrected;
    m.codewords += o->found.codewords;
    m.max_codeword = std::max(m.max_codeword, o->found.max_codeword);
    for (int k = 0; k <= BCH_MAX_T; k++)
        m.codeword_hist[k] += o->found.codeword_hist[k];
    if (o->found.failed_codewords > 0 && m.failed_codewords == 0)
        m.first_failed_offset = o->found.first_failed_offset;
    m.failed_codewords += o->found.failed_codewords;
}

bool entry_reading_stopped(const entry_reading *r) { return r->stopped; }

decode_result entry_reading_finish(entry_reading *r, entry_measure *out)
{
    entry_measure &m = r->measure;
    out->unreadable = std::move(m.unreadable);
    out->lost_codewords = m.lost_codewords;
    if (r->read > 0)
        return decode_truncated;
    if (r->read < 0) {
        out->bad_offset = m.bad_offset;
        out->error = m.error;
        return decode_read_error;
    }
    if (r->out_of_memory)
        return decode_out_of_memory;
    if (!r->size_fits)
        return decode_unmeasured;
    if (!r->next.decodes)
        return decode_uncorrectable;
    if (!r->unsound) {
        copy_figures(m, out);
        return decode_ok;
    }
    if (r->next.to_the_end && !r->undecoded && m.failed_codewords > 0) {
        copy_figures(m, out);
        out->failed_codewords = m.failed_codewords;
        out->first_failed_offset = m.first_failed_offset;
    }
    return decode_uncorrectable;
}

decode_result read_and_decode_entry(archive_io *io, const entry_header *h,
                                    const bch_code *code, bool to_the_end,
                                    bool past_read_errors, const walk_events *ev,
                                    entry_measure *out)
{
    media_ranges *ranges = past_read_errors ? &out->unreadable : nullptr;
    // A payload_size whose stored size only matches by wrapping around 2^64
    // does not fit the layout, and must not size the accelerator's output
    // buffer.  The stream decoder rejects it too.
    if (bch_accel_wanted(h->payload_size, code) &&
        bch_layout_fits(h->payload_size, h->stored_size, code) && fits_in_file(io, h->stored_size))
        return decode_whole(io, h, code, to_the_end, ranges, ev, out);

    FILE *f = archive_io_stream(io);
    if (decode_result small; decode_small_in_place(io, h, code, to_the_end, ev, out, &small))
        return small;
    entry_reading r;
    entry_reading_begin(&r, h, code, position(io), to_the_end, past_read_errors, ev);
    byte_buffer buffer;
    uint64_t capacity = 0;
    entry_chunk c;
    while (!entry_reading_stopped(&r) && entry_reading_next(&r, &c)) {
        entry_chunk_outcome o;
        // A small entry mostly lies whole in the stream's buffer: decoded
        // where it lies.
        const uint8_t *buffered;
        if (r.whole_in_stream && archive_io_buffered(io, &buffered) >= c.len) {
            entry_chunk_decode(&c, buffered, &o);
            archive_io_skip_buffered(io, c.len);
            entry_reading_merge(&r, io, &c, &o);
            ev->position(c.offset + c.len);
            continue;
        }
        if (c.len > capacity) {
            buffer.reset(static_cast<uint8_t *>(must_alloc(c.len)));
            capacity = c.len;
        }
        if (r.whole_in_stream)
            entry_chunk_run_stream(io, &c, buffer.get(), &o);
        else
            entry_chunk_run(io, &c, buffer.get(), &o);
        entry_reading_merge(&r, io, &c, &o);
        ev->position(c.offset + c.len);
    }
    if (!r.whole_in_stream && !entry_reading_stopped(&r))
        fseeko(f, static_cast<off_t>(r.end), SEEK_SET);
    return entry_reading_finish(&r, out);
}
