// The carry-less multiply engines for the group remainders: PCLMULQDQ on
// 128-bit registers, VPCLMULQDQ on 256-bit and on 512-bit ones.
//
// The narrow fold, CRC folding ("Fast CRC Computation for Generic
// Polynomials Using PCLMULQDQ Instruction", Gopal et al., Intel 2009) in the
// non-reflected bit order modulo each P'_k of degree 64, is written once in
// fold_impl.h and compiled here for each vector width, with the check
// of short blocks in batches.  Sixteen 128-bit registers hold at most about
// eight groups' accumulators and constants; more groups run in passes of
// eight over the block, which is still in cache for the next pass.
//
// The wide layout (remainder_fast.h) folds modulo Q' = Q'_w of degree 256,
// with constants of 256 bits, so that one 256x256 product covers up to
// floor(256/m) minimal polynomials, where the narrow fold's 64x128 product
// covers floor(64/m):
// - The block is cut from its end into 32-byte units (two chunks, the first
//   one high), the front one padded with leading zeros.  The state is
//   S = S1 * x^256 + S0 (two 256-bit units) with S = (units so far) modulo
//   Q'.  Each step takes STEP more units c_0 .. c_(STEP-1) (c_q at unit
//   position p = STEP - 1 - q):
//   S * x^(256 STEP) + sum c_q x^(256 p)
//     = S1 * K_(STEP+1) + S0 * K_STEP + sum over p >= 2 of c_q * K_p
//       + c_(STEP-2) * x^256 + c_(STEP-1)          (mod Q'),
//   K_j = x^(256 j) mod Q', each product of degree < 511 split back into two
//   units.  Only S is a dependency chain; the unit products are not.
// - Each 256x256 product takes 9 carry-less multiplies by Karatsuba's
//   method applied twice: with a = A1 x^128 + A0 and k = K1 x^128 + K0,
//   a*k = A1K1 x^256 + (Am Km + A1K1 + A0K0) x^128 + A0K0 for Am = A1 + A0,
//   Km = K1 + K0; and each 128x128 product, say b*c, is
//   hh x^128 + (mid + hh + ll) x^64 + ll with hh = b1c1, ll = b0c0,
//   mid = (b1 + b0)(c1 + c0).  All products of a step are summed as such
//   (hh, ll, mid) triples, one per 128-bit offset, before the shifts that
//   place them; the constants' sums are precomputed.  So 4.5 multiplies per
//   16 bytes per wide group, against 2 per 16 bytes per (narrow) group.
// - At the end of the block the state and the unfolded last units are
//   written out as at most 64 + 32 STEP bytes whose polynomial is congruent
//   to W modulo Q'_w, hence modulo each P_k of the wide group (and x^64 W mod
//   P'_k too: x^(256 - D_w) x^64 is a multiple of x^(64 - d_k)), and the
//   narrow fold above reduces them to rem_k.  At least one unit stays
//   unfolded so that these bytes end with the block's last byte, whose
//   padding bits the narrow fold clears.
// The wide fold is written for 128-bit registers, which the 128- and
// 256-bit engines use; the 512-bit engine has two forms of its own: the
// three Karatsuba products of a step side by side in one register, and, for
// full blocks, the 128-bit steps in four lanes at once, each lane on its
// own quarter of the block.
//
// Each function is compiled for the instructions its engine needs (a target
// attribute per function, never for the whole file), and the caller checks
// the processor first (cpu_features.h).
#if !defined(__x86_64__)
#error "the carry-less multiply engines are x86-64 code"
#endif

#include <immintrin.h>

#include <array>
#include <cstring>
#include <utility>

#include "bch/x86/remainder_clmul.h"

#define CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))
#define VPCLMUL256_TARGET __attribute__((target("pclmul,sse4.1,avx2,vpclmulqdq")))
#define VPCLMUL512_TARGET \
    __attribute__((target("pclmul,sse4.1,avx2,vpclmulqdq,avx512f,avx512bw,avx512vl")))
// The lanes' step, kept in the loop: as a call it passes its 512-bit
// values through memory.
#define LANE_INLINE VPCLMUL512_TARGET inline __attribute__((always_inline))

namespace {

namespace clmul128 {
#define FOLD_VL 16
#define FOLD_TARGET CLMUL_TARGET
#include "bch/x86/fold_impl.h"
#undef FOLD_TARGET
#undef FOLD_VL

// Sums of 128x128 products by Karatsuba: the product is
// hh x^128 + (mm + hh + ll) x^64 + ll.
struct triple {
    __m128i hh, ll, mm;
};

// A 128-bit factor of the fold constants, with k1 + k0 in the low lane.
struct factor128 {
    __m128i k, km;
};

// A 256-bit fold constant as its three Karatsuba factors K1, K0, K1 + K0.
struct constant256 {
    factor128 c1, c0, cm;
};

CLMUL_TARGET inline factor128 make_factor128(uint64_t hi, uint64_t lo)
{
    return {_mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo)),
            _mm_cvtsi64_si128(static_cast<long long>(hi ^ lo))};
}

