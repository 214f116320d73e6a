// The processor features behind the engine choice, and the environment
// variable that hides them.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bch/intact/remainder_fast.h"
#include "bch/intact/short_block.h"
#include "bch/x86/cpu_features.h"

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

// Runs this binary's EnvironmentDecidesTheEngine test in a child whose
// environment holds ONDRAX_DISABLE_CPU_FEATURES=value (unset when value is
// null) and returns what the child printed.
std::string child_engine(const char *value)
{
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0)
        return "no /proc/self/exe";
    self[len] = '\0';
    int fds[2];
    if (pipe(fds) != 0)
        return "no pipe";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        if (value)
            setenv("ONDRAX_DISABLE_CPU_FEATURES", value, 1);
        else
            unsetenv("ONDRAX_DISABLE_CPU_FEATURES");
        setenv(REPORT_VAR, "1", 1);
        execl(self, self, "--gtest_filter=CpuFeatures.EnvironmentDecidesTheEngine", nullptr);
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    size_t at = out.find("engine=");
    if (at == std::string::npos)
        return "child printed no engine";
    return out.substr(at + 7, out.find('\n', at) - at - 7);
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
        ASSERT_EQ(bch_set_remainder_impl(BCH_REMAINDER_AUTO), 0);
        ASSERT_EQ(bch_set_short_impl(BCH_SHORT_AUTO), 0);
        const std::string best = engines_in_use();
        EXPECT_EQ(child_engine(nullptr), best);
        EXPECT_EQ(child_engine(""), best);
        EXPECT_EQ(child_engine("0"), best);
    }
    EXPECT_EQ(child_engine("1"), "table/table");
    EXPECT_EQ(child_engine("all"), "table/table");
}

// The features follow from the readings (and need one another); printed, so
// that every test log says which processor it ran on.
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
    // GFNI and VPOPCNTDQ (leaf 7 ECX bits 8, 14), AVX-512 F, BW, VL (EBX
    // bits 16, 30, 31), XMM, YMM, opmask and ZMM state.
    EXPECT_EQ((f & BCH_CPU_GFNI512) != 0,
              (r.leaf7_ecx & (1u << 8)) && (r.leaf7_ecx & (1u << 14)) &&
                  (r.leaf7_ebx & (1u << 16)) &&
                  (r.leaf7_ebx & (1u << 30)) && (r.leaf7_ebx & (1u << 31)) &&
                  (r.xcr0 & 0xE6) == 0xE6);
    EXPECT_EQ((f & BCH_CPU_CLMUL) != 0, (r.leaf1_ecx & (1u << 1)) && (r.leaf1_ecx & (1u << 9)) &&
                                            (r.leaf1_ecx & (1u << 19)));
    if (f & BCH_CPU_VPCLMUL512) {
        EXPECT_TRUE(f & BCH_CPU_VPCLMUL256);
    }
    if (f & BCH_CPU_VPCLMUL256) {
        EXPECT_TRUE(f & BCH_CPU_CLMUL);
        EXPECT_TRUE(r.leaf7_ecx & (1u << 10)) << "VPCLMULQDQ";
        EXPECT_TRUE(r.leaf7_ebx & (1u << 5)) << "AVX2";
        EXPECT_EQ(r.xcr0 & 6, 6u) << "YMM state";
    }
}
