// The intact check of a full 16-byte block of a narrow code (d <= 8, code 1)
// by GFNI on 512-bit registers, beside the tables of short_block.cc.
//
// The top byte of the remainder is the XOR over the block's bytes b_j of
// M_j b_j, M_j the 8x8 bit matrix of rem8[j].  Each byte is zero-extended
// into a 64-bit lane of its own (two registers of 8 lanes), one
// GF2P8AFFINEQB per register applies each lane's matrix to it, and the 16
// products are XORed: the two registers, then the 8 lanes' low bytes
// gathered into one word and folded.  About a dozen instructions with two
// loads of constants, against 32 loads for the table rows.
#include <immintrin.h>

#include "bch/short_block.h"

#define GFNI_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,gfni")))

namespace {

// The top byte of the remainder, rem8's form of it.
GFNI_TARGET inline __attribute__((always_inline)) uint32_t remainder_top(const uint64_t *affine,
                                                                          const uint8_t *block)
{
    // The zero-masking forms with every lane set: the plain intrinsics
    // start from an undefined register, which GCC 12 warns about.
    __m512i lo = _mm512_maskz_cvtepu8_epi64(
        0xFF, _mm_loadl_epi64(reinterpret_cast<const __m128i *>(block)));
    __m512i hi = _mm512_maskz_cvtepu8_epi64(
        0xFF, _mm_loadl_epi64(reinterpret_cast<const __m128i *>(block + 8)));
    lo = _mm512_gf2p8affine_epi64_epi8(lo, _mm512_load_si512(affine), 0);
    hi = _mm512_gf2p8affine_epi64_epi8(hi, _mm512_load_si512(affine + 8), 0);
    // Lane k's byte 0 is its product, the other bytes 0.  Folding the word
    // by shifts measured faster than by a carry-less product with
    // 0x0101010101010101 or by rotations.
    uint64_t x =
        uint64_t(_mm_cvtsi128_si64(_mm512_maskz_cvtepi64_epi8(0xFF, _mm512_xor_si512(lo, hi))));
    x ^= x >> 32;
    x ^= x >> 16;
    x ^= x >> 8;
    return uint32_t(x & 0xFF);
}

}  // namespace

GFNI_TARGET uint32_t bch_short_remainder_gfni(const bch_short_tables *s, const uint8_t *block)
{
    return remainder_top(s->affine, block) << 8;
}

GFNI_TARGET int bch_short_decode_full_gfni(const uint8_t *block, uint64_t, uint64_t data_len,
                                           const bch_code *code, uint8_t *out_data,
                                           int32_t *out_corrected)
{
    const uint32_t r8 = remainder_top(bch_short_gfni.affine, block);
    if (r8 != 0)
        return bch_short_decode_damaged(block, r8 << 8, data_len, code, out_data, out_corrected);
    bch_short_full_intact(block, data_len, out_data, out_corrected);
    return 0;
}
