/*
 * Encodes a payload for the tests, sizing the buffer first because the encoder writes through a
 * raw pointer.
 */
#include "support.h"

#include <gtest/gtest.h>

#include "bch/encode.h"

std::vector<uint8_t> encode(const std::vector<uint8_t> &payload, const bch_code *code)
{
    std::vector<uint8_t> stored(bch_stored_size(payload.size(), code));
    EXPECT_EQ(bch_encode_stream(payload.data(), payload.size(), code, stored.data()), 0);
    return stored;
}
