// Arithmetic in GF(2^m), 7 <= m <= 22, and the process-wide field cache.
//
// Elements are uint32_t in the polynomial basis (bit i is the coefficient of
// x^i); the primitive element alpha is 2.  Each field's log and antilog
// tables are built on first use and kept, one cached field per m, so that
// entries of mixed codes build each field once (all sixteen take about
// 64 MiB).  The cache holds at most GF_CACHE_BUDGET bytes of tables: a build
// that would pass it, or that runs out of memory, first releases other
// fields, the largest first.
//
// Threads: a built field is only read, and looking one up is safe from
// several threads at once.  Builds are serialised; a release frees tables
// that another thread may still be reading, so a field that threads share is
// taken with gf_keep_field, which is never released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Primitive polynomial of degree m for m = 7..22 (x^m bit included); 0 below.
inline constexpr int GF_MAX_M = 22;
extern const uint32_t bch_prim_poly[GF_MAX_M + 1];

struct gf_field {
    int32_t m = 0;             // field degree
    uint32_t n = 0;            // 2^m - 1, the order of alpha
    uint32_t prim_poly = 0;    // bch_prim_poly[m]
    uint32_t bitwise_mul = 0;  // 1 when m > 16: gf_mul multiplies bit by bit
    std::unique_ptr<uint32_t[]> exp_table;  // 2^m entries: [i] = alpha^i, [n] = 1
    std::unique_ptr<uint32_t[]> log_table;  // 2^m entries: [alpha^i] = i, [0] unused
};

// The field for m, built on first use, or null when its tables cannot be
// allocated even after releasing every other field that may be released.
// The pointer stays valid until a later call with another m has to release
// this field to build its own.
const gf_field *gf_get_field(int m);

// gf_get_field, and the field is never released afterwards: for fields that
// several threads read.
const gf_field *gf_keep_field(int m);

// Bytes of tables the cache holds at most: every field at once.
inline constexpr size_t GF_CACHE_BUDGET = size_t{64} << 20;

// Test seams: how many fields have been built since start; whether the field
// for m is cached now; another budget (0 restores GF_CACHE_BUDGET), which
// releases fields, the largest first, until the cache fits it.
uint64_t gf_field_build_count();
bool gf_field_cached(int m);
void gf_set_cache_budget(size_t bytes);

// Multiplication by alpha: one step of the field's shift register.
inline uint32_t gf_shift_step(uint32_t c, int m, uint32_t prim_poly)
{
    uint32_t mask = (1u << m) - 1u;
    if (c & (1u << (m - 1)))
        return ((c << 1) ^ prim_poly) & mask;
    return (c << 1) & mask;
}

// a * b bit by bit, with no tables.
inline uint32_t gf_mul_bitwise(uint32_t a, uint32_t b, int m, uint32_t prim_poly)
{
    uint32_t r = 0;
    for (;;) {
        if (b & 1u)
            r ^= a;
        if (b <= 1u)
            return r;
        b >>= 1;
        a = gf_shift_step(a, m, prim_poly);
    }
}

// a * b: through the tables for m <= 16, bit by bit above.
inline uint32_t gf_mul(uint32_t a, uint32_t b, const gf_field *field)
{
    if (a == 0 || b == 0)
        return 0;
    if (field->bitwise_mul)
        return gf_mul_bitwise(a, b, field->m, field->prim_poly);
    uint32_t s = field->log_table[a] + field->log_table[b];
    if (s >= field->n)
        s -= field->n;
    return field->exp_table[s];
}

// a / b for nonzero a and b, always through the tables.
inline uint32_t gf_div(uint32_t a, uint32_t b, const gf_field *field)
{
    int64_t d = static_cast<int64_t>(field->log_table[a]) - field->log_table[b];
    if (d < 0)
        d += field->n;
    return field->exp_table[d];
}

// Completes a 256-entry row of a GF(2)-linear map of bytes whose entries
// for the single bits, row[1 << q], are set: entry v is the XOR of the
// entries of v's bits.
inline void gf_linear_row_fill(uint64_t *row)
{
    row[0] = 0;
    for (int v = 3; v < 256; ++v)
        if (v & (v - 1))
            row[v] = row[v & (v - 1)] ^ row[v & -v];
}

// x^k by square-and-multiply with gf_mul_bitwise; x^0 = 1, 0^k = 0 for k > 0.
uint32_t gf_pow(uint32_t x, uint64_t k, int m, uint32_t prim_poly);

// Value at x of the polynomial whose coefficients are the first nbits bits of
// bits, most significant bit of each byte first, the first bit being the
// coefficient of x^(nbits-1).  0 when nbits <= 0.  Always bit by bit.
uint32_t gf_poly_eval(const uint8_t *bits, int64_t nbits, uint32_t x, int m, uint32_t prim_poly);
