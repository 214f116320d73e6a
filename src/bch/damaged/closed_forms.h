// The closed forms of the root finder: the roots of a monic polynomial of
// degree 1 to 4 in GF(2^m) from its coefficients, for a locator of such a
// degree and for the factors the trace splitting (roots.cc) leaves.
//
// A monic f of degree 1 or 2 is solved directly (with x = a z,
// x^2 + a x + b = 0 becomes z^2 + z = b / a^2).  Degree 3, where the field
// has the tables, becomes z^3 + z = u, whose table entry holds its roots
// (cubic_roots).  Otherwise degrees 3 and 4 go through an affine polynomial
// z^4 + p z^2 + q z + r, whose roots are the solutions of a GF(2)-linear
// system (z -> z^4 + p z^2 + q z is linear):
// - x^3 + a x^2 + b x + c times (x + a) is x^4 + (a^2 + b) x^2 + (ab + c) x
//   + ac, with the extra root a (when ab + c = 0, f = (x + a)(x^2 + b) has a
//   double root);
// - x^4 + a x^3 + b x^2 + c x + d with a != 0 loses its linear term under
//   x = y + e, e^2 = c / a, and then y = 1 / z gives an affine polynomial.
// A factor that splits into distinct roots gives exactly as many solutions.
//
// Header-only templates over the log-domain arithmetic G (log_domain.h),
// included by roots.cc alone, so that they inline into the splitting.
// Each closed_form_degree function takes the coefficients c[0 .. deg - 1]
// (c[deg] = 1) and returns deg, with the roots written to roots, when the
// polynomial splits into deg distinct linear factors in the field, and -1
// when it does not; closed_form_degree4 may also return 0, undecided (a
// root at the shift e), for the trace splitting to decide.
#pragma once

#include <cstdint>

#include "bch/damaged/quadratic.h"
#include "bch/damaged/root_tables.h"

// The solutions z of z^4 + p z^2 + q z = r (at most 4, written to z), for
// fields without the tables: reduces the images of the basis z = alpha^j
// to echelon form, indexed by their leading bit, keeping the preimages;
// what reduces to 0 spans the kernel.  Returns how many there are.
template <class G>
int affine_roots_reduced(uint32_t p, uint32_t q, uint32_t r, const G &g, uint32_t *z)
{
    uint32_t image[32], preimage[32];
    uint32_t pivots = 0;
    uint32_t kernel[2];
    int kdim = 0;
    const uint32_t lp = g.log_or_none(p), lq = g.log_or_none(q);
    for (int j = 0; j < g.m; ++j) {
        // 4j < n for every m >= 7.
        uint32_t v = g.at(uint32_t(4 * j));
        if (lp != G::NONE)
            v ^= g.at(lp + uint32_t(2 * j));
        if (lq != G::NONE)
            v ^= g.at(lq + uint32_t(j));
        uint32_t x = 1u << j;
        while (v != 0) {
            const int top = 31 - __builtin_clz(v);
            if (!(pivots & (1u << top))) {
                pivots |= 1u << top;
                image[top] = v;
                preimage[top] = x;
                break;
            }
            v ^= image[top];
            x ^= preimage[top];
        }
        // A polynomial of degree 4 has at most 4 roots: the kernel of its
        // linear part has dimension 2 at most.
        if (v == 0 && kdim < 2)
            kernel[kdim++] = x;
    }
    uint32_t x = 0;
    for (uint32_t v = r; v != 0;) {
        const int top = 31 - __builtin_clz(v);
        if (!(pivots & (1u << top)))
            return 0;
        v ^= image[top];
        x ^= preimage[top];
    }
    z[0] = x;
    if (kdim >= 1)
        z[1] = x ^ kernel[0];
    if (kdim == 2) {
        z[2] = x ^ kernel[1];
        z[3] = x ^ kernel[0] ^ kernel[1];
    }
    return 1 << kdim;
}

// The four roots of z^4 + p z^2 + q z + r when it has four distinct ones in
// the field (written to z, returns true).  With the tables, by composing its
// linear part: z^4 + p z^2 + q z = (y^2 + a y) o (z^2 + b z) exactly when
// b^2 + a = p and a b = q, that is for a = q / b and b a root of
// b^3 + p b + q, which b = sqrt(p) y gives for y^3 + y = q / sqrt(p)^3 (the
// cubic table; b^3 = q for p = 0); then y^2 + a y = r and z^2 + b z = y are
// quadratics.  q = 0 means repeated roots, and a missing root of any of
// these equations fewer than four in the field.
template <class G>
bool affine_roots(uint32_t p, uint32_t q, uint32_t r, const G &g, const bch_root_tables *t,
                  uint32_t *z)
{
    if (q == 0)
        return false;
    if (!t->cubic)
        return affine_roots_reduced(p, q, r, g, z) == 4;
    uint32_t b;
    if (p == 0) {
        // A cube root of q: 3 does not divide n for odd m, so one exists.
        uint32_t l = g.log(q);
        if (g.n % 3 == 0 && l % 3 != 0)
            return false;
        while (l % 3 != 0)
            l += g.n;
        b = g.at(l / 3);
    } else {
        const uint32_t sp = g.sqrt(p);
        const uint32_t y = t->cubic[g.div(q, g.mul(sp, p))] & 0xFFFF;
        if (y == 0)
            return false;
        b = g.mul(sp, y);
    }
    const uint32_t a = g.div(q, b);
    const int64_t s1 = bch_quadratic_solve_rows(&t->quad_rows, g.div(r, g.sq(a)));
    if (s1 < 0)
        return false;
    const uint32_t y0 = g.mul(a, uint32_t(s1));
    const uint32_t ys[2] = {y0, y0 ^ a};
    const uint32_t lb2 = g.addm(g.log(b), g.log(b));
    for (int k = 0; k < 2; ++k) {
        // z = b v with v^2 + v = y / b^2.
        const int64_t v =
            bch_quadratic_solve_rows(&t->quad_rows, ys[k] == 0 ? 0 : g.at_diff(g.log(ys[k]), lb2));
        if (v < 0)
            return false;
        z[2 * k] = g.mul(b, uint32_t(v));
        z[2 * k + 1] = z[2 * k] ^ b;
    }
    return true;
}


