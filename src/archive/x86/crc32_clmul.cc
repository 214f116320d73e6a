// CRC-32 by folding with carry-less multiplies: PCLMULQDQ on 128-bit
// registers, and VPCLMULQDQ on 512-bit registers from 64 bytes up.
//
// The technique is that of "Fast CRC Computation for Generic Polynomials
// Using PCLMULQDQ Instruction" (Gopal et al., Intel 2009), in the reflected
// bit order of this CRC.  A 16-byte little-endian load X holds a polynomial
// of degree < 128, bit i the coefficient of x^(127 - i): its low quadword H
// the high powers, its high quadword L the low ones, X = H x^64 + L.  The
// register so far is XORed into the first four message bytes, and then, with
// M the message, M x^32 mod P is the register at the end.
// - Folding X over the next s bits: X x^s = H x^(s+64) + L x^s, and each
//   64x32 product by a constant x^n mod P fits in 128 bits again, so
//   X' = H * k(s + 64) + L * k(s) + (the 16 bytes s bits on).  A carry-less
//   product of two reflected quadwords comes out one place low (bit i holds
//   x^(126 - i)), so k(n) holds x^(n - 1) mod P, placed in the high half of
//   its quadword.
// - The first len mod 16 bytes are taken as a 16-byte value of their own,
//   with zeros in front (which change no power of x), so that whole 16-byte
//   values remain; the register's bytes that lie beyond them go into the
//   next one.  An 80-byte or a 76-byte header thus costs one level of
//   products, all independent, and the reduction.
// - From 64 bytes four accumulators fold 64 bytes per step, so that the
//   multiplies of one do not wait for those of another; at the end each
//   accumulator and each of the last 0 to 3 values is folded at once over
//   its own distance to the end.
// - The last 128 bits X give X x^32 = H x^96 + L x^32, reduced to 96 bits
//   by one product with x^96 mod P, to 64 by another with x^64 mod P, and
//   to the 32-bit register by Barrett's method with mu = floor(x^64 / P)
//   (crc32_engines.h).  (Three independent products of the 32-bit quarters
//   instead of the first two were measured slower: one multiply more.)
// The 512-bit engine does the same lane by lane, four 16-byte lanes to a
// register: four registers over 256 bytes per step from 256 bytes, then
// one over 64 bytes per step; the lanes are folded to the end at once as
// above.  At a header's size two wide products do the work of eight
// narrow ones.
//
// Each function is compiled for the instructions its engine needs (a target
// attribute per function, never for the whole file), and the caller checks
// the processor first (crc32.cc).
#if !defined(__x86_64__)
#error "the carry-less multiply engines are x86-64 code"
#endif

#include <immintrin.h>

#include "archive/crc32_engines.h"

#define CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))
#define VPCLMUL512_TARGET \
    __attribute__((target("pclmul,sse4.1,avx2,vpclmulqdq,avx512f,avx512bw,avx512vl")))
#define CLMUL_INLINE CLMUL_TARGET inline __attribute__((always_inline))

namespace {

// k(n): x^(n - 1) mod P in the high half of a quadword (see above).
constexpr uint64_t k(unsigned n) { return uint64_t{crc32_xpow(n - 1)} << 32; }
// x^n mod P reflected over 33 bits, for products with 32-bit values that
// land in the low quadword.
constexpr uint64_t k33(unsigned n) { return uint64_t{crc32_xpow(n)} << 1; }

// FOLD[d] folds a 16-byte value over d 16-byte values: k(128 d + 64) in
// the low quadword (for H), k(128 d) in the high one (for L).
struct alignas(16) fold_pair {
    uint64_t h, l;
};
constexpr int FOLD_MAX = 6;
constexpr fold_pair fold_over(unsigned s) { return {k(s + 64), k(s)}; }
constexpr fold_pair FOLD[FOLD_MAX + 1] = {
    {0, 0},          fold_over(128), fold_over(256), fold_over(384),
    fold_over(512),  fold_over(640), fold_over(768),
};
constexpr fold_pair FOLD_2048 = fold_over(2048);
constexpr uint64_t MU = crc32_barrett_mu(), POLY = CRC32_POLY33;

// Shuffle controls: 16 bytes from SHIFT + 16 + r move a value r bytes down
// (toward its first byte), from SHIFT + r, 16 - r bytes up; both fill with
// zeros.
alignas(16) constexpr uint8_t SHIFT[48] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
};

constexpr long long ll(uint64_t v) { return static_cast<long long>(v); }

CLMUL_INLINE __m128i load(const void *p)
{
    return _mm_loadu_si128(static_cast<const __m128i *>(p));
}

