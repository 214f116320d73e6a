// The fast block decoder and the per-code state it runs on.
//
// A bch_codec holds what a block decode needs that depends only on the code:
// the group layout with its remainder tables and fold constants
// (remainder_fast.h) and, built with the field on the first damaged block,
// the syndrome byte tables (damaged/syndromes.h).  One
// codec per code id lives in a process-wide cache, built on first use and
// kept until exit, so that decoding a block allocates nothing once the
// codec and the field for the code's m are built.
//
// Threads: a built codec is only read, and the cache may be read from
// several threads at once.  Builds are serialised.  A program that decodes
// on several threads calls bch_codec_prepare for each code before its
// threads decode under it: the codec is then built, and the field and
// tables that only damaged blocks need are built once, by the first
// damaged block, and kept (an intact archive never needs them: for m 22
// they are 32 MiB, tens of milliseconds to build).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "bch/bch.h"
#include "bch/intact/remainder_fast.h"
#include "bch/intact/short_block.h"

struct bch_codec {
    const bch_code *code = nullptr;
    uint32_t data_bytes = 0;    // K
    uint32_t parity_bytes = 0;  // B
    bch_fast_remainder fast;
    // The syndrome byte tables, published once built (bch_syndrome_table).
    std::unique_ptr<uint64_t[]> syndrome_rows;
    std::atomic<const uint64_t *> syndrome_table{nullptr};
    // Blocks of at most 16 bytes: their remainders by table, without an
    // engine call (null for other codes).
    std::unique_ptr<bch_short_tables> short_tables;
    // Set by bch_codec_prepare: threads share the codec, so the field its
    // damaged blocks use is one that is never released.
    std::atomic<bool> shared{false};
};

// The cached codec of code, built on first use; null when memory runs out
// (nothing is cached then, and the next call tries again).
bch_codec *bch_codec_get(const bch_code *code);

// Builds the codec of code and marks it shared: the field for its m, the
// syndrome tables and the root-finding tables are built by its first
// damaged block, under a lock, and the field is then kept however many
// other fields are built.  Returns 0, or -1 when memory runs out.
int bch_codec_prepare(const bch_code *code);

// Releases every cached codec; for tests that count allocations.  Not while
// another thread decodes.
void bch_codec_cache_clear();

// Decodes one block of data_len data bytes (at most K) followed by B parity
// bytes with a codec's tables.  On success writes the corrected data bytes to
// out_data (skipped when out_data is null: check only) and the number of
// flipped code bits to *out_corrected, and returns 0; returns -1 for an
// uncorrectable block or exhausted memory, writing nothing.
int bch_codec_decode_block(const bch_codec *codec, const uint8_t *block, uint64_t data_len,
                           uint8_t *out_data, int32_t *out_corrected);

// bch_codec_decode_block for a block whose group remainders rem the caller
// has taken already (a batch check, remainder_fast.h).
int bch_codec_decode_with(const bch_codec *codec, const uint8_t *block, uint64_t data_len,
                          const uint64_t *rem, uint8_t *out_data, int32_t *out_corrected);

// Decodes one block (data_len data bytes then B parity bytes, block_size =
// data_len + B) with the codec of its code; the same results as
// bch_decode_block_reference (reference.h).  On success writes the corrected
// data bytes to out_data and the number of flipped code bits to
// *out_corrected (optional) and returns 0.  Returns -1 for an uncorrectable
// block, a wrong size or exhausted memory, writing nothing.
int bch_decode_block(const uint8_t *block, uint64_t block_size, uint64_t data_len,
                     const bch_code *code, uint8_t *out_data, int32_t *out_corrected);
