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
// A failure it orders is counted as bch_alloc_note_failure counts one.
bool bch_alloc_should_fail();

// Counts an allocation of the codec that failed on the calling thread.
void bch_alloc_note_failure();

// The codec allocations that failed on the calling thread so far.  A decoder
// whose call failed compares it with the count before the call, to tell
// exhausted memory from a codeword that does not decode.
uint64_t bch_alloc_failures();

// A zero-filled array of count elements, or null when memory runs out.
template <class T>
std::unique_ptr<T[]> bch_new_array(size_t count)
{
    if (bch_alloc_should_fail())
        return nullptr;
    std::unique_ptr<T[]> array(new (std::nothrow) T[count]());
    if (!array)
        bch_alloc_note_failure();
    return array;
}
