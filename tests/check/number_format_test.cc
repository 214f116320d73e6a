// The fast "%.3g" against printf: random doubles of every size, values at and
// next to every three-digit rounding edge, and the special ones.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "check/number_format.h"

namespace {

void expect_as_printf(double x)
{
    char want[64], got[32], ref[32];
    std::snprintf(want, sizeof want, "%.3g", x);
    format_3g(got, x);
    format_3g_reference(ref, x);
    ASSERT_STREQ(got, want) << "x = " << std::hexfloat << x;
    ASSERT_STREQ(ref, want) << "x = " << std::hexfloat << x;
}

TEST(Format3g, RandomBitPatterns)
{
    std::mt19937_64 rng(20261224);
    for (int i = 0; i < 1000000; i++) {
        uint64_t bits = rng() & 0x7fffffffffffffffull;
        double x;
        std::memcpy(&x, &bits, sizeof x);
        if (std::isfinite(x))
            expect_as_printf(x);
    }
}

// m.dd x 10^e and the halfway points between them, each with its neighbours:
// where a rounding error would show.
TEST(Format3g, RoundingEdges)
{
    for (int e : {-323, -310, -100, -20, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 15, 100, 305})
        for (int m = 1; m < 1000; m++)
            for (double half : {0.0, 0.5}) {
                double x = (m + half) * std::pow(10.0, e - 2);
                if (!std::isfinite(x))
                    continue;
                expect_as_printf(x);
                expect_as_printf(std::nextafter(x, 0.0));
                expect_as_printf(std::nextafter(x, DBL_MAX));
            }
}

// The same for "%.17g", and integers.
TEST(Format17g, AsPrintf)
{
    std::mt19937_64 rng(17);
    char want[64], got[32], ref[32];
    auto check = [&](double x) {
        std::snprintf(want, sizeof want, "%.17g", x);
        format_17g(got, x);
        format_17g_reference(ref, x);
        ASSERT_STREQ(got, want) << std::hexfloat << x;
        ASSERT_STREQ(ref, want) << std::hexfloat << x;
    };
    for (int i = 0; i < 1000000; i++) {
        uint64_t bits = rng() & 0x7fffffffffffffffull;
        double x;
        std::memcpy(&x, &bits, sizeof x);
        if (std::isfinite(x))
            check(x);
        uint64_t n = rng() >> (rng() % 64);
        std::snprintf(want, sizeof want, "%llu", static_cast<unsigned long long>(n));
        format_u64(got, n);
        ASSERT_STREQ(got, want);
    }
    for (int e : {-320, -20, -5, -4, -1, 0, 1, 15, 16, 17, 22, 300})
        for (int m = 1; m < 2000; m++) {
            double x = m * std::pow(10.0, e);
            if (!std::isfinite(x))
                continue;
            check(x);
            check(std::nextafter(x, 0.0));
            check(std::nextafter(x, DBL_MAX));
        }
    for (double x : {0.0, -0.0, -2.5, DBL_MIN, DBL_TRUE_MIN, DBL_MAX, 0.1, 1.0 / 3,
                     static_cast<double>(INFINITY)})
        check(x);
}

TEST(Format3g, SpecialValues)
{
    for (double x : {0.0, -0.0, -1.5, DBL_MIN, DBL_TRUE_MIN, DBL_MAX, 1.0, 0.125, 1.125, 2.5,
                     99.95, 999.5, 9.995, 1e-5, 0.0001, 1e15, static_cast<double>(INFINITY),
                     -static_cast<double>(INFINITY)})
        expect_as_printf(x);
}

} // namespace
