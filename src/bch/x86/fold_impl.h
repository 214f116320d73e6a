// The narrow carry-less fold, written once for vectors of 16, 32 or 64 bytes
// and included by remainder_clmul.cc once per instruction set (as
// libdeflate's x86 CRC-32 template is).  Before each inclusion the includer
// opens a namespace and defines FOLD_VL (16, 32 or 64) and FOLD_TARGET (the
// target attribute of every function here); both are undefined at the end
// (FOLD_INLINE, defined here, is undefined here).
//
// The algorithm, modulo each P'_k of degree 64 (remainder_fast.h):
// - A block is cut from its end into 16-byte chunks; the 1..15 bytes left at
//   its front form a first chunk padded with leading zeros.  Each chunk is
//   byte-reversed into a 128-bit lane, so that bit 127 is its first bit.
// - An accumulator A of degree < 128 takes the chunk d places later as
//   A * x^(128 d) + C = hi(A) * x^(128 d + 64) + lo(A) * x^(128 d) + C,
//   two carry-less products by the constants x^(128 d + 64) and x^(128 d)
//   mod P' (fold[k] of the group) and two XORs.
// - A vector holds L = FOLD_VL / 16 consecutive chunks, one per lane; A such
//   accumulators run over interleaved vectors, folding by d = A * L, so
//   that A * L chains overlap.  At the end the accumulators are folded into
//   one and its lanes into one 128-bit value, each lane by its distance from
//   the end.
// - The padding bits are the lowest bits of the last chunk; XORing them out
//   turns W into W'.  Finally x^64 * A = hi(A) * x^128 + lo(A) * x^64 is
//   reduced modulo P' = x^64 + p by Barrett's method with
//   mu = floor(x^128 / P') = x^64 + u:  q = hi + hi64(hi * u),
//   rem = lo64(R) xor lo64(q * p).  Done lane by lane, the same steps reduce
//   L blocks at once, which is how short blocks are checked in batches.

#if FOLD_VL == 16
using vec = __m128i;
#elif FOLD_VL == 32
using vec = __m256i;
#elif FOLD_VL == 64
using vec = __m512i;
#else
#error "FOLD_VL must be 16, 32 or 64"
#endif

constexpr int LANES = FOLD_VL / 16;

FOLD_TARGET inline __m128i reverse_mask128()
{
    return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

FOLD_TARGET inline __m128i load128(const uint8_t *p)
{
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)),
                            reverse_mask128());
}

// hi(a) * hi(k) + lo(a) * lo(k): a * x^(128 d) mod P' for k = fold(d).
FOLD_TARGET inline __m128i fold128(__m128i a, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00));
}

FOLD_TARGET inline __m128i constant128(uint64_t hi, uint64_t lo)
{
    return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}

// The fold constant of group k for d chunks (1 <= d <= BCH_FOLD_MAX); d = 0
// gives (x^64 mod P', 1), which maps a to a value congruent to it.
FOLD_TARGET inline __m128i fold_constant128(const bch_fast_remainder *fr, int k, int d)
{
    if (d == 0)
        return constant128(fr->poly[k], 1);
    return constant128(fr->fold[k][2 * d - 1], fr->fold[k][2 * d - 2]);
}

