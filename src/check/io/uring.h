// A minimal io_uring for positioned reads, through the raw system calls: one
// ring of submission and completion queues, vectored reads submitted and
// their completions taken back.  Used by one thread at a time.  Part of
// archive_io.
#pragma once

#include <sys/uio.h>

#include <cstdint>

struct io_uring_sqe;
struct io_uring_cqe;

class uring {
public:
    uring() = default;
    uring(const uring &) = delete;
    uring &operator=(const uring &) = delete;
    ~uring();

    // Sets up a ring of at least entries submissions, and makes sure that
    // io_uring_enter may be called too.  0, or the errno of the refusal
    // (ENOSYS: no io_uring in the kernel; EPERM: a policy forbids it; ENOMEM
    // and others).
    int setup(unsigned entries);

    // Queues a read of iov (which must stay valid until its completion) from
    // fd at offset; false when the submission queue is full.
    bool queue_read(int fd, const struct iovec *iov, uint64_t offset, uint64_t tag);

    // Submits what was queued and, with wait, waits for at least one
    // completion.  0, or an errno (EINTR is retried here); after a failure
    // other than EAGAIN or EBUSY the ring must not be entered again.
    int enter(bool wait);

    // Reads queued and not yet submitted: the last ones queued.
    unsigned unsubmitted() const { return queued_; }

    // The next completion: true with its tag and result (bytes, or -errno).
    bool take(uint64_t *tag, int32_t *res);

private:
    int fd_ = -1;
    void *sq_map_ = nullptr, *cq_map_ = nullptr;
    size_t sq_map_len_ = 0, cq_map_len_ = 0;
    io_uring_sqe *sqes_ = nullptr;
    size_t sqes_len_ = 0;
    unsigned *sq_head_ = nullptr, *sq_tail_ = nullptr, *sq_mask_ = nullptr, *sq_array_ = nullptr;
    unsigned *cq_head_ = nullptr, *cq_tail_ = nullptr, *cq_mask_ = nullptr;
    io_uring_cqe *cqes_ = nullptr;
    unsigned sq_entries_ = 0;
    unsigned queued_ = 0; // queued since the last enter
};
