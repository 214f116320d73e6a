// BCH block and stream decoders, and the accelerator hook.
//
// All functions return 0 on success and a negative value on failure; out-
// parameters are written only on success.  Memory exhaustion inside the codec
// is a failed decode, never fatal.
#pragma once

#include <cstdint>

#include "bch/bch.h"

// Decodes one block (data_len data bytes then B parity bytes, block_size =
// data_len + B).  On success writes the corrected data bytes to out_data and
// the number of flipped codeword bits to *out_corrected (optional; set to 0
// on entry) and returns 0.  Returns -1 for an uncorrectable block, a wrong
// size or exhausted memory, leaving out_data unwritten.
int bch_decode_block(const uint8_t *block, uint64_t block_size, uint64_t data_len,
                     const bch_code *code, uint8_t *out_data, int32_t *out_corrected);

// Decodes all stored bytes of one entry into out (payload_size bytes).  On
// success *out_corrected (optional, set to 0 on entry) is the sum of the bits
// corrected in all blocks, counted in 64 bits.  Returns -1 when the stored
// size does not fit the layout, a block is uncorrectable or memory ran out.
int bch_decode_stream(const uint8_t *stored, uint64_t stored_size, uint64_t payload_size,
                      const bch_code *code, uint8_t *out, int64_t *out_corrected);

// Accelerator hook.  No backend belongs to this program: the defaults report
// none, so decoding always runs on the processor path.
enum : uint32_t { BCH_ACCEL_AUTO = 0, BCH_ACCEL_ALWAYS = 1, BCH_ACCEL_NEVER = 2 };
uint32_t bch_accel_get_mode();
int bch_accel_set_mode(uint32_t mode);
int bch_accel_available();
int bch_accel_decode_stream(const uint8_t *stored, uint64_t stored_size, uint64_t payload_size,
                            const bch_code *code, uint8_t *out, int64_t *out_corrected);

// Berlekamp-Massey over all 2t syndromes (syndromes[i] is S_(i+1)).  Returns
// the locator length L; when L <= t writes Lambda_0 .. Lambda_L to
// locator (33 entries).  Returns as soon as L exceeds t, leaving locator
// unwritten.  Products bit by bit, quotients through field's tables.
struct gf_field;
int bch_error_locator(const uint32_t *syndromes, int t, int m, uint32_t prim_poly,
                      const gf_field *field, uint32_t *locator);

// Payload size from which the automatic accelerator mode tries the backend:
// 4 MiB for t >= 32, 8 MiB for 16 <= t <= 31, 16 MiB for t <= 15.
uint64_t bch_accel_threshold(uint32_t t);