#if FOLD_VL == 16
FOLD_TARGET inline vec vload(const uint8_t *p) { return load128(p); }
FOLD_TARGET inline vec vxor(vec a, vec b) { return _mm_xor_si128(a, b); }
FOLD_TARGET inline vec vfold_add(vec a, vec k, vec c) { return _mm_xor_si128(fold128(a, k), c); }
FOLD_TARGET inline vec vbroadcast(__m128i k) { return k; }
FOLD_TARGET inline vec vfrom128(__m128i a) { return a; }
FOLD_TARGET inline __m128i vsum_lanes(vec a) { return a; }
FOLD_TARGET inline vec vclmul00(vec a, vec b) { return _mm_clmulepi64_si128(a, b, 0x00); }
FOLD_TARGET inline vec vclmul01(vec a, vec b) { return _mm_clmulepi64_si128(a, b, 0x01); }
FOLD_TARGET inline vec vclmul11(vec a, vec b) { return _mm_clmulepi64_si128(a, b, 0x11); }
FOLD_TARGET inline vec vshl64(vec a) { return _mm_slli_si128(a, 8); }
FOLD_TARGET inline vec vand(vec a, vec b) { return _mm_and_si128(a, b); }
// One bit per lane: whether the low 64 bits of the lane are nonzero.
FOLD_TARGET inline uint32_t vnonzero_low(vec a) { return _mm_cvtsi128_si64(a) != 0; }
FOLD_TARGET inline vec vgather(const uint8_t *p, uint64_t) { return load128(p); }
#elif FOLD_VL == 32
FOLD_TARGET inline vec vload(const uint8_t *p)
{
    const __m256i mask = _mm256_broadcastsi128_si256(reverse_mask128());
    return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), mask);
}
FOLD_TARGET inline vec vxor(vec a, vec b) { return _mm256_xor_si256(a, b); }
FOLD_TARGET inline vec vfold_add(vec a, vec k, vec c)
{
    const __m256i hi = _mm256_clmulepi64_epi128(a, k, 0x11);
    const __m256i lo = _mm256_clmulepi64_epi128(a, k, 0x00);
    return _mm256_xor_si256(_mm256_xor_si256(hi, lo), c);
}
FOLD_TARGET inline vec vbroadcast(__m128i k) { return _mm256_broadcastsi128_si256(k); }
FOLD_TARGET inline vec vfrom128(__m128i a) { return _mm256_zextsi128_si256(a); }
FOLD_TARGET inline __m128i vsum_lanes(vec a)
{
    return _mm_xor_si128(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
}
FOLD_TARGET inline vec vclmul00(vec a, vec b) { return _mm256_clmulepi64_epi128(a, b, 0x00); }
FOLD_TARGET inline vec vclmul01(vec a, vec b) { return _mm256_clmulepi64_epi128(a, b, 0x01); }
FOLD_TARGET inline vec vclmul11(vec a, vec b) { return _mm256_clmulepi64_epi128(a, b, 0x11); }
FOLD_TARGET inline vec vshl64(vec a) { return _mm256_bslli_epi128(a, 8); }
FOLD_TARGET inline vec vand(vec a, vec b) { return _mm256_and_si256(a, b); }
FOLD_TARGET inline uint32_t vnonzero_low(vec a)
{
    // Lanes' low quadwords are elements 0 and 2.
    const __m256i eq = _mm256_cmpeq_epi64(a, _mm256_setzero_si256());
    const int zero = _mm256_movemask_pd(_mm256_castsi256_pd(eq));
    return (~zero & 1) | ((~zero >> 1) & 2);
}
// Chunks at p and p + stride, one per lane.
FOLD_TARGET inline vec vgather(const uint8_t *p, uint64_t stride)
{
    return _mm256_inserti128_si256(_mm256_zextsi128_si256(load128(p)), load128(p + stride), 1);
}
#else
FOLD_TARGET inline vec vload(const uint8_t *p)
{
    const __m512i mask = _mm512_maskz_broadcast_i32x4(0xFFFF, reverse_mask128());
    return _mm512_shuffle_epi8(_mm512_loadu_si512(p), mask);
}
FOLD_TARGET inline vec vxor(vec a, vec b) { return _mm512_xor_si512(a, b); }
FOLD_TARGET inline vec vfold_add(vec a, vec k, vec c)
{
    // 0x96: the XOR of all three operands.
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(a, k, 0x11),
                                     _mm512_clmulepi64_epi128(a, k, 0x00), c, 0x96);
}
FOLD_TARGET inline vec vbroadcast(__m128i k) { return _mm512_maskz_broadcast_i32x4(0xFFFF, k); }
FOLD_TARGET inline vec vfrom128(__m128i a) { return _mm512_zextsi128_si512(a); }
FOLD_TARGET inline __m128i vsum_lanes(vec a)
{
    // The masked extracts spare GCC 12 a false uninitialised-value warning.
    const __m256i h = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xF, a, 0),
                                       _mm512_maskz_extracti64x4_epi64(0xF, a, 1));
    return _mm_xor_si128(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}
