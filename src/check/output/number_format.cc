// "%.3g" and "%.17g" without printf (see number_format.h).
//
// The P significant digits are the exact value scaled by a power of ten and
// rounded to the nearest integer.  The power is a pair of doubles (hi + lo,
// made once by multiplying and dividing by ten in pairs, within 1e-28 of
// 10^k); for seventeen digits the product is taken in two doubles with fma,
// for three the product with hi is close enough.  So the scaled value, in
// [10^(P-1), 10^P), is known more closely than the margin below: its
// rounding is certain unless it lies closer than that to a half or to a
// bound.  Those (exact ties among them), and values that are not
// finite and positive, go to std::to_chars, which the standard binds to
// printf's output.
#include "check/output/number_format.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Within these both halves of every pair are normal doubles; values that
// would need a power beyond go to std::to_chars.
constexpr int POW_MIN = -290, POW_MAX = 290;

struct double_double {
    double hi, lo;
};

// (hi, lo) with hi the sum rounded: the pair's value is a + b exactly.
double_double quick_two_sum(double a, double b)
{
    double hi = a + b;
    return {hi, b - (hi - a)};
}

// 10^k for k in [POW_MIN, POW_MAX]: each step multiplies or divides the pair
// by ten with an error near 2^-104 of it, so 290 steps stay within 1e-28.
struct power_table {
    double_double v[POW_MAX - POW_MIN + 1];
    power_table()
    {
        double_double up{1, 0}, down{1, 0};
        v[-POW_MIN] = up;
        for (int k = 1; k <= POW_MAX; k++) {
            double p = up.hi * 10;
            up = quick_two_sum(p, std::fma(up.hi, 10, -p) + up.lo * 10);
            v[k - POW_MIN] = up;
        }
        for (int k = 1; k <= -POW_MIN; k++) {
            double q = down.hi / 10;
            double rest = std::fma(-q, 10, down.hi) + down.lo; // exact remainder, then lo
            down = quick_two_sum(q, rest / 10);
            v[-k - POW_MIN] = down;
        }
    }
};

const double_double *powers_of_ten()
{
    static const power_table t;
    return t.v;
}

// The digits (10^(P-1) .. 10^P - 1) and decimal exponent of value > 0 rounded
// to P significant digits; false where the rounding is not certain.
template <int P> bool leading_digits(double value, int64_t *digits, int *exponent)
{
    static_assert(P == 3 || P == 17);
    constexpr double low = P == 3 ? 100.0 : 1e16, high = P == 3 ? 1000.0 : 1e17;
    // The scaled value's error: for three digits, below 1000 x 2^-52 with
    // the product of value and hi alone; for seventeen, the table's 1e-28 of
    // it and the rounding of its fraction (below 1e-15).
    constexpr double margin = P == 3 ? 1e-12 : 1e-10;
    const double_double *pow10 = powers_of_ten();
    // With value in [2^(b-1), 2^b), floor(log10(value)) is floor((b - 1)
    // log10(2)) or one more, which the table tells without a mispredicted
    // branch (at the edge itself the loop below still decides).  78913 /
    // 2^18 is log10(2) closely enough for |b| < 1700.
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    int b = static_cast<int>(bits >> 52) - 1022;
    if (b == -1022) // subnormal: the leading bit lies further down
        b = std::ilogb(value) + 1;
    int e = ((b - 1) * 78913) >> 18;
    if (e + 1 < POW_MIN || e + 1 > POW_MAX)
        return false;
    e += value >= pow10[e + 1 - POW_MIN].hi;
    for (int tries = 0; tries < 4; tries++) {
        int k = P - 1 - e;
        if (k < POW_MIN || k > POW_MAX)
            return false;
        const double_double &p = pow10[k - POW_MIN];
        double hi = value * p.hi;
        double lo = P == 3 ? 0 : std::fma(value, p.hi, -hi) + value * p.lo;
        // hi + lo against the bounds, without rounding the sum.
        if (hi < low || (hi == low && lo < 0)) {
            e--;
            continue;
        }
        if (hi > high || (hi == high && lo >= 0)) {
            e++;
            continue;
        }
        // Next to a bound the exponent itself is uncertain.
        if (std::fabs((hi - low) + lo) < margin || std::fabs((hi - high) + lo) < margin)
            return false;
        // floor() by conversion: hi is positive and below 2^63.
        double whole_hi = static_cast<double>(static_cast<int64_t>(hi));
        double rest = (hi - whole_hi) + lo; // hi - whole_hi is exact
        double whole_rest = static_cast<double>(static_cast<int64_t>(rest));
        if (whole_rest > rest)
            whole_rest -= 1;
        double frac = rest - whole_rest;
        if (std::fabs(frac - 0.5) < margin)
            return false;
        int64_t d = static_cast<int64_t>(whole_hi) + static_cast<int64_t>(whole_rest) +
                    (frac > 0.5 ? 1 : 0);
        if (d == static_cast<int64_t>(high)) {
            d = static_cast<int64_t>(low);
            e++;
        }
        if (d < static_cast<int64_t>(low) || d >= static_cast<int64_t>(high))
            return false;
        *digits = d;
        *exponent = e;
        return true;
    }
    return false;
}

