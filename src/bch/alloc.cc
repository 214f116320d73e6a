// The allocation-failure seam of the codec.
#include "bch/alloc.h"

#include <atomic>

namespace {
// Allocations still allowed before failures begin; negative: never fail.
// Atomic because tables of different kinds may be built on several threads.
std::atomic<int64_t> allowed_allocations{-1};
// Failed allocations of this thread: its decoders' own, whatever other
// threads run into.
thread_local uint64_t failures = 0;
}  // namespace

void bch_alloc_note_failure() { ++failures; }

uint64_t bch_alloc_failures() { return failures; }

void bch_alloc_fail_after(int64_t count) { allowed_allocations.store(count); }

bool bch_alloc_should_fail()
{
    int64_t left = allowed_allocations.load(std::memory_order_relaxed);
    for (;;) {
        if (left < 0)
            return false;
        if (left == 0) {
            bch_alloc_note_failure();
            return true;
        }
        if (allowed_allocations.compare_exchange_weak(left, left - 1))
            return false;
    }
}