FOLD_TARGET inline vec vclmul00(vec a, vec b) { return _mm512_clmulepi64_epi128(a, b, 0x00); }
FOLD_TARGET inline vec vclmul01(vec a, vec b) { return _mm512_clmulepi64_epi128(a, b, 0x01); }
FOLD_TARGET inline vec vclmul11(vec a, vec b) { return _mm512_clmulepi64_epi128(a, b, 0x11); }
FOLD_TARGET inline vec vshl64(vec a) { return _mm512_bslli_epi128(a, 8); }
FOLD_TARGET inline vec vand(vec a, vec b) { return _mm512_and_si512(a, b); }
FOLD_TARGET inline uint32_t vnonzero_low(vec a)
{
    // Quadword bits 0, 2, 4, 6 are the lanes' low halves.
    const uint32_t q = _mm512_test_epi64_mask(a, a);
    return (q & 1) | ((q >> 1) & 2) | ((q >> 2) & 4) | ((q >> 3) & 8);
}
FOLD_TARGET inline vec vgather(const uint8_t *p, uint64_t stride)
{
    __m512i v = _mm512_zextsi128_si512(load128(p));
    v = _mm512_inserti32x4(v, load128(p + stride), 1);
    v = _mm512_inserti32x4(v, load128(p + 2 * stride), 2);
    return _mm512_inserti32x4(v, load128(p + 3 * stride), 3);
}
#endif

FOLD_TARGET inline vec vzero()
{
#if FOLD_VL == 16
    return _mm_setzero_si128();
#elif FOLD_VL == 32
    return _mm256_setzero_si256();
#else
    return _mm512_setzero_si512();
#endif
}

// The fold constants of group k by which the lanes of a vector r chunks
// before the end of a block are folded to it: lane l by L - 1 - l + r.
FOLD_TARGET inline vec vlane_constants(const bch_fast_remainder *fr, int k, int r)
{
#if FOLD_VL == 16
    return fold_constant128(fr, k, r);
#elif FOLD_VL == 32
    return _mm256_inserti128_si256(_mm256_zextsi128_si256(fold_constant128(fr, k, r + 1)),
                                   fold_constant128(fr, k, r), 1);
#else
    __m512i kl = _mm512_zextsi128_si512(fold_constant128(fr, k, r + 3));
    kl = _mm512_inserti32x4(kl, fold_constant128(fr, k, r + 2), 1);
    kl = _mm512_inserti32x4(kl, fold_constant128(fr, k, r + 1), 2);
    return _mm512_inserti32x4(kl, fold_constant128(fr, k, r), 3);
#endif
}

// The Barrett constants of group k, (u, x^128 mod P'), and p in the low lane.
FOLD_TARGET inline __m128i barrett_constant128(const bch_fast_remainder *fr, int k)
{
    return constant128(fr->barrett[k], fr->fold[k][0]);
}

// x^64 * a mod P'_k in the low quadword of each lane (the high one is junk).
FOLD_TARGET inline vec vfinish(vec a, vec c, vec p)
{
    // R = hi(a) * (x^128 mod P') + lo(a) * x^64.
    const vec r = vxor(vclmul01(a, c), vshl64(a));
    const vec q = vxor(vclmul11(r, c), r);  // hi64 is q
    return vxor(r, vclmul01(q, p));
}

