// The group polynomials, the narrow or wide layout of a code (with the wide
// fold constants, x^(256 j) mod Q'_w, by bit steps on 256-bit limbs), the
// word-wide table engine and the engine choice.
//
// The table engine is slicing-by-8 over 64-bit words (the method of CRC
// slicing, Kounavis and Berry, Intel 2005, in the non-reflected bit order):
// with T = x^64 * (bits so far) mod P', eight more bytes V (read big-endian,
// first byte highest) give T' = (T xor V) * x^64 mod P', the XOR of eight
// table rows, one per byte of T xor V.
#include "bch/intact/remainder_fast.h"

#include <atomic>

#include "bch/alloc.h"
#include "bch/field/gf.h"
#include "bch/x86/cpu_features.h"
#include "bch/x86/remainder_clmul.h"

namespace {

using u128 = unsigned __int128;

// a * b over GF(2), operands and product of degree at most 127.
u128 poly_mul(u128 a, u128 b)
{
    u128 r = 0;
    for (int i = 0; b != 0; ++i, b >>= 1)
        if (b & 1)
            r ^= a << i;
    return r;
}

// r * x mod P', P' = x^64 + low.
uint64_t mul_x(uint64_t r, uint64_t low) { return (r << 1) ^ ((r >> 63) ? low : 0); }

uint64_t xpow_mod(uint32_t e, uint64_t low)
{
    uint64_t r = 1;
    for (uint32_t i = 0; i < e; ++i)
        r = mul_x(r, low);
    return r;
}

// floor(x^128 / P') without its x^64 term, by long division.
uint64_t barrett_constant(uint64_t low)
{
    // Dividend x^128: bring down one bit at a time; rem holds the running
    // remainder of degree < 64 and the quotient collects from the top.
    uint64_t rem = 0;  // x^64 mod P' after the first step is low
    uint64_t q = 0;
    // x^128 = x^64 * x^64: the quotient bit of x^64 is 1 and leaves rem = low;
    // each following bit (64 zeros) doubles rem and subtracts P' on overflow.
    rem = low;
    for (int i = 63; i >= 0; --i) {
        uint64_t top = rem >> 63;
        rem <<= 1;
        if (top) {
            rem ^= low;
            q |= uint64_t{1} << i;
        }
    }
    return q;
}

uint64_t load_be64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}

}  // namespace

uint64_t bch_minimal_poly(int m, uint32_t j)
{
    const uint32_t prim = bch_prim_poly[m];
    const uint32_t root = gf_pow(2, j, m, prim);
    // Multiply (x + r) over the conjugates r = root^(2^s) until they repeat;
    // coefficients live in GF(2^m) and come out 0 or 1.
    uint32_t c[GF_MAX_M + 2] = {1};
    int deg = 0;
    uint32_t r = root;
    do {
        for (int i = deg + 1; i >= 1; --i)
            c[i] = c[i - 1] ^ gf_mul_bitwise(r, c[i], m, prim);
        c[0] = gf_mul_bitwise(r, c[0], m, prim);
        ++deg;
        r = gf_mul_bitwise(r, r, m, prim);
    } while (r != root && deg <= m);
    uint64_t bits = 0;
    for (int i = 0; i <= deg; ++i)
        bits |= uint64_t{c[i] & 1u} << i;
    return bits;
}

