// Systematic BCH encoder, for the fixture tool and the tests.
#pragma once

#include <cstdint>

#include "bch/bch.h"

// Writes the stored form of a payload (bch_stored_size(payload_size, code)
// bytes: each block's data bytes followed by its parity, padding bits 0) to
// stored.  Returns 0, or -1 when memory runs out.
int bch_encode_stream(const uint8_t *payload, uint64_t payload_size, const bch_code *code,
                      uint8_t *stored);
