// The processor features behind the engine choice, and the environment
// variable that hides them.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bch/force.h"
#include "bch/intact/remainder_fast.h"
#include "bch/intact/short_block.h"
#include "bch/x86/cpu_features.h"
#include "bch/x86/remainder_clmul.h"
#include "bch/x86/roots_avx512.h"
#include "support/process.h"

namespace {

// Set in a child run of this test binary: print the engine and the
// short-block form in use and stop.
constexpr const char *REPORT_VAR = "BCH_TEST_REPORT_ENGINE";

// The remainder engine and the short-block form in use, as "engine/form".
std::string engines_in_use()
{
    return std::string(bch_get_remainder_engine()->name) + "/" +
           (bch_short_use_gfni.load() ? "gfni" : "table");
}

// The engine a child of this binary picks with ONDRAX_DISABLE_CPU_FEATURES
// set to value (unset when null).
std::string engine_of_child(const char *value)
{
    return child_engine("CpuFeatures.EnvironmentDecidesTheEngine", REPORT_VAR, value);
}

}  // namespace

TEST(CpuFeatures, DisablingValues)
{
    EXPECT_FALSE(bch_cpu_features_disabled_by(nullptr));
    EXPECT_FALSE(bch_cpu_features_disabled_by(""));
    EXPECT_FALSE(bch_cpu_features_disabled_by("0"));
    for (const char *v : {"1", "yes", "00", " ", "clmul"})
        EXPECT_TRUE(bch_cpu_features_disabled_by(v)) << '"' << v << '"';
}

// The features are read once, at start-up, so each setting runs in a child
// of its own: any disabling value leaves the portable engine, and an unset,
// empty or "0" variable the processor's best.
TEST(CpuFeatures, EnvironmentDecidesTheEngine)
{
    if (std::getenv(REPORT_VAR)) {
        std::printf("engine=%s\n", engines_in_use().c_str());
        return;
    }
    const char *disabled = std::getenv("ONDRAX_DISABLE_CPU_FEATURES");
    if (bch_cpu_features_disabled_by(disabled)) {
        EXPECT_EQ(bch_cpu_features(), 0u);
        EXPECT_STREQ(bch_get_remainder_engine()->name, "table");
        EXPECT_FALSE(bch_short_use_gfni.load());
    } else {
        EXPECT_EQ(bch_cpu_features(), bch_cpu_features_detected());
        // The processor's choice, as this run (not forced) makes it.
        ASSERT_EQ(bch_force_paths({}), 0);
        const std::string best = engines_in_use();
        EXPECT_EQ(engine_of_child(nullptr), best);
        EXPECT_EQ(engine_of_child(""), best);
        EXPECT_EQ(engine_of_child("0"), best);
    }
    EXPECT_EQ(engine_of_child("1"), "table/table");
    EXPECT_EQ(engine_of_child("all"), "table/table");
}

// The features follow from the readings, bit by bit, each with the vector
// state it needs; printed, so that every test log says which processor it
// ran on.
TEST(CpuFeatures, ReadingsAndFeatures)
{
    bch_cpuid_readings r;
    if (bch_cpuid_read(&r) != 0) {
        EXPECT_EQ(bch_cpu_features_detected(), 0u);
        GTEST_SKIP() << "no CPUID off x86-64";
    }
    std::printf("cpu %s family %u model %u: leaf1 ecx %08x, leaf7 ebx %08x ecx %08x, xcr0 %llx; "
                "features %x (detected %x)\n",
                r.vendor, r.family, r.model, r.leaf1_ecx, r.leaf7_ebx, r.leaf7_ecx,
                static_cast<unsigned long long>(r.xcr0), bch_cpu_features(),
                bch_cpu_features_detected());
    const uint32_t f = bch_cpu_features_detected();
    EXPECT_EQ(f, bch_cpu_features_of(r));
    const bool ymm = (r.xcr0 & 0x6) == 0x6, zmm = (r.xcr0 & 0xE6) == 0xE6;
    const struct {
        uint32_t feature;
        uint32_t reg;
        int bit;
        bool state;
        const char *name;
    } bits[] = {
        {BCH_CPU_SSSE3, r.leaf1_ecx, 9, true, "SSSE3"},
        {BCH_CPU_SSE41, r.leaf1_ecx, 19, true, "SSE4.1"},
        {BCH_CPU_PCLMULQDQ, r.leaf1_ecx, 1, true, "PCLMULQDQ"},
        {BCH_CPU_AVX, r.leaf1_ecx, 28, ymm, "AVX"},
        {BCH_CPU_AVX2, r.leaf7_ebx, 5, ymm, "AVX2"},
        {BCH_CPU_VPCLMULQDQ, r.leaf7_ecx, 10, ymm, "VPCLMULQDQ"},
        {BCH_CPU_GFNI, r.leaf7_ecx, 8, true, "GFNI"},
        {BCH_CPU_AVX512F, r.leaf7_ebx, 16, zmm, "AVX-512 F"},
        {BCH_CPU_AVX512BW, r.leaf7_ebx, 30, zmm, "AVX-512 BW"},
        {BCH_CPU_AVX512VL, r.leaf7_ebx, 31, zmm, "AVX-512 VL"},
        {BCH_CPU_AVX512VPOPCNTDQ, r.leaf7_ecx, 14, zmm, "AVX-512 VPOPCNTDQ"},
    };
    uint32_t all = 0;
    for (const auto &b : bits) {
        EXPECT_EQ((f & b.feature) != 0, ((b.reg >> b.bit) & 1) && b.state) << b.name;
        all |= b.feature;
    }
    EXPECT_EQ(f & ~all, 0u);
}

