// The carry-less multiply engines, compiled only on x86-64 (BCH_X86_ENGINES)
// and called only when bch_cpu_features() reports what each needs.
#pragma once

#include "bch/remainder_fast.h"

#if defined(BCH_X86_ENGINES)
// PCLMULQDQ on 128-bit registers; needs BCH_CPU_CLMUL.
void bch_group_remainder_clmul(const bch_fast_remainder *fr, const uint8_t *block, uint64_t len,
                               uint64_t *rem);
#endif
