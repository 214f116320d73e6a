// The walk with decoding threads: the pipeline of workers.h.
//
// Work goes to the workers as tasks: a batch of tiny entries copied out of
// the stream (tiny_batch.h: a worker reads their headers, decodes and
// records them), a batch of small entries close together (a worker reads
// the span from the first one's stored bytes to the last one's with one
// read, or, when that read fails, each entry on its own, and decodes them),
// or one chunk of a large entry (a worker reads it at its offset and decodes
// it).  The walking thread reads only the headers of the others.  Tasks
// are queued in the order they are handed out, which is file order: a chunk
// goes out at once, a batch once it is full, the next small entry does not
// follow it, the walking thread waits, or a large entry's chunks are to go
// out after it.  Workers take the tasks in queue order, any number at a time; the
// walking thread takes their outcomes back in the same order and merges each
// into its entry.  The taken entries wait in file order, and only complete
// ones at the front are recorded: so whatever the timing, entries are
// recorded, and their messages printed, in the order of a walk without
// threads.
//
// Bounds: at most TASKS_PER_WORKER tasks per worker in flight (a task is
// only its description; each worker holds one buffer, for a chunk or a
// batch's span), at most TINY_PER_WORKER batches of tiny entries per worker,
// and at most MAX_PENDING entries (with MAX_NAME_BYTES of names) taken but
// not recorded; the walk waits while it is at a bound.  A
// deep queue keeps the workers from waiting on the walking thread's
// wake-ups.
#include "check/walk/workers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "bch/stream.h"
#include "check/walk/entry_decode.h"
#include "check/walk/tiny_batch.h"
#include "util/raii.h"
#include "util/util.h"

namespace {

using byte_buffer = malloc_ptr<uint8_t>;

// A batch: small entries whose stored bytes, with what lies between them,
// span up to this many bytes, and up to this many entries.
constexpr uint64_t BATCH_BYTES = uint64_t{256} << 10;
constexpr size_t BATCH_ENTRIES = 1024;
// Tasks in flight per worker.
constexpr size_t TASKS_PER_WORKER = 16;
// Entries of fewer stored bytes are read and decoded by the walking thread:
// the decode costs less than handing them over.
constexpr uint64_t ON_WALKER_BYTES = uint64_t{16} << 10;
// Entries taken and not yet recorded.
constexpr size_t MAX_PENDING = 8192;
// Batches of tiny entries handed out and not yet recorded, per worker: a
// batch holds up to some hundred KiB.  As many are kept for reuse, with
// their memory: fresh memory costs a page fault per page.
constexpr size_t TINY_PER_WORKER = 2;
constexpr uint64_t MAX_NAME_BYTES = uint64_t{8} << 20;

// A taken entry, from its header until it is recorded; or a run of tiny
// entries, copied into their batch.
struct pending {
    entry_header h{}; // owns h.name; none for a batch of tiny entries
    std::unique_ptr<tiny_batch> tiny;
    uint64_t start = 0, end = 0;
    entry_reading reading;
    size_t chunks_out = 0;    // chunk tasks handed out and not yet merged
    bool dispatching = false; // the walk is still handing out its chunks
    bool complete = false;
    decode_result result = decode_ok;
    entry_measure measure;

    pending() = default;
    pending(const pending &) = delete;
    pending &operator=(const pending &) = delete;
    ~pending() { std::free(h.name); }
};

struct batch_item {
    pending *entry;
    entry_chunk chunk; // the entry's only chunk
    entry_chunk_outcome outcome;
};

struct task {
    // A chunk of a large entry, or the batch of tiny entries entry holds.
    pending *entry = nullptr;
    tiny_batch *tiny = nullptr;
    entry_chunk chunk;
    entry_chunk_outcome outcome;
    // Or a batch of small entries, in file order.
    std::vector<batch_item> items;
    bool done = false; // under the pipeline's mutex
};

// The chunk's outcome ends the run at this entry at the latest.
bool ends_run(const entry_chunk &c, const entry_chunk_outcome &o)
{
    return o.read > 0 || (o.read < 0 && !c.past_read_errors);
}

} // namespace

struct entry_pipeline {
    archive_io *io = nullptr;
    const check_target *target = nullptr;
    const check_options *opts = nullptr;
    const walk_events *ev = nullptr;
    check_rows *rows = nullptr;
    check_totals *totals = nullptr;

