// Runs of tiny entries checked whole on a decoding thread: tiny_batch.h.
#include "check/walk/tiny_batch.h"

#include <cstring>
#include <new>
#include <string.h>
#include <utility>

#include "bch/bch.h"
#include "util/util.h"

namespace {

// A batch: up to this many entries, or this many bytes of names, records
// and stored bytes.  Large enough that the hand-over's cost (a lock and a
// wake-up, some microseconds on a virtual machine) vanishes per entry.
constexpr size_t TINY_ENTRIES = 4096;
constexpr size_t TINY_ARENA_BYTES = size_t{512} << 10;

// Room for len more bytes at the end of the arena; their offset.
uint32_t arena_take(tiny_batch *b, size_t len)
{
    if (b->arena_len + len > b->arena_cap) {
        size_t cap = b->arena_cap ? 2 * b->arena_cap : TINY_ARENA_BYTES;
        while (cap < b->arena_len + len)
            cap *= 2;
        b->arena.reset(static_cast<uint8_t *>(must_realloc(b->arena.release(), cap)));
        b->arena_cap = cap;
    }
    const size_t at = b->arena_len;
    b->arena_len += len;
    return static_cast<uint32_t>(at);
}

// The batch's run ends at the entry about to run.
void end_batch(tiny_batch *b, tiny_end end)
{
    b->end = end;
    b->end_at = tiny_mark{b->rows.batch_len, b->rows.count};
}

// Decodes and records the entry whose header is h, its stored bytes at
// stored, the first at archive offset start; false once the batch ended.
bool run_entry(tiny_batch *b, const entry_header &h, const uint8_t *stored, uint64_t start,
               const check_options *opts, const walk_events *ev)
{
    entry_measure m;
    decode_result result = decode_ok;
    if (h.flags & ENTRY_FLAG_BCH) {
        const bch_entry_plan plan = plan_bch_entry(&h, opts);
        result = decode_entry_bytes(&h, plan.code, plan.to_the_end, stored, start, ev->codewords,
                                    ev->codeword_span, &m);
    }
    const tiny_mark here{b->rows.batch_len, b->rows.count};
    if (result != decode_out_of_memory && record_is_quiet(&h, result, m)) {
        try {
            record_entry(&h, start, result, m, opts, ev, &b->rows, &b->totals);
            return true;
        } catch (const std::bad_alloc &) {
            result = decode_out_of_memory;
        }
    }
    if (result != decode_out_of_memory) {
        try {
            b->deferred.push_back(tiny_deferred{here, h, h.name, start, result, std::move(m)});
            return true;
        } catch (const std::bad_alloc &) {
        }
    }
    end_batch(b, tiny_out_of_memory);
    return false;
}

// Walks the run of raw records of item i, as the walking thread walked it
// when it took them, and runs every entry taken; false once the batch ended.
// *last: where the name of the last record read lies, and its length.
bool run_raw(tiny_batch *b, const tiny_item &it, const check_target *target,
             const check_options *opts, const walk_events *ev, char *name,
             const uint8_t **last, size_t *last_len)
{
    const uint8_t *run = b->arena.get() + it.at;
    for (size_t pos = 0; pos < it.len;) {
        entry_header h;
        size_t used = 0;
        if (read_entry_header_to(run + pos, it.len - pos, &h, name, &used) != 0 ||
            h.stored_size > it.len - pos - used) {
            end_batch(b, tiny_bad_header);
            return false;
        }
        *last = run + pos + ENTRY_HEADER_SIZE;
        *last_len = used - ENTRY_HEADER_SIZE;
        const uint64_t start = it.offset + pos + used;
        const uint8_t *stored = run + pos + used;
        pos += used + static_cast<size_t>(h.stored_size);
        if (entry_taken(&h, target, opts) && !run_entry(b, h, stored, start, opts, ev))
            return false;
    }
    return true;
}

// Appends the rows the batch recorded up to mark to the walk's; *done: the
// bytes and rows appended so far.
void append_up_to(const tiny_batch *b, const tiny_mark &mark, tiny_mark *done, check_rows *rows)
{
    append_records(rows, b->rows.batch + done->records_len, mark.records_len - done->records_len,
                   mark.records - done->records);
    done->records_len = mark.records_len;
    done->records = mark.records;
}

} // namespace