CLMUL_INLINE __m128i pair(const fold_pair &f)
{
    return _mm_load_si128(reinterpret_cast<const __m128i *>(&f));
}

// x folded over the distance of kk, plus y.
CLMUL_INLINE __m128i fold(__m128i x, __m128i kk, __m128i y)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, kk, 0x00),
                                       _mm_clmulepi64_si128(x, kk, 0x11)),
                         y);
}

// The first len mod 16 bytes of the message at p (len >= 16) as a value of
// their own, *first becoming what of the register (the 4 bytes XORed into
// the message) lies beyond them.
CLMUL_INLINE __m128i head(const uint8_t *p, size_t len, __m128i *first)
{
    const size_t r = len % 16;
    const __m128i h = _mm_shuffle_epi8(_mm_xor_si128(load(p), *first), load(SHIFT + r));
    *first = _mm_shuffle_epi8(*first, load(SHIFT + 16 + r));
    return h;
}

// x, the 16 bytes before p, folded to the end of the m (0 to 3) 16-byte
// values at p, which are added, the first XORed with first; plus acc.
CLMUL_INLINE __m128i last_values(__m128i x, const uint8_t *p, size_t m, __m128i first, __m128i acc)
{
    if (m == 0)
        return _mm_xor_si128(x, acc);
    acc = fold(x, pair(FOLD[m]), acc);
    __m128i v = _mm_xor_si128(load(p), first);
    for (size_t j = 1; j < m; j++) {
        acc = fold(v, pair(FOLD[m - j]), acc);
        v = load(p + 16 * j);
    }
    return _mm_xor_si128(acc, v);
}

// x, the 16 bytes before p, folded to the end of the len bytes at p (a
// multiple of 16), which are added, the first 16 XORed with first.
CLMUL_INLINE __m128i fold_values(__m128i x, const uint8_t *p, size_t len, __m128i first)
{
    if (len < 64)
        return last_values(x, p, len / 16, first, _mm_setzero_si128());
    __m128i x0 = _mm_xor_si128(load(p), first), x1 = load(p + 16), x2 = load(p + 32);
    __m128i x3 = fold(x, pair(FOLD[4]), load(p + 48));
    p += 64;
    len -= 64;
    const __m128i f4 = pair(FOLD[4]);
    for (; len >= 64; p += 64, len -= 64) {
        x0 = fold(x0, f4, load(p));
        x1 = fold(x1, f4, load(p + 16));
        x2 = fold(x2, f4, load(p + 32));
        x3 = fold(x3, f4, load(p + 48));
    }
    const size_t m = len / 16;
    const __m128i acc =
        fold(x0, pair(FOLD[3 + m]), fold(x1, pair(FOLD[2 + m]), _mm_setzero_si128()));
    return last_values(x3, p, m, _mm_setzero_si128(), fold(x2, pair(FOLD[1 + m]), acc));
}

// The register after the message that folds to x.
CLMUL_INLINE uint32_t reduce(__m128i x)
{
    // 128 -> 96 bits: H * x^96 + L * x^32 (L moved up by 32 powers, that
    // is 4 bytes down; what lands in the first 4 bytes is never read).
    const __m128i s = _mm_xor_si128(_mm_clmulepi64_si128(x, _mm_cvtsi64_si128(ll(k(96))), 0x00),
                                    _mm_srli_si128(x, 4));
    // 96 -> 64 bits: the top 32 (bits 32..63) times x^64 mod P, plus the
    // low 64, into the low quadword.
    __m128i a = _mm_xor_si128(
        _mm_clmulepi64_si128(_mm_srli_epi64(s, 32), _mm_cvtsi64_si128(ll(k33(64))), 0x00),
        _mm_srli_si128(s, 8));
    // Barrett: q = floor(A_hi * mu / x^32), the register = A_lo + q * P.
    const __m128i low32 = _mm_cvtsi32_si128(-1);
    const __m128i q = _mm_and_si128(
        _mm_clmulepi64_si128(_mm_and_si128(a, low32), _mm_cvtsi64_si128(ll(MU)), 0x00), low32);
    a = _mm_xor_si128(a, _mm_clmulepi64_si128(q, _mm_cvtsi64_si128(ll(POLY)), 0x00));
    return static_cast<uint32_t>(_mm_extract_epi32(a, 1));
}

VPCLMUL512_TARGET inline __m512i fold512(__m512i x, __m512i kk, __m512i y)
{
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, kk, 0x00),
                                     _mm512_clmulepi64_epi128(x, kk, 0x11), y, 0x96);
}

VPCLMUL512_TARGET inline __m512i load512(const uint8_t *p) { return _mm512_loadu_si512(p); }

