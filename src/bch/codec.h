// Per-code decoding state, built once and reused by every block and entry.
//
// A bch_codec holds everything a block decode needs that depends only on the
// code: the byte-wise remainder table, a working copy large enough for one
// full block.  One codec per code id lives in a
// process-wide cache, built on first use and kept until exit, so decoding a
// block allocates nothing.  The cache has no lock: single-threaded callers
// only, like the field slot.
#pragma once

#include <cstdint>
#include <memory>

#include "bch/bch.h"
#include "bch/remainder_fast.h"
#include "bch/roots.h"

struct bch_codec {
    const bch_code *code = nullptr;
    uint32_t data_bytes = 0;    // K
    uint32_t parity_bytes = 0;  // B
    bch_fast_remainder fast;
    bch_quadratic quad;
};

// The cached codec of code, built on first use; null when memory runs out
// (nothing is cached then, and the next call tries again).
bch_codec *bch_codec_get(const bch_code *code);

// Releases every cached codec; for tests that count allocations.
void bch_codec_cache_clear();

// Decodes one block of data_len data bytes followed by B parity bytes with a
// codec's tables.  On success writes the corrected data bytes to out_data
// (skipped when out_data is null: check only) and the flipped codeword bits to
// *out_corrected, and returns 0; returns -1 for an uncorrectable block or
// exhausted memory, leaving out_data unwritten.  Allocates nothing once the
// field for the code's m is cached.
int bch_codec_decode_block(bch_codec *codec, const uint8_t *block, uint64_t data_len,
                           uint8_t *out_data, int32_t *out_corrected);