tiny_batch::tiny_batch()
{
    rows.apart = true;
    items.reserve(TINY_ENTRIES);
}

void tiny_batch_clear(tiny_batch *b)
{
    b->items.clear();
    b->entries = 0;
    b->headers.clear();
    b->arena_len = 0;
    b->rows.batch_len = 0;
    b->rows.count = 0;
    b->totals = check_totals{};
    b->deferred.clear();
    b->end = tiny_whole;
    b->end_at = tiny_mark{};
    b->last_name.clear();
}

void tiny_batch_add(tiny_batch *b, const entry_header *h, uint64_t start, const uint8_t *bytes)
{
    const size_t name_len = std::strlen(h->name);
    const size_t stored = (h->flags & ENTRY_FLAG_BCH) ? static_cast<size_t>(h->stored_size) : 0;
    const uint32_t at = arena_take(b, name_len + 1 + stored);
    std::memcpy(b->arena.get() + at, h->name, name_len + 1);
    if (stored)
        std::memcpy(b->arena.get() + at + name_len + 1, bytes, stored);
    b->items.push_back(tiny_item{start, at, static_cast<uint32_t>(name_len),
                                 static_cast<uint32_t>(b->headers.size())});
    b->headers.push_back(*h);
    b->headers.back().name = nullptr;
    b->entries++;
}

void tiny_batch_add_raw(tiny_batch *b, const uint8_t *records, size_t len, size_t count,
                        uint64_t offset)
{
    const uint32_t at = arena_take(b, len);
    std::memcpy(b->arena.get() + at, records, len);
    b->items.push_back(tiny_item{offset, at, static_cast<uint32_t>(len), RAW_RUN});
    b->entries += count;
}

bool tiny_batch_full(const tiny_batch *b)
{
    return b->entries >= TINY_ENTRIES || b->arena_len >= TINY_ARENA_BYTES;
}

bool tiny_batch_run(tiny_batch *b, const check_target *target, const check_options *opts,
                    const walk_events *ev)
{
    // A decoding thread's copy of each name read: a row copies it again.
    thread_local char name[ENTRY_NAME_MAX + 1];
    const uint8_t *last = nullptr;
    size_t last_len = 0;
    bool whole = true;
    for (const tiny_item &it : b->items) {
        if (it.header == RAW_RUN) {
            if (!(whole = run_raw(b, it, target, opts, ev, name, &last, &last_len)))
                break;
            continue;
        }
        entry_header h = b->headers[it.header];
        uint8_t *at = b->arena.get() + it.at;
        h.name = reinterpret_cast<char *>(at);
        last = at;
        last_len = it.len;
        if (!(whole = run_entry(b, h, at + it.len + 1, it.offset, opts, ev)))
            break;
    }
    if (last)
        b->last_name.assign(reinterpret_cast<const char *>(last),
                            strnlen(reinterpret_cast<const char *>(last), last_len));
    return whole || b->end != tiny_bad_header;
}

entry_result tiny_batch_record(tiny_batch *b, const check_options *opts, const walk_events *ev,
                               check_rows *rows, check_totals *totals)
{
    // The entries left to this thread are never measured (record_is_quiet),
    // so the batch's worst entry is its worst whichever comes first.
    add_totals(totals, b->totals);
    tiny_mark done;
    for (tiny_deferred &d : b->deferred) {
        append_up_to(b, d.at, &done, rows);
        d.h.name = d.name.data();
        entry_result r = record_entry(&d.h, d.start, d.result, d.measure, opts, ev, rows, totals);
        if (r == entry_stop || r == entry_out_of_memory)
            return r;
    }
    if (b->end == tiny_out_of_memory)
        return entry_out_of_memory;
    if (b->end == tiny_bad_header) {
        append_up_to(b, b->end_at, &done, rows);
        ev->bad_header();
        return entry_stop;
    }
    append_up_to(b, tiny_mark{b->rows.batch_len, b->rows.count}, &done, rows);
    return entry_read;
}