FOLD_TARGET inline uint64_t finish128(const bch_fast_remainder *fr, int k, __m128i a)
{
#if FOLD_VL == 16
    const __m128i r = vfinish(a, barrett_constant128(fr, k), constant128(0, fr->poly[k]));
#else
    const __m128i c = barrett_constant128(fr, k);
    const __m128i p = constant128(0, fr->poly[k]);
    const __m128i rr = _mm_xor_si128(_mm_clmulepi64_si128(a, c, 0x01), _mm_slli_si128(a, 8));
    const __m128i q = _mm_xor_si128(_mm_clmulepi64_si128(rr, c, 0x11), rr);
    const __m128i r = _mm_xor_si128(rr, _mm_clmulepi64_si128(q, p, 0x01));
#endif
    return static_cast<uint64_t>(_mm_cvtsi128_si64(r));
}

// The 1..15 head bytes of a block of at least 16 bytes as a chunk with
// leading zeros, from one load of the block's first 16 bytes: lane byte i
// takes block byte head - 1 - i, and bytes i >= head are cleared.
FOLD_TARGET inline __m128i load_head(const uint8_t *block, uint64_t head)
{
    alignas(16) static constexpr int8_t masks[16][16] = {
#define HEAD_ROW(h) \
    {(h) > 0 ? (h) - 1 : -128,  (h) > 1 ? (h) - 2 : -128,  (h) > 2 ? (h) - 3 : -128,  \
     (h) > 3 ? (h) - 4 : -128,  (h) > 4 ? (h) - 5 : -128,  (h) > 5 ? (h) - 6 : -128,  \
     (h) > 6 ? (h) - 7 : -128,  (h) > 7 ? (h) - 8 : -128,  (h) > 8 ? (h) - 9 : -128,  \
     (h) > 9 ? (h) - 10 : -128, (h) > 10 ? (h) - 11 : -128, (h) > 11 ? (h) - 12 : -128, \
     (h) > 12 ? (h) - 13 : -128, (h) > 13 ? (h) - 14 : -128, (h) > 14 ? (h) - 15 : -128, -128}
        HEAD_ROW(0),  HEAD_ROW(1),  HEAD_ROW(2),  HEAD_ROW(3),  HEAD_ROW(4),  HEAD_ROW(5),
        HEAD_ROW(6),  HEAD_ROW(7),  HEAD_ROW(8),  HEAD_ROW(9),  HEAD_ROW(10), HEAD_ROW(11),
        HEAD_ROW(12), HEAD_ROW(13), HEAD_ROW(14), HEAD_ROW(15),
#undef HEAD_ROW
    };
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block)),
                            _mm_load_si128(reinterpret_cast<const __m128i *>(masks[head])));
}

// The first chunk of a block: its head with leading zeros (zero when the
// length is a multiple of 16).
FOLD_TARGET inline __m128i first_chunk(const uint8_t *block, uint64_t len)
{
    const uint64_t head = len % 16;
    if (head == 0)
        return _mm_setzero_si128();
    if (len >= 16)
        return load_head(block, head);
    alignas(16) uint8_t buf[16] = {};
    std::memcpy(buf + 16 - head, block, head);
    return load128(buf);
}

// fold_groups' steps, kept in its loop: as calls they would pass their
// vectors through memory.
#define FOLD_INLINE FOLD_TARGET inline __attribute__((always_inline))

// The padding bits of a block whose last byte is last, as the chunk that
// XORed into the last one clears them (W into W').
FOLD_INLINE __m128i padding128(const bch_fast_remainder *fr, uint8_t last)
{
    return _mm_cvtsi64_si128(static_cast<long long>(last & ((1u << fr->pad) - 1u)));
}