namespace {

const bch_remainder_engine *best_engine();

// A polynomial of degree < 256 as limbs, lowest first.
struct u256 {
    uint64_t w[4] = {};
};

// a * x^s, s < 64, truncated to 256 bits.
u256 shl_small(const u256 &a, int s)
{
    u256 r;
    for (int i = 3; i >= 0; --i)
        r.w[i] = (a.w[i] << s) | (s != 0 && i > 0 ? a.w[i - 1] >> (64 - s) : 0);
    return r;
}

// a * x^s, s < 256, truncated to 256 bits.
u256 shl(const u256 &a, int s)
{
    u256 r;
    for (int i = 3; i >= s / 64; --i)
        r.w[i] = a.w[i - s / 64];
    return shl_small(r, s % 64);
}

// a * b for b of degree < 64, truncated to 256 bits.
u256 mul_small(const u256 &a, uint64_t b)
{
    u256 r;
    for (int i = 0; b >> i != 0; ++i)
        if ((b >> i) & 1) {
            u256 s = shl_small(a, i);
            for (int l = 0; l < 4; ++l)
                r.w[l] ^= s.w[l];
        }
    return r;
}

// r * x mod Q', Q' = x^256 + low.
u256 mul_x_wide(const u256 &r, const u256 &low)
{
    u256 s = shl_small(r, 1);
    if (r.w[3] >> 63)
        for (int l = 0; l < 4; ++l)
            s.w[l] ^= low.w[l];
    return s;
}

// a * b mod Q', Q' = x^256 + low, bit by bit.
u256 mul_mod_wide(const u256 &a, const u256 &b, const u256 &low)
{
    u256 r;
    for (int i = 255; i >= 0; --i) {
        r = mul_x_wide(r, low);
        if ((b.w[i / 64] >> (i % 64)) & 1)
            for (int l = 0; l < 4; ++l)
                r.w[l] ^= a.w[l];
    }
    return r;
}

// x^e mod Q', by squaring.
u256 xpow_mod_wide(uint64_t e, const u256 &low)
{
    u256 r;
    r.w[0] = 1;
    for (int i = 63; i >= 0; --i) {
        r = mul_mod_wide(r, r, low);
        if ((e >> i) & 1)
            r = mul_x_wide(r, low);
    }
    return r;
}

// Lane lane of a lane constant (remainder_fast.h: lane_constants) as v.
void set_lane_constant(uint64_t (*out)[2][8], int lane, const u256 &v)
{
    const uint64_t hi[3] = {v.w[3], v.w[1], v.w[3] ^ v.w[1]};
    const uint64_t lo[3] = {v.w[2], v.w[0], v.w[2] ^ v.w[0]};
    for (int f = 0; f < 3; ++f) {
        out[f][0][2 * lane] = lo[f];
        out[f][0][2 * lane + 1] = hi[f];
        out[f][1][2 * lane] = hi[f] ^ lo[f];
        out[f][1][2 * lane + 1] = 0;
    }
}

// The four-lane split of blocks of len bytes (remainder_fast.h): the
// number of steps s and of zero units in front, or false for blocks too
// short to pay for the lanes' setup.  The units but the last are cut into
// four parts of P = 2 + 2 s units, the fewest that hold them, so fewer than
// 8 zero units, and fewer than a part, are put in front.
bool lane_split(uint64_t len, uint64_t *steps, uint64_t *zeros)
{
    const uint64_t units = (len + 31) / 32 - 1;
    if (units < 32)
        return false;
    const uint64_t s = (units - 8 + 7) / 8;
    *steps = s;
    *zeros = 8 + 8 * s - units;
    return true;
}

// Which layout costs fewer carry-less multiply instructions with the
// processor's best engine (measured with bench/bch_bench.cc on the codes
// with m*t > 64):
// - 128-bit: 2 per 16 bytes per group narrow, 4.5 per 16 bytes per wide
//   group (Karatsuba twice, 9 per 32 bytes); the wide fold wins where it
//   needs fewer and several wide groups keep the multiplier busy.
// - 512-bit: 2 per 64 bytes per group narrow, 3 per 32 bytes per wide group
//   (the three Karatsuba products of a 256-bit unit side by side); with the
//   shuffles that arrangement takes, the wide fold wins only where it needs
//   about half the multiplies (code 82: 3 wide groups against 16).
//   Full blocks long enough for four lanes (lanes: each lane folds its
//   own part of the block as the 128-bit wide fold does) take 9 per 128
//   bytes per wide group, and the wide fold wins wherever 9 W < 4 N.
// - 256-bit: no wide fold of its own; its narrow fold beats the 128-bit
//   wide one.
bool wide_pays(int m, int t, bool lanes)
{
    const bch_remainder_engine *best = best_engine();
    const int narrow = (t + 64 / m - 1) / (64 / m);
    const int wide = (t + 256 / m - 1) / (256 / m);
    if (!best)
        return false;
    switch (best->impl) {
    case BCH_REMAINDER_CLMUL:
        return 9 * wide < 4 * narrow && wide >= 2;
    case BCH_REMAINDER_VPCLMUL512:
        return 9 * wide < (lanes ? 4 : 2) * narrow;
    default:
        return false;
    }
}

// Appends group k: count minimal polynomials from M_first_j.
void add_group(bch_fast_remainder *fr, int m, int first_j, int count)
{
    const int k = fr->groups++;
    fr->first_j[k] = first_j;
    fr->count[k] = count;
    fr->degree[k] = m * count;
}

// The layout of the code's t minimal polynomials in GF(2^m): the groups of
// fr, floor(64 / m) polynomials each, and in the wide layout the wide
// groups of floor(256 / m) that hold them.
void lay_out_groups(bch_fast_remainder *fr, int m, int t, bool wide)
{
    const int per_group = 64 / m;
    fr->groups = 0;
    fr->wide_groups = 0;
    if (!wide) {
        for (int s = 0; s < t; s += per_group)
            add_group(fr, m, 1 + 2 * s, per_group < t - s ? per_group : t - s);
        return;
    }
    const int per_wide = 256 / m;
    for (int s = 0; s < t; s += per_wide) {
        const int w = fr->wide_groups++;
        const int polys = per_wide < t - s ? per_wide : t - s;
        fr->wide_first[w] = fr->groups;
        for (int i = 0; i < polys; i += per_group)
            add_group(fr, m, 1 + 2 * (s + i), per_group < polys - i ? per_group : polys - i);
        fr->wide_count[w] = fr->groups - fr->wide_first[w];
    }
}

// Q'_w = Q_w * x^(256 - D_w) of wide group w without its x^256 term.
u256 wide_poly_low(const bch_fast_remainder *fr, int m, int w)
{
    u256 q;  // Q_w, without its x^256 term when D_w = 256
    q.w[0] = 1;
    int degree = 0;
    for (int k = fr->wide_first[w]; k < fr->wide_first[w] + fr->wide_count[w]; ++k) {
        for (int i = 0; i < fr->count[k]; ++i)
            q = mul_small(q, bch_minimal_poly(m, uint32_t(fr->first_j[k] + 2 * i)));
        degree += fr->degree[k];
    }
    return shl(q, 256 - degree);
}

// The constants of wide group w: its fold constants and, when full blocks
// take the four lanes of lane_steps steps, the lanes' constants.
void wide_constants(bch_fast_remainder *fr, int m, int w, bool lanes, uint64_t lane_steps)
{
    const u256 low = wide_poly_low(fr, m, w);
    u256 r;
    r.w[0] = 1;
    for (int j = 1; j <= 1 + BCH_WIDE_STEP; ++j) {
        for (int b = 0; b < 256; ++b)
            r = mul_x_wide(r, low);
        if (j >= 2)
            for (int l = 0; l < 4; ++l)
                fr->wide_fold[w][j - 2][l] = r.w[l];
    }
    if (!lanes)
        return;
    const uint64_t part = 2 + 2 * lane_steps;
    // The first two constants are the same in every lane.
    const u256 x768 = xpow_mod_wide(768, low), x512 = xpow_mod_wide(512, low);
    for (int lane = 0; lane < 4; ++lane) {
        const uint64_t a = (3 - uint64_t(lane)) * part;
        const u256 v[4] = {x768, x512, xpow_mod_wide(256 * (a + 1), low),
                           xpow_mod_wide(256 * a, low)};
        for (int c = 0; c < 4; ++c)
            set_lane_constant(fr->lane_constants[w][c], lane, v[c]);
    }
}

// The constants of group k: P'_k, its slicing tables, fold constants and
// Barrett constant.
void group_constants(bch_fast_remainder *fr, int m, int k)
{
    u128 p = 1;
    for (int i = 0; i < fr->count[k]; ++i)
        p = poly_mul(p, bch_minimal_poly(m, uint32_t(fr->first_j[k] + 2 * i)));
    const uint64_t low = static_cast<uint64_t>(p << (64 - fr->degree[k]));
    fr->poly[k] = low;

    uint64_t *slice = &fr->slices[size_t(k) * 8 * 256];
    for (int s = 0; s < 8; ++s) {
        uint64_t *row = slice + s * 256;
        for (int b = 0; b < 8; ++b)
            row[1 << b] = xpow_mod(uint32_t(64 + 8 * s + b), low);
        gf_linear_row_fill(row);
    }
    // x^e mod P'_k for e = 128 d and 128 d + 64, by steps of x^64.
    uint64_t r = xpow_mod(64, low);
    for (int d = 1; d <= BCH_FOLD_MAX; ++d) {
        for (int b = 0; b < 64; ++b)
            r = mul_x(r, low);
        fr->fold[k][2 * (d - 1)] = r;
        for (int b = 0; b < 64; ++b)
            r = mul_x(r, low);
        fr->fold[k][2 * (d - 1) + 1] = r;
    }
    fr->barrett[k] = barrett_constant(low);
}

}  // namespace

