// Tables for blocks of at most 16 bytes under a code of one group whose
// generator has degree at most 16 (codes 1 and 2: 15 + 1 and 14 + 2 bytes),
// where a call of a remainder engine costs more than the remainder itself.
//
// The group remainder rem = x^64 * W'(x) mod P' (remainder_fast.h) is linear
// in the block's bytes, and with d <= 16 its low 48 bits are zero (P' = P *
// x^(64 - d)).  So the top 16 bits of rem are the XOR of one table row per
// byte: rem16[i][v] is the top of rem for the byte value v standing i bytes
// before the end of a 16-byte frame, the block's padding bits cleared in the
// row of its last byte, and a block of len bytes takes the rows of the last
// len positions.  For t = 1 a second table maps each nonzero remainder to
// its error position: the e of a single flipped code bit (bit N - 1 - e of
// a block's N code bits) whose remainder it is.
//
// A full block of a code with d <= 8 has a second form of the same check on
// processors with GFNI and AVX-512 (short_block_gfni.cc): row j of rem8 is a
// linear map of bytes, so bit i of the remainder's top byte is the parity of
// the block's bits under a mask, and GF2P8AFFINEQB takes 64 such masked
// parities of 8 bytes at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

#include "bch/bch.h"
#include "bch/force.h"
#include "bch/intact/remainder_fast.h"
#include "bch/x86/cpu_features.h"

inline constexpr uint64_t BCH_SHORT_BLOCK_BYTES = 16;

struct bch_short_tables {
    // Byte-row codes only: masks[h][i] byte k holds the bits of block byte
    // 8h + k whose sum is bit i of rem8 (rem8[8h + k][1 << q] has bit i for
    // each bit q of the mask), the GFNI form's constants.
    alignas(64) uint64_t masks[2][8] = {};
    // rem16[j][v]: the row of byte value v at position j of the frame,
    // 15 - j bytes before its end.
    uint16_t rem16[BCH_SHORT_BLOCK_BYTES][256] = {};
    // With d <= 8 (code 1, a byte-row code) the same rows as bytes,
    // rem16 >> 8: half the cache lines, which is what a block's table loads
    // cost.
    bool byte_rows = false;
    uint8_t rem8[BCH_SHORT_BLOCK_BYTES][256] = {};
    int t = 0;
    // K of a full block when it fills the 16-byte frame (K + B = 16), else
    // 0: the blocks the decoder's inline path takes.
    uint32_t full_data_bytes = 0;
    // t = 1 only: position[rem16 >> (16 - d)] is 1 + e for the single flip
    // at e whose remainder it is, 0 where no single flip has it.
    int position_shift = 0;
    std::unique_ptr<uint16_t[]> position;
};

// True when code's blocks can use the tables: a full block of at most 16
// bytes and one group of degree at most 16.
bool bch_short_tables_fit(const bch_code *code, const bch_fast_remainder *fr);

// Builds the tables of code from its groups fr (computed with the portable
// table engine, so that they agree with every engine bit for bit).
// Returns null when the code does not fit or memory runs out.
std::unique_ptr<bch_short_tables> bch_short_tables_new(const bch_code *code,
                                                       const bch_fast_remainder *fr);

// The XOR of the rows of a block of len bytes (1 <= len <= 16).
template <class T>
inline uint32_t bch_short_rows(const T (*row)[256], const uint8_t *block, uint64_t len)
{
    if (len == BCH_SHORT_BLOCK_BYTES) {
        // Unrolled, two chains: a byte costs a load and a table load.
        uint32_t a = 0, b = 0;
#pragma GCC unroll 8
        for (int i = 0; i < 16; i += 2) {
            a ^= row[i][block[i]];
            b ^= row[i + 1][block[i + 1]];
        }
        return a ^ b;
    }
    uint32_t r = 0;
    const T(*first)[256] = row + (BCH_SHORT_BLOCK_BYTES - len);
    for (uint64_t i = 0; i < len; ++i)
        r ^= first[i][block[i]];
    return r;
}

// The top 16 bits of the group remainder of a block of len bytes (1 <= len
// <= 16); the full remainder is this << 48.
inline uint32_t bch_short_remainder(const bch_short_tables *s, const uint8_t *block, uint64_t len)
{
    if (s->byte_rows)
        return bch_short_rows(s->rem8, block, len) << 8;
    return bch_short_rows(s->rem16, block, len);
}

