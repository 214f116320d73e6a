// The risk numerics against a table of exact values (risk_table.inc, written
// by risk_table.py with mpmath), and the closed forms they must keep.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "check/risk/risk.h"

namespace {

struct rber_case {
    uint64_t n, k;
    double exact;
};
struct tail_case {
    uint64_t n;
    double p;
    uint64_t t;
    double exact;
};
struct poisson_case {
    double lambda;
    uint64_t r;
    double exact;
};

#include "risk_table.inc"

// Relative error; a value below the smallest normal double may come out as 0.
double rel_error(double got, double exact)
{
    if (exact == 0)
        return got == 0 ? 0 : INFINITY;
    if (std::fabs(exact) < DBL_MIN && got == 0)
        return 0;
    return std::fabs(got - exact) / std::fabs(exact);
}

// The accuracy risk.h states.  The table shows about 1.2e-13 at worst, so
// this bound catches a loss of digits long before it matters.
constexpr double TOLERANCE = 1e-11;

std::string describe(const rber_case &c)
{
    return "n " + std::to_string(c.n) + " k " + std::to_string(c.k);
}
std::string describe(const tail_case &c)
{
    char p[32];
    std::snprintf(p, sizeof p, "%.17g", c.p);
    return "n " + std::to_string(c.n) + " p " + p + " t/r " + std::to_string(c.t);
}
std::string describe(const poisson_case &c)
{
    char l[32];
    std::snprintf(l, sizeof l, "%.17g", c.lambda);
    return std::string("lambda ") + l + " r " + std::to_string(c.r);
}

template <class Case, class Fn> double worst_error(const Case &cases, Fn value, const char *what)
{
    double worst = 0;
    for (const auto &c : cases) {
        double got = value(c);
        double err = rel_error(got, c.exact);
        EXPECT_LE(err, TOLERANCE) << what << " " << describe(c) << ": got " << got << ", exact "
                                  << c.exact;
        worst = std::fmax(worst, err);
    }
    std::printf("%s: %zu values, worst relative error %.3g\n", what,
                sizeof cases / sizeof cases[0], worst);
    return worst;
}

TEST(RiskTable, RberUpper)
{
    worst_error(
        rber_cases,
        [](const rber_case &c) {
            return risk_rber_upper(c.n, c.k);
        },
        "rber_upper");
}

TEST(RiskTable, BinomialAbove)
{
    worst_error(
        above_cases,
        [](const tail_case &c) {
            return risk_binomial_above(c.n, c.p, c.t);
        },
        "P(Binomial > t)");
}

TEST(RiskTable, BinomialAtLeast)
{
    worst_error(
        at_least_cases,
        [](const tail_case &c) {
            return risk_binomial_at_least(c.n, c.p, c.t);
        },
        "P(Binomial >= r)");
}

TEST(RiskTable, PoissonAtLeast)
{
    worst_error(
        poisson_cases,
        [](const poisson_case &c) {
            return risk_poisson_at_least(c.lambda, c.r);
        },
        "P(Poisson >= r)");
}

// The forms the figures reduce to at the ends, and the one that loses digits.
TEST(Risk, EdgesAndClosedForms)
{
    EXPECT_EQ(risk_rber_upper(0, 0), 1);
    EXPECT_EQ(risk_rber_upper(5, 5), 1);
    EXPECT_EQ(risk_rber_upper(5, 7), 1);
    // 8e12 bits without an error: 3.74467e-13, where 1 - 0.05^(1/N) gives
    // 3.74478e-13.
    double clean = risk_rber_upper(8000000000000ull, 0);
    EXPECT_NEAR(clean / 3.74467e-13, 1, 2e-6);
    EXPECT_GT(std::fabs(1 - std::pow(0.05, 1 / 8e12) - clean), 1e-18);

    EXPECT_EQ(risk_binomial_above(10, 0.0, 0), 0);
    EXPECT_EQ(risk_binomial_above(10, 1.0, 3), 1);
    EXPECT_EQ(risk_binomial_above(10, 0.5, 10), 0);
    EXPECT_EQ(risk_binomial_at_least(10, 0.0, 0), 1);
    EXPECT_EQ(risk_poisson_at_least(0.0, 1), 0);
    EXPECT_EQ(risk_poisson_at_least(3.0, 0), 1);
    // One trial: the tail is p itself, however close to 0 or 1.
    for (double p : {1e-300, 1e-12, 0.3, 1 - 1e-12})
        EXPECT_NEAR(risk_binomial_above(1, p, 0) / p, 1, 1e-13) << p;
    // (1 - p)^n, complement taken without cancellation.
    EXPECT_NEAR(risk_binomial_above(1ull << 40, 1e-15, 0) / -std::expm1((1ull << 40) * std::log1p(-1e-15)),
                1, 1e-13);
}

// The limit is where the cumulative sum crosses 0.05, and it rises with k.
// (Near k = n the crossing is as sharp as the rounding of p, so it is only
// looked at below.)
TEST(Risk, RberUpperIsTheCrossing)
{
    for (uint64_t n : {uint64_t{7}, uint64_t{1000}, uint64_t{1} << 33, uint64_t{1} << 60}) {
        double prev = 0;
        for (uint64_t k : {0, 1, 2, 5, 64, 65, 66, 1000}) {
            if (k >= n)
                continue;
            double p = risk_rber_upper(n, k);
            EXPECT_GT(p, prev) << "n " << n << " k " << k;
            prev = p;
            EXPECT_NEAR((1 - risk_binomial_above(n, p, k)) / 0.05, 1, 1e-11)
                << "n " << n << " k " << k;
        }
    }
}

} // namespace
