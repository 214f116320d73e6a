#!/usr/bin/env python3
"""Writes risk_table.inc: exact values for the risk numerics' tests.

Every value is computed with mpmath at 50 significant digits or more, from
its definition and by a second route where one exists:

  rber_upper(n, k)   the p with P(Binomial(n, p) <= k) = 0.05 (Newton's
                     method to 55 digits), the cumulative sum taken term by
                     term when k or n - k is at most 1000, else as the
                     integral of the Beta(k + 1, n - k) density from p to 1
                     (the two routes are compared at k = 1000);
  rber_lower(n, k)   the p with P(Binomial(n, p) >= k) = 0.05, the same way
                     at the same (n, k);
  binomial tails     P(Binomial(n, p) > t) and P(... >= r) for n the longest
                     codeword of every field degree m with t of 1, 8 and 32
                     (r = ceil(3t/4)), at doubles p chosen so that the tail
                     runs from 1e-300 to 1 - 1e-12; summed term by term, the
                     small side directly; also a few large t by the integral;
  poisson tails      P(Poisson(lambda) >= r) as mpmath's regularized lower
                     incomplete gamma P(r, lambda), checked against sums;
  decoded fits       for groups of decoded codewords (count, n, t, r) and k
                     corrected bits, the p at which the sum of count x
                     E[X | X <= t] is k (bisection in ln(p / q) to 40
                     digits), and the sum of count x P(X >= r | X <= t)
                     there, from the exact weights C(n, j) (p/q)^j, j <= t.

usage: risk_table.py [output]   (default: risk_table.inc beside this script)
A test reruns it and compares its output with the kept table (20 s or so).
"""
import os
import sys

from mpmath import mp, mpf, binomial, exp, log, loggamma, quad, sqrt, gammainc, nstr, fsum

mp.dps = 60
WORK = 100  # working digits where terms of size n ln n (up to 10^20) cancel


def binom_lower_sum(n, k, p):
    """P(X <= k), X ~ Binomial(n, p), summed from k downwards."""
    with mp.workdps(WORK):
        p = mpf(p)
        q = 1 - p
        term = exp(loggamma(n + 1) - loggamma(k + 1) - loggamma(n - k + 1)
                   + k * log(p) + (n - k) * log(q))
        total = term
        for j in range(k, 0, -1):
            term = term * j * q / ((n - j + 1) * p)
            total += term
            if term < total * mpf(10) ** -80:
                break
        return +total


def binom_upper_sum(n, t, p):
    """P(X > t) summed from t + 1 upwards (for n p < t + 1, where terms fall)."""
    with mp.workdps(WORK):
        p = mpf(p)
        q = 1 - p
        j = t + 1
        if j > n:
            return mpf(0)
        term = exp(loggamma(n + 1) - loggamma(j + 1) - loggamma(n - j + 1)
                   + j * log(p) + (n - j) * log(q))
        total = term
        while j < n:
            term = term * (n - j) * p / ((j + 1) * q)
            j += 1
            total += term
            if term < total * mpf(10) ** -80:
                break
        return +total


def binom_integral(n, k, p, side):
    """P(X <= k) (side "lower") or P(X > k) ("upper") as the integral of the
    Beta(k + 1, n - k) density over [p, 1] or [0, p]."""
    p = mpf(p)
    with mp.workdps(WORK):
        log_b = loggamma(k + 1) + loggamma(n - k) - loggamma(n + 1)
        mode = mpf(k) / (n - 1)
        sd = sqrt(p * (1 - p) / n)
    sign = 1 if side == "lower" else -1
    length = 1 - p if side == "lower" else p

    def log_density(x):
        return k * log(x) + (n - k - 1) * log(1 - x) - log_b

    # mpmath's quadrature stops at an absolute error: the integrand is taken
    # relative to its value at p, which then scales the result.
    with mp.workdps(WORK):
        log_at_p = log_density(p)

    def density(d):
        with mp.workdps(WORK):
            x = p + sign * d
            if x <= 0 or x >= 1:
                return mpf(0)
            return +exp(log_density(x) - log_at_p)

    # Break points in the density's scale, and in that of its fall from p,
    # from p (or from the mode when it lies on the way) outwards.
    with mp.workdps(WORK):
        slope = abs(k - (n - 1) * p) / (p * (1 - p))
        fall = 1 / (slope + sqrt(k / p ** 2 + (n - k - 1) / (1 - p) ** 2))
    start = max(mpf(0), sign * (mode - p))
    scales = [0, 0.25, 0.5] + [2 ** i for i in range(9)]
    pts = [mpf(0)] + [start + min(sd, fall) * c for c in scales]
    pts = sorted(set(x for x in pts if x < length)) + [length]
    with mp.workdps(WORK):
        scale = exp(log_at_p)
    return quad(density, pts) * scale


