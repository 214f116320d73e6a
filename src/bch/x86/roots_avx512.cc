// The trace splitting's polynomial arithmetic on 512-bit vectors
// (roots_avx512.h).
//
// Everything here is GF(2)-linear in the coefficients' bits, so no product
// goes through the log tables:
// - v alpha^j in every lane is a shift and, for the j bits that fall out,
//   a word from a table of 2^j;
// - squaring modulo Lambda: for f = sum c_j x^j,
//   f^2 = sum_j c_j^2 x^(2j) = sum_k alpha^(2k) W_k with
//   W_k = sum_j bit_k(c_j) (x^(2j) mod Lambda), so Horner's rule in alpha^2
//   over the bits k needs only the W_k.  For 2j < L, x^(2j) is the
//   monomial, so that part of W_k is bit k of c_j placed in lane 2j; the
//   other rows x^(2j) mod Lambda, j >= ceil(L / 2), are summed four at a
//   time from nibble tables, indexed by bit k of four coefficients (one
//   mask instruction gives bit k of every lane);
// - Tr(b x) mod Lambda = sum_s b^(2^s) X_s (X_s = x^(2^s) mod Lambda) the
//   same way, Horner's rule in alpha over the bits of the b^(2^s), with
//   nibble tables of the X_s.
#include "bch/x86/roots_avx512.h"

#include <immintrin.h>

#include "bch/field/gf.h"

#define AVX512_TARGET __attribute__((target("avx512f,avx512bw")))

