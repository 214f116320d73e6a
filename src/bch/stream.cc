// The stream decoders: an entry's stored bytes cut into the blocks of the
// layout, each decoded in order.  bch_stream_decoder takes the bytes in
// chunks of whole blocks, so a caller can read an entry of any size through a
// fixed buffer; bch_decode_stream is the one-shot form over bytes in memory,
// with the accelerator hook in front.
#include "bch/stream.h"

#include <algorithm>
#include <cstring>

#include "bch/accel.h"
#include "bch/alloc.h"
#include "bch/codec.h"

int bch_stream_begin(bch_stream_decoder *d, const bch_code *code, uint64_t stored_size,
                     uint64_t payload_size)
{
    *d = bch_stream_decoder{};
    d->code = code;
    d->stored_size = stored_size;
    d->stored_left = stored_size;
    d->payload_left = payload_size;
    d->empty_block = payload_size == 0;
    if (!bch_layout_fits(payload_size, stored_size, code)) {
        d->failed = 1;
        return -1;
    }
    d->codec = bch_codec_get(code);
    if (!d->codec) {
        d->failed = 1;
        d->out_of_memory = 1;
        return -1;
    }
    return 0;
}

uint64_t bch_stream_next_chunk(const bch_stream_decoder *d, uint64_t max_bytes)
{
    // While the decoder is sound the bytes left always fit the layout.
    if (d->failed)
        return std::min(d->stored_left, max_bytes);
    const uint64_t K = bch_block_data_bytes(d->code);
    const uint64_t B = bch_parity_bytes(d->code);
    if (d->empty_block)
        return B;
    uint64_t full = d->payload_left / K;
    uint64_t rest = d->payload_left % K;
    uint64_t want = std::max<uint64_t>(1, max_bytes / (K + B));
    if (want <= full)
        return want * (K + B);
    return full * (K + B) + (rest != 0 ? rest + B : 0);
}

namespace {

// Decodes the block of D data bytes at block (with its group remainders
// rem when the caller has them, else null), writing its data to *out (moved
// on past them) when *out is not null, and counts it, or with keep_going
// counts it as failed.  Returns -1, leaving the block unfed, when it fails
// and the decoder is failed with it: always when memory ran out in its
// decode, which is no finding about the block.
int decode_one(bch_stream_decoder *d, const uint8_t *block, uint64_t D, uint64_t B,
               const uint64_t *rem, uint8_t **out)
{
    int32_t c = 0;
    const uint64_t failures = bch_alloc_failures();
    const int r = rem ? bch_codec_decode_with(d->codec, block, D, rem, *out, &c)
                      : bch_codec_decode_block(d->codec, block, D, *out, &c);
    if (r != 0 && bch_alloc_failures() != failures) {
        d->failed = 1;
        d->out_of_memory = 1;
        return -1;
    }
    if (r == 0) {
        d->corrected += c;
        d->blocks++;
        d->max_block = std::max(d->max_block, static_cast<uint32_t>(c));
        d->hist[c]++;
    } else if (!d->keep_going) {
        d->failed = 1;
        return -1;
    } else if (d->failed_blocks++ == 0) {
        d->first_failed = d->stored_size - d->stored_left;
    }
    d->empty_block = 0;
    d->payload_left -= D;
    d->stored_left -= D + B;
    if (*out)
        *out += D;
    return 0;
}

}  // namespace

