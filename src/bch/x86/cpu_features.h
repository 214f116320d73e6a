// Processor features that the codec's fast engines use, read once.
//
// On x86-64 the features come from CPUID (leaf 1 and leaf 7) and, for the
// vector state the operating system saves, XGETBV; other processors report
// none, and the portable engines run.  A non-empty
// ONDRAX_DISABLE_CPU_FEATURES other than "0" in the environment hides every
// feature, so that a run exercises the portable engines on any machine.  The
// environment and the processor are read once, at start-up; afterwards the
// result is constant and may be read from any thread.
#pragma once

#include <cstdint>

enum : uint32_t {
    // PCLMULQDQ with SSSE3 and SSE4.1 (leaf 1 ECX bits 1, 9, 19).
    BCH_CPU_CLMUL = 1u << 0,
    // VPCLMULQDQ on 256-bit registers: the above, AVX2 (leaf 7 EBX bit 5),
    // VPCLMULQDQ (leaf 7 ECX bit 10) and YMM state enabled in XCR0.
    BCH_CPU_VPCLMUL256 = 1u << 1,
    // VPCLMULQDQ on 512-bit registers: the above, AVX-512 F, BW and VL
    // (leaf 7 EBX bits 16, 30, 31) and ZMM state enabled in XCR0.
    BCH_CPU_VPCLMUL512 = 1u << 2,
    // GFNI on 512-bit registers: GFNI and AVX-512 VPOPCNTDQ (leaf 7 ECX bits
    // 8 and 14), AVX-512 F, BW and VL and ZMM state enabled in XCR0; no
    // carry-less multiply needed.
    BCH_CPU_GFNI512 = 1u << 3,
};

// The features the engines may use: what the processor has, or none when
// the environment disables them.
uint32_t bch_cpu_features();

// What the processor has, whatever the environment says.
uint32_t bch_cpu_features_detected();

// True when value, the text of ONDRAX_DISABLE_CPU_FEATURES (null when it is
// unset), disables the features: any non-empty text other than "0".
bool bch_cpu_features_disabled_by(const char *value);

// The raw readings behind the features, for benchmarks and reports.
struct bch_cpuid_readings {
    uint32_t max_leaf = 0;
    uint32_t leaf1_ecx = 0, leaf1_edx = 0;
    uint32_t leaf7_ebx = 0, leaf7_ecx = 0, leaf7_edx = 0;
    uint64_t xcr0 = 0;       // 0 when XGETBV is not enabled (leaf 1 ECX bit 27)
    uint32_t family = 0;     // display family (base + extended)
    uint32_t model = 0;      // display model
    char vendor[13] = {};
};
// Fills *out and returns 0; returns -1, leaving *out alone, off x86-64.
int bch_cpuid_read(bch_cpuid_readings *out);