// The first part of fold_groups' vector form: A accumulators per group over
// interleaved vectors, started by the block's first A vectors after the
// head (the head folded into the first), each folding by d = A * LANES
// chunks over the block's whole steps of that many.  Returns the chunks
// after the head that they hold.
template <int G, int A>
FOLD_INLINE uint64_t fold_steps(const bch_fast_remainder *fr, int k0, const uint8_t *p,
                                uint64_t chunks, uint64_t head, __m128i first,
                                const __m128i *k1, vec (*acc)[A])
{
    constexpr int D = A * LANES;
    vec kd[G];
#pragma GCC unroll 16
    for (int k = 0; k < G; ++k) {
        kd[k] = vbroadcast(fold_constant128(fr, k0 + k, D));
#pragma GCC unroll 16
        for (int j = 0; j < A; ++j)
            acc[k][j] = vload(p + FOLD_VL * j);
        if (head != 0)
            acc[k][0] = vxor(acc[k][0], vfrom128(fold128(first, k1[k])));
    }
    uint64_t i = D;
    for (; i + D <= chunks; i += D) {
        vec c[A];
#pragma GCC unroll 16
        for (int j = 0; j < A; ++j)
            c[j] = vload(p + 16 * i + FOLD_VL * j);
#pragma GCC unroll 16
        for (int k = 0; k < G; ++k)
#pragma GCC unroll 16
            for (int j = 0; j < A; ++j)
                acc[k][j] = vfold_add(acc[k][j], kd[k], c[j]);
    }
    return i;
}

// The rest of the vector form, from chunk i on: accumulator j is LANES
// chunks ahead of j + 1, so they are folded into the first, which goes on
// over the whole vectors left; then lane l is LANES - 1 - l + r chunks from
// the end, r the chunks left, which are added each by its own distance (no
// chain of r folds), and v[k] is congruent to the block's chunks.
template <int G, int A>
FOLD_INLINE void fold_rest(const bch_fast_remainder *fr, int k0, const uint8_t *p,
                           uint64_t chunks, uint64_t i, const vec (*acc)[A], __m128i *v)
{
    vec a[G], kl[G];
#pragma GCC unroll 16
    for (int k = 0; k < G; ++k) {
        kl[k] = vbroadcast(fold_constant128(fr, k0 + k, LANES));
        a[k] = acc[k][0];
#pragma GCC unroll 16
        for (int j = 1; j < A; ++j)
            a[k] = vfold_add(a[k], kl[k], acc[k][j]);
    }
    for (; i + LANES <= chunks; i += LANES) {
        const vec c = vload(p + 16 * i);
#pragma GCC unroll 16
        for (int k = 0; k < G; ++k)
            a[k] = vfold_add(a[k], kl[k], c);
    }
    const uint64_t r = chunks - i;
#pragma GCC unroll 16
    for (int k = 0; k < G; ++k) {
        v[k] = vsum_lanes(vfold_add(a[k], vlane_constants(fr, k0 + k, int(r)), vzero()));
        for (uint64_t c = 0; c + 1 < r; ++c) {
            const __m128i kc = fold_constant128(fr, k0 + k, int(r - 1 - c));
            v[k] = _mm_xor_si128(v[k], fold128(load128(p + 16 * (i + c)), kc));
        }
        if (r != 0)
            v[k] = _mm_xor_si128(v[k], load128(p + 16 * (chunks - 1)));
    }
}

