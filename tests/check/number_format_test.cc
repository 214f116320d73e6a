// The fast "%.3g" and "%.17g" against printf: random doubles of every size,
// values at and next to the rounding edges, and the special ones; integers.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "check/output/number_format.h"

namespace {

struct format {
    const char *printf_form;
    size_t (*fast)(char *, double);
    size_t (*reference)(char *, double);
};

const format formats[] = {
    {"%.3g", format_3g, format_3g_reference},
    {"%.17g", format_17g, format_17g_reference},
};

void expect_as_printf(const format &f, double x)
{
    char want[64], got[32], ref[32];
    std::snprintf(want, sizeof want, f.printf_form, x);
    size_t len = f.fast(got, x);
    f.reference(ref, x);
    ASSERT_STREQ(got, want) << f.printf_form << " of " << std::hexfloat << x;
    ASSERT_STREQ(ref, want) << f.printf_form << " of " << std::hexfloat << x;
    ASSERT_EQ(len, std::strlen(want));
}

TEST(NumberFormat, RandomBitPatterns)
{
    for (const format &f : formats) {
        std::mt19937_64 rng(20261224);
        for (int i = 0; i < 1000000; i++) {
            uint64_t bits = rng() & 0x7fffffffffffffffull;
            double x;
            std::memcpy(&x, &bits, sizeof x);
            if (std::isfinite(x)) {
                ASSERT_NO_FATAL_FAILURE(expect_as_printf(f, x));
            }
        }
    }
}

// m x 10^e with m of the format's digits and the halfway points between
// them, each with its neighbours: where a rounding error would show; and
// powers of ten for the exponent's edges.
TEST(NumberFormat, RoundingEdges)
{
    for (const format &f : formats)
        for (int e : {-323, -310, -290, -100, -20, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 15,
                      16, 17, 22, 100, 290, 305})
            for (int m = 1; m < 1000; m++)
                for (double half : {0.0, 0.5}) {
                    double x = (m + half) * std::pow(10.0, e - 2);
                    if (!std::isfinite(x))
                        continue;
                    ASSERT_NO_FATAL_FAILURE(expect_as_printf(f, x));
                    ASSERT_NO_FATAL_FAILURE(expect_as_printf(f, std::nextafter(x, 0.0)));
                    ASSERT_NO_FATAL_FAILURE(expect_as_printf(f, std::nextafter(x, DBL_MAX)));
                }
}

TEST(NumberFormat, SpecialValues)
{
    for (const format &f : formats)
        for (double x : {0.0, -0.0, -1.5, DBL_MIN, DBL_TRUE_MIN, DBL_MAX, 1.0, 0.1, 1.0 / 3,
                         0.125, 1.125, 2.5, 99.95, 999.5, 9.995, 1e-5, 0.0001, 1e15, 1e16, 1e17,
                         static_cast<double>(INFINITY), -static_cast<double>(INFINITY)})
            ASSERT_NO_FATAL_FAILURE(expect_as_printf(f, x));
}

TEST(NumberFormat, Integers)
{
    std::mt19937_64 rng(17);
    char want[32], got[24];
    for (int i = 0; i < 100000; i++) {
        uint64_t n = rng() >> (rng() % 64);
        std::snprintf(want, sizeof want, "%llu", static_cast<unsigned long long>(n));
        ASSERT_EQ(format_u64(got, n), std::strlen(want));
        ASSERT_STREQ(got, want);
    }
    format_u64(got, UINT64_MAX);
    EXPECT_STREQ(got, "18446744073709551615");
}

} // namespace
