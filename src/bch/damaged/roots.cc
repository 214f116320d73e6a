// Syndromes from the group remainders, the table-product Berlekamp-Massey,
// and root finding for the error locator.
//
// Root finding.  A monic f of degree 1 or 2 is solved directly (with
// x = a z, x^2 + a x + b = 0 becomes z^2 + z = b / a^2).  Degree 3, where
// the field has the tables, becomes z^3 + z = u, whose table entry holds
// its roots (cubic_roots).  Otherwise degrees 3 and 4
// go through an affine polynomial z^4 + p z^2 + q z + r, whose roots are the
// solutions of a GF(2)-linear system (z -> z^4 + p z^2 + q z is linear):
// - x^3 + a x^2 + b x + c times (x + a) is x^4 + (a^2 + b) x^2 + (ab + c) x
//   + ac, with the extra root a (when ab + c = 0, f = (x + a)(x^2 + b) has a
//   double root);
// - x^4 + a x^3 + b x^2 + c x + d with a != 0 loses its linear term under
//   x = y + e, e^2 = c / a, and then y = 1 / z gives an affine polynomial.
// A factor that splits into distinct roots gives exactly as many solutions.
// Higher degrees are split first (Berlekamp, "Factoring polynomials over
// large finite fields", 1970; the trace splitting as in Berlekamp, Rumsey
// and Solomon, 1967): a monic f that divides x^(2^m) - x has distinct roots,
// all in GF(2^m), and for every element b the trace polynomial
// Tr(b x) = sum_s (b x)^(2^s) takes only the values 0 and 1 on them, so
// gcd(f, Tr(b x) mod f) holds exactly the roots of trace 0.  Running b over
// the basis alpha^0 .. alpha^(m-1) separates any two roots.  Every
// x^(2^s) mod Lambda is computed once by repeated squaring, and the test
// x^(2^m) = x mod Lambda tells whether Lambda splits into distinct linear
// factors at all.  Factors are split until their degree is 4 at most.
//
// Products go through the log and antilog tables, with the logarithm of a
// fixed factor taken once; nothing here divides or clears more than the
// coefficients in use.
#include "bch/damaged/roots.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "bch/alloc.h"
#include "bch/x86/cpu_features.h"
#if BCH_X86_ENGINES
#include "bch/x86/roots_avx512.h"
#endif

namespace {

std::atomic<int> root_impl{BCH_ROOTS_AUTO};

// Whether the trace splitting of a locator of degree L in GF(2^m) runs on
// vectors.  Their cost grows slowly with L (m squarings of about m / 2
// dependent steps each), the tables' as L^2: measured on Zen 5 (m 15), the
// tables are faster up to L = 8, even at 12, and the vectors take 60 % of
// their time at 32.
bool vector_roots(int m, int L)
{
#if BCH_X86_ENGINES
    if (m > 16)
        return false;
    const int impl = root_impl.load(std::memory_order_relaxed);
    return impl == BCH_ROOTS_VECTOR ||
           (impl == BCH_ROOTS_AUTO && L >= 12 && (bch_cpu_features() & BCH_CPU_VPCLMUL512));
#else
    (void)m;
    (void)L;
    return false;
#endif
}

// The field's arithmetic in the log domain, over two kinds of tables.
// gf_mod uses the field's own (uint32_t, exponents reduced modulo n);
// gf_wide, for m <= 16, uint16_t tables whose antilog table runs to 2n, so
// that a sum or difference of two logarithms indexes it directly.  at(x)
// is alpha^x for 0 <= x < 2n.  NONE is the logarithm of 0.
template <class T, bool DOUBLED>
struct gf_tables {
    static constexpr uint32_t NONE = ~uint32_t{0};
    const T *exp, *logs;
    uint32_t n;
    int m;

