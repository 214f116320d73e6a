// The histogram of the page and its expectation under independent errors.
//
// A decoded codeword holds at most t errors, so the corrected bits seen are
// a draw from binomials truncated above t: the rate is the one the risk
// figures fit to the decoded codewords (risk_fit_decoded), not the plain
// k / N, which understates it once many codewords come near t.  The
// binomial terms are taken in logarithms, since (1 - p)^n underflows for
// long codewords.
#include "check/output/html_expected.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "check/risk/entry_risk.h"
#include "check/risk/risk.h"

namespace {
// Codewords of one length under one t.
struct html_codeword_group {
    int t;
    uint64_t bits;
    uint64_t count;
};


// log P(Binomial(n, p) = j) for j = 0 .. t into lp.
void log_terms(uint64_t n, double p, int t, double *lp)
{
    const double nn = static_cast<double>(n);
    lp[0] = nn * std::log1p(-p);
    const double odds = std::log(p) - std::log1p(-p);
    for (int j = 1; j <= t; j++)
        lp[j] = lp[j - 1] + std::log((nn - j + 1) / j) + odds;
}

// The raw rate fitted to the decoded codewords, as the risk figures fit it.
double fit_rate(const std::vector<html_codeword_group> &groups, uint64_t corrected)
{
    std::vector<risk_decoded_codewords> decoded;
    decoded.reserve(groups.size());
    for (const html_codeword_group &g : groups)
        decoded.push_back({g.count, g.bits, static_cast<uint32_t>(g.t), static_cast<uint32_t>(g.t)});
    return risk_fit_decoded(decoded.data(), decoded.size(), corrected).rate;
}

} // namespace

void html_histogram_fill(const check_rows *rows, html_histogram *out)
{
    *out = html_histogram{};
    // Every codeword seen (decoded or failed), and the decoded ones alone.
    std::map<std::pair<int, uint64_t>, uint64_t> lengths, decoded_lengths;
    uint64_t corrected = 0;
    for_each_row(rows, [&](const check_row &r, uint64_t) {
        if (!r.codeword_hist || r.t < 1)
            return;
        const bch_code *code = bch_find_code(r.poly);
        if (!code)
            return;
        out->has = 1;
        out->max_t = std::max(out->max_t, r.t);
        for (int k = 0; k <= r.t && k <= BCH_MAX_T; k++) {
            out->observed[k] += r.codeword_hist[k];
            corrected += static_cast<uint64_t>(k) * r.codeword_hist[k];
        }
        out->failed += r.failed_codewords;
        const codeword_layout c = payload_codewords(stored_payload_size(r.stored_bits / 8, code), code);
        const uint64_t seen = r.codewords + r.failed_codewords;
        const uint64_t usual = c.full ? c.full_bits : c.last_bits;
        if (seen == c.full + (c.last_bits ? 1 : 0)) {
            if (c.full)
                lengths[{r.t, c.full_bits}] += c.full;
            if (c.last_bits)
                lengths[{r.t, c.last_bits}] += 1;
        } else if (seen > 0) {
            // Codewords lost to read errors: the rest taken as full ones.
            lengths[{r.t, usual}] += seen;
        }
        if (r.failed_codewords == 0) {
            if (seen == c.full + (c.last_bits ? 1 : 0)) {
                if (c.full)
                    decoded_lengths[{r.t, c.full_bits}] += c.full;
                if (c.last_bits)
                    decoded_lengths[{r.t, c.last_bits}] += 1;
            } else if (seen > 0) {
                decoded_lengths[{r.t, usual}] += seen;
            }
        } else if (r.codewords > 0) {
            // Which codewords failed is not kept: the decoded ones taken as full.
            decoded_lengths[{r.t, usual}] += r.codewords;
        }
    });
    if (!out->has)
        return;
    auto as_groups = [](const std::map<std::pair<int, uint64_t>, uint64_t> &m) {
        std::vector<html_codeword_group> g;
        g.reserve(m.size());
        for (const auto &[key, n] : m)
            g.push_back({key.first, key.second, n});
        return g;
    };
    const std::vector<html_codeword_group> groups = as_groups(lengths);
    // The fit is to the codewords that decoded; the failed ones are what it
    // is compared with.
    const std::vector<html_codeword_group> decoded = as_groups(decoded_lengths);
    const double p = fit_rate(decoded, corrected);
    out->rate = p;
    for (const html_codeword_group &g : groups) {
        const double count = static_cast<double>(g.count);
        if (p <= 0) {
            out->expected[0] += count;
            continue;
        }
        double lp[BCH_MAX_T + 1];
        const int top = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(g.t), g.bits));
        log_terms(g.bits, p, top, lp);
        for (int j = 0; j <= top; j++)
            out->expected[j] += count * std::exp(lp[j]);
        out->expected_failed += count * risk_binomial_above(g.bits, p, static_cast<uint64_t>(g.t));
    }
}