// rem[k0 .. k0 + G - 1] of one block, A accumulators per group: the vector
// form where the block has a step of A * LANES chunks, else (and for the
// 128-bit engine's single accumulator) one 128-bit fold per chunk; then the
// padding cleared and the reduction.
template <int G, int A>
FOLD_TARGET void fold_groups(const bch_fast_remainder *fr, int k0, const uint8_t *block,
                             uint64_t len, uint64_t *rem)
{
    constexpr int D = A * LANES;  // chunks per step
    static_assert(D <= BCH_FOLD_MAX);
    const uint64_t head = len % 16;
    const __m128i first = first_chunk(block, len);
    const uint8_t *p = block + head;
    const uint64_t chunks = (len - head) / 16;

    __m128i k1[G];
#pragma GCC unroll 16
    for (int k = 0; k < G; ++k)
        k1[k] = fold_constant128(fr, k0 + k, 1);
    __m128i v[G];
    uint64_t i = 0;
    if (D > 1 && chunks >= uint64_t(D)) {
        vec acc[G][A];
        i = fold_steps<G, A>(fr, k0, p, chunks, head, first, k1, acc);
        fold_rest<G, A>(fr, k0, p, chunks, i, acc, v);
        i = chunks;
    } else if (head == 0) {
        // No head: the first chunk starts the accumulators as it is.
        const __m128i c = load128(p);
#pragma GCC unroll 16
        for (int k = 0; k < G; ++k)
            v[k] = c;
        i = 1;
    } else {
#pragma GCC unroll 16
        for (int k = 0; k < G; ++k)
            v[k] = first;
    }
    for (; i < chunks; ++i) {
        const __m128i c = load128(p + 16 * i);
#pragma GCC unroll 16
        for (int k = 0; k < G; ++k)
            v[k] = _mm_xor_si128(fold128(v[k], k1[k]), c);
    }
    const __m128i padding = padding128(fr, block[len - 1]);
#pragma GCC unroll 16
    for (int k = 0; k < G; ++k)
        rem[k0 + k] = finish128(fr, k0 + k, _mm_xor_si128(v[k], padding));
}

template <int G>
constexpr int accumulators()
{
#if FOLD_VL == 64
    return G == 1 ? 4 : G <= 2 ? 4 : G <= 4 ? 2 : 1;
#else
    return G == 1 ? 4 : G <= 3 ? 2 : 1;
#endif
}

using pass_fn = void (*)(const bch_fast_remainder *, int, const uint8_t *, uint64_t, uint64_t *);

template <size_t... I>
constexpr auto make_pass_table(std::index_sequence<I...>)
{
    return std::array<pass_fn, sizeof...(I)>{
        &fold_groups<int(I) + 1, accumulators<int(I) + 1>()>...};
}

constexpr int PASS_GROUPS = 8;
const auto fold_by_groups = make_pass_table(std::make_index_sequence<PASS_GROUPS>{});

// Every group of one block, in passes of up to PASS_GROUPS groups (the block
// stays in cache for the next pass).
FOLD_TARGET inline void fold_all_groups(const bch_fast_remainder *fr, const uint8_t *block,
                                        uint64_t len, uint64_t *rem)
{
    // One chunk of one group (code 1's blocks): only the final reduction.
    if (len <= 16 && fr->groups == 1) {
        const __m128i v = len == 16 ? load128(block) : first_chunk(block, len);
        rem[0] = finish128(fr, 0, _mm_xor_si128(v, padding128(fr, block[len - 1])));
        return;
    }
    for (int k0 = 0; k0 < fr->groups; k0 += PASS_GROUPS) {
        const int g = fr->groups - k0 < PASS_GROUPS ? fr->groups - k0 : PASS_GROUPS;
        fold_by_groups[g - 1](fr, k0, block, len, rem);
    }
}

// Chunk c (after the head) of the LANES blocks of vector n of a batch.
FOLD_TARGET inline vec batch_chunk(const uint8_t *base, uint64_t len, int n, uint64_t c)
{
    const uint8_t *p = base + uint64_t(n) * LANES * len + len % 16 + 16 * c;
    return len == 16 ? vload(p) : vgather(p, len);
}

// Writes the low quadword of each lane of v, block l of the lanes, to
// rem[(first + l) * groups + k], without a round trip through memory (a
// vector store read back in quadwords stalls).
FOLD_TARGET inline void store_lanes(vec v, uint64_t *rem, uint64_t first, int groups, int k)
{
    uint64_t *r = rem + first * uint64_t(groups) + uint64_t(k);
#if FOLD_VL == 16
    r[0] = static_cast<uint64_t>(_mm_cvtsi128_si64(v));
#elif FOLD_VL == 32
    r[0] = static_cast<uint64_t>(_mm256_extract_epi64(v, 0));
    r[groups] = static_cast<uint64_t>(_mm256_extract_epi64(v, 2));
#else
    if (groups == 1) {
        _mm512_mask_compressstoreu_epi64(r, 0x55, v);
        return;
    }
    r[0] = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm512_maskz_extracti32x4_epi32(0xF, v, 0)));
    r[groups] = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm512_maskz_extracti32x4_epi32(0xF, v, 1)));
    r[2 * groups] =
        static_cast<uint64_t>(_mm_cvtsi128_si64(_mm512_maskz_extracti32x4_epi32(0xF, v, 2)));
    r[3 * groups] =
        static_cast<uint64_t>(_mm_cvtsi128_si64(_mm512_maskz_extracti32x4_epi32(0xF, v, 3)));