    unsigned jobs = 0;
    std::vector<std::thread> threads; // started with the first task
    bool threads_started = false;     // their start was tried (some may have failed)
    size_t max_tasks = 0;

    // Shared with the workers.
    std::mutex mutex;
    std::condition_variable work_cv; // a task to take, or quit
    std::condition_variable done_cv; // a task is done
    std::deque<std::unique_ptr<task>> tasks; // handed out, in file order
    uint64_t first_seq = 0;  // sequence number of tasks.front()
    uint64_t next_claim = 0; // sequence number of the next task to take
    bool quit = false;
    std::atomic<uint64_t> done_count{0}; // tasks done, for a look without the mutex
    bool waiting = false;  // the walking thread waits for the task wait_seq
    uint64_t wait_seq = 0;
    std::atomic<bool> stop_certain{false};

    // The walking thread's own.
    std::deque<std::unique_ptr<pending>> entries; // taken, not recorded
    uint64_t name_bytes = 0;
    std::unique_ptr<task> batch; // being filled
    pending *tiny_open = nullptr; // the batch of tiny entries being filled, last of entries
    size_t tiny_out = 0;          // batches of tiny entries handed out, not recorded
    std::vector<std::unique_ptr<tiny_batch>> tiny_spare;
    uint16_t ready_poly = 0;      // the code id of ready_code
    const bch_code *ready_code = nullptr; // a code whose codec is prepared, or null
    bool stopped = false;
    bool out_of_memory = false; // the stop is memory run out
    bool drained = false;
    bool prepared[BCH_CODE_COUNT] = {};
    // The buffer of the tasks the walking thread runs itself, when no
    // worker could be started.
    byte_buffer own_buf;
    uint64_t own_capacity = 0;
};

