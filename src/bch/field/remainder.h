// The parity remainder engine: division of a block's bit string by the code's
// generator g(x), one byte at a time through a 256-row table.
//
// The register is B = bch_parity_bytes bytes holding parity_bits remainder
// bits left-aligned, most significant first: bit position p (p = 0 is the top
// bit of byte 0) holds the coefficient of x^(parity_bits - 1 - p).  Positions
// parity_bits and above stay 0 in every operation, so the register bytes are
// directly the stored parity bytes with their padding bits 0.
#pragma once

#include <cstdint>
#include <memory>

#include "bch/bch.h"

inline constexpr int BCH_MAX_PARITY_BYTES = 96;

struct bch_remainder_table {
    const bch_code *code;
    int32_t parity_bits;
    int32_t parity_bytes;
    // g(x) without its leading term, in register layout.
    uint8_t generator[BCH_MAX_PARITY_BYTES];
    // 256 rows of parity_bytes bytes: row v is the register after feeding the
    // eight bits of v, most significant first, into a zero register.
    std::unique_ptr<uint8_t[]> rows;
};

// Builds the table for code, or returns null when memory runs out.
bch_remainder_table *bch_remainder_table_new(const bch_code *code);
void bch_remainder_table_free(bch_remainder_table *table);

// Owning handle for RAII use inside the codec.
struct bch_remainder_table_deleter {
    void operator()(bch_remainder_table *table) const { bch_remainder_table_free(table); }
};
using bch_remainder_table_ptr = std::unique_ptr<bch_remainder_table, bch_remainder_table_deleter>;

// Feeds the eight bits of byte, most significant first; same result as eight
// bit steps.
void bch_remainder_byte_step(uint8_t *reg, uint8_t byte, const bch_remainder_table *table);

// Feeds one bit (0 or 1): the LFSR of a systematic encoder, feedback = out
// bit XOR input bit.
void bch_remainder_bit_step(uint8_t *reg, int bit, const uint8_t *generator, int parity_bytes);

// Clears the register and feeds a whole block: data_len data bytes, then the
// parity_bits significant bits of parity (the padding bits are not fed).  The
// register then holds x^parity_bits * c(x) mod g(x), zero exactly when the
// block is a codeword.
void bch_remainder(const uint8_t *data, uint64_t data_len, const uint8_t *parity,
                   const bch_remainder_table *table, uint8_t *reg);
