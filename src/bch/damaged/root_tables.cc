// The damaged path's per-field tables (root_tables.h), built under a lock
// on first use and published with release order.
#include "bch/damaged/root_tables.h"

#include <atomic>
#include <mutex>
#include <new>

#include "bch/alloc.h"
#include "bch/field/gf.h"

namespace {

// Indexed by m itself, unchecked, so m must lie in 0 .. GF_MAX_M.
std::atomic<bch_root_tables *> root_tables[GF_MAX_M + 1];
std::mutex root_tables_mutex;

// The tables for m; null when memory runs out.
std::unique_ptr<bch_root_tables> build_root_tables(int m)
{
    if (bch_alloc_should_fail())
        return nullptr;
    std::unique_ptr<bch_root_tables> t(new (std::nothrow) bch_root_tables{});
    if (!t) {
        bch_alloc_note_failure();
        return nullptr;
    }
    t->m = m;
    bch_quadratic_init(&t->quad, m);
    bch_quadratic_rows_init(&t->quad_rows, &t->quad, m);
    // Elements no longer fit 16 bits; the three arrays stay null, which callers test for.
    if (m > 16)
        return t;
    const size_t size = size_t{1} << m;
    const uint32_t n = uint32_t(size - 1);
    t->cubic = bch_new_array<uint32_t>(size);
    // Two logs of 0 sum to 4n, the largest index: 60 of 64 entries for m = 4.
    t->exp16 = bch_new_array<uint16_t>(4 * size);
    t->log16 = bch_new_array<uint16_t>(size);
    if (!t->cubic || !t->exp16 || !t->log16)
        return nullptr;
    const uint32_t prim = bch_prim_poly[m];
    for (uint32_t i = 0, c = 1; i < n; ++i) {
        t->exp16[i] = t->exp16[i + n] = uint16_t(c);
        t->log16[c] = uint16_t(i);
        c = gf_shift_step(c, m, prim);
    }
    t->exp16[2 * n] = 0;  // and on: the products with a zero factor
    for (uint32_t z = 0; z < size; ++z) {
        const uint32_t z2 = gf_mul_bitwise(z, z, m, prim);
        const uint32_t c = gf_mul_bitwise(z2, z, m, prim) ^ z;
        // z = 0 leaves its slot empty, so cubic[0] ends up as 1. A third root is dropped, being
        // the XOR of the two kept.
        if ((t->cubic[c] & 0xFFFF) == 0)
            t->cubic[c] = z;
        else if ((t->cubic[c] >> 16) == 0)
            t->cubic[c] |= z << 16;
    }
    return t;
}

}  // namespace

const bch_root_tables *bch_root_tables_get(int m)
{
    // Pairs with the release store below, so a non-null pointer shows finished tables.
    bch_root_tables *t = root_tables[m].load(std::memory_order_acquire);
    if (t)
        return t;
    std::lock_guard<std::mutex> lock(root_tables_mutex);
    // Another thread may have built them while this one waited; the mutex already orders this
    // load.
    t = root_tables[m].load(std::memory_order_relaxed);
    if (!t) {
        // A failed build stores null, so the next call tries again.
        t = build_root_tables(m).release();
        root_tables[m].store(t, std::memory_order_release);
    }
    return t;
}