int bch_fast_remainder_init(bch_fast_remainder *fr, const bch_code *code, bch_group_layout layout)
{
    const int m = code->m;
    const int t = code->t;
    const uint64_t full = uint64_t(bch_block_data_bytes(code)) + bch_parity_bytes(code);
    uint64_t lane_steps = 0, lane_zeros = 0;
    const bool lanes = lane_split(full, &lane_steps, &lane_zeros);
    const bool wide = m * t > 64 && (layout == BCH_LAYOUT_WIDE ||
                                     (layout == BCH_LAYOUT_AUTO && wide_pays(m, t, lanes)));
    fr->pad = 8 * static_cast<int>(bch_parity_bytes(code)) - code->parity_bits;
    lay_out_groups(fr, m, t, wide);
    for (int w = 0; w < fr->wide_groups; ++w)
        wide_constants(fr, m, w, lanes, lane_steps);
    fr->lane_len = 0;
    if (wide && lanes) {
        fr->lane_len = full;
        fr->lane_steps = lane_steps;
        fr->lane_zeros = lane_zeros;
    }
    fr->slices = bch_new_array<uint64_t>(size_t(fr->groups) * 8 * 256);
    if (!fr->slices)
        return -1;
    for (int k = 0; k < fr->groups; ++k)
        group_constants(fr, m, k);
    return 0;
}

