// The io_uring of uring.h: the rings mapped as the kernel lays them out
// (io_uring_setup fills in the offsets), the queue heads and tails read and
// written with acquire and release order, since the kernel reads and writes
// them from its side.
#include "check/io/uring.h"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Turns MAP_FAILED into null, so that setup and the destructor can test a mapping by its pointer;
// errno is still that of mmap.
void *map_ring(int fd, size_t len, off_t what)
{
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, what);
    return p == MAP_FAILED ? nullptr : p;
}

unsigned *at(void *base, uint32_t offset)
{
    return reinterpret_cast<unsigned *>(static_cast<char *>(base) + offset);
}

} // namespace

uring::~uring()
{
    if (sqes_)
        munmap(sqes_, sqes_len_);
    // With a single mapping both pointers are equal, and it must be unmapped only once.
    if (cq_map_ && cq_map_ != sq_map_)
        munmap(cq_map_, cq_map_len_);
    if (sq_map_)
        munmap(sq_map_, sq_map_len_);
    if (fd_ >= 0)
        close(fd_);
}

// Each descriptor and mapping goes into its member as soon as it is obtained, so a return halfway
// leaves the destructor to undo just what was set up.
int uring::setup(unsigned entries)
{
#ifndef __NR_io_uring_setup
    (void)entries;
    return ENOSYS;
#else
    io_uring_params p;
    std::memset(&p, 0, sizeof p);
    long fd = syscall(__NR_io_uring_setup, entries, &p);
    if (fd < 0)
        return errno;
    fd_ = static_cast<int>(fd);
    sq_map_len_ = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    cq_map_len_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    if (p.features & IORING_FEAT_SINGLE_MMAP) {
        // One mapping then serves both rings, so it takes the larger of the two lengths.
        if (cq_map_len_ > sq_map_len_)
            sq_map_len_ = cq_map_len_;
        cq_map_len_ = sq_map_len_;
    }
    sq_map_ = map_ring(fd_, sq_map_len_, IORING_OFF_SQ_RING);
    if (!sq_map_)
        return errno;
    cq_map_ = (p.features & IORING_FEAT_SINGLE_MMAP)
                  ? sq_map_
                  : map_ring(fd_, cq_map_len_, IORING_OFF_CQ_RING);
    if (!cq_map_)
        return errno;
    sqes_len_ = p.sq_entries * sizeof(io_uring_sqe);
    void *sqes = map_ring(fd_, sqes_len_, IORING_OFF_SQES);
    if (!sqes)
        return errno;
    sqes_ = static_cast<io_uring_sqe *>(sqes);
    sq_head_ = at(sq_map_, p.sq_off.head);
    sq_tail_ = at(sq_map_, p.sq_off.tail);
    sq_mask_ = at(sq_map_, p.sq_off.ring_mask);
    sq_array_ = at(sq_map_, p.sq_off.array);
    cq_head_ = at(cq_map_, p.cq_off.head);
    cq_tail_ = at(cq_map_, p.cq_off.tail);
    cq_mask_ = at(cq_map_, p.cq_off.ring_mask);
    cqes_ = reinterpret_cast<io_uring_cqe *>(static_cast<char *>(cq_map_) + p.cq_off.cqes);
    // The kernel may round entries up, so the full test in queue_read goes by the count it
    // reports.
    sq_entries_ = p.sq_entries;
    // A policy may allow the setup and refuse the rest.
    if (syscall(__NR_io_uring_enter, fd_, 0, 0, 0, nullptr, 0) < 0)
        return errno;
    return 0;
#endif
}

bool uring::queue_read(int fd, const struct iovec *iov, uint64_t offset, uint64_t tag)
{
    const unsigned tail = *sq_tail_;
    // The counters run freely and wrap; the unsigned difference stays right: tail 2 less head
    // 4294967295 gives 3 entries.
    if (tail - __atomic_load_n(sq_head_, __ATOMIC_ACQUIRE) >= sq_entries_)
        return false;
    // With 8 entries the mask is 7, so tail 10 lands in entry 2.
    const unsigned index = tail & *sq_mask_;
    io_uring_sqe *sqe = &sqes_[index];
    // Entries are reused, so fields left by an earlier read must be cleared.
    std::memset(sqe, 0, sizeof *sqe);
    // Vectored: the oldest read operation, there since io_uring itself.
    sqe->opcode = IORING_OP_READV;
    sqe->fd = fd;
    sqe->addr = reinterpret_cast<uint64_t>(iov);
    sqe->len = 1;
    sqe->off = offset;
    sqe->user_data = tag;
    sq_array_[index] = index;
    // The release store comes last: a kernel that sees the new tail also sees the filled entry.
    __atomic_store_n(sq_tail_, tail + 1, __ATOMIC_RELEASE);
    queued_++;
    return true;
}

int uring::enter(bool wait)
{
    for (;;) {
        long n = syscall(__NR_io_uring_enter, fd_, queued_, wait ? 1u : 0u,
                         wait ? IORING_ENTER_GETEVENTS : 0u, nullptr, 0);
        if (n >= 0) {
            queued_ -= static_cast<unsigned>(n) < queued_ ? static_cast<unsigned>(n) : queued_;
            // The kernel may take fewer than asked: of 3 queued with 2 taken, 1 remains. With wait
            // the loop goes on to submit it; without, it stays counted for unsubmitted().
            if (!wait || queued_ == 0)
                return 0;
            continue;
        }
        if (errno != EINTR)
            return errno;
    }
}

bool uring::take(uint64_t *tag, int32_t *res)
{
    const unsigned head = *cq_head_;
    if (head == __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE))
        return false;
    const io_uring_cqe *cqe = &cqes_[head & *cq_mask_];
    *tag = cqe->user_data;
    *res = cqe->res;
    // Moving the head gives the entry back to the kernel, so tag and result are copied out first.
    __atomic_store_n(cq_head_, head + 1, __ATOMIC_RELEASE);
    return true;
}