    uint32_t log(uint32_t a) const { return logs[a]; }
    uint32_t lg(uint32_t a) const { return a == 0 ? NONE : logs[a]; }
    // The log of a, or 2n for a = 0, and alpha^x for a sum x of two such
    // values: 0 when either was 2n (the doubled table holds zeros from 2n
    // on), so that products of possibly zero factors take no branch.
    // (logs[0] is read and dropped, so that a select and no branch picks.)
    uint32_t lz(uint32_t a) const
    {
        const uint32_t l = logs[a];
        return a == 0 ? 2 * n : l;
    }
    uint32_t at_z(uint32_t x) const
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

using gf_mod = gf_tables<uint32_t, false>;
using gf_wide = gf_tables<uint16_t, true>;

gf_mod field_tables(const gf_field *f)
{
    return {f->exp_table.get(), f->log_table.get(), f->n, f->m};
}

// Polynomials with an explicit degree; only c[0 .. deg] are meaningful.
struct poly {
    int deg;  // -1 for the zero polynomial
    uint32_t c[BCH_MAX_T + 1];
};

void trim(poly *p)
{
    while (p->deg >= 0 && p->c[p->deg] == 0)
        --p->deg;
}

template <class G>
void make_monic(poly *p, const G &g)
{
    const uint32_t l = g.subm(0, g.log(p->c[p->deg]));
    for (int i = 0; i < p->deg; ++i)
        p->c[i] = g.mul_log(p->c[i], l);
    p->c[p->deg] = 1;
}

void copy(poly *to, const poly &from)
{
    to->deg = from.deg;
    std::memcpy(to->c, from.c, sizeof(uint32_t) * size_t(from.deg + 1));
}

// a mod b, b nonzero with its coefficients' logs in lb (2n for 0).  b need
// not be monic: the quotient's terms take the log of its leading
// coefficient off, which keeps a normalisation of b out of the gcd's chain
// of dependent lookups.
template <class G>
void reduce(poly *a, const poly &b, const uint32_t *lb, const G &field)
{
    const G g = field;  // a copy: the stores to a cannot touch it
    const uint32_t lead = lb[b.deg];
    for (int d = a->deg; d >= b.deg; --d) {
        const uint32_t q = a->c[d];
        if (q == 0)
            continue;
        // From the top down, so that the next quotient term's coefficient
        // is ready first.
        const uint32_t lq = g.subm(g.log(q), lead);
        for (int i = b.deg - 1; i >= 0; --i)
            a->c[d - b.deg + i] ^= g.at_z(lq + lb[i]);
    }
    if (a->deg >= b.deg)
        a->deg = b.deg - 1;
    trim(a);
}

template <class G>
void logs_of(const poly &p, uint32_t *l, const G &g)
{
    for (int i = 0; i <= p.deg; ++i)
        l[i] = g.lz(p.c[i]);
}

// *q = a / b for b monic dividing a.
template <class G>
void divide(const poly &a, const poly &b, poly *q, const G &field)
{
    const G g = field;  // a copy: the stores to q cannot touch it
    uint32_t lb[BCH_MAX_T + 1];
    logs_of(b, lb, g);
    uint32_t r[BCH_MAX_T + 1];
    std::memcpy(r, a.c, sizeof(uint32_t) * size_t(a.deg + 1));
    q->deg = a.deg - b.deg;
    for (int d = a.deg; d >= b.deg; --d) {
        const uint32_t c = r[d];
        q->c[d - b.deg] = c;
        if (c == 0)
            continue;
        const uint32_t lc = g.log(c);
        for (int i = b.deg - 1; i >= 0; --i)
            r[d - b.deg + i] ^= g.at_z(lc + lb[i]);
    }
}

// The monic gcd of *a and *b (b may be zero), computed in place: the
// result is one of the two, returned.
template <class G>
poly *gcd(poly *a, poly *b, const G &g)
{
    uint32_t lb[BCH_MAX_T + 1];
    while (b->deg >= 0) {
        logs_of(*b, lb, g);
        reduce(a, *b, lb, g);
        poly *t = a;
        a = b;
        b = t;
    }
    if (a->deg >= 0)
        make_monic(a, g);
    return a;
}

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
    const uint32_t lp = g.lg(p), lq = g.lg(q);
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
    const int64_t s1 = bch_quadratic_solve_rows(t, g.div(r, g.sq(a)));
    if (s1 < 0)
        return false;
    const uint32_t y0 = g.mul(a, uint32_t(s1));
    const uint32_t ys[2] = {y0, y0 ^ a};
    const uint32_t lb2 = g.addm(g.log(b), g.log(b));
    for (int k = 0; k < 2; ++k) {
        // z = b v with v^2 + v = y / b^2.
        const int64_t v =
            bch_quadratic_solve_rows(t, ys[k] == 0 ? 0 : g.at_diff(g.log(ys[k]), lb2));
        if (v < 0)
            return false;
        z[2 * k] = g.mul(b, uint32_t(v));
        z[2 * k + 1] = z[2 * k] ^ b;
    }
    return true;
}

// The trace splitting of Lambda and the closed forms for its small factors.
template <class G>
struct splitter {
    const G &g;
    const bch_root_tables *tables;
    uint32_t *roots;
    int found = 0;
    int L = 0;  // degree of Lambda
    // x^(2^s) mod Lambda for s = 0 .. m - 1 as logs of its L coefficients,
    // and their sum Tr(x) mod Lambda.
    uint32_t xs_log[GF_MAX_M][BCH_MAX_T];
    uint32_t trace0[BCH_MAX_T];
    // Tr(alpha^b x) mod Lambda, computed on first use (bit b of have_trace).
    poly trace[GF_MAX_M];
    uint32_t have_trace = 0;
#if BCH_X86_ENGINES
    // The vector form of the x^(2^s) mod Lambda, used instead of xs_log
    // when vec is set.
    bool vec = false;
    bch_trace_vectors tv;
#endif

