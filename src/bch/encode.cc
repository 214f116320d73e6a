// The systematic encoder: each block's data bytes followed by the remainder
// register after feeding them, which is x^parity_bits * d(x) mod g(x) in the
// stored bit order with the padding bits 0.
#include "bch/encode.h"

#include <algorithm>
#include <cstring>

#include "bch/field/remainder.h"

int bch_encode_stream(const uint8_t *payload, uint64_t payload_size, const bch_code *code,
                      uint8_t *stored)
{
    bch_remainder_table_ptr table(bch_remainder_table_new(code));
    if (!table)
        return -1;
    const uint64_t K = bch_block_data_bytes(code);
    const uint64_t B = bch_parity_bytes(code);

    // An empty payload is one block of B parity bytes, the parity of nothing.
    if (payload_size == 0) {
        std::memset(stored, 0, B);
        return 0;
    }
    uint64_t done = 0;
    while (done < payload_size) {
        uint64_t D = std::min(K, payload_size - done);
        std::memcpy(stored, payload + done, D);
        uint8_t *reg = stored + D;
        std::memset(reg, 0, B);
        for (uint64_t i = 0; i < D; ++i)
            bch_remainder_byte_step(reg, payload[done + i], table.get());
        stored += D + B;
        done += D;
    }
    return 0;
}
