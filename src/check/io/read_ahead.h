// Direct reads ahead of the check: a few large aligned requests in flight at
// once, in file order, into aligned buffers that the check then decodes in
// place.  The buffers are a cache of the file in front of the readers, never
// the only way to the bytes: whatever they do not hold whole (a failed or
// short request, bytes behind them or far ahead) the caller reads as before.
// The rule is told in read_ahead.cc.  Part of archive_io.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/uio.h>

#include "check/io/rate_limit.h"
#include "check/io/uring.h"

struct read_ahead_config {
    int fd = -1;          // opened with O_DIRECT
    uint64_t size = 0;    // the file's size: no request starts at or after it
    uint64_t align = 512; // offset and length alignment of a request
    size_t request = 0;   // bytes of one request, a multiple of align
    unsigned depth = 0;   // requests in flight at most
    bool uring = true;    // false: the reader thread with pread, without trying io_uring
    rate_limiter *rate = nullptr; // each request waits for its turn here
};

// Bytes held by the buffers, in up to two parts that follow one another in
// the file; pinned until read_ahead::release.
struct read_view {
    const uint8_t *part[2] = {nullptr, nullptr};
    size_t len[2] = {0, 0};
    int slot[2] = {-1, -1};
};

class read_ahead {
public:
    read_ahead() = default;
    read_ahead(const read_ahead &) = delete;
    read_ahead &operator=(const read_ahead &) = delete;
    ~read_ahead();

    // Allocates the buffers and starts the reader thread.  0, or -1 when
    // memory or a thread is refused (the caller reads without).
    int start(const read_ahead_config &config);

    // Holds the len bytes at offset: 1 with *v, 0 when the buffers do not
    // hold them whole (read them otherwise), -1 once cancelled.  restart:
    // a read far ahead of the requests in flight moves them there (reads in
    // file order); without, such a read is not held (an odd read, such as a
    // header looked at ahead of the readers).  Thread-safe.
    int hold(uint64_t offset, size_t len, bool restart, read_view *v);

    // Ends a hold.
    void release(read_view *v);

    // Stops issuing requests; holds from now on return -1.
    void cancel();

    // "io_uring" or "a reader thread with pread", once started.
    const char *backend() const { return use_uring_ ? "io_uring" : "pread"; }

private:
    enum class state { free, in_flight, done, failed };
    struct slot {
        state st = state::free;
        uint64_t offset = 0;
        size_t asked = 0;    // bytes requested
        size_t valid = 0;    // bytes read, once done
        size_t consumed = 0; // bytes handed out
        unsigned pins = 0;
        uint64_t generation = 0;
        uint8_t *buf = nullptr;
        struct iovec iov {};
    };

    void run_uring();
    void enter_ring(bool wait, std::vector<int> *queued, unsigned *in_flight,
                    std::unique_lock<std::mutex> &lock);
    void run_pread();
    int find(uint64_t offset) const;
    int take_free_slot() const;
    void complete(int i, long res);
    void unpin(int i);
    void restart_at(uint64_t offset);
    bool evict_below(uint64_t offset);
    bool any_in_flight() const;
    bool issue(int i, std::unique_lock<std::mutex> &lock);

    read_ahead_config config_;
    bool use_uring_ = false;
    uring ring_;
    struct buffer_free {
        void operator()(uint8_t *p) const;
    };
    std::unique_ptr<uint8_t, buffer_free> memory_;
    std::vector<slot> slots_;
    std::mutex mutex_;
    std::unique_ptr<std::condition_variable[]> slot_cv_; // slot i's request ended
    std::condition_variable done_cv_;   // a slot completed or was freed
    std::condition_variable reader_cv_; // work for the reader
    uint64_t next_ = 0;                 // offset of the next request
    uint64_t generation_ = 0;           // a restart makes the older slots stale
    bool quit_ = false;
    bool cancelled_ = false;
    bool stopped_ = false; // the reader issues no more (refused, or the end)
    bool broken_ = false;  // the ring refused to be entered: never again
    std::thread reader_;
};
