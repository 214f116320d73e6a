// Direct reads ahead of the check (read_ahead.h).
//
// The reader thread keeps up to depth requests of request bytes each in
// flight, one after another from next_, each into a buffer (a slot) of its
// own: through io_uring where the kernel offers it, else one pread at a time
// on the reader thread, which still overlaps reading with decoding.  A slot
// is free again once its bytes were all handed out and no hold pins it.
//
// A hold at an offset:
//  - in a slot (in flight or done): waits for the slot (and for the one
//    after it, when the bytes run on into it) and hands out the bytes in
//    place, if the request gave them;
//  - behind next_ and in no slot (handed out already, dropped, failed): not
//    held;
//  - within depth requests after next_: waits for the request to be issued,
//    dropping the lowest unpinned slots below the offset when no slot is
//    free, so that a slot whose bytes nobody reads cannot stall the reader;
//  - further ahead: with restart, the requests start again there (the
//    older slots are dropped as soon as nothing pins them); without, not held.
// Whatever is not held, the caller reads itself, so a hold is only ever
// faster, never different: the bytes of a request are those of a read of
// the same range.  A waiting hold never pins a slot while it waits for a
// request to be issued, so holds cannot block each other's slots for good.
#include "check/io/read_ahead.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

constexpr size_t HUGE_PAGE = size_t{2} << 20;

} // namespace

void read_ahead::buffer_free::operator()(uint8_t *p) const { std::free(p); }

read_ahead::~read_ahead()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    reader_cv_.notify_all();
    // The reader waits for its requests in flight before it returns: the
    // kernel may write to the buffers until they complete.
    if (reader_.joinable())
        reader_.join();
}

