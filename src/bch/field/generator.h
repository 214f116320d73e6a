// The generator polynomials of all codes as one constant byte array.
//
// Entries are concatenated in code id order; code c's entry is c.gen_bytes
// bytes at c.gen_offset and holds parity_bits + 1 coefficient bits, least
// significant first: bit i (byte i / 8, mask 1 << (i % 8)) is the coefficient
// of x^i.  The array is written by tools/bchgen from the defining rule.
#pragma once

#include <cstdint>

inline constexpr int BCH_GENERATOR_BYTES = 1613;
extern const uint8_t bch_generator_bits[BCH_GENERATOR_BYTES];
