// Risk numerics (see risk.h).
//
// For X ~ Binomial(n, p) and 0 <= k < n, P(X <= k) and P(X > k) are the two
// sides of the Beta(k + 1, n - k) distribution at p: P(X > k) is the integral
// of its density f over [0, p].  Every figure is built from pieces that keep
// their digits at any size:
//  - the probability of one count as exp(-deviance) times Stirling's
//    correction (the saddle-point form of C. Loader, "Fast and accurate
//    computation of binomial probabilities", 2000), so that no terms of size
//    n ln n are ever subtracted (ln n! itself is never formed);
//  - x - log1p(x) by a series near 0, where the plain form cancels;
//  - with few counts on one side (k or n - k - 1 at most SUM_LIMIT), a direct
//    sum of the probabilities from k outwards, on the side where they fall:
//    the lower one (k + 1 terms at most) unless the upper one is small;
//  - with more, f(p) times the integral of f(x)/f(p) away from the mode: a
//    log-concave function that starts at 1, integrated by Gauss-Legendre on
//    intervals of doubling length in the density's own scale.
// The side computed is the one away from the bulk, so it keeps its relative
// precision however small it is; the other side is 1 minus it, and then at
// least a tenth.  The Poisson tails are the same with the Gamma(r) density
// in place of the beta.
//
// The confidence limits solve ln(one side) = ln 0.05 by Newton's method in
// a bracket that every value narrows, from the Poisson limit scaled to n.
// The fit to decoded codewords works in the log-odds theta = ln(p / q):
// X given X <= t is an exponential family in theta, so its mean rises with
// theta and its slope is the variance; the sums over j <= t are taken from
// weights relative to the mode, which neither overflow nor cancel.
#include "check/risk/risk.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numbers>

namespace {

constexpr double LN_SQRT_2PI = 0.91893853320467274178032973640562;
constexpr double INF = std::numeric_limits<double>::infinity();

// Counts on the small side up to which the tails are summed term by term.
constexpr uint64_t SUM_LIMIT = 64;

// y - log1p(y) for y >= -1.
double x_minus_log1p(double y)
{
    if (std::fabs(y) > 0.25)
        return y - std::log1p(y);
    // log1p(y) = 2 atanh(w) with w = y / (2 + y), and y - 2w = y w.  Both
    // parts below have the sign of y w, so nothing cancels.
    // |w| <= 1/7 here, so ten terms of 1/3 + w^2/5 + w^4/7 + ... suffice.
    static constexpr double c[] = {1.0 / 3,  1.0 / 5,  1.0 / 7,  1.0 / 9,  1.0 / 11,
                                   1.0 / 13, 1.0 / 15, 1.0 / 17, 1.0 / 19, 1.0 / 21};
    double w = y / (2 + y), w2 = w * w, s = 0;
    for (int j = 9; j >= 0; j--)
        s = s * w2 + c[j];
    return y * w - 2 * w * w2 * s;
}

// ln n! - ln(sqrt(2 pi n) (n/e)^n) for n >= 1.
double stirling_error(uint64_t n)
{
    struct table {
        double v[16];
    };
    // lgamma only at small arguments, where it keeps its digits.
    static const table small = [] {
        table t{};
        for (int i = 1; i < 16; i++)
            t.v[i] = std::lgamma(i + 1.0) - (i + 0.5) * std::log(static_cast<double>(i)) + i -
                     LN_SQRT_2PI;
        return t;
    }();
    if (n < 16)
        return small.v[n];
    double r = 1 / static_cast<double>(n), r2 = r * r;
    return r * (1.0 / 12 - r2 * (1.0 / 360 - r2 * (1.0 / 1260 - r2 * (1.0 / 1680 - r2 / 1188))));
}

// x ln(x/m) + m - x for x > 0, m >= 0, given d = m - x rounded once.
double deviance(double x, double m, double d)
{
    double y = d / x;
    if (std::fabs(y) <= 0.5)
        return x * x_minus_log1p(y);
    // Far from 1 the ratio's logarithm loses nothing.
    if (m == 0)
        return INF;
    double ratio = x / m;
    double log_ratio = std::isfinite(ratio) && ratio > std::numeric_limits<double>::min()
                           ? std::log(ratio)
                           : std::log(x) - std::log(m);
    return x * log_ratio + d;
}

// A probability and its complement, of which the smaller one is exact:
// ln of either is taken from the smaller.
struct prob {
    double p, q;
    // ln q, taken once: the tails of several lengths at one p share it.
    mutable double cached_log_q = NAN;