// t += b * c, 3 multiplies.
CLMUL_TARGET inline void mul_add(triple &t, __m128i b, const factor128 &c)
{
    // b1 + b0 in both lanes, for the middle product.
    const __m128i bs = _mm_xor_si128(b, _mm_shuffle_epi32(b, 0x4E));
    t.hh = _mm_xor_si128(t.hh, _mm_clmulepi64_si128(b, c.k, 0x11));
    t.ll = _mm_xor_si128(t.ll, _mm_clmulepi64_si128(b, c.k, 0x00));
    t.mm = _mm_xor_si128(t.mm, _mm_clmulepi64_si128(bs, c.km, 0x00));
}

// (t1, t0, tm) += (b1 x^128 + b0) * k, 9 multiplies: t1 takes B1K1, t0 B0K0
// and tm BmKm.
CLMUL_TARGET inline void mul_add(triple &t1, triple &t0, triple &tm, __m128i b1, __m128i b0,
                                 const constant256 &k)
{
    mul_add(t1, b1, k.c1);
    mul_add(t0, b0, k.c0);
    mul_add(tm, _mm_xor_si128(b1, b0), k.cm);
}

// The 256-bit value of a triple as (high, low) 128-bit halves.
CLMUL_TARGET inline void place(const triple &t, __m128i &hi, __m128i &lo)
{
    const __m128i mid = _mm_xor_si128(t.mm, _mm_xor_si128(t.hh, t.ll));
    hi = _mm_xor_si128(t.hh, _mm_srli_si128(mid, 8));
    lo = _mm_xor_si128(t.ll, _mm_slli_si128(mid, 8));
}

// Where unit j >= 1 of a block of len bytes starts, for the wide fold: the
// block is cut into 32-byte units from its end, unit 0 being the head (if
// any) with leading zeros.  Modulo 2^64, so that the offset of a unit
// before the block (the lanes' zero units) wraps: only offsets of units in
// the block are added to its pointer.
inline uint64_t unit_offset(uint64_t len, uint64_t j)
{
    const uint64_t head = len % 32;
    return 32 * j + head - (head != 0 ? 32 : 0);
}

// The state S1 S0 of each of W wide groups at the start of the wide fold:
// the block's first two 32-byte units, as two halves ([1] high, [0] low).
// Unit 0 is the head with leading zeros, or the first 32 bytes when the
// length is a multiple of 32.
template <int W>
CLMUL_TARGET inline void wide_start(const uint8_t *block, uint64_t len, __m128i (*S1)[2],
                                    __m128i (*S0)[2])
{
    __m128i *u0 = S1[0], *u1 = S0[0];
    const uint64_t head = len % 32;
    const uint8_t *next = block + unit_offset(len, 1);
    if (head != 0) {
        alignas(16) uint8_t buf[32] = {};
        std::memcpy(buf + 32 - head, block, head);
        u0[1] = load128(buf);
        u0[0] = load128(buf + 16);
    } else {
        u0[1] = load128(block);
        u0[0] = load128(block + 16);
    }
    u1[1] = load128(next);
    u1[0] = load128(next + 16);
    for (int w = 1; w < W; ++w)
        for (int h = 0; h < 2; ++h) {
            S1[w][h] = u0[h];
            S0[w][h] = u1[h];
        }
}

// The end of the wide fold for wide group w: the state S1 S0 and the
// block's last tail bytes, still unfolded, are written out and reduced by
// the narrow fold (narrow: its functions by number of groups) to the
// remainders of the wide group's groups.
template <int STEP>
CLMUL_TARGET inline void wide_finish(const bch_fast_remainder *fr, int w, const __m128i *S1,
                                     const __m128i *S0, const uint8_t *block, uint64_t len,
                                     uint64_t tail, const pass_fn *narrow, uint64_t *rem)
{
    alignas(16) uint8_t buf[64 + 32 * STEP];
    std::memcpy(buf + 64, block + len - tail, tail);
    __m128i *out = reinterpret_cast<__m128i *>(buf);
    _mm_store_si128(out, _mm_shuffle_epi8(S1[1], reverse_mask128()));
    _mm_store_si128(out + 1, _mm_shuffle_epi8(S1[0], reverse_mask128()));
    _mm_store_si128(out + 2, _mm_shuffle_epi8(S0[1], reverse_mask128()));
    _mm_store_si128(out + 3, _mm_shuffle_epi8(S0[0], reverse_mask128()));
    narrow[fr->wide_count[w] - 1](fr, fr->wide_first[w], buf, 64 + tail, rem);
}