void bch_group_remainder_table(const bch_fast_remainder *fr, const uint8_t *block, uint64_t len,
                               uint64_t *rem)
{
    const uint64_t head = len % 8;
    // The padding bits are the low bits of the block's last byte.
    const uint64_t word_mask = ~uint64_t{0} << fr->pad;
    const uint8_t byte_mask = static_cast<uint8_t>(0xFFu << fr->pad);
    for (int k = 0; k < fr->groups; ++k) {
        const uint64_t *slice = &fr->slices[size_t(k) * 8 * 256];
        uint64_t T = 0;
        for (uint64_t i = 0; i < head; ++i) {
            uint8_t b = block[i];
            if (i + 1 == len)
                b &= byte_mask;
            T = (T << 8) ^ slice[(T >> 56) ^ b];
        }
        for (uint64_t i = head; i < len; i += 8) {
            uint64_t V = load_be64(block + i);
            if (i + 8 == len)
                V &= word_mask;
            uint64_t U = T ^ V;
            T = slice[0 * 256 + (U & 255)] ^ slice[1 * 256 + ((U >> 8) & 255)] ^
                slice[2 * 256 + ((U >> 16) & 255)] ^ slice[3 * 256 + ((U >> 24) & 255)] ^
                slice[4 * 256 + ((U >> 32) & 255)] ^ slice[5 * 256 + ((U >> 40) & 255)] ^
                slice[6 * 256 + ((U >> 48) & 255)] ^ slice[7 * 256 + (U >> 56)];
        }
        rem[k] = T;
    }
}

