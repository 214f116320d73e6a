// The intact check of a full 16-byte block of a byte-row code (d <= 8, code 1)
// by GFNI on 512-bit registers, beside the tables of short_block.cc.
//
// Bit i of the remainder's top byte is the XOR over the block's bytes b_j of
// parity(b_j & m_ij), m_ij the bits of b_j that row j of rem8 sums into bit
// i.  GF2P8AFFINEQB with the block's 8-byte half as the matrix operand
// (broadcast to every lane) and the masks as the bytes computes, in lane i
// and byte k, parity(b_(7-p) & x_k) for each bit p; with x_k = m_ik of this
// half, bit 7 - k of byte k is byte k's term of bit i.  The two halves'
// products XORed and every other bit cleared (one ternary-logic step), lane
// i holds bit i's 16 terms, and its population count's low bit is bit i.
// About ten instructions and one dependent step fewer than spreading the
// bytes over lanes and folding them, measured faster in throughput and in
// latency.
#include <immintrin.h>

#include <cstring>

#include "bch/intact/short_block.h"

#define GFNI_TARGET \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512vpopcntdq,gfni")))

namespace {

// The top byte of the remainder, rem8's form of it, from masks laid out as
// bch_short_tables::masks.
GFNI_TARGET inline __attribute__((always_inline)) uint32_t remainder_top(
    const uint64_t (*masks)[8], const uint8_t *block)
{
    uint64_t half[2];
    std::memcpy(half, block, sizeof half);
    const __m512i p0 = _mm512_gf2p8affine_epi64_epi8(_mm512_load_si512(masks[0]),
                                                     _mm512_set1_epi64(int64_t(half[0])), 0);
    const __m512i p1 = _mm512_gf2p8affine_epi64_epi8(_mm512_load_si512(masks[1]),
                                                     _mm512_set1_epi64(int64_t(half[1])), 0);
    // (p0 ^ p1) & diagonal: bit 7 - k of each byte k.
    const __m512i diagonal = _mm512_load_si512(bch_short_gfni.diagonal);
    const __m512i terms = _mm512_ternarylogic_epi64(p0, p1, diagonal, 0x28);
    const __m512i ones = _mm512_load_si512(bch_short_gfni.ones);
    return _mm512_test_epi64_mask(_mm512_popcnt_epi64(terms), ones);
}

}  // namespace

GFNI_TARGET uint32_t bch_short_remainder_gfni(const bch_short_tables *s, const uint8_t *block)
{
    return remainder_top(s->masks, block) << 8;
}

GFNI_TARGET int bch_short_decode_full_gfni(const uint8_t *block, uint64_t, uint64_t data_len,
                                           const bch_code *code, uint8_t *out_data,
                                           int32_t *out_corrected)
{
    return bch_short_decode_full(block, remainder_top(bch_short_gfni.masks, block) << 8, data_len,
                                 code, out_data, out_corrected);
}
