// CRC-32 by folding with carry-less multiplies: PCLMULQDQ on 128-bit
// registers, and VPCLMULQDQ on 512-bit registers for long inputs.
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
//   X' = H * k(s + 64) + L * k(s) + (the next 16 bytes).  A carry-less
//   product of two reflected quadwords comes out one place low (bit i holds
//   x^(126 - i)), so k(n) holds x^(n - 1) mod P, placed in the high half of
//   its quadword.
// - Four accumulators fold 64 bytes per step, so that the multiplies of one
//   do not wait for those of another; at the end they are folded together
//   over 48, 32 and 16 bytes at once.  A tail of 1 to 15 bytes is taken by
//   byte shuffles: the accumulator's first r bytes become a 16-byte value
//   that is folded over the 16 bytes made of its other bytes and the tail.
// - The last 128 bits X give X x^32 = H x^96 + L x^32, reduced to 96 bits
//   by one product, to 64 by another, and to the 32-bit register by
//   Barrett's method with mu = floor(x^64 / P) (crc32_engines.h).
// The 512-bit engine folds four registers of four 16-byte lanes over 256
// bytes per step, the same algebra lane by lane, then collapses the lanes
// into one accumulator for the 128-bit tail.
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

// The pair of constants that folds a 128-bit value over s bits: low
// quadword for H, high for L.
struct fold_pair {
    uint64_t h, l;
};
constexpr fold_pair fold_over(unsigned s) { return {k(s + 64), k(s)}; }

constexpr fold_pair FOLD_128 = fold_over(128), FOLD_256 = fold_over(256),
                    FOLD_384 = fold_over(384), FOLD_512 = fold_over(512),
                    FOLD_2048 = fold_over(2048);
// The final reduction: H x^96 as H * k(96); then the top 32 bits times
// x^64 mod P, reflected over 33 bits so that the product lands in the low
// quadword.
constexpr uint64_t K_96 = k(96), K_64_33 = uint64_t{crc32_xpow(64)} << 1;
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

CLMUL_INLINE __m128i pair(fold_pair f) { return _mm_set_epi64x(ll(f.l), ll(f.h)); }

CLMUL_INLINE __m128i one(uint64_t v) { return _mm_cvtsi64_si128(ll(v)); }

CLMUL_INLINE __m128i load(const uint8_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// x folded over the distance of kk, plus y.
CLMUL_INLINE __m128i fold(__m128i x, __m128i kk, __m128i y)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, kk, 0x00),
                                       _mm_clmulepi64_si128(x, kk, 0x11)),
                         y);
}

// The register after the message whose bytes so far fold to x, followed by
// len more bytes at p, which end at p + len with at least 16 bytes of the
// message before p + len.
CLMUL_INLINE uint32_t finish(__m128i x, const uint8_t *p, size_t len)
{
    const __m128i f128 = pair(FOLD_128);
    for (; len >= 16; p += 16, len -= 16)
        x = fold(x, f128, load(p));
    if (len > 0) {
        const __m128i up = load(SHIFT + len), down = load(SHIFT + 16 + len);
        // The first len bytes of x, moved up to the end.
        const __m128i head = _mm_shuffle_epi8(x, up);
        // Where up is 0x80 (the first 16 - len bytes) the rest of x, moved
        // down; after it the tail, the last len bytes of the message.
        const __m128i rest = _mm_blendv_epi8(load(p + len - 16), _mm_shuffle_epi8(x, down), up);
        x = fold(head, f128, rest);
    }
    // 128 -> 96 bits: H * x^96 + L * x^32 (L moved up by 32 powers, that
    // is 4 bytes down; what lands in the first 4 bytes is never read).
    __m128i s = _mm_xor_si128(_mm_clmulepi64_si128(x, one(K_96), 0x00),
                              _mm_srli_si128(x, 4));
    // 96 -> 64 bits: the top 32 (bits 32..63) times x^64 mod P, plus the
    // low 64, into the low quadword.
    __m128i a = _mm_xor_si128(
        _mm_clmulepi64_si128(_mm_srli_epi64(s, 32), one(K_64_33), 0x00),
        _mm_srli_si128(s, 8));
    // Barrett: q = floor(A_hi * mu / x^32), the register = A_lo + q * P.
    const __m128i lo32 = _mm_cvtsi32_si128(-1);
    __m128i q = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(a, lo32),
                                                   one(MU), 0x00),
                              lo32);
    a = _mm_xor_si128(a, _mm_clmulepi64_si128(q, one(POLY), 0x00));
    return static_cast<uint32_t>(_mm_extract_epi32(a, 1));
}

// The 128-bit engine from len >= 16.
CLMUL_INLINE uint32_t clmul_update(uint32_t c, const uint8_t *p, size_t len)
{
    __m128i x = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(c)));
    p += 16;
    len -= 16;
    if (len >= 48) {
        __m128i x1 = load(p), x2 = load(p + 16), x3 = load(p + 32);
        p += 48;
        len -= 48;
        const __m128i f512 = pair(FOLD_512);
        for (; len >= 64; p += 64, len -= 64) {
            x = fold(x, f512, load(p));
            x1 = fold(x1, f512, load(p + 16));
            x2 = fold(x2, f512, load(p + 32));
            x3 = fold(x3, f512, load(p + 48));
        }
        x = _mm_xor_si128(fold(x, pair(FOLD_384), fold(x1, pair(FOLD_256), x3)),
                          fold(x2, pair(FOLD_128), _mm_setzero_si128()));
    }
    return finish(x, p, len);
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

}  // namespace

CLMUL_TARGET uint32_t crc32_clmul_update(uint32_t c, const uint8_t *p, size_t len)
{
    if (len < 16)
        return crc32_slice16_update(c, p, len);
    return clmul_update(c, p, len);
}

VPCLMUL512_TARGET uint32_t crc32_vpclmul512_update(uint32_t c, const uint8_t *p, size_t len)
{
    if (len < 256)
        return crc32_clmul_update(c, p, len);
    __m512i x0 = _mm512_xor_si512(load512(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(int(c))));
    __m512i x1 = load512(p + 64), x2 = load512(p + 128), x3 = load512(p + 192);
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
    const __m512i f512 = pair512(FOLD_512);
    __m512i x = fold512(x0, pair512(fold_over(1536)), fold512(x1, pair512(fold_over(1024)), x3));
    x = fold512(x2, f512, x);
    // Its four lanes into one: lane i over 48 - 16 i bytes.
    const fold_pair l0 = FOLD_384, l1 = FOLD_256, l2 = FOLD_128;
    const __m512i lanes =
        _mm512_set_epi64(0, 0, ll(l2.l), ll(l2.h), ll(l1.l), ll(l1.h), ll(l0.l), ll(l0.h));
    const __m512i folded = _mm512_xor_si512(_mm512_clmulepi64_epi128(x, lanes, 0x00),
                                            _mm512_clmulepi64_epi128(x, lanes, 0x11));
    // Lane 3 is multiplied by zero: add it as it is.  The masked extracts
    // spare GCC 12 a false uninitialised-value warning.
    const __m512i all = _mm512_mask_xor_epi64(folded, 0xC0, folded, x);
    const __m256i h = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xF, all, 0),
                                       _mm512_maskz_extracti64x4_epi64(0xF, all, 1));
    const __m128i y = _mm_xor_si128(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    return finish(y, p, len);
}