def binom_lower_integral(n, k, p):
    return binom_integral(n, k, p, "lower")


def binom_lower(n, k, p):
    if k >= n or p <= 0:
        return mpf(1)
    if p >= 1:
        return mpf(0)
    if k <= 1000:
        return binom_lower_sum(n, k, p)
    if n - k <= 1000:
        # n - X ~ Binomial(n, 1 - p); X <= k exactly when n - X >= n - k.
        with mp.workdps(WORK):
            return +(1 - binom_lower_sum(n, n - k - 1, 1 - mpf(p)))
    return binom_lower_integral(n, k, p)


def beta_density(n, k, p):
    """The Beta(k + 1, n - k) density at p: minus d/dp of P(X <= k)."""
    with mp.workdps(WORK):
        p = mpf(p)
        log_b = loggamma(k + 1) + loggamma(n - k) - loggamma(n + 1)
        return +exp(k * log(p) + (n - k - 1) * log(1 - p) - log_b)


def solve_limit(side, density, p, lo, hi, rising):
    """The p in [lo, hi] with side(p) = 0.05: Newton's method on ln side(p) -
    ln 0.05, side's derivative being density (rising) or -density, inside
    the bracket that it narrows."""
    alpha = mpf('0.05')
    for _ in range(400):
        prob = side(p)
        g = log(prob) - log(alpha)
        if (g > 0) == rising:
            hi = p
        else:
            lo = p
        step = (-g if rising else g) * prob / density(p)
        if abs(step) < p * mpf(10) ** -55:
            break
        p = p + step
        if not lo < p < hi:
            p = (lo + hi) / 2
    return p


def rber_upper(n, k):
    """The exact one-sided 95 % Clopper-Pearson upper limit: P(X <= k) =
    0.05, inside the bracket [k/n, 1]."""
    if k >= n:
        return mpf(1)
    with mp.workdps(WORK):
        if k == 0:
            return +(1 - mpf('0.05') ** (mpf(1) / n))
    lo = mpf(k) / n
    p = (k + 1.6449 * sqrt(k * (1 - lo)) + 1.5) / mpf(n)
    if not lo < p < 1:
        p = (lo + 1) / 2
    return solve_limit(lambda x: binom_lower(n, k, x), lambda x: beta_density(n, k, x),
                       p, lo, mpf(1), False)


def rber_lower(n, k):
    """The exact one-sided 95 % Clopper-Pearson lower limit: P(X >= k) =
    0.05, inside the bracket [0, k/n], the density that of Beta(k, n - k +
    1)."""
    if k == 0:
        return mpf(0)
    with mp.workdps(WORK):
        if k >= n:
            return +(mpf('0.05') ** (mpf(1) / n))

    def upper(x):
        with mp.workdps(WORK):
            return 1 - binom_lower(n, k - 1, x)
    hi = mpf(k) / n
    p = max(k - 1.6449 * sqrt(k * (1 - hi)) - 1, mpf(k) / 4) / mpf(n)
    return solve_limit(upper, lambda x: beta_density(n, k - 1, x), p, mpf(0), hi, True)


def truncated(n, t, r, theta):
    """E[X | X <= t] and P(X >= r | X <= t), X ~ Binomial(n, p), p / q = e^theta."""
    rho = exp(theta)
    top = min(n, t)
    w = [binomial(n, j) * rho ** j for j in range(top + 1)]
    total = fsum(w)
    return (fsum(j * w[j] for j in range(top + 1)) / total,
            fsum(w[j] for j in range(r, top + 1)) / total)


def decoded_fit(groups, k):
    """The fitted rate and the expected count at the level, groups (count, n, t, r)."""
    limit = sum(c * min(n, t) for c, n, t, r in groups)
    with mp.workdps(WORK):
        if k == 0:
            return mpf(0), fsum(c for c, n, t, r in groups if r == 0)
        if k >= limit:
            return mpf(1), fsum(c for c, n, t, r in groups if r <= min(n, t))
        lo, hi = mpf(-200), mpf(200)
        for _ in range(160):
            mid = (lo + hi) / 2
            if fsum(c * truncated(n, t, r, mid)[0] for c, n, t, r in groups) < k:
                lo = mid
            else:
                hi = mid
        theta = (lo + hi) / 2
        rate = 1 / (1 + exp(-theta))
        return +rate, fsum(c * truncated(n, t, r, theta)[1] for c, n, t, r in groups)