    double log_p() const { return p < 0.5 ? std::log(p) : std::log1p(-q); }
    double log_q() const
    {
        if (std::isnan(cached_log_q))
            cached_log_q = q < 0.5 ? std::log(q) : std::log1p(-p);
        return cached_log_q;
    }
    prob flip() const { return {q, p}; }
};

// ln P(X = k) for X ~ Binomial(n, p), 0 < p < 1.
double binomial_log_pmf(uint64_t n, uint64_t k, const prob &pr)
{
    if (k == 0)
        return static_cast<double>(n) * pr.log_q();
    if (k == n)
        return static_cast<double>(n) * pr.log_p();
    double nd = static_cast<double>(n), kd = static_cast<double>(k);
    double md = static_cast<double>(n - k);
    // e = n p - k, from whichever of p and q is exact.
    double e = pr.p <= pr.q ? std::fma(nd, pr.p, -kd) : std::fma(-nd, pr.q, md);
    double dev = deviance(kd, nd * pr.p, e) + deviance(md, nd * pr.q, -e);
    return stirling_error(n) - stirling_error(k) - stirling_error(n - k) - dev +
           0.5 * std::log(nd / (kd * md)) - LN_SQRT_2PI;
}

// A probability as prod * exp(rest), prod within the normal doubles: the
// exponential is taken once, when the value is needed.
struct scaled {
    double prod, rest;
    double value() const { return prod * std::exp(rest); }
    // ln(this * factor), with one logarithm while the product is a double.
    double log_times(double factor) const
    {
        double both = prod * factor;
        return (both <= std::numeric_limits<double>::max() ? std::log(both)
                                                           : std::log(prod) + std::log(factor)) +
               rest;
    }
};

// 1 / j for j < RECIPROCALS, so that the sums over few counts multiply
// where they would divide.
constexpr uint64_t RECIPROCALS = 256;

const double *reciprocals()
{
    struct table {
        double v[RECIPROCALS];
    };
    static const table t = [] {
        table r{};
        for (uint64_t j = 1; j < RECIPROCALS; j++)
            r.v[j] = 1 / static_cast<double>(j);
        return r;
    }();
    return t.v;
}

// 1 / j for j >= 1.
double reciprocal(const double *table, uint64_t j)
{
    return j < RECIPROCALS ? table[j] : 1 / static_cast<double>(j);
}

// P(X = k) for k <= SUM_LIMIT: C(n, k) p^k as a product of k ratios, each
// near n p / i, and q^(n - k) as one power, while the product stays within
// the doubles; the saddle-point form otherwise.
scaled binomial_pmf_few(uint64_t n, uint64_t k, const prob &pr)
{
    const double *inv = reciprocals();
    double nd = static_cast<double>(n), prod = 1;
    for (uint64_t i = 0; i < k; i++)
        prod *= (nd - static_cast<double>(i)) * pr.p * inv[i + 1];
    if (!(prod >= std::numeric_limits<double>::min() && prod <= std::numeric_limits<double>::max()))
        return {1, binomial_log_pmf(n, k, pr)};
    return {prod, static_cast<double>(n - k) * pr.log_q()};
}

// ln P(X = j) for X ~ Poisson(lambda), lambda > 0.
double poisson_log_pmf(uint64_t j, double lambda)
{
    if (j == 0)
        return -lambda;
    double jd = static_cast<double>(j);
    return -stirling_error(j) - deviance(jd, lambda, lambda - jd) - 0.5 * std::log(jd) -
           LN_SQRT_2PI;
}

// The 20-point Gauss-Legendre rule on [-1, 1]: nodes x > 0 and weights, the
// rule being symmetric.  Built once by Newton's method on the Legendre
// polynomial.
struct gauss_rule {
    static constexpr int HALF = 10;
    double x[HALF], w[HALF];
};

const gauss_rule &gauss_legendre()
{
    static const gauss_rule rule = [] {
        gauss_rule g{};
        const int n = 2 * gauss_rule::HALF;
        for (int i = 0; i < gauss_rule::HALF; i++) {
            double z = std::cos(std::numbers::pi * (i + 0.75) / (n + 0.5)), dp = 0;
            for (int iter = 0; iter < 100; iter++) {
                double p1 = 1, p2 = 0;
                for (int j = 1; j <= n; j++) {
                    double p3 = p2;
                    p2 = p1;
                    p1 = ((2 * j - 1) * z * p2 - (j - 1) * p3) / j;
                }
                dp = n * (z * p1 - p2) / (z * z - 1);
                double step = p1 / dp;
                z -= step;
                if (std::fabs(step) < 1e-16)
                    break;
            }
            g.x[i] = z;
            g.w[i] = 2 / ((1 - z * z) * dp * dp);
        }
        return g;
    }();
    return rule;
}

// The integral of exp(-phi(d)) over [0, limit], for phi convex with
// phi(0) = 0, slope >= 0 and curvature b at 0.  The intervals double from
// the scale 1 / (slope + sqrt(b)); once phi passes 60 the rest is below
// e^-60 of the whole.
template <class Phi> double decay_integral(Phi phi, double slope, double b, double limit)
{
    const gauss_rule &g = gauss_legendre();
    double lo = 0, hi = 1 / (slope + std::sqrt(b)), sum = 0;
    for (int i = 0; i < 64 && lo < limit; i++) {
        if (hi > limit)
            hi = limit;
        double half = (hi - lo) / 2, mid = lo + half, part = 0;
        for (int j = 0; j < gauss_rule::HALF; j++)
            part += g.w[j] * (std::exp(-phi(mid - half * g.x[j])) +
                              std::exp(-phi(mid + half * g.x[j])));
        sum += part * half;
        if (!(phi(hi) <= 60))
            break;
        lo = hi;
        hi *= 2;
    }
    return sum;
}

// One side of a distribution split at a point, computed directly: its
// probability is base * factor (factor a sum of ratios, or 1), and at most
// 0.9, so that the other side is 1 minus it with little loss.
struct tail {
    scaled base;
    double factor;
    bool upper;   // P(X > k) rather than P(X <= k)
    double value; // base * factor

