// The reference block decoder, written as literally as possible: the oracle
// that every fast path of the codec is tested against.
//
// Every function returns 0 (or a length) on success and -1 on failure;
// out-parameters are written only on success.  Memory exhaustion is a failed
// decode, never fatal.  Each call builds what it needs and releases it; the
// field comes from the shared cache (gf.h).
#pragma once

#include <cstdint>

#include "bch/bch.h"

struct gf_field;

// Decodes one block (data_len data bytes then B parity bytes, block_size =
// data_len + B) the literal way: a remainder table built per call, syndromes
// bit by bit, Berlekamp-Massey, a Chien search over every position, the
// flips and a final remainder check.  On success writes the corrected data
// bytes to out_data and the number of flipped codeword bits to
// *out_corrected (optional) and returns 0.  Returns -1 for an uncorrectable
// block, a wrong size or exhausted memory, writing nothing.
int bch_decode_block_reference(const uint8_t *block, uint64_t block_size, uint64_t data_len,
                               const bch_code *code, uint8_t *out_data, int32_t *out_corrected);

// Berlekamp-Massey over all 2t syndromes (syndromes[i] is S_(i+1)), products
// bit by bit, quotients through field's tables.  Returns the locator length
// L; when L <= t writes Lambda_0 .. Lambda_L to locator (room for
// BCH_MAX_T + 1).  Returns as soon as L exceeds t, leaving locator unwritten.
int bch_error_locator(const uint32_t *syndromes, int t, int m, uint32_t prim_poly,
                      const gf_field *field, uint32_t *locator);

// The Chien search over the bit positions j = 0, 1, ... of a block of N
// codeword bits (Lambda(alpha^-(N-1-j)) = 0), stopping after L roots or at
// j = N - 1.  Writes the positions found, ascending, to positions (room for
// L) and returns how many there are.
int bch_chien_search_reference(const uint32_t *lambda, int L, uint64_t N, const gf_field *field,
                               uint64_t *positions);