    splitter(const G &field, const bch_root_tables *t, uint32_t *out)
        : g(field), tables(t), roots(out)
    {
    }

    // 1: the roots of monic h (degree 1 to 4) are found; -1: h has no
    // distinct roots in the field; 0: undecided here (the trace splitting
    // decides).
    int closed(const poly &h)
    {
        uint32_t z[4];
        switch (h.deg) {
        case 1:
            roots[found++] = h.c[0];
            return 1;
        case 2: {
            // x^2 + a x + b with a = 0 is a square: a double root.
            const uint32_t a = h.c[1], b = h.c[0];
            if (a == 0)
                return -1;
            const int64_t s = bch_quadratic_solve_rows(tables, g.div(b, g.sq(a)));
            if (s < 0)
                return -1;
            roots[found++] = g.mul(a, uint32_t(s));
            roots[found++] = g.mul(a, uint32_t(s) ^ 1u);
            return 1;
        }
        case 3: {
            const uint32_t a = h.c[2], b = h.c[1], c = h.c[0];
            const uint32_t q = g.mul(a, b) ^ c;
            if (q == 0)
                return -1;
            if (tables->cubic)
                return cubic_roots(a, g.sq(a) ^ b, q);
            if (!affine_roots(g.sq(a) ^ b, q, g.mul(a, c), g, tables, z))
                return -1;
            int other = 0;
            for (uint32_t v : z)
                if (v != a)
                    roots[found + other++] = v;
            if (other != 3)
                return -1;
            found += 3;
            return 1;
        }
        case 4: {
            const uint32_t a = h.c[3], b = h.c[2], c = h.c[1], d = h.c[0];
            if (a == 0) {
                if (!affine_roots(b, c, d, g, tables, z))
                    return -1;
                for (uint32_t v : z)
                    roots[found++] = v;
                return 1;
            }
            // In logs where the factors are nonzero: e^2 = c / a, so the
            // value at e, e^4 + a e^3 + b e^2 + c e + d, is
            // e^4 + b e^2 + d (a e^3 = c e).
            const uint32_t la = g.log(a);
            const uint32_t e2 = g.div(c, a), e = g.sqrt(e2);
            const uint32_t b2 = g.mul_log(e, la) ^ b;
            const uint32_t d2 = g.sq(e2) ^ g.mul(b, e2) ^ d;
            if (d2 == 0)
                return 0;  // e is a root
            const uint32_t ld2 = g.log(d2);
            if (!affine_roots(b2 == 0 ? 0 : g.at_diff(g.log(b2), ld2), g.at_diff(la, ld2),
                              g.at_diff(0, ld2), g, tables, z))
                return -1;
            for (uint32_t v : z)
                roots[found++] = g.inv(v) ^ e;
            return 1;
        }
        }
        return 0;
    }