    tail() = default;
    tail(scaled b, double f, bool up) : base(b), factor(f), upper(up), value(b.value() * f) {}
    double upper_value() const { return upper ? value : 1 - value; }
    double log_lower() const
    {
        return upper ? std::log1p(-value) : base.log_times(factor);
    }
    double log_upper() const
    {
        return upper ? base.log_times(factor) : std::log1p(-value);
    }
};

// For the root finder: each side's probability over the beta density whose
// integral it is (the inverse of its hazard).
struct per_density {
    double lower, upper;
};

// sum over j <= k of pmf(j) / pmf(k), from k downwards while terms count.
// The terms fall once their ratio drops below 1, and the ratio only falls.
double binomial_sum_down(uint64_t n, uint64_t k, const prob &pr)
{
    double base = pr.q / pr.p, s = 1, term = 1;
    for (uint64_t j = k; j >= 1; j--) {
        term *= static_cast<double>(j) / static_cast<double>(n - j + 1) * base;
        s += term;
        if (term < s * 1e-16)
            break;
    }
    return s;
}

// sum over j > k of pmf(j) / pmf(k + 1), from k + 1 upwards; the terms fall
// from the start when k + 1 > n p.
double binomial_sum_up(uint64_t n, uint64_t k, const prob &pr)
{
    const double *inv = reciprocals();
    double base = pr.p / pr.q, s = 1, term = 1;
    for (uint64_t j = k + 1; j < n; j++) {
        term *= static_cast<double>(n - j) * base * reciprocal(inv, j + 1);
        s += term;
        if (term < s * 1e-16)
            break;
    }
    return s;
}

// k <= SUM_LIMIT: direct sums.  The lower side takes k + 1 terms at most and
// serves while it is at most 0.9 (the upper one, 1 minus it, then loses at
// most a factor of ten of its precision); a smaller upper side is summed
// from k + 1 upwards, where the terms fall at once.  The beta density at p
// is (n - k) pmf(k) / q = (k + 1) pmf(k + 1) / p.
tail binomial_few(uint64_t n, uint64_t k, const prob &pr, per_density *pd)
{
    double kd = static_cast<double>(k), md = static_cast<double>(n - k);
    double np = static_cast<double>(n) * pr.p;
    tail low;
    bool have_low = false;
    // Well below k + 1 the upper side is small: no need to try the lower.
    if (np >= 0.5 * (kd + 1)) {
        low = tail(binomial_pmf_few(n, k, pr), binomial_sum_down(n, k, pr), false);
        have_low = true;
        if (low.value <= 0.9) {
            if (pd) {
                pd->lower = low.factor * pr.q / md;
                // pmf(k) = value / factor: no second exponential.
                pd->upper = (1 - low.value) * pr.q * low.factor / (md * low.value);
            }
            return low;
        }
    }
    tail up(binomial_pmf_few(n, k + 1, pr), binomial_sum_up(n, k, pr), true);
    if (up.value >= 0.5 && !have_low) {
        // Only a tiny n gets here: both sides large, the lower one summed too.
        low = tail(binomial_pmf_few(n, k, pr), binomial_sum_down(n, k, pr), false);
        have_low = true;
    }
    tail t = up.value < 0.5 ? up : low;
    if (pd) {
        pd->upper = up.factor * pr.p / (kd + 1);
        pd->lower = t.upper ? (1 - up.value) * pr.p * up.factor / ((kd + 1) * up.value)
                            : low.factor * pr.q / md;
    }
    return t;
}

// k and n - k - 1 both above SUM_LIMIT: the beta integral.
tail binomial_integral(uint64_t n, uint64_t k, const prob &pr, per_density *pd)
{
    double p = pr.p, q = pr.q;
    double kd = static_cast<double>(k), md = static_cast<double>(n - k - 1);
    double n1 = static_cast<double>(n - 1);
    double density = std::log(static_cast<double>(n - k)) + binomial_log_pmf(n, k, pr) - pr.log_q();
    // (n - 1) p - k: where p lies from the mode k / (n - 1).
    double from_mode = p <= q ? std::fma(n1, p, -kd) : std::fma(-n1, q, md);
    double b = kd / p / p + md / q / q;
    double area;
    tail t;
    if (from_mode <= 0) {
        double slope = -from_mode / (p * q);
        area = decay_integral(
            [&](double d) { return d * slope + kd * x_minus_log1p(-d / p) + md * x_minus_log1p(d / q); },
            slope, b, p);
        t = tail({1, density + std::log(area)}, 1, true);
    } else {
        double slope = from_mode / (p * q);
        area = decay_integral(
            [&](double d) { return d * slope + kd * x_minus_log1p(d / p) + md * x_minus_log1p(-d / q); },
            slope, b, q);
        t = tail({1, density + std::log(area)}, 1, false);
    }
    if (pd) {
        double other = (1 - t.value) * std::exp(-density);
        pd->lower = t.upper ? other : area;
        pd->upper = t.upper ? area : other;
    }
    return t;
}

// 0 <= k < n, 0 < p < 1.
tail binomial_tail(uint64_t n, uint64_t k, const prob &pr, per_density *pd = nullptr)
{
    if (k <= SUM_LIMIT)
        return binomial_few(n, k, pr, pd);
    if (n - k - 1 <= SUM_LIMIT) {
        // n - X ~ Binomial(n, q): X <= k exactly when n - X > n - k - 1.
        // The beta density is the same seen from either end.
        tail m = binomial_few(n, n - k - 1, pr.flip(), pd);
        m.upper = !m.upper;
        if (pd)
            *pd = {pd->upper, pd->lower};
        return m;
    }
    return binomial_integral(n, k, pr, pd);
}

// X ~ Poisson(lambda), r >= 1, lambda > 0: P(X >= r) or P(X < r), the
// "upper" side being P(X >= r).
tail poisson_tail(double lambda, uint64_t r)
{
    uint64_t k = r - 1;
    double kd = static_cast<double>(k);
    if (k <= SUM_LIMIT) {
        auto lower = [&]() -> tail {
            double t = 1, sum = 1;
            for (uint64_t j = k; j >= 1; j--) {
                t *= static_cast<double>(j) / lambda;
                sum += t;
                if (t < sum * 1e-17)
                    break;
            }
            return tail({1, poisson_log_pmf(k, lambda)}, sum, false);
        };
        if (static_cast<double>(r) <= lambda)
            return lower(); // at most about half of the mass is below r
        double t = 1, sum = 1;
        for (uint64_t j = r;; j++) {
            t *= lambda / static_cast<double>(j + 1);
            sum += t;
            if (t < sum * 1e-17)
                break;
        }
        tail up({1, poisson_log_pmf(r, lambda)}, sum, true);
        return up.value < 0.5 ? up : lower();
    }
    // P(X >= r) is the Gamma(r) distribution below lambda; its density at
    // lambda is P(X = r - 1), its mode r - 1.
    double density = poisson_log_pmf(k, lambda);
    double b = kd / lambda / lambda;
    if (lambda <= kd) {
        double slope = (kd - lambda) / lambda;
        double area = decay_integral(
            [&](double d) { return d * slope + kd * x_minus_log1p(-d / lambda); }, slope, b,
            lambda);
        return tail({1, density + std::log(area)}, 1, true);
    }
    double slope = (lambda - kd) / lambda;
    double area = decay_integral(
        [&](double d) { return d * slope + kd * x_minus_log1p(d / lambda); }, slope, b, INF);
    return tail({1, density + std::log(area)}, 1, false);
}

constexpr double ALPHA = 0.05;
// The one-sided 95 % point of the standard normal distribution.
constexpr double Z95 = 1.6448536269514722;

// Wilson and Hilferty's cube-root normal form of the Poisson limits:
// P(Poisson(lambda) <= c - 1) = ALPHA with z = Z95, P(Poisson(lambda) >= c)
// = ALPHA with z = -Z95, c >= 1.  Within a few per cent, a start for
// Newton's method.
double wilson_hilferty_limit(double c, double z)
{
    double cube = 1 - 1 / (9 * c) + z / (3 * std::sqrt(c));
    return c * cube * cube * cube;
}

// The Poisson limits for every k <= SUM_LIMIT, found once: upper[k] is the
// lambda with P(Poisson(lambda) <= k) = ALPHA, lower[k] (k >= 1) the one
// with P(Poisson(lambda) >= k) = ALPHA; divided by n, they start the
// search for the binomial limits.
struct poisson_limit_table {
    double upper[SUM_LIMIT + 1];
    double lower[SUM_LIMIT + 1];
};

// Newton's method on ln P(Poisson(lambda) <= k) or ln P(Poisson(lambda) >=
// k + 1), against ln ALPHA, from start: the derivative of either side is
// P(X = k) over the side.
double poisson_limit(uint64_t k, bool upper_side, double lambda)
{
    const double target = std::log(ALPHA);
    for (int iter = 0; iter < 50; iter++) {
        tail side = poisson_tail(lambda, k + 1);
        double g = (upper_side ? side.log_lower() : side.log_upper()) - target;
        double slope = std::exp(poisson_log_pmf(k, lambda) - target);
        double step = upper_side ? g / slope : -g / slope;
        if (!(lambda + step > 0)) // a step past 0 from far above the root
            step = -lambda / 2;
        lambda += step;
        if (std::fabs(step) <= 1e-15 * lambda)
            break;
    }
    return lambda;
}

const poisson_limit_table &poisson_limits()
{
    static const poisson_limit_table limits = [] {
        poisson_limit_table t{};
        for (uint64_t k = 0; k <= SUM_LIMIT; k++) {
            double kd = static_cast<double>(k);
            t.upper[k] = poisson_limit(k, true, wilson_hilferty_limit(kd + 1, Z95));
            if (k >= 1)
                t.lower[k] = poisson_limit(k - 1, false, wilson_hilferty_limit(kd, -Z95));
        }
        return t;
    }();
    return limits;
}

// Newton's step on g(p) = ln(one side at p) - ln ALPHA is done when it is
// below this fraction of p.  Newton's error goes as e' = (g''/2g') e^2,
// which near the root is about 0.2 e^2 / sigma, sigma the spread of the
// beta distribution: in relative terms e'/p = 0.2 (p/sigma) (e/p)^2, with
// (p/sigma)^2 = k n / (n - k).  A step below this leaves an error under
// 1e-13 of p, a hundredth of what the tests allow, or is lost in the
// rounding of p.
double newton_done(uint64_t n, uint64_t k)
{
    double kd = static_cast<double>(k), nd = static_cast<double>(n);
    double sharpness = std::sqrt(kd * nd / static_cast<double>(n - k) + 1);
    return std::fmax(3e-7 / std::sqrt(sharpness), 4 * DBL_EPSILON);
}

// The p in (lo, hi) with ln P(X <= k) = ln ALPHA (upper_side) or ln P(X >
// k) = ln ALPHA, for X ~ Binomial(n, p), 0 <= k < n, by Newton's method from
// p.  Either logarithm is concave in p (the beta distribution has rising
// and falling hazards), so past the first step the iterates come down on
// the root from one side; a step that leaves the bracket, which every value
// narrows, is replaced by one inside it.  At most 200 steps.
double binomial_limit(uint64_t n, uint64_t k, bool upper_side, double p, double lo, double hi)
{
    const double target = std::log(ALPHA);
    const double done = newton_done(n, k);
    if (!(p > lo && p < hi))
        p = lo + (hi - lo) / 2;
    for (int iter = 0; iter < 200; iter++) {
        per_density pd;
        tail t = binomial_tail(n, k, {p, 1 - p}, &pd);
        // Both g and its step grow with p on the upper limit's side, and
        // the other way round on the lower's.
        double g = (upper_side ? t.log_lower() : t.log_upper()) - target;
        if (g == 0)
            break;
        if ((g > 0) == upper_side)
            lo = p;
        else
            hi = p;
        // d/dp ln P(X <= k) = -density / P(X <= k), and the opposite for
        // the other side.
        double step = upper_side ? g * pd.lower : -g * pd.upper;
        p += step;
        if (std::fabs(step) <= done * (p - step))
            break;
        if (!(p > lo && p < hi)) // also a step that is not a number
            p = lo > 0 && hi > 2 * lo ? std::sqrt(lo * hi) : lo + (hi - lo) / 2;
    }
    return p;
}

// The moments of X given X <= t, for X ~ Binomial(n, p) at the log-odds
// theta = ln(p / q), and the sums that the fit adds up over the groups.
struct truncated_sums {
    double mean = 0;     // sum of count E[X | X <= t]
    double deficit = 0;  // sum of count (t - E[X | X <= t]), kept apart: near
                         // the limit it is what the fit matches
    double variance = 0; // sum of count Var[X | X <= t], d mean / d theta
    double at_level = 0; // sum of count P(X >= level | X <= t)
};

constexpr uint32_t FIT_MAX_T = 255;

// Adds one group's terms at theta.  The weights of X = j are taken relative
// to the mode of [0, t], floor((n + 1) p) or t, and fall on both sides of
// it: none overflows, and those that underflow count for nothing.
void add_truncated(truncated_sums *sums, const risk_decoded_codewords &g, double theta)
{
    const uint32_t top = static_cast<uint32_t>(std::min<uint64_t>({g.bits, g.t, FIT_MAX_T}));
    const double n = static_cast<double>(g.bits);
    const double ratio = std::exp(theta); // p / q; 0 or infinite at the ends
    const double p = 1 / (1 + std::exp(-theta));
    double at = (n + 1) * p;
    uint32_t mode = at >= top ? top : static_cast<uint32_t>(at);
    double w[FIT_MAX_T + 1];
    w[mode] = 1;
    // pmf(j - 1) / pmf(j) = j / ((n - j + 1) ratio), and the inverse upwards.
    for (uint32_t j = mode; j >= 1; j--)
        w[j - 1] = w[j] * (static_cast<double>(j) / ((n - j + 1) * ratio));
    for (uint32_t j = mode; j < top; j++)
        w[j + 1] = w[j] * ((n - j) * ratio / (j + 1));
    double total = 0, mean = 0, deficit = 0, at_level = 0;
    for (uint32_t j = 0; j <= top; j++) {
        total += w[j];
        mean += j * w[j];
        deficit += (top - j) * w[j];
        if (j >= g.level)
            at_level += w[j];
    }
    mean /= total;
    deficit /= total;
    // Centred on the smaller of the two, so that nothing cancels.
    double var = 0;
    for (uint32_t j = 0; j <= top; j++) {
        double d = mean <= deficit ? j - mean : deficit - (top - j);
        var += d * d * w[j];
    }
    double c = static_cast<double>(g.count);
    sums->mean += c * mean;
    sums->deficit += c * deficit;
    sums->variance += c * (var / total);
    sums->at_level += c * (at_level / total);
}

truncated_sums truncated_over(const risk_decoded_codewords *groups, size_t count, double theta)
{
    truncated_sums s;
    for (size_t i = 0; i < count; i++)
        if (groups[i].count > 0 && groups[i].bits > 0)
            add_truncated(&s, groups[i], theta);
    return s;
}

} // namespace

