// The BCH code table and the block layout.
//
// An entry's payload of P bytes under code c is stored as ceil(P/K) blocks of
// D data bytes followed by B parity bytes (D = K except possibly the last
// block); an empty payload is one block of B parity bytes.  Bits are taken
// most significant first; the low 8*B - parity_bits bits of a block are
// padding, and the others its code bits.  The codec calls the stored unit a
// block throughout, and says "codeword" only of a word of the code (one
// that the generator divides).
#pragma once

#include <cstdint>

struct bch_code {
    uint16_t poly;        // code id, 1..82
    uint8_t m;            // field degree, GF(2^m), 7..22
    uint8_t t;            // correctable bits per block
    uint16_t parity_bits; // degree of the generator, m*t
    uint32_t n;           // full code length in bits, 2^m - 1
    uint16_t gen_bytes;   // bytes of this code's generator in bch_generator_bits
    uint16_t gen_offset;  // offset of that generator in bch_generator_bits
};

inline constexpr int BCH_CODE_COUNT = 82;
// The largest t of the table: a block's locator has at most BCH_MAX_T + 1
// coefficients and a block needs at most BCH_MAX_T bit corrections.
inline constexpr int BCH_MAX_T = 32;
extern const bch_code bch_code_table[BCH_CODE_COUNT];

// The row whose id equals the low 16 bits of id, or null.
const bch_code *bch_find_code(uint32_t id);

// B: parity bytes per block, (parity_bits + 7) / 8.
inline uint32_t bch_parity_bytes(const bch_code *code) { return (code->parity_bits + 7u) / 8u; }
// K: data bytes of a full block, (n - parity_bits) / 8.
inline uint32_t bch_block_data_bytes(const bch_code *code)
{
    return (code->n - code->parity_bits) / 8u;
}
// Stored size of a payload: P + B*ceil(P/K) for P > 0, B for P = 0,
// computed modulo 2^64 (a huge payload_size wraps).
uint64_t bch_stored_size(uint64_t payload_size, const bch_code *code);

// True when stored_size is exactly the stored size of payload_size under
// code, without wrapping: the one rule for whether an entry's sizes fit the
// layout.  Written with divisions, so no size can wrap it.
bool bch_layout_fits(uint64_t payload_size, uint64_t stored_size, const bch_code *code);

// True when block_size = data_len + B, tested so that no sum can wrap.
inline bool bch_block_size_fits(uint64_t block_size, uint64_t data_len, const bch_code *code)
{
    const uint64_t B = bch_parity_bytes(code);
    return block_size >= B && block_size - B == data_len;
}