namespace {

// Makes room for len bytes in *buf; a worker must not end the process, so
// memory run out is thrown, for run_task_safely to catch.
void grow(byte_buffer *buf, uint64_t *capacity, uint64_t len)
{
    if (len > *capacity) {
        buf->reset();
        *capacity = 0;
        buf->reset(static_cast<uint8_t *>(std::malloc(len)));
        if (!*buf)
            throw std::bad_alloc();
        *capacity = len;
    }
}

void run_task(entry_pipeline *p, task *t, byte_buffer *buf, uint64_t *capacity)
{
    if (t->tiny) {
        if (!tiny_batch_run(t->tiny, p->target, p->opts, p->ev))
            p->stop_certain = true;
        return;
    }
    if (t->entry) {
        grow(buf, capacity, t->chunk.len);
        entry_chunk_run(p->io, &t->chunk, buf->get(), &t->outcome);
        if (ends_run(t->chunk, t->outcome))
            p->stop_certain = true;
        return;
    }
    // One read for the whole span; where it does not give every byte, each
    // entry is read on its own, so that its outcome is the one of a read of
    // its own bytes.
    const entry_chunk &first = t->items.front().chunk, &last = t->items.back().chunk;
    const uint64_t start = first.offset, span = last.offset + last.len - start;
    grow(buf, capacity, span);
    ssize_t n = archive_io_pread(p->io, buf->get(), span, start);
    bool whole = n >= 0 && static_cast<uint64_t>(n) == span;
    for (batch_item &item : t->items) {
        if (whole) {
            entry_chunk_decode(&item.chunk, buf->get() + (item.chunk.offset - start),
                               &item.outcome);
            continue;
        }
        entry_chunk_run(p->io, &item.chunk, buf->get(), &item.outcome);
        if (ends_run(item.chunk, item.outcome))
            p->stop_certain = true;
    }
}

// run_task, where memory that runs out makes the task's outcomes say so,
// to be told in file order on the walking thread.
void run_task_safely(entry_pipeline *p, task *t, byte_buffer *buf, uint64_t *capacity)
{
    try {
        run_task(p, t, buf, capacity);
        return;
    } catch (const std::bad_alloc &) {
    }
    t->outcome = entry_chunk_outcome{};
    t->outcome.out_of_memory = true;
    for (batch_item &item : t->items) {
        item.outcome = entry_chunk_outcome{};
        item.outcome.out_of_memory = true;
    }
}

void work(entry_pipeline *p)
{
    byte_buffer buf;
    uint64_t capacity = 0;
    std::unique_lock<std::mutex> lock(p->mutex);
    for (;;) {
        p->work_cv.wait(lock, [p] {
            return p->quit || p->next_claim < p->first_seq + p->tasks.size();
        });
        if (p->quit)
            return;
        task *t = p->tasks[static_cast<size_t>(p->next_claim++ - p->first_seq)].get();
        lock.unlock();
        run_task_safely(p, t, &buf, &capacity);
        lock.lock();
        t->done = true;
        p->done_count.fetch_add(1, std::memory_order_release);
        // Woken only for the task it waits for: a wake-up per task would
        // cost more than many a task.
        if (p->waiting && p->wait_seq < p->first_seq + p->tasks.size() &&
            p->tasks[static_cast<size_t>(p->wait_seq - p->first_seq)]->done)
            p->done_cv.notify_one();
    }
}

void finish_entry(pending *e)
{
    e->result = entry_reading_finish(&e->reading, &e->measure);
    e->complete = true;
}

// Merges a task that is done into its entries.
void merge_task(entry_pipeline *p, task *t)
{
    if (t->tiny) {
        t->entry->complete = true;
        return;
    }
    if (t->entry) {
        pending *e = t->entry;
        entry_reading_merge(&e->reading, p->io, &t->chunk, &t->outcome);
        e->chunks_out--;
        if (!p->entries.empty() && p->entries.front().get() == e) {
            p->ev->entry(e->h.name);
            p->ev->position(t->chunk.offset + t->chunk.len);
        }
        if (!e->dispatching && e->chunks_out == 0)
            finish_entry(e);
        return;
    }
    for (batch_item &item : t->items) {
        entry_reading_merge(&item.entry->reading, p->io, &item.chunk, &item.outcome);
        finish_entry(item.entry);
    }
}

// Records the complete entries at the front; false when one stopped the run.
bool record_complete(entry_pipeline *p)
{
    while (!p->entries.empty() && p->entries.front()->complete) {
        pending &e = *p->entries.front();
        entry_result r;
        if (e.tiny) {
            if (!e.tiny->last_name.empty())
                p->ev->entry(e.tiny->last_name.c_str());
            r = tiny_batch_record(e.tiny.get(), p->opts, p->ev, p->rows, p->totals);
            p->tiny_out--;
        } else {
            p->ev->entry(e.h.name);
            r = record_entry(&e.h, e.start, e.result, e.measure, p->opts, p->ev, p->rows,
                             p->totals);
        }
        if (r == entry_stop || r == entry_out_of_memory) {
            p->stopped = true;
            p->out_of_memory = r == entry_out_of_memory;
            return false;
        }
        p->ev->position(e.end);
        // The walk stands past the entry, unless its claimed size ran beyond
        // the file.
        int64_t at = archive_io_tell(p->io);
        archive_io_consumed(p->io, at > 0 ? std::min(e.end, static_cast<uint64_t>(at)) : 0);
        if (e.h.name)
            p->name_bytes -= std::strlen(e.h.name) + 1;
        if (e.tiny && p->tiny_spare.size() <= TINY_PER_WORKER * p->jobs) {
            tiny_batch_clear(e.tiny.get());
            p->tiny_spare.push_back(std::move(e.tiny));
        }
        p->entries.pop_front();
    }
    return true;
}

// Starts the workers.  A thread that cannot be started (the process's
// thread or address-space limit) is not fatal: the run goes on with those
// that started, told once.
void start_workers(entry_pipeline *p)
{
    p->threads_started = true;
    int error = 0;
    try {
        p->threads.reserve(p->jobs);
        for (unsigned i = 0; i < p->jobs; i++)
            p->threads.emplace_back(work, p);
    } catch (const std::system_error &e) {
        error = e.code().value();
    } catch (const std::bad_alloc &) {
        error = ENOMEM;
    }
    if (p->threads.size() < p->jobs)
        p->ev->threads_short(static_cast<unsigned>(p->threads.size()), p->jobs, error);
}

void push_task(entry_pipeline *p, std::unique_ptr<task> t)
{
    // The workers start with the first task: a process with threads pays
    // for locks in malloc and stdio on every call, which an archive of tiny
    // entries, all checked on the walking thread, need not pay.
    if (!p->threads_started)
        start_workers(p);
    // Without any worker the walking thread runs the task itself, at once:
    // it is merged in its turn as a worker's would be.
    const bool own = p->threads.empty();
    if (own) {
        run_task_safely(p, t.get(), &p->own_buf, &p->own_capacity);
        t->done = true;
    }
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        p->tasks.push_back(std::move(t));
        if (own) {
            p->next_claim++;
            p->done_count.fetch_add(1, std::memory_order_release);
        }
    }
    if (!own)
        p->work_cv.notify_one();
}