// The wide fold of one block for wide groups w0 .. w0 + W - 1, STEP units
// per step.  Needs at least STEP + 3 units.
template <int W, int STEP>
CLMUL_TARGET void remainder_wide(const bch_fast_remainder *fr, int w0, const uint8_t *block,
                                 uint64_t len, uint64_t *rem)
{
    static_assert(STEP >= 2 && STEP <= BCH_WIDE_STEP);
    const uint64_t n = (len + 31) / 32;

    // K_j for j = 2 .. STEP + 1 at index j - 2.
    constant256 K[W][STEP];
    for (int w = 0; w < W; ++w)
        for (int j = 0; j < STEP; ++j) {
            const uint64_t *c = fr->wide_fold[w0 + w][j];
            K[w][j] = {make_factor128(c[3], c[2]), make_factor128(c[1], c[0]),
                       make_factor128(c[3] ^ c[1], c[2] ^ c[0])};
        }

    // Si[w][h]: unit Si's half h (1 high, 0 low).
    __m128i S1[W][2], S0[W][2];
    wide_start<W>(block, len, S1, S0);
    uint64_t i = 2;
    for (; i + STEP < n; i += STEP) {
        __m128i c[STEP][2];
        for (int q = 0; q < STEP; ++q) {
            c[q][1] = load128(block + unit_offset(len, i + q));
            c[q][0] = load128(block + unit_offset(len, i + q) + 16);
        }
        for (int w = 0; w < W; ++w) {
            const __m128i z = _mm_setzero_si128();
            triple t1 = {z, z, z}, t0 = {z, z, z}, tm = {z, z, z};
            mul_add(t1, t0, tm, S1[w][1], S1[w][0], K[w][STEP - 1]);
            mul_add(t1, t0, tm, S0[w][1], S0[w][0], K[w][STEP - 2]);
            for (int q = 0; q + 2 < STEP; ++q)
                mul_add(t1, t0, tm, c[q][1], c[q][0], K[w][STEP - 1 - q - 2]);
            // The middle 128x128 term is BmKm + B1K1 + B0K0.
            tm.hh = _mm_xor_si128(tm.hh, _mm_xor_si128(t1.hh, t0.hh));
            tm.ll = _mm_xor_si128(tm.ll, _mm_xor_si128(t1.ll, t0.ll));
            tm.mm = _mm_xor_si128(tm.mm, _mm_xor_si128(t1.mm, t0.mm));
            __m128i h1, l1, h0, l0, hm, lm;
            place(t1, h1, l1);
            place(t0, h0, l0);
            place(tm, hm, lm);
            // The 512-bit sum is h1 l1 h0 l0 (128-bit words, highest first)
            // plus hm lm one word up.
            S1[w][1] = _mm_xor_si128(h1, c[STEP - 2][1]);
            S1[w][0] = _mm_xor_si128(_mm_xor_si128(l1, hm), c[STEP - 2][0]);
            S0[w][1] = _mm_xor_si128(_mm_xor_si128(h0, lm), c[STEP - 1][1]);
            S0[w][0] = _mm_xor_si128(l0, c[STEP - 1][0]);
        }
    }

    for (int w = 0; w < W; ++w)
        wide_finish<STEP>(fr, w0 + w, S1[w], S0[w], block, len, 32 * (n - i), fold_by_groups.data(),
                          rem);
}

constexpr int WIDE_PASS = BCH_MAX_WIDE;

template <int W>
constexpr int step_for() { return W <= 2 ? 3 : 2; }

template <size_t... I>
constexpr auto make_wide_table(std::index_sequence<I...>)
{
    return std::array<pass_fn, sizeof...(I)>{
        &remainder_wide<int(I) + 1, step_for<int(I) + 1>()>...};
}

const auto by_wide_groups = make_wide_table(std::make_index_sequence<WIDE_PASS>{});

// Shorter blocks take the narrow fold of every group.
constexpr uint64_t WIDE_MIN_BYTES = 32 * (BCH_WIDE_STEP + 3);

// The wide fold of one block, if its layout is wide and it is long enough.
CLMUL_TARGET inline bool fold_wide(const bch_fast_remainder *fr, const uint8_t *block,
                                   uint64_t len, uint64_t *rem)
{
    if (fr->wide_groups == 0 || len < WIDE_MIN_BYTES)
        return false;
    for (int w0 = 0; w0 < fr->wide_groups; w0 += WIDE_PASS) {
        const int g = fr->wide_groups - w0 < WIDE_PASS ? fr->wide_groups - w0 : WIDE_PASS;
        by_wide_groups[g - 1](fr, w0, block, len, rem);
    }
    return true;
}

}  // namespace clmul128