// What the GFNI form needs (short_block_gfni.cc's target attribute): GFNI
// and AVX-512 F, BW, VL and VPOPCNTDQ; no carry-less multiply.
inline constexpr uint32_t BCH_SHORT_GFNI_NEEDS = BCH_CPU_GFNI | BCH_CPU_AVX512F |
                                                 BCH_CPU_AVX512BW | BCH_CPU_AVX512VL |
                                                 BCH_CPU_AVX512VPOPCNTDQ;

// True while full blocks of byte-row codes take the GFNI form (bch_short_impl,
// force.h); chosen at start-up from the processor (GFNI where it has
// BCH_SHORT_GFNI_NEEDS; ONDRAX_DISABLE_CPU_FEATURES leaves the tables), or
// forced by bch_force_paths.
extern std::atomic<bool> bch_short_use_gfni;

bool bch_short_impl_available(bch_short_impl impl);

// bch_force_paths' step for this stage, for an impl it has checked: AUTO
// returns to the processor's choice.
void bch_short_impl_take(bch_short_impl impl);

// The top 16 bits of the group remainder of a full 16-byte block of a
// byte-row code by GFNI, what bch_short_remainder gives; only where
// bch_short_impl_available(BCH_SHORT_GFNI).
uint32_t bch_short_remainder_gfni(const bch_short_tables *s, const uint8_t *block);

// The byte-row code whose full blocks the decoder's entry sends to the GFNI
// form, with a copy of its masks at a fixed place: the entry then
// compares the code pointer and the sizes with values that no earlier load
// has to deliver, and the products read their masks without waiting for
// the code's tables (measured: the chain code -> codec -> tables ->
// masks cost about a third of an intact block's time).  Code 1 is the
// only byte-row code; another one would take the tables' way.  published
// is set once, when the codec is built (bch_short_gfni_publish, under the
// codec lock), and cleared with the codec cache; code is published's value
// while the GFNI form is in use, else null, so that the entry tests one
// value for both.
struct bch_short_gfni_slot {
    std::atomic<const bch_code *> code{nullptr};
    uint64_t data_bytes = 0;
    std::atomic<const bch_code *> published{nullptr};
    alignas(64) uint64_t masks[2][8] = {};
    // Constants of the GFNI form (short_block_gfni.cc): bit 7 - k of byte
    // k in every lane, and 1 in every lane; never written, but not const,
    // so that the steps read them as memory operands instead of building
    // them in registers on every call.
    alignas(64) uint64_t diagonal[8] = {0x0102040810204080, 0x0102040810204080,
                                        0x0102040810204080, 0x0102040810204080,
                                        0x0102040810204080, 0x0102040810204080,
                                        0x0102040810204080, 0x0102040810204080};
    alignas(64) uint64_t ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
};
extern bch_short_gfni_slot bch_short_gfni;

// Puts code's tables s in the slot if their rows are bytes, fill the frame and
// the slot is free.
void bch_short_gfni_publish(const bch_code *code, const bch_short_tables *s);
void bch_short_gfni_clear();

// bch_decode_block for a full block (block_size 16, data_len the slot's
// data_bytes) of the slot's code by the GFNI form; the same results.  The
// arguments are bch_decode_block's, so that the call is a jump.
int bch_short_decode_full_gfni(const uint8_t *block, uint64_t block_size, uint64_t data_len,
                               const bch_code *code, uint8_t *out_data, int32_t *out_corrected);

// bch_decode_block for a block of a short code whose remainder's top r16
// (nonzero) the caller has taken (codec.cc); r16 in block_size's place.
int bch_short_decode_damaged(const uint8_t *block, uint32_t r16, uint64_t data_len,
                             const bch_code *code, uint8_t *out_data, int32_t *out_corrected);

// bch_decode_block for a full block (8 <= data_len <= 16, as every full
// block of a short code is) whose remainder's top r16 the caller has taken,
// by the tables or by GFNI: a damaged block to bch_short_decode_damaged, an
// intact one's data bytes copied out here.
inline int bch_short_decode_full(const uint8_t *block, uint32_t r16, uint64_t data_len,
                                 const bch_code *code, uint8_t *out_data, int32_t *out_corrected)
{
    if (r16 != 0)
        return bch_short_decode_damaged(block, r16, data_len, code, out_data, out_corrected);
    if (out_data) {
        std::memcpy(out_data, block, 8);
        std::memcpy(out_data + data_len - 8, block + data_len - 8, 8);
    }
    if (out_corrected)
        *out_corrected = 0;
    return 0;
}
