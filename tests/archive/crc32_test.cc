// The CRC-32 engines: each one forced and compared with the reference over
// every short length, long inputs and misaligned starts; the check values;
// the engine switches.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "archive/crc32.h"
#include "archive/crc32_engines.h"
#include "bch/x86/cpu_features.h"
#include "support/process.h"

namespace {

constexpr crc32_impl ENGINES[] = {CRC32_BYTE, CRC32_SLICE16, CRC32_CLMUL, CRC32_VPCLMUL512};

// The definition, one bit per step, without a table.
uint32_t bitwise(const uint8_t *p, size_t len)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ ((c & 1) ? 0xEDB88320u : 0u);
    }
    return ~c;
}

std::vector<uint8_t> random_bytes(size_t len, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> v(len);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

class Crc32Engine : public ::testing::TestWithParam<crc32_impl> {
protected:
    void SetUp() override
    {
        fn = crc32_engine(GetParam());
        if (!fn)
            GTEST_SKIP() << crc32_engine_name(GetParam()) << " needs "
                         << crc32_engine_needs(GetParam());
    }
    crc32_fn fn = nullptr;
};

TEST_P(Crc32Engine, CheckValues)
{
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    const std::vector<uint8_t> zeros(32, 0), ones(32, 0xFF);
    EXPECT_EQ(fn("", 0), 0u);
    EXPECT_EQ(fn("a", 1), 0xE8B7BE43u);
    EXPECT_EQ(fn("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(fn(fox.data(), fox.size()), 0x414FA339u);
    EXPECT_EQ(fn(zeros.data(), zeros.size()), 0x190A55ADu);
    EXPECT_EQ(fn(ones.data(), ones.size()), 0xFF6CAB0Bu);
}

// Every length to 300 (each tail, the one- and four-accumulator and the
// 512-bit paths' edges) from each of 16 starts, against the definition.
TEST_P(Crc32Engine, ShortLengthsAndMisalignedStarts)
{
    const std::vector<uint8_t> buf = random_bytes(300 + 16, 1);
    for (size_t start = 0; start < 16; start++)
        for (size_t len = 0; len <= 300; len++)
            ASSERT_EQ(fn(buf.data() + start, len), bitwise(buf.data() + start, len))
                << "length " << len << " from offset " << start;
}

// Long inputs round the fold loops' steps, against the reference engine.
TEST_P(Crc32Engine, LongLengths)
{
    constexpr size_t longest = (1u << 20) + 63, last_start = 13;
    const std::vector<uint8_t> buf = random_bytes(longest + last_start, 2);
    const crc32_fn reference = crc32_engine(CRC32_BYTE);
    for (size_t len : std::initializer_list<size_t>{511, 512, 513, 767, 1039, 4096, 65541, longest})
        for (size_t start : std::initializer_list<size_t>{0, 1, last_start})
            ASSERT_EQ(fn(buf.data() + start, len), reference(buf.data() + start, len))
                << "length " << len << " from offset " << start;
}

INSTANTIATE_TEST_SUITE_P(, Crc32Engine, ::testing::ValuesIn(ENGINES), [](const auto &info) {
    return std::string(crc32_engine_name(info.param));
});

// The tables are built once, by whichever of crc32_table_init and the
// engines comes first, and hold the byte table of the definition.
TEST(Crc32Table, BuiltOnceWithTheDefinition)
{
    EXPECT_EQ(crc32_engine(CRC32_SLICE16)("123456789", 9), 0xCBF43926u);
    const uint32_t(*before)[256] = crc32_slice_tables();
    crc32_table_init();
    crc32_table_init();
    EXPECT_EQ(crc32_slice_tables(), before);
    EXPECT_EQ(before[0][0], 0u);
    EXPECT_EQ(before[0][1], 0x77073096u);
    EXPECT_EQ(before[0][128], 0xEDB88320u);
    EXPECT_EQ(before[0][255], 0x2D02EF8Du);
}

TEST(Crc32Switch, ForcingEachEngine)
{
    for (crc32_impl impl : ENGINES) {
        if (!crc32_engine(impl)) {
            EXPECT_EQ(crc32_set_impl(impl), -1) << crc32_engine_name(impl);
            continue;
        }
        ASSERT_EQ(crc32_set_impl(impl), 0);
        EXPECT_EQ(crc32_get_impl(), impl);
        EXPECT_EQ(crc32_bytes("123456789", 9), 0xCBF43926u) << crc32_engine_name(impl);
    }
    ASSERT_EQ(crc32_set_impl(CRC32_AUTO), 0);
    EXPECT_NE(crc32_get_impl(), CRC32_AUTO);
}

// Set in a child run of this binary: print the engine in use and stop.
constexpr const char *REPORT_VAR = "CRC32_TEST_REPORT_ENGINE";

// The engine a child of this binary picks with ONDRAX_DISABLE_CPU_FEATURES
// set to value (unset when null).
std::string engine_of_child(const char *value)
{
    return child_engine("Crc32Switch.EnvironmentDecidesTheEngine", REPORT_VAR, value);
}

// Without the switch the best engine the processor has; with it the
// portable slicing engine, on any processor.
TEST(Crc32Switch, EnvironmentDecidesTheEngine)
{
    if (std::getenv(REPORT_VAR)) {
        std::printf("engine=%s\n", crc32_engine_name(CRC32_AUTO));
        return;
    }
    std::string best = "slice16";
    if ((bch_cpu_features_detected() & CRC32_CLMUL_NEEDS) == CRC32_CLMUL_NEEDS)
        best = "clmul";
    if ((bch_cpu_features_detected() & CRC32_VPCLMUL512_NEEDS) == CRC32_VPCLMUL512_NEEDS)
        best = "vpclmul512";
#if !defined(__x86_64__)
    best = "slice16";
#endif
    EXPECT_EQ(engine_of_child(nullptr), best);
    EXPECT_EQ(engine_of_child("0"), best);
    EXPECT_EQ(engine_of_child("1"), "slice16");
}

}  // namespace