    // The roots of x^3 + a x^2 + b x + c, given p = a^2 + b and q = ab + c
    // != 0, through the cubic table: with x = y + a it is y^3 + p y + q
    // (q != 0: y = 0 is no root), and with y = s z, s^2 = p, it is
    // z^3 + z = q / s^3, whose table entry holds two of the three roots
    // when there are three, the third being their sum.  With p = 0, the
    // cube roots of q: three only when 3 divides n.
    int cubic_roots(uint32_t a, uint32_t p, uint32_t q)
    {
        const uint32_t lq = g.log(q);
        if (p == 0) {
            if (g.n % 3 != 0 || lq % 3 != 0)
                return -1;
            for (uint32_t k = 0; k < 3; ++k)
                roots[found++] = g.at(lq / 3 + k * (g.n / 3)) ^ a;
            return 1;
        }
        const uint32_t lp = g.log(p);
        const uint32_t ls = (lp & 1) ? (lp + g.n) / 2 : lp / 2;
        const uint32_t ls3 = uint32_t((3 * uint64_t(ls)) % g.n);
        const uint32_t two = tables->cubic[g.at_diff(lq, ls3)];
        const uint32_t z1 = two & 0xFFFF, z2 = two >> 16;
        if (z2 == 0)
            return -1;
        roots[found++] = g.mul_log(z1, ls) ^ a;
        roots[found++] = g.mul_log(z2, ls) ^ a;
        roots[found++] = g.mul_log(z1 ^ z2, ls) ^ a;
        return 1;
    }

    // build_trace_basis for a degree fixed when compiled: every loop
    // unrolled, the sums in registers, the tables' pointers in registers
    // across the stores.
    template <int D>
    bool trace_basis_of(const poly &lambda)
    {
        const G f = g;
        constexpr int H = (D + 1) / 2;
        // x^(2j) mod Lambda for j >= H, as logs, by steps of x.
        uint32_t llam[D], even_log[D - H][D];
        for (int i = 0; i < D; ++i)
            llam[i] = f.lz(lambda.c[i]);
        uint32_t r[D] = {};
        r[D - 1] = 1;  // x^(D-1)
        for (int k = D; k <= 2 * D - 2; ++k) {
            const uint32_t lt = f.lz(r[D - 1]);
            for (int i = D - 1; i >= 1; --i)
                r[i] = r[i - 1] ^ f.at_z(lt + llam[i]);
            r[0] = f.at_z(lt + llam[0]);
            if (k % 2 == 0)
                for (int i = 0; i < D; ++i)
                    even_log[k / 2 - H][i] = f.lz(r[i]);
        }
        uint32_t cur[D] = {};  // x^(2^s) mod Lambda
        cur[1] = 1;
        uint32_t sum[D] = {};
        for (int s = 0; s < f.m; ++s) {
            uint32_t l2[D];
#pragma GCC unroll 16
            for (int j = 0; j < D; ++j) {
                const uint32_t lc = f.lz(cur[j]);
                xs_log[s][j] = lc;
                sum[j] ^= cur[j];
                l2[j] = lc == 2 * f.n ? lc : f.addm(lc, lc);
            }
#pragma GCC unroll 16
            for (int i = 0; i < D; ++i) {
                uint32_t v = i % 2 == 0 ? f.at_z(l2[i / 2]) : 0;
#pragma GCC unroll 8
                for (int j = H; j < D; ++j)
                    v ^= f.at_z(l2[j] + even_log[j - H][i]);
                cur[i] = v;
            }
        }
        std::memcpy(trace0, sum, sizeof sum);
        // x^(2^m) = x mod Lambda exactly when Lambda splits into distinct
        // linear factors.
        uint32_t differ = cur[1] ^ 1u;
        for (int i = 0; i < D; ++i)
            differ |= i == 1 ? 0u : cur[i];
        return differ == 0;
    }

