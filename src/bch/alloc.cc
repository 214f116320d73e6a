// The allocation-failure seam of the codec.
#include "bch/alloc.h"

namespace {
// Allocations still allowed before failures begin; negative: never fail.
int64_t allowed_allocations = -1;
}  // namespace

void bch_alloc_fail_after(int64_t count) { allowed_allocations = count; }

bool bch_alloc_should_fail()
{
    if (allowed_allocations < 0)
        return false;
    if (allowed_allocations == 0)
        return true;
    --allowed_allocations;
    return false;
}
