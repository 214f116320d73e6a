// Allocation inside the codec.
//
// The codec never treats exhausted memory as fatal: every buffer it takes
// comes from bch_new_array, which returns null on failure so that the caller
// can fail the decode.  A process-wide countdown lets tests make a chosen
// allocation fail without exhausting real memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

// Test seam: after the next `count` codec allocations succeed, every further
// one fails until the seam is reset with a negative count (the default).
void bch_alloc_fail_after(int64_t count);

// True when the seam says the current allocation must fail; advances it.
bool bch_alloc_should_fail();

// A zero-filled array of count elements, or null when memory runs out.
template <class T>
std::unique_ptr<T[]> bch_new_array(size_t count)
{
    if (bch_alloc_should_fail())
        return nullptr;
    return std::unique_ptr<T[]>(new (std::nothrow) T[count]());
}