    // x^(2^s) mod Lambda for every s < m, and whether x^(2^m) = x.
    bool build_trace_basis(const poly &lambda)
    {
#if BCH_X86_ENGINES
        vec = vector_roots(g.m, L);
        if (vec)
            return bch_trace_basis_avx512(lambda.c, L, g.m, &tv);
#endif
        using fixed_basis = bool (splitter::*)(const poly &);
        static constexpr fixed_basis fixed[] = {
            &splitter::trace_basis_of<5>,  &splitter::trace_basis_of<6>,
            &splitter::trace_basis_of<7>,  &splitter::trace_basis_of<8>,
            &splitter::trace_basis_of<9>,  &splitter::trace_basis_of<10>,
            &splitter::trace_basis_of<11>, &splitter::trace_basis_of<12>};
        if (L >= 5 && L <= 12)
            return (this->*fixed[L - 5])(lambda);
        // x^(2j) mod Lambda for 2j >= L, as logs, by steps of x.
        uint32_t even_log[BCH_MAX_T][BCH_MAX_T];
        poly r;
        r.deg = L - 1;
        for (int i = 0; i < L - 1; ++i)
            r.c[i] = 0;
        r.c[L - 1] = 1;  // x^(L-1)
        for (int k = L; k <= 2 * L - 2; ++k) {
            const uint32_t top = r.c[L - 1];
            for (int i = L - 1; i >= 1; --i)
                r.c[i] = r.c[i - 1] ^ g.mul(top, lambda.c[i]);
            r.c[0] = g.mul(top, lambda.c[0]);
            if (k % 2 == 0)
                for (int i = 0; i < L; ++i)
                    even_log[k / 2][i] = g.lz(r.c[i]);
        }
        uint32_t cur[BCH_MAX_T];  // x^(2^s) mod Lambda, L coefficients
        for (int i = 0; i < L; ++i)
            cur[i] = trace0[i] = 0;
        cur[1] = 1;
        for (int s = 0;; ++s) {
            if (s < g.m)
                for (int i = 0; i < L; ++i) {
                    xs_log[s][i] = g.lz(cur[i]);
                    trace0[i] ^= cur[i];
                }
            if (s == g.m)
                break;
            // (sum a_j x^j)^2 = sum a_j^2 x^(2j): the low half of the terms
            // are monomials, the high half rows of even_log.  Coefficient by
            // coefficient, so that the sums stay in registers.
            uint32_t next[BCH_MAX_T];
            uint32_t l2[BCH_MAX_T];
            for (int j = 0; j < L; ++j)
                l2[j] = cur[j] == 0 ? 2 * g.n : g.addm(g.log(cur[j]), g.log(cur[j]));
            for (int i = 0; i < L; ++i) {
                uint32_t v = i % 2 == 0 ? g.at_z(l2[i / 2]) : 0;
                for (int j = (L + 1) / 2; j < L; ++j)
                    v ^= g.at_z(l2[j] + even_log[j][i]);
                next[i] = v;
            }
            std::memcpy(cur, next, sizeof(uint32_t) * L);
        }
        // x^(2^m) = x mod Lambda exactly when Lambda splits into distinct
        // linear factors.
        for (int i = 0; i < L; ++i)
            if (cur[i] != (i == 1 ? 1u : 0u))
                return false;
        return true;
    }

    // Tr(alpha^b x) mod Lambda: the sum of alpha^(b 2^s) x^(2^s).
    const poly &trace_of(int b)
    {
        poly &t = trace[b];
        if (have_trace & (1u << b))
            return t;
        have_trace |= 1u << b;
        t.deg = L - 1;
        if (b == 0) {
            // Tr(x) = the sum of the x^(2^s), summed as they were made.
#if BCH_X86_ENGINES
            if (vec)
                for (int i = 0; i < L; ++i)
                    trace0[i] = tv.trace0[i];
#endif
            std::memcpy(t.c, trace0, sizeof(uint32_t) * L);
            trim(&t);
            return t;
        }
        uint32_t ls[GF_MAX_M];  // log of alpha^(b 2^s)
        ls[0] = uint32_t(b);
        for (int s = 1; s < g.m; ++s)
            ls[s] = g.addm(ls[s - 1], ls[s - 1]);
#if BCH_X86_ENGINES
        if (vec) {
            uint16_t beta[GF_MAX_M], out[32];
            for (int s = 0; s < g.m; ++s)
                beta[s] = uint16_t(g.at(ls[s]));
            bch_trace_avx512(&tv, g.m, beta, out);
            for (int i = 0; i < L; ++i)
                t.c[i] = out[i];
            trim(&t);
            return t;
        }
#endif
        for (int i = 0; i < L; ++i) {
            uint32_t v = 0;
            for (int s = 0; s < g.m; ++s)
                v ^= g.at_z(ls[s] + xs_log[s][i]);
            t.c[i] = v;
        }
        trim(&t);
        return t;
    }

    // Finds the roots of the monic factor h of Lambda, trying the trace of
    // alpha^b from b on.
    bool split(const poly &h, int b)
    {
        if (h.deg <= 4) {
            const int r = closed(h);
            if (r != 0)
                return r > 0;
        }
        for (; b < g.m; ++b) {
            // gcd(h, Tr(alpha^b x) mod h); Tr mod Lambda has degree < L.
            poly x, y;
            copy(&x, h);
            copy(&y, trace_of(b));
            const poly *f = gcd(&x, &y, g);
            if (f->deg > 0 && f->deg < h.deg) {
                poly quotient;
                divide(h, *f, &quotient, g);
                return split(*f, b + 1) && split(quotient, b + 1);
            }
        }
        return false;
    }
};

}  // namespace

