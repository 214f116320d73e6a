// Processor feature detection (cpu_features.h): a table of each feature's
// CPUID bit and the vector state it needs.
#include "bch/x86/cpu_features.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

// Leaf 1 ECX bit 27: the operating system has enabled XGETBV.
constexpr uint32_t L1_ECX_OSXSAVE = 1u << 27;

// XCR0 bits 1 and 2: XMM and YMM state; bits 5 to 7: opmask and ZMM.
constexpr uint64_t XCR0_YMM = 0x6, XCR0_ZMM = 0xE6;

// Which register of which leaf has a feature's bit, and what state of XCR0
// it needs.
enum cpuid_register { LEAF1_ECX, LEAF7_EBX, LEAF7_ECX };

struct feature_bit {
    uint32_t feature;
    cpuid_register reg;
    int bit;
    uint64_t state;
};

constexpr feature_bit feature_bits[] = {
    {BCH_CPU_SSSE3, LEAF1_ECX, 9, 0},
    {BCH_CPU_SSE41, LEAF1_ECX, 19, 0},
    {BCH_CPU_PCLMULQDQ, LEAF1_ECX, 1, 0},
    {BCH_CPU_AVX, LEAF1_ECX, 28, XCR0_YMM},
    {BCH_CPU_AVX2, LEAF7_EBX, 5, XCR0_YMM},
    {BCH_CPU_VPCLMULQDQ, LEAF7_ECX, 10, XCR0_YMM},
    {BCH_CPU_GFNI, LEAF7_ECX, 8, 0},
    {BCH_CPU_AVX512F, LEAF7_EBX, 16, XCR0_ZMM},
    {BCH_CPU_AVX512BW, LEAF7_EBX, 30, XCR0_ZMM},
    {BCH_CPU_AVX512VL, LEAF7_EBX, 31, XCR0_ZMM},
    {BCH_CPU_AVX512VPOPCNTDQ, LEAF7_ECX, 14, XCR0_ZMM},
};

#if defined(__x86_64__)
uint64_t read_xcr0()
{
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t{hi} << 32) | lo;
}
#endif

uint32_t detect()
{
    bch_cpuid_readings r;
    if (bch_cpuid_read(&r) != 0)
        return 0;
    return bch_cpu_features_of(r);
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

uint32_t bch_cpu_features_of(const bch_cpuid_readings &r)
{
    uint32_t f = 0;
    for (const feature_bit &b : feature_bits) {
        const uint32_t reg = b.reg == LEAF1_ECX   ? r.leaf1_ecx
                             : b.reg == LEAF7_EBX ? r.leaf7_ebx
                                                  : r.leaf7_ecx;
        if (((reg >> b.bit) & 1) && (r.xcr0 & b.state) == b.state)
            f |= b.feature;
    }
    return f;
}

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