def binom_above(n, t, p):
    """P(X > t) with the small side summed directly."""
    p = mpf(p)
    if t >= n:
        return mpf(0)
    if n * p < t + 1:
        if t <= 1000:
            return binom_upper_sum(n, t, p)
        return binom_integral(n, t, p, "upper")
    if t <= 1000:
        with mp.workdps(WORK):
            return +(1 - binom_lower_sum(n, t, p))
    with mp.workdps(WORK):
        return +(1 - binom_lower(n, t, p))


def p_for_tail(n, t, target):
    """A double p with P(X > t) near target (bisection in ln p)."""
    target = mpf(target)
    lo, hi = mpf(10) ** -330, mpf(1) - mpf(10) ** -17
    with mp.workdps(30):
        for _ in range(200):
            mid = sqrt(lo * hi) if hi / lo > 4 else (lo + hi) / 2
            if binom_above(n, t, mid) < target:
                lo = mid
            else:
                hi = mid
            if hi - lo < lo * mpf(10) ** -6:
                break
    return float(lo)


def codeword_lengths():
    """(m, t, n): the longest codeword of each m for t in 1, 8 and 32."""
    out = []
    for m in range(7, 23):
        for t in (1, 8, 32):
            full = 2 ** m - 1
            if 8 * m * t > full:
                continue
            k_bytes = (full - m * t) // 8
            out.append((m, t, 8 * k_bytes + m * t))
    return out


