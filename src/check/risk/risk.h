// Risk numerics: what a count of corrected bits says about the raw bit error
// rate, and what a raw rate means for codewords of a t-bit code, under the
// model of independent bit errors.  Pure functions of their arguments; they
// never print and never allocate.
//
// The tests hold every result to a relative 1e-11 of the exact value,
// computed with mpmath at 50 digits (a value below the smallest normal
// double may come out as 0), for counts up to 2^60; the fit to decoded
// codewords, at the end, states its own.  The binomial and Poisson tails are
// summed from the side that is small, never taken as 1 minus a cumulative
// sum close to 1.
#pragma once

#include <cstddef>
#include <cstdint>

// The one-sided 95 % Clopper-Pearson upper limit of the raw rate after k
// errors in n independent bits: the p with P(Binomial(n, p) <= k) = 0.05.
// 1 when k >= n or n is 0.
double risk_rber_upper(uint64_t n, uint64_t k);

// The one-sided 95 % Clopper-Pearson lower limit of the raw rate after k
// errors in n independent bits: the p with P(Binomial(n, p) >= k) = 0.05.
// 0 when k or n is 0; k > n is taken as k = n.
double risk_rber_lower(uint64_t n, uint64_t k);

// P(Binomial(n, p) > t), for p in [0, 1] (clamped outside).
double risk_binomial_above(uint64_t n, double p, uint64_t t);

// Codewords of one length.
struct risk_codewords {
    uint64_t count;
    uint64_t bits;
};

// The expected number of codewords with more than t bit errors among the
// groups, each bit flipped with probability p: the sum of count x
// P(Binomial(bits, p) > t), the groups sharing the work that depends on p
// alone.
double risk_expected_above(const risk_codewords *groups, size_t count, double p, uint64_t t);

// P(Binomial(n, p) >= r); 1 for r = 0.
double risk_binomial_at_least(uint64_t n, double p, uint64_t r);

// P(Poisson(lambda) >= r), for lambda >= 0; 1 for r = 0.
double risk_poisson_at_least(double lambda, uint64_t r);

// Codewords of one length that decoded, so that each held at most t bit
// errors: X ~ Binomial(bits, p) seen only where X <= t.
struct risk_decoded_codewords {
    uint64_t count;
    uint64_t bits;
    uint32_t t;     // at most 255
    uint32_t level; // the count of errors asked about: P(X >= level | X <= t)
};

// The raw rate fitted to what decoded, and what it predicts.
struct risk_fit {
    // The p at which the expected corrected bits of the groups' codewords,
    // each conditioned on X <= t, add up to k: the one root in (0, 1) for 0
    // < k < the sum of count x t; 0 for k = 0, 1 for k at that sum or above.
    double rate;
    // The sum of count x P(X >= level | X <= t) at that rate.
    double expected_at_level;
};

// The fit to k corrected bits over the groups.  The tests hold the rate to a
// relative 1e-9 and the expectation to 1e-6 of mpmath's values; at most 301
// passes over the groups, whatever the input.
risk_fit risk_fit_decoded(const risk_decoded_codewords *groups, size_t count, uint64_t k);
