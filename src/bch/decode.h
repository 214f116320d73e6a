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

// The reference decoder: the same contract as bch_decode_block, computed the
// literal way (a table built per call, syndromes bit by bit, a Chien search
// over every position).  The oracle for the fast decoder.
int bch_decode_block_reference(const uint8_t *block, uint64_t block_size, uint64_t data_len,
                               const bch_code *code, uint8_t *out_data, int32_t *out_corrected);

// Decodes all stored bytes of one entry into out (payload_size bytes).  On
// success *out_corrected (optional, set to 0 on entry) is the sum of the bits
// corrected in all blocks, counted in 64 bits.  Returns -1 when the stored
// size does not fit the layout, a block is uncorrectable or memory ran out.
int bch_decode_stream(const uint8_t *stored, uint64_t stored_size, uint64_t payload_size,
                      const bch_code *code, uint8_t *out, int64_t *out_corrected);

// Incremental form of bch_decode_stream's processor path, for callers that
// read an entry in chunks.  Begin with the entry's sizes, feed its stored
// bytes in order in chunks of whole blocks (bch_stream_next_chunk tells how
// many bytes the next chunk holds), then finish.  Once a block fails, or the
// sizes do not fit the layout, the decoder is failed: later feeds only
// account for their bytes, and finish returns -1.
struct bch_stream_decoder {
    const bch_code *code = nullptr;
    struct bch_codec *codec = nullptr;  // null while failed before the first block
    uint64_t stored_left = 0;   // stored bytes not yet fed
    uint64_t payload_left = 0;  // payload bytes not yet fed
    int empty_block = 0;        // the single parity-only block of an empty payload is due
    int failed = 0;
    int64_t corrected = 0;      // sum over blocks, 64-bit: an entry can exceed 2^31
    uint64_t blocks = 0;        // blocks decoded
    uint32_t max_block = 0;     // most bits corrected in one block
    uint64_t hist[33] = {};     // blocks by bits corrected
};

// Starts a stream.  Returns 0, or -1 when stored_size does not fit the layout
// for payload_size or memory ran out (the decoder is then failed).
int bch_stream_begin(bch_stream_decoder *d, const bch_code *code, uint64_t stored_size,
                     uint64_t payload_size);

// Bytes of the next chunk: whole blocks of the layout, as many as fit in
// max_bytes but at least one; 0 once every block has been fed.  The rest of the stored bytes in pieces of at
// most max_bytes, once the decoder is failed (max_bytes must then be nonzero).
uint64_t bch_stream_next_chunk(const bch_stream_decoder *d, uint64_t max_bytes);

// Decodes one chunk of len bytes, as given by bch_stream_next_chunk, writing
// the corrected payload bytes to out (skipped when out is null).  Returns 0,
// or -1 when the decoder is failed (now or before).
int bch_stream_feed(bch_stream_decoder *d, const uint8_t *chunk, uint64_t len, uint8_t *out);

// 0 with *out_corrected (optional) the sum over all blocks when every stored
// byte was fed and every block decoded; -1 otherwise.
int bch_stream_finish(const bch_stream_decoder *d, int64_t *out_corrected);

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

// The reference Chien search: tests bit positions j = 0, 1, ... of a block of
// N codeword bits (Lambda(alpha^-(N-1-j)) = 0), stopping after L roots or at
// j = N - 1.  Writes the positions found, ascending, to positions (room for L)
// and returns how many there are.
int bch_chien_search_reference(const uint32_t *lambda, int L, uint64_t N, const gf_field *field,
                               uint64_t *positions);

// True when bch_decode_stream would hand a payload of this size under code to
// the accelerator backend: a nonempty payload, a mode that asks for it (the
// automatic mode from bch_accel_threshold up) and an available backend.
bool bch_accel_wanted(uint64_t payload_size, const bch_code *code);

// Payload size from which the automatic accelerator mode tries the backend:
// 4 MiB for t >= 32, 8 MiB for 16 <= t <= 31, 16 MiB for t <= 15.
uint64_t bch_accel_threshold(uint32_t t);
