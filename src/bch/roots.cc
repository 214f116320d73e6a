// Syndromes from the group remainders, the table-product Berlekamp-Massey,
// and root finding for the error locator.
//
// Root finding (Berlekamp, "Factoring polynomials over large finite fields",
// 1970; the trace splitting as in Berlekamp, Rumsey and Solomon, 1967):
// a monic f that divides x^(2^m) - x has distinct roots, all in GF(2^m), and
// for every element b the trace polynomial Tr(b x) = sum_s (b x)^(2^s) takes
// only the values 0 and 1 on them, so gcd(f, Tr(b x) mod f) holds exactly the
// roots of trace 0.  Running b over the basis alpha^0 .. alpha^(m-1)
// separates any two roots, which splits f into linear and quadratic factors.
// Every x^(2^s) mod Lambda is computed once by repeated squaring, and the
// test x^(2^m) = x mod Lambda tells whether Lambda splits into distinct
// linear factors at all.  Quadratics are solved in closed form: with
// x = a z, x^2 + a x + b = 0 becomes z^2 + z = b / a^2.
#include "bch/roots.h"

#include <cstring>

namespace {

// Polynomials are coefficient arrays, index = power, with an explicit degree.
struct poly {
    int deg = -1;  // -1 for the zero polynomial
    uint32_t c[BCH_MAX_T + 1] = {};
};

uint32_t inverse(uint32_t a, const gf_field *f) { return f->exp_table[(f->n - f->log_table[a]) % f->n]; }

void trim(poly *p)
{
    while (p->deg >= 0 && p->c[p->deg] == 0)
        --p->deg;
}

void make_monic(poly *p, const gf_field *f)
{
    uint32_t inv = inverse(p->c[p->deg], f);
    for (int i = 0; i <= p->deg; ++i)
        p->c[i] = gf_mul_table(p->c[i], inv, f);
}

// a mod b, b monic.
void reduce(poly *a, const poly &b, const gf_field *f)
{
    for (int d = a->deg; d >= b.deg; --d) {
        uint32_t q = a->c[d];
        if (q == 0)
            continue;
        for (int i = 0; i <= b.deg; ++i)
            a->c[d - b.deg + i] ^= gf_mul_table(q, b.c[i], f);
    }
    if (a->deg >= b.deg)
        a->deg = b.deg - 1;
    trim(a);
}

// a / b for b monic dividing a.
poly divide(poly a, const poly &b, const gf_field *f)
{
    poly q;
    q.deg = a.deg - b.deg;
    for (int d = a.deg; d >= b.deg; --d) {
        uint32_t c = a.c[d];
        q.c[d - b.deg] = c;
        if (c == 0)
            continue;
        for (int i = 0; i <= b.deg; ++i)
            a.c[d - b.deg + i] ^= gf_mul_table(c, b.c[i], f);
    }
    return q;
}

// Monic gcd of a and b (b may be zero).
poly gcd(poly a, poly b, const gf_field *f)
{
    while (b.deg >= 0) {
        make_monic(&b, f);
        reduce(&a, b, f);
        poly t = a;
        a = b;
        b = t;
    }
    if (a.deg >= 0)
        make_monic(&a, f);
    return a;
}

struct splitter {
    const gf_field *f;
    const bch_quadratic *quad;
    int m;
    poly trace_basis[GF_MAX_M];  // x^(2^s) mod Lambda, s = 0 .. m-1
    uint32_t *roots;
    int found = 0;

    bool quadratic(const poly &h)
    {
        // x^2 + a x + b with a = 0 is a square: a double root.
        uint32_t a = h.c[1], b = h.c[0];
        if (a == 0)
            return false;
        uint32_t c = gf_mul_table(b, inverse(gf_mul_table(a, a, f), f), f);
        int64_t z = bch_quadratic_solve(quad, c);
        if (z < 0)
            return false;
        roots[found++] = gf_mul_table(a, uint32_t(z), f);
        roots[found++] = gf_mul_table(a, uint32_t(z) ^ 1u, f);
        return true;
    }

