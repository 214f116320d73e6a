// "%.3g" without printf (see number_format.h).
//
// The three significant digits are the exact value scaled by a power of ten
// and rounded to the nearest integer.  The power is a pair of doubles
// (hi + lo, made once from long double, within about 1e-19 of 10^k) and the
// product is taken in two doubles with fma, so the scaled value, in [100,
// 1000), carries an error below 1e-15: its rounding is certain unless it
// lies within 1e-14 of a half.  Those (exact ties among them), a long double
// too short to make the pairs, and values that are not finite and positive
// go to std::to_chars.
#include "check/number_format.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

constexpr int POW_MIN = -330, POW_MAX = 330;

struct double_double {
    double hi, lo;
};

// 10^k for k in [POW_MIN, POW_MAX].
struct power_table {
    double_double v[POW_MAX - POW_MIN + 1];
    power_table()
    {
        for (int k = POW_MIN; k <= POW_MAX; k++) {
            long double p = std::pow(10.0L, static_cast<long double>(k));
            double hi = static_cast<double>(p);
            v[k - POW_MIN] = {hi, static_cast<double>(p - hi)};
        }
    }
};

const power_table &powers_of_ten()
{
    static const power_table t;
    return t;
}

// The digits (100..999) and decimal exponent of value > 0 rounded to three
// significant digits; false where the rounding is not certain.
bool three_digits(double value, unsigned *digits, int *exponent)
{
    if (LDBL_MANT_DIG < 64)
        return false;
    const double_double *pow10 = powers_of_ten().v;
    // With value in [2^(b-1), 2^b), log10(value) is within 0.31 of
    // (b - 1) log10(2); the loop below moves e by one where needed.
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    int b = static_cast<int>(bits >> 52) - 1022;
    if (b == -1022) // subnormal: the leading bit lies further down
        b = std::ilogb(value) + 1;
    // floor((b - 1) log10(2)) in integers: 78913 / 2^18 is log10(2) closely
    // enough for |b| < 1700, the shift rounding towards minus infinity.
    int e = ((b - 1) * 78913) >> 18;
    // That is one short when value reaches the next power of ten: known
    // from the table without a mispredicted branch (at the edge itself the
    // loop below still decides).
    if (e + 1 >= POW_MIN && e + 1 <= POW_MAX)
        e += value >= pow10[e + 1 - POW_MIN].hi;
    for (int tries = 0; tries < 4; tries++) {
        int k = 2 - e;
        if (k < POW_MIN || k > POW_MAX)
            return false;
        const double_double &p = pow10[k - POW_MIN];
        double hi = value * p.hi;
        double lo = std::fma(value, p.hi, -hi) + value * p.lo;
        if (hi + lo < 100) {
            e--;
            continue;
        }
        if (hi + lo >= 1000) {
            e++;
            continue;
        }
        double whole = static_cast<double>(static_cast<int64_t>(hi)); // hi > 0: floor
        double frac = (hi - whole) + lo; // hi - whole is exact
        if (frac < 0) {
            whole -= 1;
            frac += 1;
        }
        if (std::fabs(frac - 0.5) < 1e-14 || frac >= 1)
            return false;
        unsigned d = static_cast<unsigned>(whole) + (frac > 0.5 ? 1 : 0);
        if (d == 1000) {
            d = 100;
            e++;
        }
        if (d < 100)
            return false;
        *digits = d;
        *exponent = e;
        return true;
    }
    return false;
}

} // namespace

size_t format_3g_reference(char *out, double value)
{
    std::to_chars_result r = std::to_chars(out, out + 31, value, std::chars_format::general, 3);
    *r.ptr = '\0';
    return static_cast<size_t>(r.ptr - out);
}

size_t format_3g(char *out, double value)
{
    unsigned digits;
    int e;
    if (!(value > 0 && value <= DBL_MAX) || !three_digits(value, &digits, &e))
        return format_3g_reference(out, value);
    char d[3] = {static_cast<char>('0' + digits / 100), static_cast<char>('0' + digits / 10 % 10),
                 static_cast<char>('0' + digits % 10)};
    // %g drops trailing zeros, and the point when no digit follows it.
    int shown = 3;
    while (shown > 1 && d[shown - 1] == '0')
        shown--;
    char *p = out;
    if (e >= -4 && e < 3) {
        // Fixed notation: %.(2 - e)f.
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
        // %.2e: an exponent of at least two digits.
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
