// Processor features, one bit per instruction set, read once (as
// libdeflate's cpu_features.h has them); each fast path names the bits it
// needs and runs only where bch_cpu_has says it may.  A plain function and
// constants, usable from any library of the project (the archive's CRC-32
// may take PCLMULQDQ from here).
//
// On x86-64 the bits come from CPUID (leaf 1 and leaf 7) and, for the
// vector state the operating system saves, XGETBV: an instruction set on
// 256-bit registers counts only with the YMM state enabled in XCR0, one on
// 512-bit registers (AVX-512) only with the opmask and ZMM state too, so
// that a bit means the instructions can run.  Other processors report none,
// and the portable paths run.  A non-empty ONDRAX_DISABLE_CPU_FEATURES
// other than "0" in the environment hides every feature, so that a run
// exercises the portable paths on any machine.  The environment and the
// processor are read once, at start-up; afterwards the result is constant
// and may be read from any thread.
#pragma once

#include <cstdint>

enum : uint32_t {
    BCH_CPU_SSSE3 = 1u << 0,       // leaf 1 ECX bit 9
    BCH_CPU_SSE41 = 1u << 1,       // leaf 1 ECX bit 19
    BCH_CPU_PCLMULQDQ = 1u << 2,   // leaf 1 ECX bit 1
    BCH_CPU_AVX = 1u << 3,         // leaf 1 ECX bit 28, YMM state
    BCH_CPU_AVX2 = 1u << 4,        // leaf 7 EBX bit 5, YMM state
    BCH_CPU_VPCLMULQDQ = 1u << 5,  // leaf 7 ECX bit 10, YMM state
    BCH_CPU_GFNI = 1u << 6,        // leaf 7 ECX bit 8
    BCH_CPU_AVX512F = 1u << 7,     // leaf 7 EBX bit 16, ZMM state
    BCH_CPU_AVX512BW = 1u << 8,    // leaf 7 EBX bit 30, ZMM state
    BCH_CPU_AVX512VL = 1u << 9,    // leaf 7 EBX bit 31, ZMM state
    BCH_CPU_AVX512VPOPCNTDQ = 1u << 10,  // leaf 7 ECX bit 14, ZMM state
};

// The features the paths may use: what the processor has, or none when
// the environment disables them.
uint32_t bch_cpu_features();

// True when every feature of needs may be used.
inline bool bch_cpu_has(uint32_t needs) { return (bch_cpu_features() & needs) == needs; }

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

// The features that readings r give: what bch_cpu_features_detected is of
// this processor's readings, for any readings (tests).
uint32_t bch_cpu_features_of(const bch_cpuid_readings &r);