void bch_quadratic_init(bch_quadratic *q, int m)
{
    *q = bch_quadratic{};
    const uint32_t prim = bch_prim_poly[m];
    for (int k = 0; k < m; ++k) {
        uint32_t z = 1u << k;
        uint32_t image = gf_mul_bitwise(z, z, m, prim) ^ z;
        for (int r = 0; r < q->rows; ++r) {
            uint32_t top = 1u << (31 - __builtin_clz(q->image[r]));
            if (image & top) {
                image ^= q->image[r];
                z ^= q->preimage[r];
            }
        }
        if (image == 0)
            continue;
        // Insert keeping the highest bits descending; rows below keep theirs.
        int r = q->rows++;
        while (r > 0 && q->image[r - 1] < image) {
            q->image[r] = q->image[r - 1];
            q->preimage[r] = q->preimage[r - 1];
            --r;
        }
        q->image[r] = image;
        q->preimage[r] = z;
    }
    for (int r = 0; r < q->rows; ++r)
        q->top[r] = 31 - __builtin_clz(q->image[r]);
}

namespace {

// The elimination of c by q's rows: *z the sum of the preimages taken,
// returned what is left of c (0 exactly when z^2 + z = c).  Without
// branches on c: a damaged block's values are unpredictable.
uint32_t eliminate(const bch_quadratic *q, uint32_t c, uint32_t *z)
{
    uint32_t zs = 0;
    for (int r = 0; r < q->rows; ++r) {
        const uint32_t take = 0u - ((c >> q->top[r]) & 1u);
        c ^= q->image[r] & take;
        zs ^= q->preimage[r] & take;
    }
    *z = zs;
    return c;
}

}  // namespace

int64_t bch_quadratic_solve(const bch_quadratic *q, uint32_t c)
{
    uint32_t z = 0;
    return eliminate(q, c, &z) == 0 ? int64_t{z} : -1;
}

namespace {

std::atomic<bch_root_tables *> root_tables[GF_MAX_M + 1];
std::mutex root_tables_mutex;

// Entries v of a row of a GF(2)-linear map from those of the single bits.
void fill_row(uint64_t *row)
{
    row[0] = 0;
    for (int v = 3; v < 256; ++v)
        if (v & (v - 1))
            row[v] = row[v & (v - 1)] ^ row[v & -v];
}

// The quadratic solver's elimination as byte rows: entry v of row b holds
// in its low 32 bits the z the elimination gives for c = v x^(8 b) and in
// its high 32 bits what it leaves of that c.
void fill_half_rows(bch_root_tables *t)
{
    for (int b = 0; b < 3; ++b) {
        for (int k = 0; k < 8; ++k) {
            if (8 * b + k >= t->m)
                break;
            uint32_t z = 0;
            const uint32_t left = eliminate(&t->quad, 1u << (8 * b + k), &z);
            t->half_rows[b][1 << k] = uint64_t{left} << 32 | z;
        }
        fill_row(t->half_rows[b]);
    }
}

// The tables for m; null when memory runs out.
std::unique_ptr<bch_root_tables> build_root_tables(int m)
{
    if (bch_alloc_should_fail())
        return nullptr;
    std::unique_ptr<bch_root_tables> t(new (std::nothrow) bch_root_tables{});
    if (!t) {
        bch_alloc_note_failure();
        return nullptr;
    }
    t->m = m;
    bch_quadratic_init(&t->quad, m);
    fill_half_rows(t.get());
    if (m > 16)
        return t;
    const size_t size = size_t{1} << m;
    const uint32_t n = uint32_t(size - 1);
    t->cubic = bch_new_array<uint32_t>(size);
    t->exp16 = bch_new_array<uint16_t>(4 * size);
    t->log16 = bch_new_array<uint16_t>(size);
    if (!t->cubic || !t->exp16 || !t->log16)
        return nullptr;
    const uint32_t prim = bch_prim_poly[m];
    for (uint32_t i = 0, c = 1; i < n; ++i) {
        t->exp16[i] = t->exp16[i + n] = uint16_t(c);
        t->log16[c] = uint16_t(i);
        c = gf_shift_step(c, m, prim);
    }
    t->exp16[2 * n] = 0;  // and on: the products with a zero factor
    for (uint32_t z = 0; z < size; ++z) {
        const uint32_t z2 = gf_mul_bitwise(z, z, m, prim);
        const uint32_t c = gf_mul_bitwise(z2, z, m, prim) ^ z;
        if ((t->cubic[c] & 0xFFFF) == 0)
            t->cubic[c] = z;
        else if ((t->cubic[c] >> 16) == 0)
            t->cubic[c] |= z << 16;
    }
    return t;
}

}  // namespace