namespace vpclmul256 {
#define FOLD_VL 32
#define FOLD_TARGET VPCLMUL256_TARGET
#include "bch/x86/fold_impl.h"
#undef FOLD_TARGET
#undef FOLD_VL
}  // namespace vpclmul256

namespace vpclmul512 {
#define FOLD_VL 64
#define FOLD_TARGET VPCLMUL512_TARGET
#include "bch/x86/fold_impl.h"
#undef FOLD_TARGET
#undef FOLD_VL

// The wide fold on 512-bit registers: the same steps as clmul128's, with the
// three 128x128 products of a 256x256 Karatsuba product side by side in the
// lanes of one register, [A1, A0, A1 + A0, 0] against [K1, K0, K1 + K0, 0],
// so that one carry-less multiply instruction does the hh (or ll, or mid)
// multiply of all three.  3 instructions per 32 bytes per wide group,
// against 2 per 64 bytes per narrow group.

// The 256-bit unit (hi, lo) as [hi, lo, hi + lo, 0].
VPCLMUL512_TARGET inline __m512i unit_lanes(__m128i hi, __m128i lo)
{
    __m512i z = _mm512_zextsi128_si512(hi);
    z = _mm512_inserti32x4(z, lo, 1);
    return _mm512_inserti32x4(z, _mm_xor_si128(hi, lo), 2);
}

// Each lane's two halves summed, in both halves: the middle operand of the
// lane's own Karatsuba product.
VPCLMUL512_TARGET inline __m512i lane_sums(__m512i z)
{
    return _mm512_xor_si512(z, _mm512_maskz_shuffle_epi32(0xFFFF, z, _MM_PERM_BADC));
}

// The three products of a unit and a constant, added to (hh, ll, mm).
struct wide_sums {
    __m512i hh, ll, mm;
};

VPCLMUL512_TARGET inline void wide_mul_add(wide_sums &t, __m512i z, __m512i zs, __m512i k,
                                           __m512i ks)
{
    t.hh = _mm512_xor_si512(t.hh, _mm512_clmulepi64_epi128(z, k, 0x11));
    t.ll = _mm512_xor_si512(t.ll, _mm512_clmulepi64_epi128(z, k, 0x00));
    t.mm = _mm512_xor_si512(t.mm, _mm512_clmulepi64_epi128(zs, ks, 0x00));
}

template <int W, int STEP>
VPCLMUL512_TARGET void fold_wide(const bch_fast_remainder *fr, int w0, const uint8_t *block,
                                 uint64_t len, uint64_t *rem)
{
    static_assert(STEP >= 2 && STEP <= BCH_WIDE_STEP);
    const uint64_t n = (len + 31) / 32;

    // K_j for j = 2 .. STEP + 1 at index j - 2, with its lane sums.
    __m512i K[W][STEP], KS[W][STEP];
    for (int w = 0; w < W; ++w)
        for (int j = 0; j < STEP; ++j) {
            const uint64_t *c = fr->wide_fold[w0 + w][j];
            K[w][j] = unit_lanes(constant128(c[3], c[2]), constant128(c[1], c[0]));
            KS[w][j] = lane_sums(K[w][j]);
        }

    __m128i S1[W][2], S0[W][2];  // [w][1] high half, [w][0] low half
    clmul128::wide_start<W>(block, len, S1, S0);
    uint64_t i = 2;
    for (; i + STEP < n; i += STEP) {
        __m128i c[STEP][2];
        __m512i cz[STEP] = {}, cs[STEP] = {};
        for (int q = 0; q < STEP; ++q) {
            c[q][1] = load128(block + clmul128::unit_offset(len, i + q));
            c[q][0] = load128(block + clmul128::unit_offset(len, i + q) + 16);
            if (q + 2 < STEP) {
                cz[q] = unit_lanes(c[q][1], c[q][0]);
                cs[q] = lane_sums(cz[q]);
            }
        }
        for (int w = 0; w < W; ++w) {
            const __m512i z1 = unit_lanes(S1[w][1], S1[w][0]);
            const __m512i z0 = unit_lanes(S0[w][1], S0[w][0]);
            const __m512i zero = _mm512_setzero_si512();
            wide_sums t = {zero, zero, zero};
            wide_mul_add(t, z1, lane_sums(z1), K[w][STEP - 1], KS[w][STEP - 1]);
            wide_mul_add(t, z0, lane_sums(z0), K[w][STEP - 2], KS[w][STEP - 2]);
            for (int q = 0; q + 2 < STEP; ++q)
                wide_mul_add(t, cz[q], cs[q], K[w][STEP - 3 - q], KS[w][STEP - 3 - q]);
            // Lane by lane, hh x^128 + (mm + hh + ll) x^64 + ll.
            const __m512i mid = _mm512_ternarylogic_epi64(t.mm, t.hh, t.ll, 0x96);
            const __m512i H = _mm512_xor_si512(t.hh, _mm512_bsrli_epi128(mid, 8));
            const __m512i Lo = _mm512_xor_si512(t.ll, _mm512_bslli_epi128(mid, 8));
            // (The masked forms spare GCC 12 a false uninitialised-value
            // warning.)
            const __m128i h0 = _mm512_maskz_extracti32x4_epi32(0xF, H, 0);
            const __m128i h1 = _mm512_maskz_extracti32x4_epi32(0xF, H, 1);
            const __m128i h2 = _mm512_maskz_extracti32x4_epi32(0xF, H, 2);
            const __m128i l0 = _mm512_maskz_extracti32x4_epi32(0xF, Lo, 0);
            const __m128i l1 = _mm512_maskz_extracti32x4_epi32(0xF, Lo, 1);
            const __m128i l2 = _mm512_maskz_extracti32x4_epi32(0xF, Lo, 2);
            // Lane 0 is A1K1, lane 1 A0K0, lane 2 AmKm; the 512-bit sum is
            // A1K1 x^256 + (AmKm + A1K1 + A0K0) x^128 + A0K0.
            const __m128i hm = _mm_ternarylogic_epi64(h2, h0, h1, 0x96);
            const __m128i lm = _mm_ternarylogic_epi64(l2, l0, l1, 0x96);
            S1[w][1] = _mm_xor_si128(h0, c[STEP - 2][1]);
            S1[w][0] = _mm_ternarylogic_epi64(l0, hm, c[STEP - 2][0], 0x96);
            S0[w][1] = _mm_ternarylogic_epi64(h1, lm, c[STEP - 1][1], 0x96);
            S0[w][0] = _mm_xor_si128(l1, c[STEP - 1][0]);
        }
    }

    for (int w = 0; w < W; ++w)
        clmul128::wide_finish<STEP>(fr, w0 + w, S1[w], S0[w], block, len, 32 * (n - i),
                                    fold_by_groups.data(), rem);
}

// The wide fold of full blocks in four lanes: lane l folds part l of the
// block (remainder_fast.h: lane_len) exactly as clmul128's wide fold does
// with STEP = 2, every operation lane by lane, so that one instruction does
// the work of four, with no shuffles across lanes in the loop.  A step
// takes the part's next two units c0, c1:
//   S1 * x^768 + S0 * x^512 + c0 * x^256 + c1 = S1 K_3 + S0 K_2 + c0 x^256 + c1.
// The zero units in front, the head and the first units after it are
// lane 0's first units, copied to a buffer.  At the end each lane's state
// is moved forward by the units of the parts after its own,
// T_l * x^(256 a) = S1 * x^(256 (a + 1)) + S0 * x^(256 a) (mod Q'), the
// lanes are summed, and the sum and the block's last unit are reduced to
// each group's remainder.  9 instructions per 128 bytes per wide group.

// Karatsuba sums of four lanes' 128x128 products (clmul128::triple).
struct lane_triple {
    __m512i hh, ll, mm;
};

// A 128-bit factor of a constant in each lane, with its halves' sum in the
// lane's low quadword.
struct lane_factor {
    __m512i k, km;
};

// A 256-bit constant per lane as its three Karatsuba factors.
struct lane_constant {
    lane_factor c1, c0, cm;
};

// Constant c of wide group w (remainder_fast.h: lane_constants).
VPCLMUL512_TARGET inline lane_constant lane_constant_of(const bch_fast_remainder *fr, int w, int c)
{
    const uint64_t(*k)[2][8] = fr->lane_constants[w][c];
    lane_constant r;
    r.c1 = {_mm512_loadu_si512(k[0][0]), _mm512_loadu_si512(k[0][1])};
    r.c0 = {_mm512_loadu_si512(k[1][0]), _mm512_loadu_si512(k[1][1])};
    r.cm = {_mm512_loadu_si512(k[2][0]), _mm512_loadu_si512(k[2][1])};
    return r;
}

// t += b * c lane by lane, 3 multiplies; bs is lane_sums(b).
LANE_INLINE void lane_mul_add(lane_triple &t, __m512i b, __m512i bs, const lane_factor &c)
{
    t.hh = _mm512_xor_si512(t.hh, _mm512_clmulepi64_epi128(b, c.k, 0x11));
    t.ll = _mm512_xor_si512(t.ll, _mm512_clmulepi64_epi128(b, c.k, 0x00));
    t.mm = _mm512_xor_si512(t.mm, _mm512_clmulepi64_epi128(bs, c.km, 0x00));
}

// (t1, t0, tm) += (b1 x^128 + b0) * k lane by lane, 9 multiplies.  The sums
// of b1 + b0 are those of b1 and b0 added, one shuffle saved.
LANE_INLINE void lane_mul_add(lane_triple &t1, lane_triple &t0, lane_triple &tm,
                                           __m512i b1, __m512i b0, const lane_constant &k)
{
    const __m512i s1 = lane_sums(b1), s0 = lane_sums(b0);
    lane_mul_add(t1, b1, s1, k.c1);
    lane_mul_add(t0, b0, s0, k.c0);
    lane_mul_add(tm, _mm512_xor_si512(b1, b0), _mm512_xor_si512(s1, s0), k.cm);
}

// A state S1 x^256 + S0 per lane, as 128-bit halves, highest first.
struct lane_state {
    __m512i s1h, s1l, s0h, s0l;
};

// S1 * k1 + S0 * k0 lane by lane, the 512-bit sums as a state.
LANE_INLINE lane_state lane_fold(const lane_state &s, const lane_constant &k1,
                                              const lane_constant &k0)
{
    const __m512i z = _mm512_setzero_si512();
    lane_triple t1 = {z, z, z}, t0 = {z, z, z}, tm = {z, z, z};
    lane_mul_add(t1, t0, tm, s.s1h, s.s1l, k1);
    lane_mul_add(t1, t0, tm, s.s0h, s.s0l, k0);
    // The middle 128x128 term is BmKm + B1K1 + B0K0.
    tm.hh = _mm512_ternarylogic_epi64(tm.hh, t1.hh, t0.hh, 0x96);
    tm.ll = _mm512_ternarylogic_epi64(tm.ll, t1.ll, t0.ll, 0x96);
    tm.mm = _mm512_ternarylogic_epi64(tm.mm, t1.mm, t0.mm, 0x96);
    // Each triple t is hh x^128 + mid x^64 + ll (mid = mm + hh + ll), and
    // the sum t1 x^256 + tm x^128 + t0, in 128-bit words from the top, is
    //   t1.hh + mid1 / 2^64, t1.ll + tm.hh + (mid1 lo : midm hi),
    //   t0.hh + tm.ll + (midm lo : mid0 hi), t0.ll + mid0 * 2^64,
    // where (a lo : b hi) is one alignr of a and b.
    const __m512i mid1 = _mm512_ternarylogic_epi64(t1.mm, t1.hh, t1.ll, 0x96);
    const __m512i midm = _mm512_ternarylogic_epi64(tm.mm, tm.hh, tm.ll, 0x96);
    const __m512i mid0 = _mm512_ternarylogic_epi64(t0.mm, t0.hh, t0.ll, 0x96);
    return {_mm512_xor_si512(t1.hh, _mm512_bsrli_epi128(mid1, 8)),
            _mm512_ternarylogic_epi64(t1.ll, tm.hh, _mm512_alignr_epi8(mid1, midm, 8), 0x96),
            _mm512_ternarylogic_epi64(t0.hh, tm.ll, _mm512_alignr_epi8(midm, mid0, 8), 0x96),
            _mm512_xor_si512(t0.ll, _mm512_bslli_epi128(mid0, 8))};
}

// 128-bit lanes of a and b (the masked form spares GCC 12 a false
// uninitialised-value warning).
template <int IMM>
VPCLMUL512_TARGET inline __m512i shuffle128(__m512i a, __m512i b)
{
    return _mm512_maskz_shuffle_i64x2(0xFF, a, b, IMM);
}

// Units c0 and c1 of the four lanes, starting at p[l], as 128-bit halves
// ([0] c0's high half, [1] its low one, [2] and [3] c1's), byte-reversed:
// one 64-byte load per lane and a 4x4 transpose of 128-bit lanes.
// The 4x4 transpose of 128-bit lanes: lane i of out[j] is lane j of z[i].
LANE_INLINE void transpose128(const __m512i z[4], __m512i out[4])
{
    const __m512i t0 = shuffle128<0x44>(z[0], z[1]), t1 = shuffle128<0xEE>(z[0], z[1]);
    const __m512i t2 = shuffle128<0x44>(z[2], z[3]), t3 = shuffle128<0xEE>(z[2], z[3]);
    out[0] = shuffle128<0x88>(t0, t2);
    out[1] = shuffle128<0xDD>(t0, t2);
    out[2] = shuffle128<0x88>(t1, t3);
    out[3] = shuffle128<0xDD>(t1, t3);
}

LANE_INLINE void lane_units(const uint8_t *const p[4], __m512i out[4])
{
    // Byte-reversed first, lane by lane, so that no loop over out is left
    // to pass its registers through memory.
    const __m512i z[4] = {vload(p[0]), vload(p[1]), vload(p[2]), vload(p[3])};
    transpose128(z, out);
}

// The end of the lanes' wide fold for wide group w: the lanes' states,
// moved to their places, are summed into the chunks c0 .. c3 of S1 x^256 +
// S0, highest first, the block's last unit gives c4 and c5, and each group
// k of the wide group folds the six chunks at once, chunk i by the
// constant of its distance 5 - i, and reduces them.
LANE_INLINE void lanes_finish(const bch_fast_remainder *fr, int w, const lane_state &f,
                              const uint8_t *block, uint64_t len, uint64_t *rem)
{
    const __m512i z[4] = {f.s1h, f.s1l, f.s0h, f.s0l};
    __m512i t[4];
    transpose128(z, t);
    const __m512i c = _mm512_ternarylogic_epi64(t[0], t[1], _mm512_xor_si512(t[2], t[3]), 0x96);
    const __m128i c4 = load128(block + len - 32);
    const __m128i c5 = _mm_xor_si128(load128(block + len - 16), padding128(fr, block[len - 1]));
    for (int k = fr->wide_first[w]; k < fr->wide_first[w] + fr->wide_count[w]; ++k) {
        const __m128i v = vsum_lanes(vfold_add(c, vlane_constants(fr, k, 2), vzero()));
        rem[k] = finish128(
            fr, k, _mm_ternarylogic_epi64(v, fold128(c4, fold_constant128(fr, k, 1)), c5, 0x96));
    }
}

template <int W>
VPCLMUL512_TARGET void fold_wide_lanes(const bch_fast_remainder *fr, int w0,
                                       const uint8_t *block, uint64_t len, uint64_t *rem)
{
    const uint64_t steps = fr->lane_steps, zeros = fr->lane_zeros;
    const uint64_t part = 2 + 2 * steps;
    // Lane 0's first units, up to and with the head (unit `zeros`), rounded
    // up to whole steps: zero units, the head with leading zeros, the
    // block's next units.
    const uint64_t copied = (zeros + 2) & ~uint64_t{1};
    alignas(64) uint8_t front[32 * 8] = {};
    const uint64_t head = len % 32 != 0 ? len % 32 : 32;
    std::memcpy(front + 32 * zeros + 32 - head, block, head);
    std::memcpy(front + 32 * (zeros + 1), block + head, 32 * (copied - zeros - 1));
    // The offset of unit u of each lane's part is lane_at[l] + 32 u, for u
    // beyond lane 0's copy.  Lane 0's part starts before the block, at the
    // zero units: its offset is kept as an integer (modulo 2^64) and made a
    // pointer only for the units in the block.
    uint64_t lane_at[4];
    for (int l = 0; l < 4; ++l)
        lane_at[l] = clmul128::unit_offset(len, l * part - zeros);

    lane_constant K3[W], K2[W];
    for (int w = 0; w < W; ++w) {
        K3[w] = lane_constant_of(fr, w0 + w, 0);
        K2[w] = lane_constant_of(fr, w0 + w, 1);
    }

    // Each lane's first two units start its state.
    lane_state S[W];
    {
        const uint8_t *p[4] = {front, block + lane_at[1], block + lane_at[2],
                               block + lane_at[3]};
        __m512i c[4];
        lane_units(p, c);
        for (int w = 0; w < W; ++w)
            S[w] = {c[0], c[1], c[2], c[3]};
    }
    for (uint64_t j = 1; j <= steps; ++j) {
        const uint64_t u = 2 * j;
        const uint8_t *p[4] = {u < copied ? front + 32 * u : block + (lane_at[0] + 32 * u),
                               block + (lane_at[1] + 32 * u), block + (lane_at[2] + 32 * u),
                               block + (lane_at[3] + 32 * u)};
        __m512i c[4];
        lane_units(p, c);
#pragma GCC unroll 4
        for (int w = 0; w < W; ++w) {
            const lane_state f = lane_fold(S[w], K3[w], K2[w]);
            S[w] = {_mm512_xor_si512(f.s1h, c[0]), _mm512_xor_si512(f.s1l, c[1]),
                    _mm512_xor_si512(f.s0h, c[2]), _mm512_xor_si512(f.s0l, c[3])};
        }
    }

    for (int w = 0; w < W; ++w)
        lanes_finish(fr, w0 + w,
                     lane_fold(S[w], lane_constant_of(fr, w0 + w, 2),
                               lane_constant_of(fr, w0 + w, 3)),
                     block, len, rem);
}

template <size_t... I>
constexpr auto make_wide_table(std::index_sequence<I...>)
{
    return std::array<pass_fn, sizeof...(I)>{&fold_wide<int(I) + 1, BCH_WIDE_STEP>...};
}

template <size_t... I>
constexpr auto make_lanes_table(std::index_sequence<I...>)
{
    return std::array<pass_fn, sizeof...(I)>{&fold_wide_lanes<int(I) + 1>...};
}

const auto by_wide_groups = make_wide_table(std::make_index_sequence<BCH_MAX_WIDE>{});
const auto by_wide_lanes = make_lanes_table(std::make_index_sequence<BCH_MAX_WIDE>{});

VPCLMUL512_TARGET inline bool fold_wide_all(const bch_fast_remainder *fr, const uint8_t *block,
                                            uint64_t len, uint64_t *rem)
{
    if (fr->wide_groups == 0 || len < 32 * (BCH_WIDE_STEP + 3))
        return false;
    if (len == fr->lane_len)
        by_wide_lanes[fr->wide_groups - 1](fr, 0, block, len, rem);
    else
        by_wide_groups[fr->wide_groups - 1](fr, 0, block, len, rem);
    return true;
}

}  // namespace vpclmul512