int read_ahead::start(const read_ahead_config &config)
{
    config_ = config;
    if (config_.depth == 0 || config_.request == 0 || config_.request % config_.align != 0)
        return -1;
    // The buffers in huge pages where the kernel gives them: a direct read
    // pins every page of its buffer, and the decoder then walks them all;
    // with 4 KiB pages both cost as much as the reading itself (measured: a
    // reader thread and a consumer that reads every byte took twice as long
    // over 4 KiB pages as over huge ones).
    void *p = nullptr;
    const size_t total = (config_.request * config_.depth + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    if (posix_memalign(&p, HUGE_PAGE, total) != 0)
        return -1;
    memory_.reset(static_cast<uint8_t *>(p));
    madvise(p, total, MADV_HUGEPAGE);
    slots_.resize(config_.depth);
    slot_cv_.reset(new std::condition_variable[config_.depth]);
    for (unsigned i = 0; i < config_.depth; i++)
        slots_[i].buf = memory_.get() + size_t{i} * config_.request;
    // The submission queue has room for every request: queue_read never
    // finds it full.
    use_uring_ = config_.uring && ring_.setup(config_.depth) == 0;
    try {
        reader_ = std::thread([this] {
            if (use_uring_)
                run_uring();
            else
                run_pread();
        });
    } catch (...) {
        return -1;
    }
    return 0;
}

int read_ahead::find(uint64_t offset) const
{
    for (size_t i = 0; i < slots_.size(); i++) {
        const slot &s = slots_[i];
        if ((s.st == state::in_flight || s.st == state::done) && offset >= s.offset &&
            offset - s.offset < s.asked)
            return static_cast<int>(i);
    }
    return -1;
}

int read_ahead::take_free_slot() const
{
    for (size_t i = 0; i < slots_.size(); i++)
        if (slots_[i].st == state::free)
            return static_cast<int>(i);
    return -1;
}

// Sets slot i up for the request at next_ and waits for its turn under the
// rate limit (without the lock).  False when cancelled meanwhile: the slot
// is free again.
bool read_ahead::issue(int i, std::unique_lock<std::mutex> &lock)
{
    slot &s = slots_[static_cast<size_t>(i)];
    const uint64_t left = config_.size - next_;
    s.offset = next_;
    s.asked = static_cast<size_t>(
        std::min<uint64_t>(config_.request, (left + config_.align - 1) / config_.align * config_.align));
    s.valid = 0;
    s.consumed = 0;
    s.pins = 0;
    s.generation = generation_;
    s.st = state::in_flight;
    s.iov.iov_base = s.buf;
    s.iov.iov_len = s.asked;
    next_ += config_.request;
    if (config_.rate && config_.rate->limited()) {
        lock.unlock();
        config_.rate->wait_turn(s.asked);
        lock.lock();
    }
    if (cancelled_ || quit_) {
        s.st = state::free;
        return false;
    }
    return true;
}

void read_ahead::complete(int i, long res)
{
    slot &s = slots_[static_cast<size_t>(i)];
    slot_cv_[i].notify_all();
    if (res < 0) {
        // EINVAL: the file system refuses direct reads after all; the
        // caller's own read finds that out and reads through the cache.
        // The others: this file cannot be read so at all.
        if (res == -EINVAL || res == -EOPNOTSUPP || res == -ENOSYS || res == -EBADF)
            stopped_ = true;
        s.st = s.pins ? state::failed : state::free;
        return;
    }
    s.valid = static_cast<size_t>(res);
    s.st = state::done;
    if (s.pins == 0 && (s.generation != generation_ || s.valid == 0))
        s.st = state::free;
}

// Enters the ring (without the lock): submits what is queued and, with
// wait, waits for a completion.  After a refusal (a policy that changed its
// mind, say) the ring is never entered again: the reads it never took are
// dropped (their slots free, *in_flight less), the rest are waited for by
// looking at the completion queue, and no more are issued.
void read_ahead::enter_ring(bool wait, std::vector<int> *queued, unsigned *in_flight,
                            std::unique_lock<std::mutex> &lock)
{
    if (broken_) {
        lock.unlock();
        usleep(100);
        lock.lock();
        return;
    }
    lock.unlock();
    const int err = ring_.enter(wait);
    lock.lock();
    if (err != 0 && err != EAGAIN && err != EBUSY) {
        broken_ = true;
        stopped_ = true;
        for (unsigned k = ring_.unsubmitted(); k > 0; k--) {
            slots_[static_cast<size_t>(queued->back())].st = state::free;
            slot_cv_[queued->back()].notify_all();
            queued->pop_back();
            --*in_flight;
        }
        done_cv_.notify_all();
    } else if (err != 0) {
        // The ring cannot take more now: give the kernel a moment.
        lock.unlock();
        usleep(100);
        lock.lock();
    }
    queued->erase(queued->begin(),
                  queued->end() - std::min<size_t>(queued->size(), ring_.unsubmitted()));
}

void read_ahead::run_uring()
{
    std::unique_lock<std::mutex> lock(mutex_);
    unsigned in_flight = 0;
    std::vector<int> queued; // slots queued since the last submission
    const bool limited = config_.rate && config_.rate->limited();
    for (;;) {
        int i;
        while (!quit_ && !cancelled_ && !stopped_ && next_ < config_.size &&
               (i = take_free_slot()) >= 0) {
            if (!issue(i, lock))
                break;
            slot &s = slots_[static_cast<size_t>(i)];
            if (!ring_.queue_read(config_.fd, &s.iov, s.offset, static_cast<uint64_t>(i))) {
                s.st = state::free;
                break;
            }
            queued.push_back(i);
            in_flight++;
            // Under a rate limit each request goes out in its turn.
            if (limited)
                enter_ring(false, &queued, &in_flight, lock);
        }
        if (in_flight == 0) {
            if (quit_)
                return;
            reader_cv_.wait(lock);
            continue;
        }
        enter_ring(true, &queued, &in_flight, lock);
        uint64_t tag;
        int32_t res;
        bool any = false;
        while (ring_.take(&tag, &res)) {
            any = true;
            const int k = static_cast<int>(tag);
            slot &s = slots_[static_cast<size_t>(k)];
            if ((res == -EINTR || res == -EAGAIN) && !quit_ && !cancelled_ && !broken_ &&
                ring_.queue_read(config_.fd, &s.iov, s.offset, tag)) {
                queued.push_back(k);
                continue; // asked again, as pread is retried after EINTR
            }
            in_flight--;
            complete(k, res);
        }
        if (any)
            done_cv_.notify_all();
    }
}

void read_ahead::run_pread()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (quit_)
            return;
        int i = -1;
        if (!cancelled_ && !stopped_ && next_ < config_.size)
            i = take_free_slot();
        if (i < 0) {
            reader_cv_.wait(lock);
            continue;
        }
        if (!issue(i, lock))
            continue;
        slot &s = slots_[static_cast<size_t>(i)];
        uint8_t *buf = s.buf;
        const size_t len = s.asked;
        const uint64_t offset = s.offset;
        lock.unlock();
        long res;
        for (;;) {
            ssize_t n = pread(config_.fd, buf, len, static_cast<off_t>(offset));
            if (n >= 0 || errno != EINTR) {
                res = n >= 0 ? n : -errno;
                break;
            }
        }
        lock.lock();
        complete(i, res);
        done_cv_.notify_all();
    }
}

