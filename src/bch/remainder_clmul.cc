// The carry-less multiply engine for the group remainders (PCLMULQDQ).
//
// CRC folding ("Fast CRC Computation for Generic Polynomials Using PCLMULQDQ
// Instruction", Gopal et al., Intel 2009) in the non-reflected bit order,
// here modulo each P'_k of degree 64 (see remainder_fast.h):
//
// - The block is cut from its end into 16-byte chunks; the 1..15 bytes left
//   at its front form a first chunk padded with leading zeros, which do not
//   change the polynomial.  Each chunk is byte-reversed so that, as a 128-bit
//   integer, bit 127 is its first bit.
// - An accumulator A of degree < 128 with A = W mod P' takes the next chunk C
//   as A * x^128 + C = hi(A) * x^192 + lo(A) * x^128 + C, that is two
//   carry-less products by the constants x^192 and x^128 mod P' and two XORs.
// - Few groups leave the multiplier idle while one chain waits: then each
//   group runs LANES accumulators over interleaved chunks, folding by
//   x^(128 * LANES), and joins them at the end.
// - The padding bits are the lowest bits of the last chunk: XORing them out
//   of A turns W into W'.  Finally x^64 * A = hi(A) * x^128 + lo(A) * x^64 is
//   reduced modulo P' = x^64 + p by Barrett's method with
//   mu = floor(x^128 / P') = x^64 + u:  q = hi + hi64(hi * u),
//   rem = lo64(R) xor lo64(q * p).
// - Sixteen 128-bit registers hold at most about eight groups' accumulators
//   and constants; more groups run in passes of eight over the block, which
//   is still in cache for the second pass.
// Compiled for the instructions on these functions only; the caller checks
// the processor first.
#include <cpuid.h>
#include <immintrin.h>

#include <array>
#include <cstring>
#include <utility>

#include "bch/remainder_fast.h"

#define CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

namespace {

CLMUL_TARGET inline __m128i byte_reverse(__m128i v)
{
    return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

CLMUL_TARGET inline __m128i load_chunk(const uint8_t *p)
{
    return byte_reverse(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// A * x^(128 i) with K = (x^(128 i + 64), x^(128 i)) in (high, low) lanes.
CLMUL_TARGET inline __m128i fold(__m128i a, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00));
}

CLMUL_TARGET inline __m128i fold_constant(const bch_fast_remainder *fr, int k, int distance)
{
    return _mm_set_epi64x(static_cast<long long>(fr->fold[k][2 * distance - 1]),
                          static_cast<long long>(fr->fold[k][2 * distance - 2]));
}

// x^64 * a mod P'_k.
CLMUL_TARGET inline uint64_t finish(const bch_fast_remainder *fr, int k, __m128i a)
{
    __m128i c = _mm_set_epi64x(static_cast<long long>(fr->barrett[k]),
                               static_cast<long long>(fr->fold[k][0]));
    // R = hi(a) * (x^128 mod P') + lo(a) * x^64.
    __m128i r = _mm_xor_si128(_mm_clmulepi64_si128(a, c, 0x01), _mm_slli_si128(a, 8));
    __m128i q = _mm_xor_si128(_mm_clmulepi64_si128(r, c, 0x11), r);  // hi64 is q
    __m128i p = _mm_set_epi64x(0, static_cast<long long>(fr->poly[k]));
    __m128i qp = _mm_clmulepi64_si128(q, p, 0x01);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_xor_si128(r, qp)));
}

// rem[k0 .. k0 + G - 1].
template <int G, int LANES>
CLMUL_TARGET void remainder_groups(const bch_fast_remainder *fr, int k0, const uint8_t *block,
                                   uint64_t len, uint64_t *rem)
{
    const uint64_t head = len % 16;
    __m128i first = _mm_setzero_si128();
    if (head != 0) {
        alignas(16) uint8_t buf[16] = {};
        std::memcpy(buf + 16 - head, block, head);
        first = load_chunk(buf);
    }
    const uint8_t *p = block + head;
    const uint64_t chunks = (len - head) / 16;

    __m128i k1[G];
    for (int k = 0; k < G; ++k)
        k1[k] = fold_constant(fr, k0 + k, 1);
    __m128i v[G];
    uint64_t i = 0;
    if (chunks >= uint64_t(LANES)) {
        __m128i kl[G];
        __m128i acc[G][LANES];
        for (int k = 0; k < G; ++k) {
            kl[k] = fold_constant(fr, k0 + k, LANES);
            for (int j = 0; j < LANES; ++j)
                acc[k][j] = load_chunk(p + 16 * j);
            acc[k][0] = _mm_xor_si128(acc[k][0], fold(first, k1[k]));
        }
        for (i = LANES; i + LANES <= chunks; i += LANES) {
            __m128i c[LANES];
            for (int j = 0; j < LANES; ++j)
                c[j] = load_chunk(p + 16 * (i + j));
            for (int k = 0; k < G; ++k)
                for (int j = 0; j < LANES; ++j)
                    acc[k][j] = _mm_xor_si128(fold(acc[k][j], kl[k]), c[j]);
        }
        for (int k = 0; k < G; ++k) {
            v[k] = acc[k][0];
            for (int j = 1; j < LANES; ++j)
                v[k] = _mm_xor_si128(fold(v[k], k1[k]), acc[k][j]);
        }
    } else {
        for (int k = 0; k < G; ++k)
            v[k] = first;
    }
    for (; i < chunks; ++i) {
        __m128i c = load_chunk(p + 16 * i);
        for (int k = 0; k < G; ++k)
            v[k] = _mm_xor_si128(fold(v[k], k1[k]), c);
    }
    const __m128i padding =
        _mm_cvtsi64_si128(static_cast<long long>(block[len - 1] & ((1u << fr->pad) - 1u)));
    for (int k = 0; k < G; ++k)
        rem[k0 + k] = finish(fr, k0 + k, _mm_xor_si128(v[k], padding));
}

template <int G>
constexpr int lanes_for() { return G == 1 ? 4 : G <= 3 ? 2 : 1; }

constexpr int PASS_GROUPS = 8;

using pass_fn = void (*)(const bch_fast_remainder *, int, const uint8_t *, uint64_t, uint64_t *);

template <size_t... I>
constexpr auto make_table(std::index_sequence<I...>)
{
    return std::array<pass_fn, sizeof...(I)>{
        &remainder_groups<int(I) + 1, lanes_for<int(I) + 1>()>...};
}

const auto by_groups = make_table(std::make_index_sequence<PASS_GROUPS>{});

}  // namespace

void bch_group_remainder_clmul(const bch_fast_remainder *fr, const uint8_t *block, uint64_t len,
                               uint64_t *rem)
{
    for (int k0 = 0; k0 < fr->groups; k0 += PASS_GROUPS) {
        int g = fr->groups - k0 < PASS_GROUPS ? fr->groups - k0 : PASS_GROUPS;
        by_groups[g - 1](fr, k0, block, len, rem);
    }
}

bool bch_cpu_has_clmul()
{
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    return (ecx & bit_PCLMUL) && (ecx & bit_SSE4_1) && (ecx & bit_SSSE3);
}