// count blocks of len bytes: blocks of one chunk under one group in a
// single pass (one_chunk, whose third argument is the count), other short
// ones lane by lane in sub-batches of NB vectors of the engine's lanes,
// longer ones in sub-batches of NB blocks, the blocks left over one by one.
using batch_fn = uint64_t (*)(const bch_fast_remainder *, const uint8_t *, uint64_t, uint64_t *);

// Blocks longer than this go one by one: the overlap of a few chains no
// longer pays for the constants a batch sets up per group (measured: up to
// 16 KiB, four blocks at a time beat one block's accumulators by 3-10 %).
constexpr uint64_t LONG_BATCH_BYTES = 16384;

template <int NB, int LANES, batch_fn one_chunk, batch_fn short_batch, batch_fn long_batch,
          bch_group_remainder_fn single>
uint64_t batches(const bch_fast_remainder *fr, const uint8_t *blocks, uint64_t len, uint64_t count,
                 uint64_t *rem)
{
    const uint64_t G = uint64_t(fr->groups);
    uint64_t bad = 0, i = 0;
    if (len == 16 && G == 1) {
        i = count - count % LANES;
        bad = one_chunk(fr, blocks, i, rem);
    } else if (len >= 16 && len <= 16 * BCH_BATCH_CHUNKS) {
        for (; i + NB * LANES <= count; i += NB * LANES)
            bad |= short_batch(fr, blocks + i * len, len, rem + i * G) << i;
    } else if (len >= 16 * LANES && len <= LONG_BATCH_BYTES && fr->wide_groups == 0) {
        for (; i + NB <= count; i += NB)
            bad |= long_batch(fr, blocks + i * len, len, rem + i * G) << i;
    }
    if (i < count)
        bad |= bch_batch_one_by_one(fr, blocks + i * len, len, count - i, single, rem + i * G) << i;
    return bad;
}

}  // namespace

