// Processor feature detection for the engine choice.
#include "bch/x86/cpu_features.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

// CPUID bits, by leaf and register.
constexpr uint32_t L1_ECX_PCLMUL = 1u << 1, L1_ECX_SSSE3 = 1u << 9, L1_ECX_SSE41 = 1u << 19,
                   L1_ECX_OSXSAVE = 1u << 27, L1_ECX_AVX = 1u << 28;
constexpr uint32_t L7_EBX_AVX2 = 1u << 5, L7_EBX_AVX512F = 1u << 16, L7_EBX_AVX512BW = 1u << 30,
                   L7_EBX_AVX512VL = 1u << 31;
constexpr uint32_t L7_ECX_GFNI = 1u << 8, L7_ECX_VPCLMULQDQ = 1u << 10,
                   L7_ECX_VPOPCNTDQ = 1u << 14;

#if defined(__x86_64__)
uint64_t read_xcr0()
{
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t{hi} << 32) | lo;
}
#endif

uint32_t features_of(const bch_cpuid_readings &r)
{
    // XCR0 bits 1 and 2: XMM and YMM state; bits 5 to 7: opmask and ZMM.
    const bool ymm = (r.xcr0 & 0x6) == 0x6;
    const bool zmm = ymm && (r.xcr0 & 0xE0) == 0xE0;
    const bool avx512 = zmm && (r.leaf7_ebx & L7_EBX_AVX512F) && (r.leaf7_ebx & L7_EBX_AVX512BW) &&
                        (r.leaf7_ebx & L7_EBX_AVX512VL);
    uint32_t f = 0;
    if (avx512 && (r.leaf7_ecx & L7_ECX_GFNI) && (r.leaf7_ecx & L7_ECX_VPOPCNTDQ))
        f |= BCH_CPU_GFNI512;
    const bool clmul = (r.leaf1_ecx & L1_ECX_PCLMUL) && (r.leaf1_ecx & L1_ECX_SSSE3) &&
                       (r.leaf1_ecx & L1_ECX_SSE41);
    if (!clmul)
        return f;
    f |= BCH_CPU_CLMUL;
    const bool v256 = ymm && (r.leaf1_ecx & L1_ECX_AVX) && (r.leaf7_ebx & L7_EBX_AVX2) &&
                      (r.leaf7_ecx & L7_ECX_VPCLMULQDQ);
    if (!v256)
        return f;
    f |= BCH_CPU_VPCLMUL256;
    if (avx512)
        f |= BCH_CPU_VPCLMUL512;
    return f;
}

uint32_t detect()
{
    bch_cpuid_readings r;
    if (bch_cpuid_read(&r) != 0)
        return 0;
    return features_of(r);
}

struct features_state {
    uint32_t detected;
    uint32_t usable;
};

const features_state &state()
{
    static const features_state s = [] {
        const uint32_t d = detect();
        const char *disable = std::getenv("ONDRAX_DISABLE_CPU_FEATURES");
        return features_state{d, bch_cpu_features_disabled_by(disable) ? 0u : d};
    }();
    return s;
}

// Reads the environment before main, so that a later change of it does not
// matter and no thread ever does the first read.
[[maybe_unused]] const features_state &read_at_start_up = state();

}  // namespace

bool bch_cpu_features_disabled_by(const char *value)
{
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

uint32_t bch_cpu_features() { return state().usable; }

uint32_t bch_cpu_features_detected() { return state().detected; }

int bch_cpuid_read(bch_cpuid_readings *out)
{
#if defined(__x86_64__)
    bch_cpuid_readings r;
    uint32_t a, b, c, d;
    if (!__get_cpuid(0, &a, &b, &c, &d))
        return -1;
    r.max_leaf = a;
    std::memcpy(r.vendor, &b, 4);
    std::memcpy(r.vendor + 4, &d, 4);
    std::memcpy(r.vendor + 8, &c, 4);
    if (r.max_leaf >= 1) {
        __cpuid(1, a, b, c, d);
        r.leaf1_ecx = c;
        r.leaf1_edx = d;
        const uint32_t base_family = (a >> 8) & 0xF;
        r.family = base_family == 0xF ? base_family + ((a >> 20) & 0xFF) : base_family;
        r.model = (a >> 4) & 0xF;
        if (base_family == 0x6 || base_family == 0xF)
            r.model |= ((a >> 16) & 0xF) << 4;
        if (c & L1_ECX_OSXSAVE)
            r.xcr0 = read_xcr0();
    }
    if (r.max_leaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        r.leaf7_ebx = b;
        r.leaf7_ecx = c;
        r.leaf7_edx = d;
    }
    *out = r;
    return 0;
#else
    (void)out;
    return -1;
#endif
}