    // Splits the monic factor h, trying basis elements alpha^b from b on.
    bool split(const poly &h, int b, const poly &lambda)
    {
        if (h.deg == 1) {
            roots[found++] = h.c[0];
            return true;
        }
        if (h.deg == 2)
            return quadratic(h);
        for (; b < m; ++b) {
            // Tr(alpha^b x) mod Lambda, then mod h.
            poly tr;
            tr.deg = lambda.deg - 1;
            for (int s = 0; s < m; ++s) {
                uint32_t w = f->exp_table[(uint64_t(b) << s) % f->n];
                const poly &t = trace_basis[s];
                for (int i = 0; i <= t.deg; ++i)
                    tr.c[i] ^= gf_mul_table(w, t.c[i], f);
            }
            trim(&tr);
            reduce(&tr, h, f);
            poly g = gcd(h, tr, f);
            if (g.deg > 0 && g.deg < h.deg)
                return split(g, b + 1, lambda) && split(divide(h, g, f), b + 1, lambda);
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
}

int64_t bch_quadratic_solve(const bch_quadratic *q, uint32_t c)
{
    uint32_t z = 0;
    for (int r = 0; r < q->rows; ++r) {
        if (c & (1u << (31 - __builtin_clz(q->image[r])))) {
            c ^= q->image[r];
            z ^= q->preimage[r];
        }
    }
    return c == 0 ? int64_t{z} : -1;
}

void bch_syndromes_from_groups(const bch_fast_remainder *fr, const uint64_t *rem, int t,
                               const gf_field *field, uint32_t *syndromes)
{
    const uint32_t n = field->n;
    for (int k = 0; k < fr->groups; ++k) {
        for (int g = 0; g < fr->count[k]; ++g) {
            const uint32_t i = uint32_t(fr->first_j[k] + 2 * g);
            // rem_k(alpha^i) = alpha^(64 i) W'(alpha^i), and
            // W'(alpha^i) = c(alpha^i) alpha^(i pad).
            uint32_t v = 0;
            for (uint64_t bits = rem[k]; bits != 0; bits &= bits - 1)
                v ^= field->exp_table[(i * uint32_t(__builtin_ctzll(bits))) % n];
            uint32_t shift = uint32_t((uint64_t(i) * uint64_t(64 + fr->pad)) % n);
            syndromes[i - 1] = gf_mul_table(v, field->exp_table[(n - shift) % n], field);
        }
    }
    for (int i = 2; i <= 2 * t; i += 2) {
        uint32_t s = syndromes[i / 2 - 1];
        syndromes[i - 1] = gf_mul_table(s, s, field);
    }
}

int bch_error_locator_table(const uint32_t *syndromes, int t, const gf_field *field,
                            uint32_t *locator)
{
    uint32_t sigma[BCH_MAX_T + 1] = {1};
    uint32_t beta[BCH_MAX_T + 1] = {1};
    int L = 0;
    uint32_t b = 1;
    int s = 1;
    for (int i = 0; i < 2 * t; ++i) {
        uint32_t d = syndromes[i];
        for (int k = 1; k <= L; ++k)
            if (i - k >= 0)
                d ^= gf_mul_table(sigma[k], syndromes[i - k], field);
        if (d == 0) {
            ++s;
            continue;
        }
        uint32_t theta[BCH_MAX_T + 1];
        std::memcpy(theta, sigma, sizeof sigma);
        uint32_t q = gf_div(d, b, field);
        for (int k = s; k <= BCH_MAX_T; ++k)
            sigma[k] ^= gf_mul_table(q, beta[k - s], field);
        if (2 * L <= i) {
            L = i + 1 - L;
            std::memcpy(beta, theta, sizeof theta);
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

int bch_locator_roots(const uint32_t *lambda, int L, const gf_field *field,
                      const bch_quadratic *quad, uint32_t *roots)
{
    poly f;
    f.deg = L;
    std::memcpy(f.c, lambda, sizeof(uint32_t) * (L + 1));
    if (f.c[L] == 0)
        return -1;
    make_monic(&f, field);
    if (L == 1) {
        roots[0] = f.c[0];
        return 1;
    }
    splitter sp;
    sp.f = field;
    sp.quad = quad;
    sp.m = field->m;
    sp.roots = roots;
    if (L == 2)
        return sp.quadratic(f) ? 2 : -1;

    // x^(2^s) mod f by squaring: (sum a_k x^k)^2 = sum a_k^2 x^(2k), with
    // x^(2k) mod f for 2k < 2L from shifts.
    poly xpow[2 * BCH_MAX_T];
    for (int d = 0; d < 2 * L - 1; ++d) {
        poly &p = xpow[d];
        if (d < L) {
            p.deg = d;
            p.c[d] = 1;
            continue;
        }
        const poly &prev = xpow[d - 1];
        uint32_t top = prev.c[L - 1];
        p.deg = L - 1;
        for (int i = L - 1; i >= 1; --i)
            p.c[i] = prev.c[i - 1] ^ gf_mul_table(top, f.c[i], field);
        p.c[0] = gf_mul_table(top, f.c[0], field);
        trim(&p);
    }
    auto square = [&](const poly &a) {
        poly r;
        for (int k = 0; k <= a.deg; ++k) {
            uint32_t a2 = gf_mul_table(a.c[k], a.c[k], field);
            if (a2 == 0)
                continue;
            const poly &xp = xpow[2 * k];
            for (int i = 0; i <= xp.deg; ++i)
                r.c[i] ^= gf_mul_table(a2, xp.c[i], field);
        }
        r.deg = L - 1;
        trim(&r);
        return r;
    };
    poly cur = xpow[1];
    for (int s = 0; s < sp.m; ++s) {
        sp.trace_basis[s] = cur;
        cur = square(cur);
    }
    // x^(2^m) = x mod f exactly when f splits into distinct linear factors.
    if (cur.deg != 1 || cur.c[1] != 1 || cur.c[0] != 0)
        return -1;
    if (!sp.split(f, 0, f))
        return -1;
    return sp.found == L ? L : -1;
}