size_t reference_g(char *out, double value, int precision)
{
    std::to_chars_result r =
        std::to_chars(out, out + 31, value, std::chars_format::general, precision);
    *r.ptr = '\0';
    return static_cast<size_t>(r.ptr - out);
}

// printf's "%.Pg" of value from its P digits and exponent e.
template <int P> size_t write_g(char *out, int64_t digits, int e)
{
    // Two digits at a time.
    static constexpr char pairs[] = "00010203040506070809101112131415161718192021222324"
                                    "25262728293031323334353637383940414243444546474849"
                                    "50515253545556575859606162636465666768697071727374"
                                    "75767778798081828384858687888990919293949596979899";
    char d[P + 1];
    int i = P;
    for (; i >= 2; i -= 2) {
        int two = static_cast<int>(digits % 100);
        digits /= 100;
        d[i - 2] = pairs[2 * two];
        d[i - 1] = pairs[2 * two + 1];
    }
    if (i == 1)
        d[0] = static_cast<char>('0' + digits);
    // %g drops trailing zeros, and the point when no digit follows it.
    int shown = P;
    while (shown > 1 && d[shown - 1] == '0')
        shown--;
    char *p = out;
    if (e >= -4 && e < P) {
        // Fixed notation: %.(P - 1 - e)f.
        if (e >= 0) {
            for (int i = 0; i <= e; i++)
                *p++ = d[i];
            if (shown > e + 1) {
                *p++ = '.';
                for (int i = e + 1; i < shown; i++)
                    *p++ = d[i];
            }
        } else {
            *p++ = '0';
            *p++ = '.';
            for (int i = 0; i < -e - 1; i++)
                *p++ = '0';
            for (int i = 0; i < shown; i++)
                *p++ = d[i];
        }
    } else {
        // %.(P - 1)e: an exponent of at least two digits.
        *p++ = d[0];
        if (shown > 1) {
            *p++ = '.';
            for (int i = 1; i < shown; i++)
                *p++ = d[i];
        }
        *p++ = 'e';
        *p++ = e < 0 ? '-' : '+';
        int a = e < 0 ? -e : e;
        if (a >= 100)
            *p++ = static_cast<char>('0' + a / 100);
        *p++ = static_cast<char>('0' + a / 10 % 10);
        *p++ = static_cast<char>('0' + a % 10);
    }
    *p = '\0';
    return static_cast<size_t>(p - out);
}

template <int P> size_t format_g(char *out, double value)
{
    int64_t digits;
    int e;
    if (!(value > 0 && value <= DBL_MAX) || !leading_digits<P>(value, &digits, &e))
        return reference_g(out, value, P);
    return write_g<P>(out, digits, e);
}

} // namespace

size_t format_3g(char *out, double value) { return format_g<3>(out, value); }
size_t format_3g_reference(char *out, double value) { return reference_g(out, value, 3); }
size_t format_17g(char *out, double value) { return format_g<17>(out, value); }
size_t format_17g_reference(char *out, double value) { return reference_g(out, value, 17); }

size_t format_u64(char *out, unsigned long long value)
{
    std::to_chars_result r = std::to_chars(out, out + 23, value);
    *r.ptr = '\0';
    return static_cast<size_t>(r.ptr - out);
}