int bch_stream_feed(bch_stream_decoder *d, const uint8_t *chunk, uint64_t len, uint8_t *out)
{
    const uint64_t K = bch_block_data_bytes(d->code);
    const uint64_t B = bch_parity_bytes(d->code);
    if (len > d->stored_left)
        d->failed = 1;
    if (d->failed) {
        d->stored_left -= std::min(len, d->stored_left);
        return -1;
    }
    // Runs of full blocks are checked in batches of up to 64 by the engine,
    // which takes every block's remainders; only the blocks it flags are
    // decoded, in order, from those remainders.
    const bch_batch_remainder_fn batch = bch_get_remainder_engine()->batch;
    const uint64_t G = uint64_t(d->codec->fast.groups);
    uint64_t rem[64 * BCH_MAX_GROUPS];
    uint64_t pos = 0;
    while (pos < len) {
        const uint64_t run = std::min((len - pos) / (K + B), d->payload_left / K);
        if (run >= 2) {
            const uint64_t n = std::min<uint64_t>(run, 64);
            const uint64_t damaged = batch(&d->codec->fast, chunk + pos, K + B, n, rem);
            uint64_t i = 0;
            while (i < n) {
                // The intact blocks up to the next damaged one, together.
                const uint64_t intact = std::min<uint64_t>(
                    n - i, damaged >> i == 0 ? 64 : uint64_t(__builtin_ctzll(damaged >> i)));
                if (out)
                    for (uint64_t b = 0; b < intact; ++b)
                        std::memcpy(out + b * K, chunk + pos + b * (K + B), K);
                d->blocks += intact;
                d->hist[0] += intact;
                d->payload_left -= intact * K;
                d->stored_left -= intact * (K + B);
                pos += intact * (K + B);
                if (out)
                    out += intact * K;
                i += intact;
                if (i == n)
                    break;
                if (decode_one(d, chunk + pos, K, B, rem + i * G, &out) != 0)
                    break;
                pos += K + B;
                ++i;
            }
            if (d->failed)
                break;
            continue;
        }
        uint64_t D = std::min(K, d->payload_left);
        if (D == 0 && !d->empty_block) {
            d->failed = 1;
            break;
        }
        if (len - pos < D + B) {
            d->failed = 1;
            break;
        }
        if (decode_one(d, chunk + pos, D, B, nullptr, &out) != 0)
            break;
        pos += D + B;
    }
    if (d->failed) {
        d->stored_left -= std::min(len - pos, d->stored_left);
        return -1;
    }
    return 0;
}

int bch_stream_skip(bch_stream_decoder *d, uint64_t len)
{
    const uint64_t K = bch_block_data_bytes(d->code);
    const uint64_t B = bch_parity_bytes(d->code);
    uint64_t pos = 0;
    while (!d->failed && pos < len) {
        uint64_t D = std::min(K, d->payload_left);
        if ((D == 0 && !d->empty_block) || len - pos < D + B || len - pos > d->stored_left) {
            d->failed = 1;
            break;
        }
        d->empty_block = 0;
        pos += D + B;
        d->payload_left -= D;
        d->stored_left -= D + B;
    }
    if (d->failed) {
        d->stored_left -= std::min(len - pos, d->stored_left);
        return -1;
    }
    return 0;
}

int bch_stream_finish(const bch_stream_decoder *d, int64_t *out_corrected)
{
    if (d->failed || d->failed_blocks != 0 || d->stored_left != 0 || d->payload_left != 0 ||
        d->empty_block)
        return -1;
    if (out_corrected)
        *out_corrected = d->corrected;
    return 0;
}

bool bch_accel_wanted(uint64_t payload_size, const bch_code *code)
{
    if (payload_size == 0)
        return false;
    uint32_t mode = bch_accel_get_mode();
    bool try_accel = mode == BCH_ACCEL_ALWAYS ||
                     (mode != BCH_ACCEL_NEVER && payload_size >= bch_accel_threshold(code->t));
    return try_accel && bch_accel_available();
}

int bch_decode_stream(const uint8_t *stored, uint64_t stored_size, uint64_t payload_size,
                      const bch_code *code, uint8_t *out, int64_t *out_corrected)
{
    if (bch_accel_wanted(payload_size, code)) {
        int64_t count = 0;
        if (bch_accel_decode_stream(stored, stored_size, payload_size, code, out, &count) == 0) {
            if (out_corrected)
                *out_corrected = count;
            return 0;
        }
    }

    bch_stream_decoder d;
    if (bch_stream_begin(&d, code, stored_size, payload_size) != 0)
        return -1;
    if (bch_stream_feed(&d, stored, stored_size, out) != 0)
        return -1;
    return bch_stream_finish(&d, out_corrected);
}
