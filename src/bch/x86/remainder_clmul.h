// The carry-less multiply engines, compiled only on x86-64 (BCH_X86_ENGINES)
// and called only when bch_cpu_features() reports what each needs:
// BCH_CPU_CLMUL for the 128-bit engine, BCH_CPU_VPCLMUL256 and
// BCH_CPU_VPCLMUL512 for the others.  Each has the two entry points of
// bch_remainder_engine (remainder_fast.h).
#pragma once

#include "bch/intact/remainder_fast.h"

#if defined(BCH_X86_ENGINES)
void bch_group_remainder_clmul(const bch_fast_remainder *fr, const uint8_t *block, uint64_t len,
                               uint64_t *rem);
uint64_t bch_batch_remainder_clmul(const bch_fast_remainder *fr, const uint8_t *blocks,
                                   uint64_t len, uint64_t count, uint64_t *rem);
void bch_group_remainder_vpclmul256(const bch_fast_remainder *fr, const uint8_t *block,
                                    uint64_t len, uint64_t *rem);
uint64_t bch_batch_remainder_vpclmul256(const bch_fast_remainder *fr, const uint8_t *blocks,
                                        uint64_t len, uint64_t count, uint64_t *rem);
void bch_group_remainder_vpclmul512(const bch_fast_remainder *fr, const uint8_t *block,
                                    uint64_t len, uint64_t *rem);
uint64_t bch_batch_remainder_vpclmul512(const bch_fast_remainder *fr, const uint8_t *blocks,
                                        uint64_t len, uint64_t count, uint64_t *rem);
#endif