double risk_binomial_above(uint64_t n, double p, uint64_t t)
{
    if (t >= n || !(p > 0))
        return 0;
    if (p >= 1)
        return 1;
    return binomial_tail(n, t, {p, 1 - p}).upper_value();
}

double risk_expected_above(const risk_codewords *groups, size_t count, double p, uint64_t t)
{
    if (!(p > 0))
        return 0;
    const prob pr{p < 1 ? p : 1, p < 1 ? 1 - p : 0};
    double sum = 0;
    for (size_t i = 0; i < count; i++) {
        const risk_codewords &g = groups[i];
        if (g.count == 0 || t >= g.bits)
            continue;
        double tail = p >= 1 ? 1 : binomial_tail(g.bits, t, pr).upper_value();
        sum += static_cast<double>(g.count) * tail;
    }
    return sum;
}

double risk_binomial_at_least(uint64_t n, double p, uint64_t r)
{
    return r == 0 ? 1 : risk_binomial_above(n, p, r - 1);
}

double risk_poisson_at_least(double lambda, uint64_t r)
{
    if (r == 0)
        return 1;
    if (!(lambda > 0))
        return 0;
    if (std::isinf(lambda))
        return 1;
    return poisson_tail(lambda, r).upper_value();
}

double risk_rber_upper(uint64_t n, uint64_t k)
{
    if (n == 0 || k >= n)
        return 1;
    double nd = static_cast<double>(n), kd = static_cast<double>(k);
    // (1 - p)^n = alpha and 1 - p^n = alpha, without 1 - alpha^(1/n).
    if (k == 0)
        return -std::expm1(std::log(ALPHA) / nd);
    if (k == n - 1)
        return std::exp(std::log1p(-ALPHA) / nd);

    // P(X <= k) >= 1/2 at p = k / n, the median of X: the root lies above.
    double lo = kd / nd, p;
    if (k <= SUM_LIMIT) {
        // The Poisson limit lambda_k / n less the first binomial correction,
        // lambda (lambda - k) / (2 n^2): within about (8 / n)^2 of the root.
        double lambda = poisson_limits().upper[k];
        p = lambda / nd * (1 - (lambda - kd) / (2 * nd));
    } else {
        // The Poisson limit, its spread narrowed by sqrt(1 - k/n).
        p = (kd + (wilson_hilferty_limit(kd + 1, Z95) - kd) * std::sqrt(1 - lo)) / nd;
    }
    return binomial_limit(n, k, true, p, lo, 1);
}