const bch_root_tables *bch_root_tables_get(int m)
{
    bch_root_tables *t = root_tables[m].load(std::memory_order_acquire);
    if (t)
        return t;
    std::lock_guard<std::mutex> lock(root_tables_mutex);
    t = root_tables[m].load(std::memory_order_relaxed);
    if (!t) {
        t = build_root_tables(m).release();
        root_tables[m].store(t, std::memory_order_release);
    }
    return t;
}

size_t bch_syndrome_table_entries(const bch_fast_remainder *fr, int m)
{
    const int lanes = bch_syndrome_lanes(m);
    size_t words = 0;
    for (int k = 0; k < fr->groups; ++k)
        words += size_t((fr->count[k] + lanes - 1) / lanes);
    return (words * 8 + 3) * 256;
}

void bch_syndrome_table_build(const bch_fast_remainder *fr, int t, const gf_field *field,
                              uint64_t *table)
{
    const gf_mod g = field_tables(field);
    const int lanes = bch_syndrome_lanes(g.m);
    const int width = 64 / lanes;
    uint64_t *rows = table;
    for (int k = 0; k < fr->groups; ++k) {
        for (int w = 0; w < fr->count[k]; w += lanes, rows += 8 * 256) {
            for (int p = 0; p < 8; ++p) {
                uint64_t *row = rows + p * 256;
                for (int q = 0; q < 8; ++q)
                    row[1 << q] = 0;
                for (int lane = 0; lane < lanes && w + lane < fr->count[k]; ++lane) {
                    const uint32_t i = uint32_t(fr->first_j[k] + 2 * (w + lane));
                    if (int(i) > 2 * t)
                        continue;
                    // alpha^(i (8 p + q) - i (64 + pad)) for bit 8 p + q of rem_k.
                    const uint32_t li = i % g.n;
                    uint32_t l = g.subm(uint32_t((uint64_t(li) * uint64_t(8 * p)) % g.n),
                                        uint32_t((uint64_t(i) * uint64_t(64 + fr->pad)) % g.n));
                    for (int q = 0; q < 8; ++q, l = g.addm(l, li))
                        row[1 << q] |= uint64_t(g.at(l)) << (width * lane);
                }
                fill_row(row);
            }
        }
    }
    for (int b = 0; b < 3; ++b, rows += 256) {
        for (int q = 0; q < 8; ++q)
            rows[1 << q] = 8 * b + q < g.m ? g.at(uint32_t(2 * (8 * b + q))) : 0;
        fill_row(rows);
    }
}

void bch_syndromes_from_groups(const bch_fast_remainder *fr, const uint64_t *table,
                               const uint64_t *rem, int t, const gf_field *field,
                               uint32_t *syndromes)
{
    const int lanes = bch_syndrome_lanes(field->m);
    const int width = 64 / lanes;
    const uint64_t lane_mask = (uint64_t{1} << width) - 1;
    const uint64_t *rows = table;
    for (int k = 0; k < fr->groups; ++k) {
        const uint64_t r = rem[k];
        for (int w = 0; w < fr->count[k]; w += lanes, rows += 8 * 256) {
            uint64_t s = 0;
            for (int p = 0; p < 8; ++p)
                s ^= rows[p * 256 + ((r >> (8 * p)) & 255)];
            for (int lane = 0; lane < lanes && w + lane < fr->count[k]; ++lane) {
                const int i = fr->first_j[k] + 2 * (w + lane);
                if (i <= 2 * t)
                    syndromes[i - 1] = uint32_t((s >> (width * lane)) & lane_mask);
            }
        }
    }
    // rows now points at the square rows.
    for (int i = 2; i <= 2 * t; i += 2) {
        const uint32_t s = syndromes[i / 2 - 1];
        syndromes[i - 1] =
            uint32_t(rows[s & 255] ^ rows[256 + ((s >> 8) & 255)] ^ rows[512 + (s >> 16)]);
    }
}

