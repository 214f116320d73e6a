// The carry-less multiply engines, compiled only on x86-64 (BCH_X86_ENGINES)
// and called only where bch_cpu_has what each needs, the instruction sets of
// its target attribute.  Each has the two entry points of
// bch_remainder_engine (remainder_fast.h).
#pragma once

#include "bch/intact/remainder_fast.h"
#include "bch/x86/cpu_features.h"

// PCLMULQDQ on 128-bit registers, with PSHUFB (SSSE3) and SSE4.1.
inline constexpr uint32_t BCH_CLMUL_NEEDS = BCH_CPU_PCLMULQDQ | BCH_CPU_SSSE3 | BCH_CPU_SSE41;
// VPCLMULQDQ on 256-bit registers: the above, AVX and AVX2.
inline constexpr uint32_t BCH_VPCLMUL256_NEEDS =
    BCH_CLMUL_NEEDS | BCH_CPU_AVX | BCH_CPU_AVX2 | BCH_CPU_VPCLMULQDQ;
// VPCLMULQDQ on 512-bit registers: the above and AVX-512 F, BW and VL.
inline constexpr uint32_t BCH_VPCLMUL512_NEEDS =
    BCH_VPCLMUL256_NEEDS | BCH_CPU_AVX512F | BCH_CPU_AVX512BW | BCH_CPU_AVX512VL;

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