double risk_rber_lower(uint64_t n, uint64_t k)
{
    if (n == 0 || k == 0)
        return 0;
    double nd = static_cast<double>(n), kd = static_cast<double>(k);
    // p^n = alpha and 1 - (1 - p)^n = alpha, each without a difference.
    if (k >= n)
        return std::exp(std::log(ALPHA) / nd);
    if (k == 1)
        return -std::expm1(std::log1p(-ALPHA) / nd);

    // P(X >= k) >= 1/2 at p = k / n, the median of X: the root lies below.
    double hi = kd / nd, p;
    if (k <= SUM_LIMIT) {
        // As for the upper limit: the Poisson limit and the first correction.
        double lambda = poisson_limits().lower[k];
        p = lambda / nd * (1 - (lambda - kd) / (2 * nd));
    } else {
        p = (kd - (kd - wilson_hilferty_limit(kd, -Z95)) * std::sqrt(1 - hi)) / nd;
    }
    // X >= k is X > k - 1.
    return binomial_limit(n, k - 1, false, p, 0, hi);
}

risk_fit risk_fit_decoded(const risk_decoded_codewords *groups, size_t count, uint64_t k)
{
    // The sum of count x t, which the fitted mean approaches as p goes to 1,
    // and the untruncated rate k / N.
    double limit = 0, bits = 0;
    for (size_t i = 0; i < count; i++) {
        const risk_decoded_codewords &g = groups[i];
        double c = static_cast<double>(g.count);
        limit += c * static_cast<double>(std::min<uint64_t>({g.bits, g.t, FIT_MAX_T}));
        bits += c * static_cast<double>(g.bits);
    }
    const double kd = static_cast<double>(k);
    if (k == 0 || kd >= limit) {
        double theta = k == 0 ? -INF : INF;
        return {k == 0 ? 0.0 : 1.0, truncated_over(groups, count, theta).at_level};
    }

    // The mean rises with theta from 0 to the limit (its slope is the
    // variance): one root.  Newton's method on ln(mean) - ln k, or, nearer
    // the limit, on ln(limit - k) - ln(deficit); either is close to linear
    // in theta at its own end.  The untruncated rate k / N lies below the
    // root, since truncation only lowers the mean: the bracket starts there.
    const bool by_deficit = kd > limit / 2;
    const double want = by_deficit ? std::log(limit - kd) : std::log(kd);
    const double p0 = kd / bits;
    const double start = std::log(p0) - std::log1p(-p0);
    // Beyond this the ratio p / q overflows; no fit of counts below 2^64
    // lies there.
    constexpr double THETA_MAX = 700;
    double lo = start, hi = INF, theta = start, last_step = INF;
    for (int iter = 0; iter < 300; iter++) {
        truncated_sums s = truncated_over(groups, count, theta);
        double have = by_deficit ? s.deficit : s.mean;
        double g = by_deficit ? want - std::log(have) : std::log(have) - want;
        if (g == 0)
            break;
        if (g < 0)
            lo = theta;
        else
            hi = theta;
        if (lo >= THETA_MAX)
            break;
        // Without a value above the root yet, a step goes at most twice as
        // far from the start as the last: Newton's step from a flat stretch
        // (a group at its limit, the others far below theirs) can go far
        // past it.
        const bool open = std::isinf(hi);
        const double reach = open ? std::fmin(lo + 2 * (lo - start) + 1, THETA_MAX) : hi;
        double next = theta - g * have / s.variance;
        // Also false for a step that is not a number.
        const bool newton = next > lo && (open ? next <= reach : next < hi);
        if (!newton)
            next = open ? reach : lo + (hi - lo) / 2;
        double step = std::fabs(next - theta);
        theta = next;
        // Done when the step is lost in theta's rounding, or when Newton's
        // steps stop shrinking: the sums' rounding then moves the root as
        // much as a step does.
        const double tolerance = 1e-13 * std::fmax(1, std::fabs(theta));
        if (step <= tolerance || hi - lo <= tolerance ||
            (newton && !open && step > last_step / 2 && step < 1e-11))
            break;
        last_step = newton ? step : INF;
    }
    return {1 / (1 + std::exp(-theta)), truncated_over(groups, count, theta).at_level};
}