bool flush_batch(entry_pipeline *p);

// Takes back the tasks that are done, in order, and records what is complete.
// wait: first wait until that many tasks at the front are done (all that are
// out, if fewer), handing out the batch being filled if nothing else is out.
// False when the run stopped.
bool record_done_tasks(entry_pipeline *p, size_t wait)
{
    // Without waiting, and with no task done since the last one taken back,
    // there is nothing to take.
    if (!wait && p->done_count.load(std::memory_order_acquire) == p->first_seq)
        return record_complete(p);
    if (wait) {
        bool none;
        {
            std::lock_guard<std::mutex> lock(p->mutex);
            none = p->tasks.empty();
        }
        if (none && !flush_batch(p))
            return false;
        std::unique_lock<std::mutex> lock(p->mutex);
        if (!p->tasks.empty()) {
            p->wait_seq = p->first_seq + std::min(wait, p->tasks.size()) - 1;
            p->waiting = true;
            p->done_cv.wait(lock, [p] {
                return p->tasks[static_cast<size_t>(p->wait_seq - p->first_seq)]->done;
            });
            p->waiting = false;
        }
    }
    for (;;) {
        std::unique_ptr<task> t;
        {
            std::unique_lock<std::mutex> lock(p->mutex);
            if (p->tasks.empty() || !p->tasks.front()->done)
                break;
            t = std::move(p->tasks.front());
            p->tasks.pop_front();
            p->first_seq++;
        }
        merge_task(p, t.get());
    }
    return record_complete(p);
}

// Hands out a task, waiting first while the most are out.  False when the
// run stopped meanwhile.
bool hand_out(entry_pipeline *p, std::unique_ptr<task> t)
{
    for (;;) {
        bool full;
        {
            std::lock_guard<std::mutex> lock(p->mutex);
            full = p->tasks.size() >= p->max_tasks;
        }
        if (!full)
            break;
        // Half the queue at once: the walking thread wakes less often.
        if (!record_done_tasks(p, std::max<size_t>(1, p->max_tasks / 2)))
            return false;
    }
    push_task(p, std::move(t));
    return true;
}

// Hands out the batch of tiny entries being filled, if any: the entries
// after it are queued after it.  False when the run stopped.
bool close_tiny(entry_pipeline *p)
{
    pending *e = p->tiny_open;
    if (!e)
        return true;
    p->tiny_open = nullptr;
    // Few batches in flight: the workers take them faster than the walk
    // fills them, unless their decoding is slow.
    while (p->tiny_out >= TINY_PER_WORKER * p->jobs) {
        const size_t before = p->tiny_out;
        if (!record_done_tasks(p, 1))
            return false;
        if (p->tiny_out == before)
            break;
    }
    p->tiny_out++;
    auto t = std::make_unique<task>();
    t->entry = e;
    t->tiny = e->tiny.get();
    return hand_out(p, std::move(t));
}

// Hands out the batches being filled, if any.  False when the run stopped.
bool flush_batch(entry_pipeline *p)
{
    if (!close_tiny(p))
        return false;
    std::unique_ptr<task> b = std::move(p->batch);
    return !b || b->items.empty() || hand_out(p, std::move(b));
}

// Adds the entry's only chunk to the batch.  A batch holds entries that
// follow one another, so that its span holds nothing but their headers and
// stored bytes: no other entry's bytes are read.  False when the run stopped
// meanwhile.
bool add_to_batch(entry_pipeline *p, pending *e)
{
    batch_item item{e, {}, {}};
    entry_reading_next(&e->reading, &item.chunk);
    const entry_chunk &c = item.chunk;
    if (p->batch) {
        const entry_chunk &first = p->batch->items.front().chunk;
        const entry_chunk &last = p->batch->items.back().chunk;
        bool next = c.offset - (last.offset + last.len) ==
                    ENTRY_HEADER_SIZE + std::strlen(e->h.name);
        if ((!next || p->batch->items.size() == BATCH_ENTRIES ||
             c.offset + c.len - first.offset > BATCH_BYTES) &&
            !flush_batch(p))
            return false;
    }
    if (!p->batch)
        p->batch = std::make_unique<task>();
    p->batch->items.push_back(std::move(item));
    return true;
}

