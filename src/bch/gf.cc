// The field cache slot, its table build, powers and polynomial evaluation.
#include "bch/gf.h"

#include "bch/alloc.h"

const uint32_t bch_prim_poly[GF_MAX_M + 1] = {
    0,        0,        0,        0,        0,        0,       0,       0xEF,
    0x12B,    0x3E3,    0x74D,    0xE27,    0x1745,   0x294B,  0x4627,  0xB3D7,
    0x15FBD,  0x311AD,  0x4F0CF,  0xA4DD5,  0x170A57, 0x3D4FD9, 0x45DF9D,
};

namespace {
gf_field slot;
uint64_t build_count = 0;
}  // namespace

const gf_field *gf_get_field(int m)
{
    if (slot.m == m && slot.exp_table)
        return &slot;

    // Release the old field before allocating the new one, so that at most
    // one field's tables (32 MiB at m = 22) exist at a time.
    slot = gf_field{};
    size_t size = size_t{1} << m;
    std::unique_ptr<uint32_t[]> exp_table = bch_new_array<uint32_t>(size);
    std::unique_ptr<uint32_t[]> log_table = bch_new_array<uint32_t>(size);
    if (!exp_table || !log_table)
        return nullptr;

    uint32_t n = static_cast<uint32_t>(size - 1);
    uint32_t prim_poly = bch_prim_poly[m];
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

    slot.m = m;
    slot.n = n;
    slot.prim_poly = prim_poly;
    slot.bitwise_mul = m > 16 ? 1u : 0u;
    slot.exp_table = std::move(exp_table);
    slot.log_table = std::move(log_table);
    ++build_count;
    return &slot;
}

uint64_t gf_field_build_count() { return build_count; }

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

uint32_t gf_poly_eval(const uint8_t *bits, int64_t nbits, uint32_t x, uint32_t prim_poly, int m)
{
    uint32_t r = 0;
    for (int64_t j = 0; j < nbits; ++j) {
        uint32_t b = (bits[j / 8] >> (7 - j % 8)) & 1u;
        r = gf_mul_bitwise(r, x, m, prim_poly) ^ b;
    }
    return r;
}
