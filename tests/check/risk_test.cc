// The risk numerics against a table of exact values (risk_table.inc, written
// by risk_table.py with mpmath), and the closed forms they must keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "check/risk/risk.h"

namespace {

struct rber_case {
    uint64_t n, k;
    double exact, exact_lower;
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
struct fit_case {
    risk_decoded_codewords groups[4];
    size_t count;
    uint64_t k;
    double rate, expected;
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
std::string describe(const fit_case &c)
{
    std::string s = "k " + std::to_string(c.k) + " over";
    for (size_t i = 0; i < c.count; i++) {
        const risk_decoded_codewords &g = c.groups[i];
        s += " " + std::to_string(g.count) + " x (n " + std::to_string(g.bits) + ", t " +
             std::to_string(g.t) + ")";
    }
    return s;
}
std::string describe(const poisson_case &c)
{
    char l[32];
    std::snprintf(l, sizeof l, "%.17g", c.lambda);
    return std::string("lambda ") + l + " r " + std::to_string(c.r);
}

// Checks value(c) against exact(c) for every case, within tolerance.
template <class Case, class Fn, class Exact>
double worst_error(const Case &cases, Fn value, Exact exact, const char *what,
                   double tolerance = TOLERANCE)
{
    double worst = 0;
    for (const auto &c : cases) {
        double got = value(c);
        double err = rel_error(got, exact(c));
        EXPECT_LE(err, tolerance) << what << " " << describe(c) << ": got " << got << ", exact "
                                  << exact(c);
        worst = std::fmax(worst, err);
    }
    std::printf("%s: %zu values, worst relative error %.3g\n", what,
                sizeof cases / sizeof cases[0], worst);
    return worst;
}

template <class Case, class Fn> double worst_error(const Case &cases, Fn value, const char *what)
{
    return worst_error(
        cases, value, [](const auto &c) { return c.exact; }, what);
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

TEST(RiskTable, RberLower)
{
    worst_error(
        rber_cases, [](const rber_case &c) { return risk_rber_lower(c.n, c.k); },
        [](const rber_case &c) { return c.exact_lower; }, "rber_lower");
}

// The fit to decoded codewords: the rate within 1e-9, what it predicts
// within 1e-6, as the header states.
TEST(RiskTable, DecodedFit)
{
    auto fit = [](const fit_case &c) { return risk_fit_decoded(c.groups, c.count, c.k); };
    worst_error(
        fit_cases, [&](const fit_case &c) { return fit(c).rate; },
        [](const fit_case &c) { return c.rate; }, "fitted rate", 1e-9);
    worst_error(
        fit_cases, [&](const fit_case &c) { return fit(c).expected_at_level; },
        [](const fit_case &c) { return c.expected; }, "expected at level", 1e-6);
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

namespace {

// The lower limit is where P(X >= k) crosses 0.05, below k / n and the upper
// limit, and rises with k.
TEST(Risk, RberLowerIsTheCrossing)
{
    for (uint64_t n : {uint64_t{7}, uint64_t{1000}, uint64_t{1} << 33, uint64_t{1} << 60}) {
        double prev = 0;
        for (uint64_t k : {1, 2, 5, 64, 65, 66, 1000}) {
            if (k >= n)
                continue;
            double p = risk_rber_lower(n, k);
            EXPECT_GT(p, prev) << "n " << n << " k " << k;
            EXPECT_LT(p, static_cast<double>(k) / static_cast<double>(n));
            EXPECT_LT(p, risk_rber_upper(n, k));
            prev = p;
            EXPECT_NEAR(risk_binomial_at_least(n, p, k) / 0.05, 1, 1e-11)
                << "n " << n << " k " << k;
        }
    }
    EXPECT_EQ(risk_rber_lower(0, 0), 0);
    EXPECT_EQ(risk_rber_lower(1ull << 40, 0), 0);
    EXPECT_DOUBLE_EQ(risk_rber_lower(5, 5), std::pow(0.05, 0.2));
    EXPECT_DOUBLE_EQ(risk_rber_lower(5, 7), risk_rber_lower(5, 5));
}

// Whatever a file holds, the fit ends with a rate in [0, 1] that rises with
// k, and an expectation between 0 and the codewords' count: t of 1 to 255,
// codewords shorter than t, pools of up to 2^60 codewords, k from 0 to
// beyond every limit.
TEST(Risk, FitEndsAndStaysFinite)
{
    const uint64_t counts[] = {1, 3, 1ull << 20, 1ull << 60};
    const uint64_t lengths[] = {2, 13, 8189, 4194296, 1ull << 40};
    for (uint32_t t : {1u, 2u, 8u, 32u, 255u})
        for (uint64_t count : counts)
            for (uint64_t bits : lengths) {
                const risk_decoded_codewords g[] = {
                    {count, bits, t, (3 * t + 3) / 4}, {0, 99, 4, 3}, {2, 1000, 3, 3}};
                double limit = static_cast<double>(count) *
                                   static_cast<double>(std::min<uint64_t>(bits, t)) +
                               6;
                double prev = 0;
                for (double f : {0.0, 1e-18, 1e-9, 0.001, 0.5, 0.999, 1.0, 2.0, 1e30}) {
                    double kd = std::fmin(f * limit, 1.8e19);
                    uint64_t k = static_cast<uint64_t>(kd);
                    if (f == 1.0 && limit < 1e15)
                        k -= 1; // just below the limit
                    risk_fit fit = risk_fit_decoded(g, 3, k);
                    std::string what = "t " + std::to_string(t) + " count " +
                                       std::to_string(count) + " bits " + std::to_string(bits) +
                                       " k " + std::to_string(k);
                    ASSERT_TRUE(fit.rate >= prev && fit.rate <= 1) << what << ": " << fit.rate;
                    ASSERT_TRUE(fit.expected_at_level >= 0 &&
                                fit.expected_at_level <= static_cast<double>(count) * 1.000001 + 2)
                        << what << ": " << fit.expected_at_level;
                    prev = fit.rate;
                }
            }
    // Nothing to fit to.
    EXPECT_EQ(risk_fit_decoded(nullptr, 0, 0).rate, 0);
    EXPECT_EQ(risk_fit_decoded(nullptr, 0, 5).rate, 1);
}

} // namespace