// The entry checked on the walking thread as without threads, while no
// entry is in flight.  check_entry may decode under a code whose codec was
// never prepared (prepare_code): with nothing in flight no worker decodes,
// so the walking thread is the codec's one user, and the codec builds itself
// on first use; an entry under the code is handed to the workers only after
// start_bch_entry has prepared it.
entry_result check_at_once(entry_pipeline *p, entry_header *h, char *name)
{
    h->name = name;
    p->ev->entry(h->name);
    entry_result r = check_entry(p->io, h, p->target, p->opts, p->ev, p->rows, p->totals);
    h->name = nullptr;
    p->stopped = r == entry_stop || r == entry_out_of_memory;
    p->out_of_memory = r == entry_out_of_memory;
    return r;
}

// What the walk is told once the run stopped.
entry_result stop_result(const entry_pipeline *p)
{
    return p->out_of_memory ? entry_out_of_memory : entry_stop;
}

// Appends the taken entry, its stored bytes at archive offset start, to the
// entries waiting to be recorded; the entry takes the name.
pending *queue_entry(entry_pipeline *p, const entry_header *h, char *name, uint64_t start)
{
    p->entries.push_back(std::make_unique<pending>());
    pending *e = p->entries.back().get();
    e->h = *h;
    e->h.name = name;
    e->start = start;
    e->end = start + e->h.stored_size;
    p->name_bytes += std::strlen(e->h.name) + 1;
    return e;
}

// Waits while the entries waiting, or their names, are past their bounds
// and recording makes progress.  False when the run stopped.
bool wait_for_room(entry_pipeline *p)
{
    while (p->entries.size() > MAX_PENDING || p->name_bytes > MAX_NAME_BYTES) {
        size_t before = p->entries.size();
        if (!record_done_tasks(p, 1))
            return false;
        if (p->entries.size() == before)
            break;
    }
    return true;
}

// Builds the codec of code before any worker decodes under it, so that the
// workers only read it; what damaged codewords need is built once, by the
// first of them.  False when memory ran out: the code is not prepared, and
// no worker may decode under it.
bool prepare_code(entry_pipeline *p, const bch_code *code)
{
    if (!p->prepared[code->poly - 1]) {
        if (bch_codec_prepare(code) != 0)
            return false;
        p->prepared[code->poly - 1] = true;
    }
    return true;
}

// Reads the small entry's only chunk through the stream and decodes it, as
// check_entry does; it is recorded in its turn.
void decode_on_walker(entry_pipeline *p, pending *e)
{
    entry_chunk c;
    entry_reading_next(&e->reading, &c);
    byte_buffer buf(static_cast<uint8_t *>(must_alloc(c.len)));
    entry_chunk_outcome o;
    entry_chunk_run_stream(p->io, &c, buf.get(), &o);
    if (ends_run(c, o))
        p->stop_certain = true;
    entry_reading_merge(&e->reading, p->io, &c, &o);
    finish_entry(e);
}

// Hands out the chunks of a large entry, one task each, until the entry or
// the run is sure to stop.  False when the run stopped.
bool hand_out_chunks(entry_pipeline *p, pending *e)
{
    e->dispatching = true;
    entry_chunk c;
    while (!entry_reading_stopped(&e->reading) && !p->stop_certain &&
           entry_reading_next(&e->reading, &c)) {
        auto t = std::make_unique<task>();
        t->entry = e;
        t->chunk = c;
        e->chunks_out++;
        if (!hand_out(p, std::move(t)))
            return false;
    }
    e->dispatching = false;
    if (e->chunks_out == 0)
        finish_entry(e);
    return true;
}