namespace {

// Multiplication by alpha^j (1 <= j <= 5) in every lane: the lane shifted
// up by j bits, and for the j bits that leave the field their multiple of
// x^m reduced, from a table of 2^j words.  One dependent step for any j,
// which keeps the chains of Horner's rule short.
struct alpha_power {
    __m512i table;  // word t < 2^j: t x^m mod the primitive polynomial
    __m512i mask;   // 2^m - 1 in every lane
    __m128i left, right;  // j and m - j
};

// The words of alpha_power's table for every m <= 16 and j <= 5, built
// once: the root finder asks for them on every locator.
struct power_words {
    alignas(64) uint16_t words[17][6][32];
};

const power_words &all_power_words()
{
    static const power_words table = [] {
        power_words p{};
        for (int m = 7; m <= 16; ++m) {
            const uint32_t prim = bch_prim_poly[m];
            const uint32_t alpha_m = prim & ((1u << m) - 1);  // x^m mod prim
            for (int j = 1; j <= 5; ++j)
                for (uint32_t t = 0; t < (1u << j); ++t)
                    p.words[m][j][t] = uint16_t(gf_mul_bitwise(t, alpha_m, m, prim));
        }
        return p;
    }();
    return table;
}

AVX512_TARGET alpha_power make_power(int j, int m)
{
    return {_mm512_load_si512(all_power_words().words[m][j]),
            _mm512_set1_epi16(short((1u << m) - 1)), _mm_cvtsi32_si128(j),
            _mm_cvtsi32_si128(m - j)};
}

AVX512_TARGET inline __m512i mul_power(__m512i v, const alpha_power &a)
{
    const __m512i low = _mm512_and_si512(_mm512_sll_epi16(v, a.left), a.mask);
    return _mm512_xor_si512(low, _mm512_permutexvar_epi16(_mm512_srl_epi16(v, a.right), a.table));
}

// Bit k of every lane, as a mask.
AVX512_TARGET inline uint32_t bit_plane(__m512i v, int k)
{
    return uint32_t(_mm512_movepi16_mask(_mm512_sll_epi16(v, _mm_cvtsi32_si128(15 - k))));
}

// t[g][v] = the sum of rows[4 g + i] over the set bits i of v (rows past
// count are zero), for the groups g < ceil(count / 4): the others are never
// read.
AVX512_TARGET void nibble_tables(const __m512i *rows, int count, __m512i t[4][16])
{
    for (int g = 0; 4 * g < count; ++g) {
        t[g][0] = _mm512_setzero_si512();
        for (int v = 1; v < 16; ++v) {
            const int i = 4 * g + __builtin_ctz(v);
            const __m512i row = i < count ? rows[i] : _mm512_setzero_si512();
            t[g][v] = _mm512_xor_si512(t[g][v & (v - 1)], row);
        }
    }
}

// The sum over the groups g < G of t[g][nibble g of plane].
template <int G>
AVX512_TARGET inline __m512i nibble_sum(const __m512i t[4][16], uint32_t plane)
{
    if (G == 1)
        return t[0][plane & 15];
    if (G == 2)
        return _mm512_xor_si512(t[0][plane & 15], t[1][(plane >> 4) & 15]);
    const __m512i a = _mm512_xor_si512(t[0][plane & 15], t[1][(plane >> 4) & 15]);
    const __m512i b = G == 3 ? t[2][(plane >> 8) & 15]
                             : _mm512_xor_si512(t[2][(plane >> 8) & 15], t[3][(plane >> 12) & 15]);
    return _mm512_xor_si512(a, b);
}

// The m squarings from x: xs[s] = x^(2^s) mod Lambda for s < m, returned
// x^(2^m) mod Lambda.  Lanes 2j < L of spread hold c_j; the rows
// x^(2j) mod Lambda, j >= h, are in t, G groups of them.  Horner's rule
// takes the bits two at a time, alpha^(4d) (W_2d + alpha^2 W_(2d+1)), so
// that its chain has ceil(m / 2) steps.
template <int G>
AVX512_TARGET __m512i squarings(const __m512i t[4][16], int L, int h, int m, __m512i *xs)
{
    const alpha_power a2 = make_power(2, m), a4 = make_power(4, m);
    const uint32_t lanes = L == 32 ? ~0u : (1u << L) - 1;
    alignas(64) uint16_t idx_spread[32];
    for (int i = 0; i < 32; ++i)
        idx_spread[i] = uint16_t(i / 2);
    const __m512i spread_idx = _mm512_load_si512(idx_spread);
    const __mmask32 even = __mmask32(lanes & 0x55555555u);
    const __m512i one = _mm512_set1_epi16(1);
    __m512i c = _mm512_maskz_set1_epi16(__mmask32(2), 1);  // x
    for (int s = 0; s < m; ++s) {
        xs[s] = c;
        const __m512i spread = _mm512_maskz_permutexvar_epi16(even, spread_idx, c);
        auto w = [&](int k) AVX512_TARGET {
            const __m512i bits =
                _mm512_and_si512(_mm512_srl_epi16(spread, _mm_cvtsi32_si128(k)), one);
            return _mm512_xor_si512(bits, nibble_sum<G>(t, bit_plane(c, k) >> h));
        };
        __m512i acc = _mm512_setzero_si512();
        for (int d = (m - 1) / 2; d >= 0; --d) {
            __m512i digit = w(2 * d);
            if (2 * d + 1 < m)
                digit = _mm512_xor_si512(digit, mul_power(w(2 * d + 1), a2));
            acc = _mm512_xor_si512(mul_power(acc, a4), digit);
        }
        c = acc;
    }
    return c;
}

}  // namespace

