// The stream decoders: an entry's stored bytes cut into the blocks of the
// layout and decoded in order.
//
// Functions return 0 on success and -1 on failure; out-parameters are
// written only on success.  Memory exhaustion is a failed decode, never
// fatal.  Several threads may run decoders at once, each its own, once the
// code's tables are built (bch_codec_prepare in codec.h).
#pragma once

#include <cstdint>

#include "bch/bch.h"

// Decodes all stored bytes of one entry into out (payload_size bytes),
// offering the whole stream to the accelerator hook first when its mode asks
// for it.  On success writes the sum of the bits corrected in all blocks to
// *out_corrected (optional) and returns 0.  Returns -1 when the stored size
// does not fit the layout, a block is uncorrectable or memory ran out; out
// may then hold the blocks decoded before the failing one.
int bch_decode_stream(const uint8_t *stored, uint64_t stored_size, uint64_t payload_size,
                      const bch_code *code, uint8_t *out, int64_t *out_corrected);

// True when bch_decode_stream would hand a payload of this size under code to
// the accelerator backend: a nonempty payload, a mode that asks for it (the
// automatic mode from bch_accel_threshold up) and an available backend.
bool bch_accel_wanted(uint64_t payload_size, const bch_code *code);

// The accelerator's own decode of a whole stream (accel.h), for a caller
// that falls back to a stream decoder of its own: 0 when the backend decoded
// it, anything else when it declined.
int bch_accel_decode_stream(const uint8_t *stored, uint64_t stored_size, uint64_t payload_size,
                            const bch_code *code, uint8_t *out, int64_t *out_corrected);

// The cached codec of code, built on first use; null when memory runs out
// (codec.h).
struct bch_codec *bch_codec_get(const bch_code *code);

// Builds the codec of code for decoders on several threads (codec.h).
// Returns 0, or -1 when memory runs out.
int bch_codec_prepare(const bch_code *code);

// Incremental form of bch_decode_stream's processor path, for callers that
// read an entry in chunks.  Begin with the entry's sizes, feed its stored
// bytes in order in chunks of whole blocks (bch_stream_next_chunk tells how
// many bytes the next chunk holds), then finish.  Once a block fails, or the
// sizes do not fit the layout, the decoder is failed: later feeds only
// account for their bytes, and finish returns -1.  A decoder failed because
// memory ran out (its codec could not be built, or a block's tables) has
// out_of_memory set: that failure says nothing of the bytes.  A caller that sets
// keep_going after begin has failed blocks counted instead, and every later
// block still decoded, so that the damage of an entry can be mapped; finish
// returns -1 all the same.  The fields are the decoder's own; callers read
// the counts after finish.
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
    uint64_t hist[BCH_MAX_T + 1] = {};  // blocks by bits corrected
    int keep_going = 0;         // decode past a failed block (set after begin)
    uint64_t stored_size = 0;   // the entry's stored bytes
    uint64_t failed_blocks = 0; // with keep_going: blocks that did not decode
    uint64_t first_failed = 0;  // with keep_going: stored-byte offset of the first of them
    int out_of_memory = 0;      // failed because memory ran out, not on a block's bytes
};

// Starts a stream.  Returns 0, or -1 when stored_size does not fit the layout
// for payload_size (bch_layout_fits) or memory ran out; the decoder is then
// failed and only measures out the stored bytes.
int bch_stream_begin(bch_stream_decoder *d, const bch_code *code, uint64_t stored_size,
                     uint64_t payload_size);

// Bytes of the next chunk.  While the decoder is sound: whole blocks of the
// layout, as many as fit in max_bytes but at least one, and 0 once every
// block has been fed.  Once it is failed: the rest of the stored bytes, in
// pieces of at most max_bytes (which must then be nonzero).
uint64_t bch_stream_next_chunk(const bch_stream_decoder *d, uint64_t max_bytes);

// Decodes one chunk of len bytes, as given by bch_stream_next_chunk, writing
// the corrected payload bytes to out (skipped when out is null).  Returns 0,
// or -1 when the decoder is failed (now or before).
int bch_stream_feed(bch_stream_decoder *d, const uint8_t *chunk, uint64_t len, uint8_t *out);

// Passes over the next len bytes, whole blocks as bch_stream_next_chunk gives
// them, without decoding them: the caller could not read them.  They count as
// fed, not as decoded (blocks and hist leave them out), so finish still
// returns 0 when every block that was fed decoded.  Returns 0, or -1 when the
// decoder is failed (now or before).
int bch_stream_skip(bch_stream_decoder *d, uint64_t len);

// 0 with *out_corrected (optional) the sum over all blocks when every stored
// byte was fed and every block decoded; -1 otherwise.
int bch_stream_finish(const bch_stream_decoder *d, int64_t *out_corrected);