// A queued BCH entry read and decoded where it costs least: whole by the
// accelerator, on the walking thread when small, in a batch when its one
// chunk lies in the stream's reach, else chunk by chunk by the workers.
entry_result start_bch_entry(entry_pipeline *p, pending *e, bool on_walker)
{
    bch_entry_plan plan = plan_bch_entry(&e->h, p->opts);
    if (!prepare_code(p, plan.code)) {
        // Recorded in its turn: the entries before it are told first.
        e->result = decode_out_of_memory;
        e->complete = true;
        return entry_unread;
    }
    if (bch_accel_wanted(e->h.payload_size, plan.code)) {
        // The accelerator takes an entry whole: read and decoded here.
        e->result = read_and_decode_entry(p->io, &e->h, plan.code, plan.to_the_end,
                                          plan.past_read_errors, p->ev, &e->measure);
        e->complete = true;
        if (e->result == decode_truncated || e->result == decode_read_error)
            p->stop_certain = true;
        return entry_read;
    }
    entry_reading_begin(&e->reading, &e->h, plan.code, e->start, plan.to_the_end,
                        plan.past_read_errors, p->ev);
    if (entry_reading_stopped(&e->reading)) {
        finish_entry(e);
        return entry_unread;
    }
    if (on_walker) {
        decode_on_walker(p, e);
        return entry_read;
    }
    if (e->reading.whole_in_stream)
        return add_to_batch(p, e) ? entry_unread : stop_result(p);
    // The batch of the entries before goes first: the tasks then go out,
    // and the archive is read, in file order, so that the pages behind the
    // reads can be dropped as the walk moves on.
    if (!flush_batch(p))
        return stop_result(p);
    return hand_out_chunks(p, e) ? entry_unread : stop_result(p);
}

// The batch of tiny entries being filled, opened at archive offset start
// when none is; null when the run stopped meanwhile.
tiny_batch *open_tiny(entry_pipeline *p, uint64_t start)
{
    if (!p->tiny_open) {
        // The batch of small entries before goes first, as a batch holds
        // entries that follow one another.
        std::unique_ptr<task> b = std::move(p->batch);
        if (b && !b->items.empty() && !hand_out(p, std::move(b)))
            return nullptr;
        p->entries.push_back(std::make_unique<pending>());
        pending *e = p->entries.back().get();
        if (!p->tiny_spare.empty()) {
            e->tiny = std::move(p->tiny_spare.back());
            p->tiny_spare.pop_back();
        } else {
            e->tiny = std::make_unique<tiny_batch>();
        }
        e->start = start;
        p->tiny_open = e;
    }
    return p->tiny_open->tiny.get();
}

// The entry or record just added ends at archive offset end: the batch is
// handed out once full.  False when the run stopped meanwhile.
bool added_tiny(entry_pipeline *p, uint64_t end)
{
    p->tiny_open->end = end;
    if (tiny_batch_full(p->tiny_open->tiny.get()) && !close_tiny(p))
        return false;
    return wait_for_room(p);
}

// Whether an entry of these flags, code id and sizes would go to a batch of
// tiny entries, its code prepared.  Taken from a header not yet checked, the
// fields may be anything: an unknown code is left for the header's check.
bool tiny_code_ready(entry_pipeline *p, uint8_t flags, uint16_t poly, uint64_t stored_size,
                     uint64_t payload_size)
{
    if (!(flags & ENTRY_FLAG_BCH))
        return true;
    if (stored_size >= ON_WALKER_BYTES)
        return false;
    // Most archives use one code throughout.
    const bch_code *code = poly == p->ready_poly ? p->ready_code : bch_find_code(poly);
    if (!code)
        return true;
    if (bch_accel_wanted(payload_size, code))
        return false;
    if (code == p->ready_code)
        return true;
    if (!prepare_code(p, code))
        return false;
    p->ready_poly = poly;
    p->ready_code = code;
    return true;
}

// Adds the taken entry, whose stored bytes begin at archive offset start, to
// the batch of tiny entries being filled, when it is a tiny entry and a BCH
// entry's stored bytes lie whole in the stream's buffer (they are copied and
// consumed there); then true, with *r what the walk is told.  False, with
// nothing done, when the entry is to be checked otherwise.
bool add_tiny(entry_pipeline *p, const entry_header *h, uint64_t start, entry_result *r)
{
    const bool bch = (h->flags & ENTRY_FLAG_BCH) != 0;
    const uint8_t *bytes = nullptr;
    if ((bch && archive_io_window(p->io, &bytes) < h->stored_size) ||
        !tiny_code_ready(p, h->flags, h->poly, h->stored_size, h->payload_size))
        return false;
    *r = stop_result(p);
    // Opening a batch may record entries, which never reads the stream:
    // bytes stay where they lie.
    tiny_batch *b = open_tiny(p, start);
    if (!b)
        return true;
    tiny_batch_add(b, h, start, bytes);
    if (bch)
        archive_io_skip_window(p->io, static_cast<size_t>(h->stored_size));
    if (!added_tiny(p, start + h->stored_size))
        return true;
    *r = bch ? entry_read : entry_unread;
    return true;
}

} // namespace