def fit_rows():
    """Pools of decoded codewords and the corrected bits to fit to them: t of
    1, 2, 8 and 32 alone, at rates where X <= t hardly truncates and where it
    truncates much, up to a bit below the limit (every codeword at t) and at
    it, k = 0, a pool of 2^40 codewords, a pool of four lengths, and one
    whose long codeword reaches its limit long before the short ones rise,
    so that the mean stays flat over a wide range of rates."""
    def group(m, t, count):
        full = 2 ** m - 1
        n = 8 * ((full - m * t) // 8) + m * t
        return (count, n, t, (3 * t + 3) // 4)
    t1 = [group(13, 1, 262656)]
    t2 = [group(13, 2, 10 ** 6)]
    t8 = [group(15, 8, 8000)]
    t32 = [group(22, 32, 1000)]
    huge = [group(16, 8, 2 ** 40)]
    mixed = [group(13, 1, 5000), group(15, 8, 3000), group(22, 32, 20), (7, 14784, 8, 6)]
    flat = [(1, 2 ** 40, 1, 1), (2, 1000, 3, 3)]
    return [
        (t1, [0, 1, 20520, 200000, 262655, 262656]),
        (t2, [0, 3, 164000, 1500000, 1999999, 2000000]),
        (t8, [0, 1, 1310, 42151, 60000, 63999, 64000]),
        (t32, [0, 1, 20000, 31990, 31999, 32000]),
        (huge, [0, 10 ** 6, 2 ** 40, 2 ** 43 - 5]),
        (mixed, [0, 7, 12345, 20000, 29690, 29695, 29696]),
        (flat, [1, 2, 3, 4, 6]),
    ]


def progress(*what):
    if os.environ.get("VERBOSE"):
        print(*what, file=sys.stderr, flush=True)


def fmt(x):
    """A literal that reads back as the double nearest to x."""
    if x == 0:
        return "0.0"
    return nstr(x, 20, min_fixed=1, max_fixed=0).replace("e+", "e")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "risk_table.inc")
    lines = []
    emit = lines.append
    emit("// Generated by tests/check/risk_table.py (mpmath, 50 digits or more); do not edit.")
    emit("")

    # The two routes of the cumulative sum must agree where both apply.
    for n in (2 ** 20, 2 ** 40, 2 ** 50):
        p = float(rber_upper(n, 1000) * (1 + mpf(10) ** -4))
        a, b = binom_lower_sum(n, 1000, p), binom_lower_integral(n, 1000, p)
        assert abs(a - b) < abs(a) * mpf(10) ** -45, (n, a, b)
    for n, t, p in ((2 ** 22, 900, 700 / 2 ** 22), (2 ** 40, 10 ** 6, 8.913048160092777e-07)):
        a, b = binom_upper_sum(n, t, p), binom_integral(n, t, p, "upper")
        assert abs(a - b) < abs(a) * mpf(10) ** -45, (n, t, p, a, b)

    emit("// {n, k, rber_upper, rber_lower}")
    emit("const rber_case rber_cases[] = {")
    ks = [0, 1, 2, 3, 10, 64, 65, 66, 100, 1000, 10 ** 4, 10 ** 6]
    rows = []
    for n in (1, 2, 3, 10, 100, 1000):
        for k in sorted(set([0, 1, n // 2, n - 1, n])):
            rows.append((n, k))
    for e in (20, 40, 50, 60):
        n = 2 ** e
        for k in ks + [n // 3, n // 2, n - 10 ** 6, n - 1000, n - 66, n - 65, n - 64, n - 2,
                       n - 1, n]:
            if 0 <= k <= n:
                rows.append((n, k))
    rows += [(8 * 10 ** 12, 0), (2 ** 60 - 1, 2 ** 59), (12345678901, 31)]
    for n, k in sorted(set(rows)):
        progress("rber_upper", n, k)
        emit("    {%dull, %dull, %s, %s}," % (n, k, fmt(rber_upper(n, k)), fmt(rber_lower(n, k))))
    emit("};")
    emit("")

    emit("// {n, p, t, P(Binomial(n, p) > t)}: the longest codeword of each m, t in 1, 8, 32")
    emit("const tail_case above_cases[] = {")
    targets = ["1e-300", "1e-200", "1e-100", "1e-30", "1e-10", "1e-3", "0.5",
               "0.999999", "0.999999999999"]
    at_least = []
    for m, t, n in codeword_lengths():
        for target in targets:
            progress("tail", n, t, target)
            p = p_for_tail(n, t, target)
            emit("    {%dull, %s, %d, %s}," % (n, repr(p), t, fmt(binom_above(n, t, p))))
            r = (3 * t + 3) // 4
            at_least.append((n, p, r, binom_above(n, r - 1, p)))
    # Larger counts, where the tails come from the integral: p at z
    # standard deviations from t / n.
    for n, t in ((2 ** 22, 100), (2 ** 40, 1000), (2 ** 40, 10 ** 6), (2 ** 50, 2 ** 49)):
        for z in (-20, -6.5, -2.3, 0, 7.1):
            p = float((t + z * sqrt(mpf(t) * (1 - mpf(t) / n))) / n)
            if p <= 0:
                continue
            emit("    {%dull, %s, %d, %s}," % (n, repr(p), t, fmt(binom_above(n, t, p))))
    emit("};")
    emit("")

    emit("// {n, p, r, P(Binomial(n, p) >= r)}, r = ceil(3t/4)")
    emit("const tail_case at_least_cases[] = {")
    for n, p, r, v in at_least:
        emit("    {%dull, %s, %d, %s}," % (n, repr(p), r, fmt(v)))
    emit("};")
    emit("")

    emit("// {lambda, r, P(Poisson(lambda) >= r)}")
    emit("const poisson_case poisson_cases[] = {")
    for lam in ("1e-300", "1e-20", "0.001", "0.5", "3", "30", "64.5", "1000", "1e6"):
        for r in (1, 2, 5, 40, 65, 66, 70, 200, 1000, 1100, 10 ** 6):
            lam_d = float(mpf(lam))
            v = gammainc(r, 0, mpf(lam_d), regularized=True)
            if r <= 70:
                with mp.workdps(WORK):
                    lower = fsum(exp(-mpf(lam_d) + j * log(mpf(lam_d)) - loggamma(j + 1))
                                 for j in range(r))
                    direct = 1 - lower
                if v > mpf(10) ** -20:
                    assert abs(direct - v) < v * mpf(10) ** -40, (lam, r, v, direct)
            if v < mpf(10) ** -305:
                continue  # beyond the doubles
            emit("    {%s, %d, %s}," % (repr(lam_d), r, fmt(v)))
    emit("};")
    emit("")

    emit("// {{{count, n, t, r}, ...}, groups, k, fitted rate, sum of count P(X >= r | X <= t)}")
    emit("const fit_case fit_cases[] = {")
    for groups, ks in fit_rows():
        for k in ks:
            progress("fit", groups, k)
            rate, expected = decoded_fit(groups, k)
            cells = ", ".join("{%dull, %dull, %d, %d}" % g for g in groups)
            emit("    {{%s}, %d, %dull, %s, %s}," % (cells, len(groups), k, fmt(rate), fmt(expected)))
    emit("};")

    with open(out_path, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