void read_ahead::unpin(int i)
{
    slot &s = slots_[static_cast<size_t>(i)];
    if (--s.pins > 0)
        return;
    if (s.st == state::failed || (s.st == state::done &&
                                  (s.consumed >= s.valid || s.generation != generation_)))
        s.st = state::free;
}

void read_ahead::restart_at(uint64_t offset)
{
    generation_++;
    for (slot &s : slots_)
        if ((s.st == state::done || s.st == state::failed) && s.pins == 0)
            s.st = state::free;
    next_ = offset / config_.align * config_.align;
    reader_cv_.notify_one();
}

bool read_ahead::any_in_flight() const
{
    for (const slot &s : slots_)
        if (s.st == state::in_flight)
            return true;
    return false;
}

bool read_ahead::evict_below(uint64_t offset)
{
    if (take_free_slot() >= 0)
        return true;
    int lowest = -1;
    for (size_t i = 0; i < slots_.size(); i++) {
        const slot &s = slots_[i];
        if ((s.st == state::done || s.st == state::failed) && s.pins == 0 &&
            s.offset + s.asked <= offset &&
            (lowest < 0 || s.offset < slots_[static_cast<size_t>(lowest)].offset))
            lowest = static_cast<int>(i);
    }
    if (lowest < 0)
        return false;
    slots_[static_cast<size_t>(lowest)].st = state::free;
    reader_cv_.notify_one();
    return true;
}

int read_ahead::hold(uint64_t offset, size_t len, bool restart, read_view *v)
{
    if (len == 0 || len > config_.request)
        return 0;
    const uint64_t end = offset + len;
    std::unique_lock<std::mutex> lock(mutex_);
    int a = -1, b = -1;
    for (;;) {
        if (cancelled_)
            return -1;
        uint64_t want = offset;
        a = find(offset);
        if (a >= 0) {
            const slot &sa = slots_[static_cast<size_t>(a)];
            const uint64_t a_end = sa.offset + sa.asked;
            if (end <= a_end)
                break;
            b = find(a_end);
            if (b >= 0)
                break;
            want = a_end;
        }
        if (want < next_ || stopped_ || want >= config_.size)
            return 0;
        if (want - next_ >= uint64_t{config_.request} * config_.depth) {
            if (!restart || a >= 0)
                return 0;
            restart_at(offset);
        } else if (!evict_below(offset) && !any_in_flight()) {
            // No slot can take the request: every one holds bytes at or
            // after offset that no one has read yet (a single slot, say).
            return 0;
        }
        reader_cv_.notify_one();
        done_cv_.wait(lock);
    }
    slots_[static_cast<size_t>(a)].pins++;
    if (b >= 0)
        slots_[static_cast<size_t>(b)].pins++;
    // Each slot's own waiters are woken when its request ends: threads
    // that wait for different requests do not wake one another.
    for (int k : {a, b})
        if (k >= 0)
            slot_cv_[k].wait(lock, [&] { return slots_[static_cast<size_t>(k)].st != state::in_flight; });
    slot &sa = slots_[static_cast<size_t>(a)];
    const uint64_t a_end = sa.offset + sa.asked;
    bool whole = !cancelled_ && sa.st == state::done &&
                 sa.offset + sa.valid >= std::min(end, a_end);
    if (whole && b >= 0) {
        const slot &sb = slots_[static_cast<size_t>(b)];
        whole = sb.st == state::done && sb.offset + sb.valid >= end;
    }
    if (!whole) {
        const bool cancelled = cancelled_;
        unpin(a);
        if (b >= 0)
            unpin(b);
        reader_cv_.notify_one();
        return cancelled ? -1 : 0;
    }
    *v = read_view{};
    const size_t first = static_cast<size_t>(std::min(end, a_end) - offset);
    v->part[0] = sa.buf + (offset - sa.offset);
    v->len[0] = first;
    v->slot[0] = a;
    sa.consumed += first;
    if (b >= 0) {
        slot &sb = slots_[static_cast<size_t>(b)];
        v->part[1] = sb.buf;
        v->len[1] = len - first;
        v->slot[1] = b;
        sb.consumed += len - first;
    }
    return 1;
}

void read_ahead::release(read_view *v)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int &i : v->slot)
            if (i >= 0) {
                unpin(i);
                i = -1;
            }
    }
    reader_cv_.notify_one();
    done_cv_.notify_all();
}

void read_ahead::cancel()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
    }
    reader_cv_.notify_all();
    done_cv_.notify_all();
}