entry_pipeline *pipeline_start(archive_io *io, const check_target *target,
                               const check_options *opts, const walk_events *ev,
                               check_rows *rows, check_totals *totals, unsigned jobs)
{
    entry_pipeline *p = new entry_pipeline;
    p->io = io;
    p->target = target;
    p->opts = opts;
    p->ev = ev;
    p->rows = rows;
    p->totals = totals;
    p->jobs = std::max(jobs, 1u);
    p->max_tasks = TASKS_PER_WORKER * static_cast<size_t>(p->jobs);
    return p;
}

entry_result pipeline_entry(entry_pipeline *p, entry_header *h)
{
    owned_str name(h->name);
    h->name = nullptr;
    if (p->stopped || !record_done_tasks(p, 0))
        return stop_result(p);
    int64_t pos = archive_io_tell(p->io);
    const uint64_t start = pos > 0 ? static_cast<uint64_t>(pos) : 0;
    h->name = name.get();
    bool taken = entry_taken(h, p->target, p->opts);
    entry_result tiny;
    bool batched = taken && add_tiny(p, h, start, &tiny);
    h->name = nullptr;
    if (!taken)
        return entry_unread;
    if (batched)
        return tiny;
    // A small entry, or one without BCH, that is not batched is not worth
    // handing over: it is read and decoded on the walking thread, and with
    // nothing in flight it is checked at once, as without threads.
    const bool on_walker = !(h->flags & ENTRY_FLAG_BCH) || h->stored_size < ON_WALKER_BYTES;
    if (on_walker && p->entries.empty())
        return check_at_once(p, h, name.get());
    if (!close_tiny(p))
        return stop_result(p);

    pending *e = queue_entry(p, h, name.release(), start);
    if (!wait_for_room(p))
        return stop_result(p);
    if (!(e->h.flags & ENTRY_FLAG_BCH)) {
        e->complete = true;
        return entry_unread;
    }
    return start_bch_entry(p, e, on_walker);
}

entry_result pipeline_take_records(entry_pipeline *p)
{
    if (p->stopped || !record_done_tasks(p, 0))
        return stop_result(p);
    const uint8_t *b;
    const size_t n = archive_io_window(p->io, &b);
    // The run of whole records in the buffer that are tiny entries, or not
    // entries with the BCH flag.
    size_t len = 0, count = 0;
    entry_record_sizes s;
    while (peek_entry_record(b + len, n - len, &s)) {
        const size_t record_len = ENTRY_HEADER_SIZE + size_t{s.name_len};
        if (n - len < record_len || s.stored_size > n - len - record_len ||
            !tiny_code_ready(p, s.flags, s.poly, s.stored_size, s.payload_size))
            break;
        len += record_len + static_cast<size_t>(s.stored_size);
        count++;
    }
    if (count == 0)
        return entry_unread;
    const int64_t at = archive_io_tell(p->io);
    const uint64_t offset = at > 0 ? static_cast<uint64_t>(at) : 0;
    tiny_batch *batch = open_tiny(p, offset);
    if (!batch)
        return stop_result(p);
    tiny_batch_add_raw(batch, b, len, count, offset);
    archive_io_skip_window(p->io, len);
    if (!added_tiny(p, offset + len))
        return stop_result(p);
    return entry_read;
}

bool pipeline_stop_certain(const entry_pipeline *p) { return p->stop_certain; }

bool pipeline_idle(const entry_pipeline *p) { return p->entries.empty(); }

int pipeline_drain(entry_pipeline *p)
{
    if (p->stopped || !flush_batch(p))
        return p->out_of_memory ? exit_env : exit_fail;
    while (!p->entries.empty()) {
        size_t before = p->entries.size();
        if (!record_done_tasks(p, 1))
            return p->out_of_memory ? exit_env : exit_fail;
        if (p->entries.size() == before) {
            std::lock_guard<std::mutex> lock(p->mutex);
            if (p->tasks.empty())
                break; // nothing left that could complete them
        }
    }
    p->drained = true;
    return exit_ok;
}

void pipeline_end(entry_pipeline *p)
{
    if (!p)
        return;
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        p->quit = true;
    }
    // A worker in the middle of a slow read (under --max-rate) stops now:
    // its outcome would not count.
    if (!p->drained)
        archive_io_cancel(p->io);
    p->work_cv.notify_all();
    for (std::thread &t : p->threads)
        t.join();
    delete p;
}
