// The field cache, the table build, powers and polynomial evaluation.
#include "bch/field/gf.h"

#include <atomic>
#include <mutex>
#include <new>

#include "bch/alloc.h"

const uint32_t bch_prim_poly[GF_MAX_M + 1] = {
    0,        0,        0,        0,        0,        0,       0,       0xEF,
    0x12B,    0x3E3,    0x74D,    0xE27,    0x1745,   0x294B,  0x4627,  0xB3D7,
    0x15FBD,  0x311AD,  0x4F0CF,  0xA4DD5,  0x170A57, 0x3D4FD9, 0x45DF9D,
};

namespace {

size_t field_bytes(int m) { return 2 * sizeof(uint32_t) * (size_t{1} << m); }

// fields[m] is published once built; the mutex serialises builds and
// releases, so lookups of built fields take no lock.
std::atomic<gf_field *> fields[GF_MAX_M + 1];
std::atomic<bool> kept[GF_MAX_M + 1];
std::mutex build_mutex;
size_t cached_bytes = 0;
size_t budget = GF_CACHE_BUDGET;
uint64_t build_count = 0;

// Releases the largest cached field other than m that may be released
// (m = -1: any);
// false when there is none.  Holds build_mutex.
bool release_largest(int m)
{
    for (int k = GF_MAX_M; k >= 0; --k) {
        gf_field *f = fields[k].load(std::memory_order_relaxed);
        if (k == m || !f || kept[k].load(std::memory_order_relaxed))
            continue;
        fields[k].store(nullptr, std::memory_order_release);
        cached_bytes -= field_bytes(k);
        delete f;
        return true;
    }
    return false;
}

// Builds the tables for m; null when memory runs out.
std::unique_ptr<gf_field> build(int m)
{
    const size_t size = size_t{1} << m;
    std::unique_ptr<uint32_t[]> exp_table = bch_new_array<uint32_t>(size);
    std::unique_ptr<uint32_t[]> log_table = bch_new_array<uint32_t>(size);
    if (!exp_table || !log_table)
        return nullptr;
    std::unique_ptr<gf_field> f(new (std::nothrow) gf_field{});
    if (!f) {
        bch_alloc_note_failure();
        return nullptr;
    }

    const uint32_t n = static_cast<uint32_t>(size - 1);
    const uint32_t prim_poly = bch_prim_poly[m];
    // The shift step written out, on plain pointers: up to 4 Mi steps, which
    // unoptimised (sanitizer) builds otherwise spend in helper calls.
    uint32_t *exp = exp_table.get();
    uint32_t *log = log_table.get();
    const uint32_t top = 1u << (m - 1);
    uint32_t c = 1;
    for (uint32_t i = 0; i < n; ++i) {
        exp[i] = c;
        log[c] = i;
        c = (c & top) ? ((c << 1) ^ prim_poly) & n : (c << 1) & n;
    }
    exp[n] = 1;
    log[0] = 0;

    f->m = m;
    f->n = n;
    f->prim_poly = prim_poly;
    f->bitwise_mul = m > 16 ? 1u : 0u;
    f->exp_table = std::move(exp_table);
    f->log_table = std::move(log_table);
    return f;
}

const gf_field *get_field(int m, bool keep)
{
    gf_field *f = fields[m].load(std::memory_order_acquire);
    if (f && (!keep || kept[m].load(std::memory_order_acquire)))
        return f;
    std::lock_guard<std::mutex> lock(build_mutex);
    f = fields[m].load(std::memory_order_relaxed);
    if (!f) {
        while (cached_bytes + field_bytes(m) > budget && release_largest(m)) {
        }
        std::unique_ptr<gf_field> built = build(m);
        while (!built && release_largest(m))
            built = build(m);
        if (!built)
            return nullptr;
        f = built.release();
        cached_bytes += field_bytes(m);
        ++build_count;
        fields[m].store(f, std::memory_order_release);
    }
    if (keep)
        kept[m].store(true, std::memory_order_release);
    return f;
}

}  // namespace

const gf_field *gf_get_field(int m) { return get_field(m, false); }

const gf_field *gf_keep_field(int m) { return get_field(m, true); }

uint64_t gf_field_build_count()
{
    std::lock_guard<std::mutex> lock(build_mutex);
    return build_count;
}

bool gf_field_cached(int m) { return fields[m].load(std::memory_order_acquire) != nullptr; }

void gf_set_cache_budget(size_t bytes)
{
    std::lock_guard<std::mutex> lock(build_mutex);
    budget = bytes != 0 ? bytes : GF_CACHE_BUDGET;
    while (cached_bytes > budget && release_largest(-1)) {
    }
}

uint32_t gf_pow(uint32_t x, uint64_t k, int m, uint32_t prim_poly)
{
    uint32_t e = 1;
    uint32_t f = x;
    while (k != 0) {
        if (k & 1u)
            e = f == 0 ? 0 : gf_mul_bitwise(e, f, m, prim_poly);
        if (f != 0)
            f = gf_mul_bitwise(f, f, m, prim_poly);
        k >>= 1;
    }
    return e;
}

uint32_t gf_poly_eval(const uint8_t *bits, int64_t nbits, uint32_t x, int m, uint32_t prim_poly)
{
    uint32_t r = 0;
    for (int64_t j = 0; j < nbits; ++j) {
        uint32_t b = (bits[j / 8] >> (7 - j % 8)) & 1u;
        r = gf_mul_bitwise(r, x, m, prim_poly) ^ b;
    }
    return r;
}