uint64_t bch_batch_one_by_one(const bch_fast_remainder *fr, const uint8_t *blocks, uint64_t len,
                              uint64_t count, bch_group_remainder_fn groups, uint64_t *rem)
{
    uint64_t bad = 0;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t *r = rem + i * uint64_t(fr->groups);
        groups(fr, blocks + i * len, len, r);
        uint64_t any = 0;
        for (int k = 0; k < fr->groups; ++k)
            any |= r[k];
        bad |= uint64_t(any != 0) << i;
    }
    return bad;
}

uint64_t bch_batch_remainder_table(const bch_fast_remainder *fr, const uint8_t *blocks,
                                   uint64_t len, uint64_t count, uint64_t *rem)
{
    return bch_batch_one_by_one(fr, blocks, len, count, bch_group_remainder_table, rem);
}

namespace {

struct engine_entry {
    bch_remainder_engine engine;
    uint32_t needs;  // bch_cpu_has these
    const char *needs_text;
};

// Slowest first; the automatic choice is the last one available.
const engine_entry engines[] = {
    {{BCH_REMAINDER_TABLE, "table", bch_group_remainder_table, bch_batch_remainder_table}, 0,
     "nothing"},
#if defined(BCH_X86_ENGINES)
    {{BCH_REMAINDER_CLMUL, "clmul", bch_group_remainder_clmul, bch_batch_remainder_clmul},
     BCH_CLMUL_NEEDS, "x86-64 with PCLMULQDQ, SSSE3 and SSE4.1"},
    {{BCH_REMAINDER_VPCLMUL256, "vpclmul256", bch_group_remainder_vpclmul256,
      bch_batch_remainder_vpclmul256},
     BCH_VPCLMUL256_NEEDS, "x86-64 with the above, AVX, AVX2 and VPCLMULQDQ, and YMM state"},
    {{BCH_REMAINDER_VPCLMUL512, "vpclmul512", bch_group_remainder_vpclmul512,
      bch_batch_remainder_vpclmul512},
     BCH_VPCLMUL512_NEEDS, "x86-64 with the above and AVX-512 F, BW and VL, and ZMM state"},
#endif
};

// Null: not chosen yet, the automatic choice is made on the next use.
std::atomic<const bch_remainder_engine *> chosen{nullptr};

const bch_remainder_engine *best_engine()
{
    const bch_remainder_engine *best = nullptr;
    for (const engine_entry &e : engines)
        if (bch_cpu_has(e.needs))
            best = &e.engine;
    return best;
}

}  // namespace

const bch_remainder_engine *bch_remainder_engine_of(bch_remainder_impl impl)
{
    for (const engine_entry &e : engines)
        if (e.engine.impl == impl && bch_cpu_has(e.needs))
            return &e.engine;
    return nullptr;
}

const char *bch_remainder_impl_needs(bch_remainder_impl impl)
{
    for (const engine_entry &e : engines)
        if (e.engine.impl == impl)
            return e.needs_text;
    switch (impl) {
    case BCH_REMAINDER_CLMUL:
    case BCH_REMAINDER_VPCLMUL256:
    case BCH_REMAINDER_VPCLMUL512:
        return "an x86-64 build";
    default:
        return "nothing this build knows";
    }
}

const bch_remainder_engine *bch_get_remainder_engine()
{
    const bch_remainder_engine *e = chosen.load(std::memory_order_acquire);
    if (e)
        return e;
    // Every thread that gets here computes the same answer.
    e = best_engine();
    chosen.store(e, std::memory_order_release);
    return e;
}

void bch_remainder_impl_take(bch_remainder_impl impl)
{
    // Null for AUTO: the processor's choice is made again on the next use.
    chosen.store(impl == BCH_REMAINDER_AUTO ? nullptr : bch_remainder_engine_of(impl),
                 std::memory_order_release);
}
