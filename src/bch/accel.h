// The accelerator hook: four operations through which a build could hand a
// whole stream to an accelerator backend.  No backend belongs to this
// program: the defaults report none, so decoding always runs on the
// processor.  The mode is process-wide; set it before any thread decodes.
#pragma once

#include <cstdint>

#include "bch/bch.h"

enum : uint32_t { BCH_ACCEL_AUTO = 0, BCH_ACCEL_ALWAYS = 1, BCH_ACCEL_NEVER = 2 };

// The stored mode, BCH_ACCEL_AUTO unless set.
uint32_t bch_accel_get_mode();
// Stores mode 0, 1 or 2 and returns 0; -1, changing nothing, above 2.
int bch_accel_set_mode(uint32_t mode);
// Nonzero when a backend can take work; 0 in this program.
int bch_accel_available();
// Takes the arguments of bch_decode_stream; 0 when the backend decoded the
// whole stream, anything else to decline (-2 in this program).
int bch_accel_decode_stream(const uint8_t *stored, uint64_t stored_size, uint64_t payload_size,
                            const bch_code *code, uint8_t *out, int64_t *out_corrected);

// Payload size from which the automatic mode tries the backend: 4 MiB for
// t >= 32, 8 MiB for 16 <= t <= 31, 16 MiB for t <= 15.
uint64_t bch_accel_threshold(uint32_t t);