namespace {

// Readings of a processor with only some of the instruction sets.
bch_cpuid_readings readings(uint32_t leaf1_ecx, uint32_t leaf7_ebx, uint32_t leaf7_ecx,
                            uint64_t xcr0)
{
    bch_cpuid_readings r;
    r.max_leaf = 7;
    r.leaf1_ecx = leaf1_ecx;
    r.leaf7_ebx = leaf7_ebx;
    r.leaf7_ecx = leaf7_ecx;
    r.xcr0 = xcr0;
    return r;
}

bool meets(uint32_t features, uint32_t needs) { return (features & needs) == needs; }

}  // namespace

// Each path takes the instruction sets it uses and no more: AVX-512 F and
// BW without VPCLMULQDQ (an AVX-512 processor before Ice Lake) give the
// vector root finder but no carry-less engine beyond 128 bits; an
// instruction set on wider registers counts only with their state saved.
TEST(CpuFeatures, EachPathTakesWhatItUses)
{
    constexpr uint32_t sse = (1u << 1) | (1u << 9) | (1u << 19);  // PCLMULQDQ, SSSE3, SSE4.1
    constexpr uint32_t avx = 1u << 28, avx2 = 1u << 5;
    constexpr uint32_t avx512 = (1u << 16) | (1u << 30) | (1u << 31);  // F, BW, VL
    constexpr uint32_t vpclmul = 1u << 10, gfni = 1u << 8, vpopcnt = 1u << 14;

    const uint32_t skylake = bch_cpu_features_of(readings(sse | avx, avx2 | avx512, 0, 0xE7));
    EXPECT_TRUE(meets(skylake, BCH_ROOTS_AVX512_NEEDS));
    EXPECT_TRUE(meets(skylake, BCH_CLMUL_NEEDS));
    EXPECT_FALSE(meets(skylake, BCH_VPCLMUL256_NEEDS));
    EXPECT_FALSE(meets(skylake, BCH_VPCLMUL512_NEEDS));
    EXPECT_FALSE(meets(skylake, BCH_SHORT_GFNI_NEEDS));

    const uint32_t all = bch_cpu_features_of(
        readings(sse | avx, avx2 | avx512, vpclmul | gfni | vpopcnt, 0xE7));
    for (uint32_t needs : {BCH_CLMUL_NEEDS, BCH_VPCLMUL256_NEEDS, BCH_VPCLMUL512_NEEDS,
                           BCH_SHORT_GFNI_NEEDS, BCH_ROOTS_AVX512_NEEDS})
        EXPECT_TRUE(meets(all, needs)) << std::hex << needs;

    // GFNI and AVX-512 without a carry-less multiply: the GFNI form alone.
    const uint32_t no_clmul =
        bch_cpu_features_of(readings(avx, avx2 | avx512, gfni | vpopcnt, 0xE7));
    EXPECT_TRUE(meets(no_clmul, BCH_SHORT_GFNI_NEEDS));
    EXPECT_FALSE(meets(no_clmul, BCH_CLMUL_NEEDS));

    // The same instruction sets with the ZMM state off, then the YMM state.
    const uint32_t ymm_only = bch_cpu_features_of(
        readings(sse | avx, avx2 | avx512, vpclmul | gfni | vpopcnt, 0x07));
    EXPECT_TRUE(meets(ymm_only, BCH_VPCLMUL256_NEEDS));
    EXPECT_FALSE(meets(ymm_only, BCH_ROOTS_AVX512_NEEDS));
    EXPECT_FALSE(meets(ymm_only, BCH_VPCLMUL512_NEEDS));
    EXPECT_FALSE(meets(ymm_only, BCH_SHORT_GFNI_NEEDS));
    EXPECT_EQ(ymm_only & BCH_CPU_GFNI, BCH_CPU_GFNI);  // its SSE form needs no state
    const uint32_t xmm_only = bch_cpu_features_of(
        readings(sse | avx, avx2 | avx512, vpclmul | gfni | vpopcnt, 0x03));
    EXPECT_TRUE(meets(xmm_only, BCH_CLMUL_NEEDS));
    EXPECT_FALSE(meets(xmm_only, BCH_VPCLMUL256_NEEDS));
    EXPECT_EQ(xmm_only & (BCH_CPU_AVX | BCH_CPU_AVX2 | BCH_CPU_VPCLMULQDQ), 0u);
}