namespace {

template <class G>
int error_locator(const uint32_t *syndromes, int t, const G &g, uint32_t *locator)
{
    uint32_t sigma[BCH_MAX_T + 1], beta[BCH_MAX_T + 1], theta[BCH_MAX_T + 1];
    uint32_t slog[2 * BCH_MAX_T];
    for (int k = 0; k <= t; ++k)
        sigma[k] = beta[k] = 0;
    sigma[0] = beta[0] = 1;
    for (int i = 0; i < 2 * t; ++i)
        slog[i] = g.lz(syndromes[i]);
    int L = 0;
    int beta_deg = 0;  // beta's degree is at most this
    uint32_t b = 1;    // discrepancy at the last length change
    int s = 1;         // shift applied to beta
    for (int i = 0; i < 2 * t; ++i) {
        // Step i uses S_(i+1); with i odd that index is even, and the
        // discrepancy of a binary word's syndromes is 0 there.
        if (i & 1) {
            ++s;
            continue;
        }
        uint32_t d = syndromes[i];
        for (int k = 1; k <= L; ++k)
            d ^= g.at_z(g.lz(sigma[k]) + slog[i - k]);
        if (d == 0) {
            ++s;
            continue;
        }
        const bool lengthen = 2 * L <= i;
        if (lengthen)
            std::memcpy(theta, sigma, sizeof(uint32_t) * (L + 1));
        // sigma -= (d / b) x^s beta, up to degree t: past it the
        // coefficients are 0 while L <= t, and L > t ends the search.
        const uint32_t lq = g.subm(g.log(d), g.log(b));
        const int top = s + beta_deg < t ? s + beta_deg : t;
        for (int k = s; k <= top; ++k)
            sigma[k] ^= g.mul_log(beta[k - s], lq);
        if (lengthen) {
            std::memcpy(beta, theta, sizeof(uint32_t) * (L + 1));
            beta_deg = L;
            L = i + 1 - L;
            b = d;
            s = 1;
        } else {
            ++s;
        }
        if (L > t)
            return L;
    }
    std::memcpy(locator, sigma, sizeof(uint32_t) * (L + 1));
    return L;
}

template <class G>
int find_roots(const uint32_t *lambda, int L, const G &g, const bch_root_tables *tables,
               uint32_t *roots)
{
    poly f;
    f.deg = L;
    std::memcpy(f.c, lambda, sizeof(uint32_t) * (L + 1));
    make_monic(&f, g);
    splitter<G> sp(g, tables, roots);
    sp.L = L;
    if (L <= 4) {
        const int r = sp.closed(f);
        if (r != 0)
            return r > 0 ? L : -1;
        sp.found = 0;
    }
    if (!sp.build_trace_basis(f))
        return -1;
    if (!sp.split(f, 0))
        return -1;
    return sp.found == L ? L : -1;
}

gf_wide wide_tables(const bch_root_tables *t)
{
    return {t->exp16.get(), t->log16.get(), (1u << t->m) - 1, t->m};
}

}  // namespace

int bch_set_root_impl(bch_root_impl impl)
{
    if (impl == BCH_ROOTS_VECTOR && !bch_root_impl_available(impl))
        return -1;
    root_impl.store(impl, std::memory_order_relaxed);
    return 0;
}

bool bch_root_impl_available(bch_root_impl impl)
{
#if BCH_X86_ENGINES
    if (impl == BCH_ROOTS_VECTOR)
        return (bch_cpu_features() & BCH_CPU_VPCLMUL512) != 0;
#else
    if (impl == BCH_ROOTS_VECTOR)
        return false;
#endif
    return true;
}

int bch_error_locator_table(const uint32_t *syndromes, int t, const gf_field *field,
                            uint32_t *locator)
{
    const bch_root_tables *tables = bch_root_tables_get(field->m);
    if (tables && tables->exp16)
        return error_locator(syndromes, t, wide_tables(tables), locator);
    return error_locator(syndromes, t, field_tables(field), locator);
}

int bch_locator_roots(const uint32_t *lambda, int L, const gf_field *field,
                      const bch_root_tables *tables, uint32_t *roots)
{
    if (L < 1 || lambda[L] == 0)
        return -1;
    if (tables->exp16)
        return find_roots(lambda, L, wide_tables(tables), tables, roots);
    return find_roots(lambda, L, field_tables(field), tables, roots);
}
