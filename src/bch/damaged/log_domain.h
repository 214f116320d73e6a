// The damaged path's field arithmetic in the log domain, over two kinds of
// tables: gf_field_logs over the field's own (uint32_t, exponents reduced
// modulo n), and gf_logs16, for m <= 16, over uint16_t tables whose antilog
// table runs to 2n (bch_root_tables: exp16, log16), so that a sum or
// difference of two logarithms indexes it directly.  Header-only: the
// decoder's inner loops inline every step.
#pragma once

#include <cstdint>

#include "bch/field/gf.h"

template <class T, bool DOUBLED>
struct gf_logs {
    // The logarithm of 0 for log_or_none.
    static constexpr uint32_t NONE = ~uint32_t{0};
    const T *exp, *logs;
    uint32_t n;
    int m;

    uint32_t log(uint32_t a) const { return logs[a]; }
    uint32_t log_or_none(uint32_t a) const { return a == 0 ? NONE : logs[a]; }
    // The log of a, or 2n for a = 0, and alpha^x for a sum x of two such
    // values: 0 when either was 2n (the doubled table holds zeros from 2n
    // on), so that products of possibly zero factors take no branch.
    // (logs[0] is read and dropped, so that a select and no branch picks.)
    uint32_t log_or_2n(uint32_t a) const
    {
        const uint32_t l = logs[a];
        return a == 0 ? 2 * n : l;
    }
    uint32_t exp_or_0(uint32_t x) const
    {
        if (DOUBLED)
            return exp[x];
        return x >= 2 * n ? 0 : at(x);
    }
    uint32_t addm(uint32_t la, uint32_t lb) const
    {
        const uint32_t s = la + lb;
        return s >= n ? s - n : s;
    }
    uint32_t subm(uint32_t la, uint32_t lb) const { return la >= lb ? la - lb : la + n - lb; }
    // alpha^x for 0 <= x < 2n.
    uint32_t at(uint32_t x) const
    {
        if (DOUBLED)
            return exp[x];
        return exp[x >= n ? x - n : x];
    }
    // alpha^(la - lb).
    uint32_t at_diff(uint32_t la, uint32_t lb) const
    {
        if (DOUBLED)
            return exp[la + n - lb];
        return exp[subm(la, lb)];
    }
    // a * alpha^lb.
    uint32_t mul_log(uint32_t a, uint32_t lb) const { return a == 0 ? 0 : at(logs[a] + lb); }
    uint32_t mul(uint32_t a, uint32_t b) const { return b == 0 ? 0 : mul_log(a, logs[b]); }
    uint32_t div(uint32_t a, uint32_t b) const { return a == 0 ? 0 : at_diff(logs[a], logs[b]); }
    uint32_t inv(uint32_t a) const { return at_diff(0, logs[a]); }
    uint32_t sq(uint32_t a) const { return mul_log(a, logs[a]); }
    // The square root, alpha^(l / 2) with l the log made even (n is odd).
    uint32_t sqrt(uint32_t a) const
    {
        if (a == 0)
            return 0;
        const uint32_t l = logs[a];
        return exp[(l & 1) ? (l + n) / 2 : l / 2];
    }
};

using gf_field_logs = gf_logs<uint32_t, false>;
using gf_logs16 = gf_logs<uint16_t, true>;

inline gf_field_logs field_logs(const gf_field *f)
{
    return {f->exp_table.get(), f->log_table.get(), f->n, f->m};
}
