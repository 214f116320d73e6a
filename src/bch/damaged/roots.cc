// Root finding for the error locator: closed forms up to degree 4
// (closed_forms.h), the trace splitting above.
//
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

#include "bch/bch.h"
#include "bch/damaged/closed_forms.h"
#include "bch/damaged/log_domain.h"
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
           (impl == BCH_ROOTS_AUTO && L >= 12 && bch_cpu_has(BCH_ROOTS_AVX512_NEEDS));
#else
    (void)m;
    (void)L;
    return false;
#endif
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
            a->c[d - b.deg + i] ^= g.exp_or_0(lq + lb[i]);
    }
    if (a->deg >= b.deg)
        a->deg = b.deg - 1;
    trim(a);
}

template <class G>
void logs_of(const poly &p, uint32_t *l, const G &g)
{
    for (int i = 0; i <= p.deg; ++i)
        l[i] = g.log_or_2n(p.c[i]);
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
            r[d - b.deg + i] ^= g.exp_or_0(lc + lb[i]);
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

// The trace splitting of Lambda.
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

    // The closed form of the monic factor h (degree 1 to 4), its roots
    // added to those found: what closed_form_roots returns.
    int closed_form(const poly &h)
    {
        const int r = closed_form_roots(h.c, h.deg, g, tables, roots + found);
        if (r > 0)
            found += r;
        return r;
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
            llam[i] = f.log_or_2n(lambda.c[i]);
        uint32_t r[D] = {};
        r[D - 1] = 1;  // x^(D-1)
        for (int k = D; k <= 2 * D - 2; ++k) {
            const uint32_t lt = f.log_or_2n(r[D - 1]);
            for (int i = D - 1; i >= 1; --i)
                r[i] = r[i - 1] ^ f.exp_or_0(lt + llam[i]);
            r[0] = f.exp_or_0(lt + llam[0]);
            if (k % 2 == 0)
                for (int i = 0; i < D; ++i)
                    even_log[k / 2 - H][i] = f.log_or_2n(r[i]);
        }
        uint32_t cur[D] = {};  // x^(2^s) mod Lambda
        cur[1] = 1;
        uint32_t sum[D] = {};
        for (int s = 0; s < f.m; ++s) {
            uint32_t l2[D];
#pragma GCC unroll 16
            for (int j = 0; j < D; ++j) {
                const uint32_t lc = f.log_or_2n(cur[j]);
                xs_log[s][j] = lc;
                sum[j] ^= cur[j];
                l2[j] = lc == 2 * f.n ? lc : f.addm(lc, lc);
            }
#pragma GCC unroll 16
            for (int i = 0; i < D; ++i) {
                uint32_t v = i % 2 == 0 ? f.exp_or_0(l2[i / 2]) : 0;
#pragma GCC unroll 8
                for (int j = H; j < D; ++j)
                    v ^= f.exp_or_0(l2[j] + even_log[j - H][i]);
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
                    even_log[k / 2][i] = g.log_or_2n(r.c[i]);
        }
        uint32_t cur[BCH_MAX_T];  // x^(2^s) mod Lambda, L coefficients
        for (int i = 0; i < L; ++i)
            cur[i] = trace0[i] = 0;
        cur[1] = 1;
        for (int s = 0;; ++s) {
            if (s < g.m)
                for (int i = 0; i < L; ++i) {
                    xs_log[s][i] = g.log_or_2n(cur[i]);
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
                uint32_t v = i % 2 == 0 ? g.exp_or_0(l2[i / 2]) : 0;
                for (int j = (L + 1) / 2; j < L; ++j)
                    v ^= g.exp_or_0(l2[j] + even_log[j][i]);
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
                v ^= g.exp_or_0(ls[s] + xs_log[s][i]);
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
            const int r = closed_form(h);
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
        const int r = sp.closed_form(f);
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

}  // namespace

void bch_root_impl_take(bch_root_impl impl) { root_impl.store(impl, std::memory_order_relaxed); }

bool bch_root_impl_available(bch_root_impl impl)
{
#if BCH_X86_ENGINES
    if (impl == BCH_ROOTS_VECTOR)
        return bch_cpu_has(BCH_ROOTS_AVX512_NEEDS);
#else
    if (impl == BCH_ROOTS_VECTOR)
        return false;
#endif
    return true;
}

int bch_locator_roots(const uint32_t *lambda, int L, const gf_field *field,
                      const bch_root_tables *tables, uint32_t *roots)
{
    if (L < 1 || lambda[L] == 0)
        return -1;
    if (tables->exp16)
        return find_roots(lambda, L, logs16(tables), tables, roots);
    return find_roots(lambda, L, field_logs(field), tables, roots);
}
