// The stream decoder: an entry's stored bytes cut into blocks, each decoded in
// order, with the stored size checked against the layout block by block.
#include <algorithm>

#include "bch/decode.h"

int bch_decode_stream(const uint8_t *stored, uint64_t stored_size, uint64_t payload_size,
                      const bch_code *code, uint8_t *out, int64_t *out_corrected)
{
    if (out_corrected)
        *out_corrected = 0;
    const uint64_t K = bch_block_data_bytes(code);
    const uint64_t B = bch_parity_bytes(code);

    if (payload_size == 0) {
        if (stored_size != B)
            return -1;
        int32_t c = 0;
        if (bch_decode_block(stored, B, 0, code, out, &c) != 0)
            return -1;
        if (out_corrected)
            *out_corrected = c;
        return 0;
    }

    uint32_t mode = bch_accel_get_mode();
    bool try_accel = mode == BCH_ACCEL_ALWAYS ||
                     (mode != BCH_ACCEL_NEVER && payload_size >= bch_accel_threshold(code->t));
    if (try_accel && bch_accel_available() &&
        bch_accel_decode_stream(stored, stored_size, payload_size, code, out, out_corrected) == 0)
        return 0;

    // Per-block counts are at most t = 32; the sum is 64-bit because a large
    // entry can hold more than 2^31 corrected bits.
    uint64_t D = std::min(K, payload_size);
    uint64_t size = D + B;
    if (stored_size < size)
        return -1;
    uint64_t pos = 0;
    uint64_t done = 0;
    int64_t sum = 0;
    for (;;) {
        int32_t c = 0;
        if (bch_decode_block(stored + pos, size, D, code, out + done, &c) != 0)
            return -1;
        done += D;
        sum += c;
        if (done >= payload_size) {
            if (stored_size != pos + size)
                return -1;
            if (out_corrected)
                *out_corrected = sum;
            return 0;
        }
        pos += size;
        D = std::min(K, payload_size - done);
        size = D + B;
        if (stored_size < pos + size)
            return -1;
    }
}