AVX512_TARGET bool bch_trace_basis_avx512(const uint32_t *lambda, int L, int m,
                                          bch_trace_vectors *tv)
{
    const alpha_power a1 = make_power(1, m);
    const uint32_t lanes = L == 32 ? ~0u : (1u << L) - 1;

    // alpha^k Lambda_low, Lambda_low = x^L mod Lambda = the coefficients
    // below x^L (the characteristic is 2).
    alignas(64) uint16_t low[32] = {};
    for (int i = 0; i < L; ++i)
        low[i] = uint16_t(lambda[i]);
    __m512i scaled[16];
    scaled[0] = _mm512_load_si512(low);
    for (int k = 1; k < m; ++k)
        scaled[k] = mul_power(scaled[k - 1], a1);

    // rows[j - h] = x^(2j) mod Lambda for j = h .. L - 1, h = ceil(L / 2),
    // by steps of x from x^(L-1): a lane up, and the top coefficient's
    // multiple of Lambda_low.
    const int h = (L + 1) / 2;
    __m512i rows[16];
    alignas(64) uint16_t idx_up[32];
    for (int i = 0; i < 32; ++i)
        idx_up[i] = uint16_t(i == 0 ? 0 : i - 1);
    const __m512i shift_up = _mm512_load_si512(idx_up);
    const __m512i top_lane = _mm512_set1_epi16(short(L - 1));
    __m512i r = _mm512_maskz_set1_epi16(__mmask32(1u << (L - 1)), 1);
    for (int k = L; k <= 2 * L - 2; ++k) {
        const uint32_t top =
            uint32_t(_mm512_cvtsi512_si32(_mm512_permutexvar_epi16(top_lane, r))) & 0xFFFF;
        // Three sums, so that the chain of dependent XORs stays short.
        __m512i part[3] = {
            _mm512_maskz_permutexvar_epi16(__mmask32(lanes & ~1u), shift_up, r),
            _mm512_setzero_si512(), _mm512_setzero_si512()};
        for (int b = 0; b < m; ++b)
            part[b % 3] = _mm512_mask_xor_epi64(part[b % 3], __mmask8(0u - ((top >> b) & 1u)),
                                                part[b % 3], scaled[b]);
        r = _mm512_xor_si512(part[0], _mm512_xor_si512(part[1], part[2]));
        if (k % 2 == 0)
            rows[k / 2 - h] = r;
    }
    __m512i t[4][16];
    nibble_tables(rows, L - h, t);

    __m512i xs[16] = {};  // all m of them set; cleared for the compiler's sake
    const int groups = (L - h + 3) / 4;
    const __m512i c = groups == 1   ? squarings<1>(t, L, h, m, xs)
                      : groups == 2 ? squarings<2>(t, L, h, m, xs)
                      : groups == 3 ? squarings<3>(t, L, h, m, xs)
                                    : squarings<4>(t, L, h, m, xs);
    nibble_tables(xs, m, reinterpret_cast<__m512i(*)[16]>(tv->u));
    __m512i sum = xs[0];
    for (int s = 1; s < m; ++s)
        sum = _mm512_xor_si512(sum, xs[s]);
    _mm512_store_si512(tv->trace0, sum);
    // c = x^(2^m) mod Lambda.
    return _mm512_cmpneq_epi16_mask(c, _mm512_maskz_set1_epi16(__mmask32(2), 1)) == 0;
}

namespace {

// bch_trace_avx512 over the G groups of u that hold the m rows.
template <int G>
AVX512_TARGET __m512i trace(const __m512i u[4][16], int m, __m512i bv)
{
    const alpha_power a1 = make_power(1, m), a2 = make_power(2, m);
    // Horner's rule in alpha^2 over pairs of bits, as in the squarings.
    __m512i acc = _mm512_setzero_si512();
    for (int d = (m - 1) / 2; d >= 0; --d) {
        __m512i digit = nibble_sum<G>(u, bit_plane(bv, 2 * d));
        if (2 * d + 1 < m)
            digit = _mm512_xor_si512(digit,
                                     mul_power(nibble_sum<G>(u, bit_plane(bv, 2 * d + 1)), a1));
        acc = _mm512_xor_si512(mul_power(acc, a2), digit);
    }
    return acc;
}

}  // namespace

AVX512_TARGET void bch_trace_avx512(const bch_trace_vectors *tv, int m, const uint16_t *beta,
                                    uint16_t *out)
{
    alignas(64) uint16_t b[32] = {};
    for (int s = 0; s < m; ++s)
        b[s] = beta[s];
    const __m512i bv = _mm512_load_si512(b);
    const __m512i(*u)[16] = reinterpret_cast<const __m512i(*)[16]>(tv->u);
    const int groups = (m + 3) / 4;
    const __m512i acc = groups == 2   ? trace<2>(u, m, bv)
                        : groups == 3 ? trace<3>(u, m, bv)
                                      : trace<4>(u, m, bv);
    _mm512_storeu_si512(out, acc);
}