// x + c0.
inline int closed_form_degree1(const uint32_t *c, uint32_t *roots)
{
    roots[0] = c[0];
    return 1;
}

// x^2 + a x + b; with a = 0 it is a square, a double root.
template <class G>
int closed_form_degree2(const uint32_t *c, const G &g, const bch_root_tables *t, uint32_t *roots)
{
    const uint32_t a = c[1], b = c[0];
    if (a == 0)
        return -1;
    const int64_t s = bch_quadratic_solve_rows(&t->quad_rows, g.div(b, g.sq(a)));
    if (s < 0)
        return -1;
    roots[0] = g.mul(a, uint32_t(s));
    roots[1] = g.mul(a, uint32_t(s) ^ 1u);
    return 2;
}

// The roots of x^3 + a x^2 + b x + c, given p = a^2 + b and q = ab + c
// != 0, through the cubic table: with x = y + a it is y^3 + p y + q
// (q != 0: y = 0 is no root), and with y = s z, s^2 = p, it is
// z^3 + z = q / s^3, whose table entry holds two of the three roots
// when there are three, the third being their sum.  With p = 0, the
// cube roots of q: three only when 3 divides n.
template <class G>
int cubic_roots(uint32_t a, uint32_t p, uint32_t q, const G &g, const bch_root_tables *t,
                uint32_t *roots)
{
    const uint32_t lq = g.log(q);
    if (p == 0) {
        if (g.n % 3 != 0 || lq % 3 != 0)
            return -1;
        for (uint32_t k = 0; k < 3; ++k)
            roots[k] = g.at(lq / 3 + k * (g.n / 3)) ^ a;
        return 3;
    }
    const uint32_t lp = g.log(p);
    const uint32_t ls = (lp & 1) ? (lp + g.n) / 2 : lp / 2;
    const uint32_t ls3 = uint32_t((3 * uint64_t(ls)) % g.n);
    const uint32_t two = t->cubic[g.at_diff(lq, ls3)];
    const uint32_t z1 = two & 0xFFFF, z2 = two >> 16;
    if (z2 == 0)
        return -1;
    roots[0] = g.mul_log(z1, ls) ^ a;
    roots[1] = g.mul_log(z2, ls) ^ a;
    roots[2] = g.mul_log(z1 ^ z2, ls) ^ a;
    return 3;
}

// x^3 + a x^2 + b x + c: by the cubic table where the field has it, else
// as the affine multiple by (x + a) less its extra root a.
template <class G>
int closed_form_degree3(const uint32_t *c, const G &g, const bch_root_tables *t, uint32_t *roots)
{
    const uint32_t a = c[2], b = c[1], c0 = c[0];
    const uint32_t q = g.mul(a, b) ^ c0;
    if (q == 0)
        return -1;
    if (t->cubic)
        return cubic_roots(a, g.sq(a) ^ b, q, g, t, roots);
    uint32_t z[4];
    if (!affine_roots(g.sq(a) ^ b, q, g.mul(a, c0), g, t, z))
        return -1;
    int other = 0;
    for (uint32_t v : z)
        if (v != a)
            roots[other++] = v;
    return other == 3 ? 3 : -1;
}

// x^4 + a x^3 + b x^2 + c x + d: affine itself for a = 0, else through
// x = y + e, e^2 = c / a, and y = 1 / z.
template <class G>
int closed_form_degree4(const uint32_t *c, const G &g, const bch_root_tables *t, uint32_t *roots)
{
    const uint32_t a = c[3], b = c[2], c1 = c[1], d = c[0];
    uint32_t z[4];
    if (a == 0) {
        if (!affine_roots(b, c1, d, g, t, z))
            return -1;
        for (int i = 0; i < 4; ++i)
            roots[i] = z[i];
        return 4;
    }
    // In logs where the factors are nonzero: e^2 = c / a, so the value at
    // e, e^4 + a e^3 + b e^2 + c e + d, is e^4 + b e^2 + d (a e^3 = c e).
    const uint32_t la = g.log(a);
    const uint32_t e2 = g.div(c1, a), e = g.sqrt(e2);
    const uint32_t b2 = g.mul_log(e, la) ^ b;
    const uint32_t d2 = g.sq(e2) ^ g.mul(b, e2) ^ d;
    if (d2 == 0)
        return 0;  // e is a root
    const uint32_t ld2 = g.log(d2);
    if (!affine_roots(b2 == 0 ? 0 : g.at_diff(g.log(b2), ld2), g.at_diff(la, ld2),
                      g.at_diff(0, ld2), g, t, z))
        return -1;
    for (int i = 0; i < 4; ++i)
        roots[i] = g.inv(z[i]) ^ e;
    return 4;
}

// The closed form of the monic polynomial c of degree deg (1 to 4).
template <class G>
int closed_form_roots(const uint32_t *c, int deg, const G &g, const bch_root_tables *t,
                      uint32_t *roots)
{
    switch (deg) {
    case 1:
        return closed_form_degree1(c, roots);
    case 2:
        return closed_form_degree2(c, g, t, roots);
    case 3:
        return closed_form_degree3(c, g, t, roots);
    case 4:
        return closed_form_degree4(c, g, t, roots);
    }
    return 0;
}
