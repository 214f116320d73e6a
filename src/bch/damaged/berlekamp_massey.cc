// Berlekamp-Massey over the log tables (berlekamp_massey.h).
#include "bch/damaged/berlekamp_massey.h"

#include <cstring>

#include "bch/bch.h"
#include "bch/damaged/root_tables.h"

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
        slog[i] = g.log_or_2n(syndromes[i]);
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
            d ^= g.exp_or_0(g.log_or_2n(sigma[k]) + slog[i - k]);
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

}  // namespace

int bch_error_locator_table(const uint32_t *syndromes, int t, const gf_field *field,
                            uint32_t *locator)
{
    const bch_root_tables *tables = bch_root_tables_get(field->m);
    if (tables && tables->exp16)
        return error_locator(syndromes, t, logs16(tables), locator);
    return error_locator(syndromes, t, field_logs(field), locator);
}