#endif
}

// Short blocks in batches: NB vectors of LANES blocks each, lane l of vector
// n holding block n * LANES + l of the batch.  Each lane folds its own
// block's chunks and reduces them, with only the final reduction per block.
// Returns a bit per block whose remainder is nonzero in any group, and
// writes the remainders of those blocks (block i's rem_k at
// rem[i * groups + k]; others' may be written too).
// Needs 16 <= len <= 16 * BCH_BATCH_CHUNKS.
template <int NB>
FOLD_TARGET uint64_t batch_short(const bch_fast_remainder *fr, const uint8_t *base, uint64_t len,
                                 uint64_t *rem)
{
    const uint64_t head = len % 16;
    const uint64_t chunks = len / 16;
    // The padding bits are the low bits of each lane's last byte.
    const vec keep = vbroadcast(
        _mm_set_epi64x(-1, static_cast<long long>(~uint64_t{0} << fr->pad)));
    vec last[NB], heads[NB];
#pragma GCC unroll 16
    for (int n = 0; n < NB; ++n) {
        last[n] = vand(batch_chunk(base, len, n, chunks - 1), keep);
        if (head != 0) {
#if FOLD_VL == 16
            heads[n] = load_head(base + uint64_t(n) * len, head);
#elif FOLD_VL == 32
            const uint8_t *b = base + uint64_t(n) * 2 * len;
            heads[n] = _mm256_inserti128_si256(_mm256_zextsi128_si256(load_head(b, head)),
                                               load_head(b + len, head), 1);
#else
            const uint8_t *b = base + uint64_t(n) * 4 * len;
            __m512i h = _mm512_zextsi128_si512(load_head(b, head));
            h = _mm512_inserti32x4(h, load_head(b + len, head), 1);
            h = _mm512_inserti32x4(h, load_head(b + 2 * len, head), 2);
            heads[n] = _mm512_inserti32x4(h, load_head(b + 3 * len, head), 3);
#endif
        }
    }
    uint64_t bad = 0;
    for (int k = 0; k < fr->groups; ++k) {
        const vec k1 = vbroadcast(fold_constant128(fr, k, 1));
        const vec c = vbroadcast(barrett_constant128(fr, k));
        const vec p = vbroadcast(constant128(0, fr->poly[k]));
        vec acc[NB];
#pragma GCC unroll 16
        for (int n = 0; n < NB; ++n) {
            const vec c0 = chunks == 1 ? last[n] : batch_chunk(base, len, n, 0);
            acc[n] = head != 0 ? vfold_add(heads[n], k1, c0) : c0;
        }
        for (uint64_t ci = 1; ci < chunks; ++ci)
#pragma GCC unroll 16
            for (int n = 0; n < NB; ++n)
                acc[n] = vfold_add(acc[n], k1,
                                   ci + 1 == chunks ? last[n] : batch_chunk(base, len, n, ci));
#pragma GCC unroll 16
        for (int n = 0; n < NB; ++n) {
            const vec r = vfinish(acc[n], c, p);
            const uint64_t nonzero = vnonzero_low(r);
            bad |= nonzero << (n * LANES);
            // Only flagged blocks' remainders are wanted; with one group a
            // vector of intact blocks needs none.
            if (nonzero != 0 || fr->groups > 1)
                store_lanes(r, rem, uint64_t(n) * LANES, fr->groups, k);
        }
    }
    return bad;
}