VPCLMUL512_TARGET inline __m512i pair512(fold_pair f)
{
    return _mm512_set_epi64(ll(f.l), ll(f.h), ll(f.l), ll(f.h), ll(f.l), ll(f.h), ll(f.l),
                            ll(f.h));
}

// v in the last lane, zeros in the others.
VPCLMUL512_TARGET inline __m512i in_lane3(__m128i v)
{
    return _mm512_inserti32x4(_mm512_setzero_si512(), v, 3);
}

// LANES[m] folds the lanes 0, 1 and 2 of a 512-bit value over 3 + m, 2 + m
// and 1 + m 16-byte values, and multiplies lane 3 by zero.
struct alignas(64) lane_constants {
    uint64_t q[8];
};
constexpr lane_constants lanes_for(int m)
{
    return {{FOLD[3 + m].h, FOLD[3 + m].l, FOLD[2 + m].h, FOLD[2 + m].l, FOLD[1 + m].h,
             FOLD[1 + m].l, 0, 0}};
}
constexpr lane_constants LANES[4] = {lanes_for(0), lanes_for(1), lanes_for(2), lanes_for(3)};

// The four lanes of x (the 64 bytes before p) folded to the end of the m
// (0 to 3) 16-byte values at p, which are added.
VPCLMUL512_TARGET inline __m128i last_values512(__m512i x, const uint8_t *p, size_t m)
{
    const __m512i kk = _mm512_load_si512(LANES[m].q);
    const __m512i f = _mm512_xor_si512(_mm512_clmulepi64_epi128(x, kk, 0x00),
                                       _mm512_clmulepi64_epi128(x, kk, 0x11));
    // The masked extracts spare GCC 12 a false uninitialised-value warning.
    const __m256i h = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xF, f, 0),
                                       _mm512_maskz_extracti64x4_epi64(0xF, f, 1));
    const __m128i acc = _mm_xor_si128(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    return last_values(_mm512_maskz_extracti32x4_epi32(0xF, x, 3), p, m, _mm_setzero_si128(), acc);
}

}  // namespace

CLMUL_TARGET uint32_t crc32_clmul_update(uint32_t c, const uint8_t *p, size_t len)
{
    if (len < 16)
        return crc32_slice16_update(c, p, len);
    __m128i first = _mm_cvtsi32_si128(int(c));
    if (len % 16 == 0)
        return reduce(fold_values(_mm_xor_si128(load(p), first), p + 16, len - 16,
                                  _mm_setzero_si128()));
    const __m128i h = head(p, len, &first);
    p += len % 16;
    len -= len % 16;
    return reduce(fold_values(h, p, len, first));
}

VPCLMUL512_TARGET uint32_t crc32_vpclmul512_update(uint32_t c, const uint8_t *p, size_t len)
{
    if (len < 64)
        return crc32_clmul_update(c, p, len);
    __m128i first = _mm_cvtsi32_si128(int(c));
    const size_t r = len % 16;
    const __m128i h = r ? head(p, len, &first) : _mm_setzero_si128();
    p += r;
    len -= r;
    // x: the 64 bytes before p as four lanes, the head (the 16 bytes before
    // the first of them) folded into the last.
    __m512i x;
    if (len >= 256) {
        __m512i x0 = _mm512_xor_si512(load512(p), _mm512_zextsi128_si512(first));
        __m512i x1 = load512(p + 64), x2 = load512(p + 128);
        __m512i x3 = _mm512_xor_si512(load512(p + 192),
                                      in_lane3(fold(h, pair(FOLD_2048), _mm_setzero_si128())));
        p += 256;
        len -= 256;
        const __m512i f2048 = pair512(FOLD_2048);
        for (; len >= 256; p += 256, len -= 256) {
            x0 = fold512(x0, f2048, load512(p));
            x1 = fold512(x1, f2048, load512(p + 64));
            x2 = fold512(x2, f2048, load512(p + 128));
            x3 = fold512(x3, f2048, load512(p + 192));
        }
        // Four registers into one: x0 over 192 bytes, x1 over 128, x2 over 64.
        x = fold512(x0, pair512(fold_over(1536)), fold512(x1, pair512(fold_over(1024)), x3));
        x = fold512(x2, pair512(FOLD[4]), x);
    } else {
        x = _mm512_xor_si512(load512(p), _mm512_zextsi128_si512(first));
        if (r)
            x = _mm512_xor_si512(x, in_lane3(fold(h, pair(FOLD[4]), _mm_setzero_si128())));
        p += 64;
        len -= 64;
    }
    const __m512i f4 = pair512(FOLD[4]);
    for (; len >= 64; p += 64, len -= 64)
        x = fold512(x, f4, load512(p));
    return reduce(last_values512(x, p, len / 16));
}
