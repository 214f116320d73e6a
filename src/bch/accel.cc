// The accelerator hook with the defaults of a build that has no backend: the
// mode is stored, no backend is ever available, and a decode request is
// declined so that the processor path does the work.
#include "bch/accel.h"

namespace {
uint32_t accel_mode = BCH_ACCEL_AUTO;
}  // namespace

uint32_t bch_accel_get_mode() { return accel_mode; }

int bch_accel_set_mode(uint32_t mode)
{
    if (mode > BCH_ACCEL_NEVER)
        return -1;
    accel_mode = mode;
    return 0;
}

int bch_accel_available() { return 0; }

int bch_accel_decode_stream(const uint8_t *, uint64_t, uint64_t, const bch_code *, uint8_t *,
                            int64_t *)
{
    return -2;
}

uint64_t bch_accel_threshold(uint32_t t)
{
    if (t >= 32)
        return uint64_t{4} << 20;
    if (t <= 15)
        return uint64_t{16} << 20;
    return uint64_t{8} << 20;
}