// Whether the low quadword of any lane of v is nonzero.
FOLD_TARGET inline bool vany_low(vec v)
{
#if FOLD_VL == 16
    return _mm_cvtsi128_si64(v) != 0;
#elif FOLD_VL == 32
    return !_mm256_testz_si256(v, _mm256_set_epi64x(0, -1, 0, -1));
#else
    return _mm512_mask_test_epi64_mask(0x55, v, v) != 0;
#endif
}

// Blocks of exactly one chunk under one group (code 1's 16-byte blocks), in
// a batch of count blocks, count a multiple of LANES: a vector of LANES
// blocks per step with nothing but the masked load and the final reduction,
// and the remainders stored only for the vectors that hold a damaged block.
// The same outputs as batch_short.
FOLD_TARGET inline uint64_t batch_one_chunk(const bch_fast_remainder *fr, const uint8_t *base,
                                            uint64_t count, uint64_t *rem)
{
    const vec keep = vbroadcast(
        _mm_set_epi64x(-1, static_cast<long long>(~uint64_t{0} << fr->pad)));
    const vec c = vbroadcast(barrett_constant128(fr, 0));
    const vec p = vbroadcast(constant128(0, fr->poly[0]));
    uint64_t bad = 0;
    for (uint64_t i = 0; i < count; i += LANES) {
        const vec r = vfinish(vand(vload(base + 16 * i), keep), c, p);
        if (vany_low(r)) {
            bad |= uint64_t(vnonzero_low(r)) << i;
            store_lanes(r, rem, i, 1, 0);
        }
    }
    return bad;
}

// Longer blocks in batches of NB: each block folds LANES chunks per step
// in one accumulator per group, and the NB blocks' chains overlap, as do
// their final reductions.  The same outputs as batch_short.  Needs
// len >= 16 * LANES.
template <int NB>
FOLD_TARGET uint64_t batch_long(const bch_fast_remainder *fr, const uint8_t *base, uint64_t len,
                                uint64_t *rem)
{
    const uint64_t head = len % 16;
    const uint64_t chunks = len / 16;
    const uint64_t steps = chunks / LANES;
    const uint64_t tail = chunks % LANES;
    uint64_t bad = 0;
    for (int k = 0; k < fr->groups; ++k) {
        const __m128i k1 = fold_constant128(fr, k, 1);
        const vec kl = vbroadcast(fold_constant128(fr, k, LANES));
#if FOLD_VL != 16
        const vec kr = vlane_constants(fr, k, 0);
#endif
        vec acc[NB];
#pragma GCC unroll 16
        for (int n = 0; n < NB; ++n) {
            const uint8_t *b = base + uint64_t(n) * len;
            acc[n] = vload(b + head);
            if (head != 0)
                acc[n] = vxor(acc[n], vfrom128(fold128(load_head(b, head), k1)));
        }
        for (uint64_t s = 1; s < steps; ++s)
#pragma GCC unroll 16
            for (int n = 0; n < NB; ++n)
                acc[n] = vfold_add(acc[n], kl, vload(base + uint64_t(n) * len + head + FOLD_VL * s));
#pragma GCC unroll 16
        for (int n = 0; n < NB; ++n) {
            const uint8_t *b = base + uint64_t(n) * len;
#if FOLD_VL == 16
            __m128i v = acc[n];
#else
            __m128i v = vsum_lanes(vfold_add(acc[n], kr, vzero()));
#endif
            for (uint64_t c = 0; c < tail; ++c)
                v = _mm_xor_si128(fold128(v, k1), load128(b + head + 16 * (steps * LANES + c)));
            const uint64_t r = finish128(fr, k, _mm_xor_si128(v, padding128(fr, b[len - 1])));
            rem[uint64_t(n) * uint64_t(fr->groups) + uint64_t(k)] = r;
            bad |= uint64_t(r != 0) << n;
        }
    }
    return bad;
}

#undef FOLD_INLINE