void bch_group_remainder_clmul(const bch_fast_remainder *fr, const uint8_t *block, uint64_t len,
                               uint64_t *rem)
{
    if (!clmul128::fold_wide(fr, block, len, rem))
        clmul128::fold_all_groups(fr, block, len, rem);
}

void bch_group_remainder_vpclmul256(const bch_fast_remainder *fr, const uint8_t *block,
                                    uint64_t len, uint64_t *rem)
{
    if (!clmul128::fold_wide(fr, block, len, rem))
        vpclmul256::fold_all_groups(fr, block, len, rem);
}

void bch_group_remainder_vpclmul512(const bch_fast_remainder *fr, const uint8_t *block,
                                    uint64_t len, uint64_t *rem)
{
    if (!vpclmul512::fold_wide_all(fr, block, len, rem))
        vpclmul512::fold_all_groups(fr, block, len, rem);
}

uint64_t bch_batch_remainder_clmul(const bch_fast_remainder *fr, const uint8_t *blocks,
                                   uint64_t len, uint64_t count, uint64_t *rem)
{
    return batches<4, 1, clmul128::batch_one_chunk, clmul128::batch_short<4>,
                   clmul128::batch_long<4>, bch_group_remainder_clmul>(fr, blocks, len, count, rem);
}

uint64_t bch_batch_remainder_vpclmul256(const bch_fast_remainder *fr, const uint8_t *blocks,
                                        uint64_t len, uint64_t count, uint64_t *rem)
{
    return batches<4, 2, vpclmul256::batch_one_chunk, vpclmul256::batch_short<4>,
                   vpclmul256::batch_long<4>, bch_group_remainder_vpclmul256>(fr, blocks, len,
                                                                              count, rem);
}

uint64_t bch_batch_remainder_vpclmul512(const bch_fast_remainder *fr, const uint8_t *blocks,
                                        uint64_t len, uint64_t count, uint64_t *rem)
{
    return batches<4, 4, vpclmul512::batch_one_chunk, vpclmul512::batch_short<4>,
                   vpclmul512::batch_long<4>, bch_group_remainder_vpclmul512>(fr, blocks, len,
                                                                              count, rem);
}
