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
// its error position: the e of a single flipped codeword bit (bit N - 1 - e
// of a block of N codeword bits) whose remainder it is.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "bch/bch.h"
#include "bch/remainder_fast.h"

inline constexpr uint64_t BCH_SHORT_BLOCK_BYTES = 16;

struct bch_short_tables {
    // rem16[j][v]: the row of byte value v at position j of the frame,
    // 15 - j bytes before its end.
    uint16_t rem16[BCH_SHORT_BLOCK_BYTES][256] = {};
    // With d <= 8 (code 1) the same rows as bytes, rem16 >> 8: half the
    // cache lines, which is what a block's table loads cost.
    bool narrow = false;
    uint8_t rem8[BCH_SHORT_BLOCK_BYTES][256] = {};
    int t = 0;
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
    if (s->narrow)
        return bch_short_rows(s->rem8, block, len) << 8;
    return bch_short_rows(s->rem16, block, len);
}
