// Risk figures of entries and of the pool (see entry_risk.h).
//
// A codeword fails when more than t of its bits are flipped; with bits
// flipped independently at a rate p, the codewords of one length fail alike,
// so every sum over codewords is one term per length: all blocks of an entry
// but the last have the same length, and the pool groups the lengths of all
// its entries before it evaluates any tail.
#include "check/risk/entry_risk.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "check/risk/risk.h"

namespace {

// Expected codewords with more than t errors at rate p.
double expected_failed(const codeword_layout &c, double p, int t)
{
    const risk_codewords groups[] = {{c.full, c.full_bits}, {c.last_bits ? 1u : 0u, c.last_bits}};
    return risk_expected_above(groups, 2, p, static_cast<uint64_t>(t));
}

uint64_t codeword_bits(const codeword_layout &c) { return c.full * c.full_bits + c.last_bits; }

// The codewords of a decoded row.
struct row_codewords {
    uint64_t payload; // bytes
    codeword_layout layout;
};

row_codewords codewords_of(const check_row &row)
{
    // The table is in the order of the ids, 1 up.
    const bch_code *code = &bch_code_table[row.poly - 1];
    uint64_t payload = stored_payload_size(row.stored_bits / 8, code);
    return {payload, payload_codewords(payload, code)};
}

// The pool of the decoded rows: its sums as the rows come, and its codewords
// grouped by length and t, whose tails finish() evaluates once per group.
struct pool_builder {
    risk_totals pool;
    // Full blocks by code (their length is the code's), shorter last blocks
    // by length and t, packed as bits << 8 | t.
    uint64_t full_blocks[BCH_CODE_COUNT] = {};
    std::unordered_map<uint64_t, uint64_t> last_blocks;

    void add(const check_row &row, const row_codewords &c)
    {
        pool.entries++;
        pool.codeword_bits += codeword_bits(c.layout);
        pool.data_bits += 8 * c.payload;
        pool.corrected += static_cast<uint64_t>(row.corrected);
        pool.at_risk_codewords += row.at_risk;
        full_blocks[row.poly - 1] += c.layout.full;
        if (c.layout.last_bits)
            last_blocks[uint64_t{c.layout.last_bits} << 8 | static_cast<uint64_t>(row.t)] += 1;
    }

    // The groups as {bits << 8 | t, count}, in a fixed order, so that the
    // sums come out the same from run to run.
    std::vector<std::pair<uint64_t, uint64_t>> groups() const
    {
        std::vector<std::pair<uint64_t, uint64_t>> g(last_blocks.begin(), last_blocks.end());
        for (int i = 0; i < BCH_CODE_COUNT; i++)
            if (full_blocks[i]) {
                const bch_code &c = bch_code_table[i];
                uint64_t bits = 8 * uint64_t{bch_block_data_bytes(&c)} + c.parity_bits;
                g.push_back({bits << 8 | c.t, full_blocks[i]});
            }
        std::sort(g.begin(), g.end());
        return g;
    }

    // The pool's figures from its sums and groups.
    risk_totals finish() const
    {
        risk_totals p = pool;
        if (p.entries == 0)
            return p;
        p.has = 1;
        p.rber_upper = risk_rber_upper(p.codeword_bits, p.corrected);
        p.rber_lower = risk_rber_lower(p.codeword_bits, p.corrected);
        double failed_lower = 0;
        std::vector<risk_decoded_codewords> decoded;
        for (const auto &[key, count] : groups()) {
            uint64_t bits = key >> 8;
            int t = static_cast<int>(key & 0xff);
            double n = static_cast<double>(count);
            p.expected_failed += n * risk_binomial_above(bits, p.rber_upper, t);
            failed_lower += n * risk_binomial_above(bits, p.rber_lower, t);
            decoded.push_back({count, bits, static_cast<uint32_t>(t),
                               static_cast<uint32_t>(margin_risk_level(t))});
        }
        double data_bits = static_cast<double>(p.data_bits);
        p.uber = p.data_bits ? p.expected_failed / data_bits : 0;
        p.uber_lower = p.data_bits ? failed_lower / data_bits : 0;
        // The codewords at risk that independent errors would give, at the
        // rate that explains what decoded: every pooled codeword held at most
        // t errors, so k / N, which counts none of those that failed, would
        // fall short of the rate behind them, most near the limit (for t = 1
        // every corrected codeword is at risk, and the expectation is the
        // count seen).
        risk_fit fit = risk_fit_decoded(decoded.data(), decoded.size(), p.corrected);
        p.fitted_rate = fit.rate;
        p.expected_at_risk = fit.expected_at_level;
        // Far more codewords at risk than independent errors would put there:
        // the errors come together (a bad sector, a worn page).
        p.errors_cluster = p.at_risk_codewords > 0 &&
                           risk_poisson_at_least(p.expected_at_risk, p.at_risk_codewords) < 0.001;
        return p;
    }
};

} // namespace

bool risk_wanted(const check_options *opts)
{
    return opts->risk || opts->warn_uber_set || opts->fail_uber_set;
}

codeword_layout payload_codewords(uint64_t payload_size, const bch_code *code)
{
    uint64_t k = bch_block_data_bytes(code);
    uint32_t parity = code->parity_bits;
    codeword_layout c{payload_size / k, static_cast<uint32_t>(8 * k + parity), 0};
    uint64_t rest = payload_size % k;
    if (rest != 0 || payload_size == 0)
        c.last_bits = static_cast<uint32_t>(8 * rest + parity);
    return c;
}

uint64_t stored_payload_size(uint64_t stored_size, const bch_code *code)
{
    // stored = P + B ceil(P / K) (B for P = 0), and ceil(stored / (K + B))
    // is that block count.
    uint64_t k = bch_block_data_bytes(code), b = bch_parity_bytes(code);
    uint64_t blocks = (stored_size + k + b - 1) / (k + b);
    return stored_size - b * blocks;
}

bool row_has_risk(const check_row &row) { return row.measured && row.t >= 1; }

row_risk row_risk_figures(const check_row &row)
{
    row_codewords c = codewords_of(row);
    uint64_t corrected = static_cast<uint64_t>(row.corrected);
    row_risk r{};
    r.codeword_bits = codeword_bits(c.layout);
    r.rber_upper = risk_rber_upper(r.codeword_bits, corrected);
    r.expected_failed = expected_failed(c.layout, r.rber_upper, row.t);
    r.uber = c.payload ? r.expected_failed / static_cast<double>(8 * c.payload) : 0;
    r.rber_lower = risk_rber_lower(r.codeword_bits, corrected);
    r.uber_lower =
        c.payload ? expected_failed(c.layout, r.rber_lower, row.t) / static_cast<double>(8 * c.payload)
                  : 0;
    return r;
}

void compute_risk(const check_rows *rows, check_totals *totals)
{
    // One pass over the stored rows; the pool needs only their sums and
    // codeword lengths, the rows' own figures are made as a report prints.
    pool_builder pool;
    for_each_row(rows, [&pool](const check_row &row, uint64_t) {
        if (row_has_risk(row))
            pool.add(row, codewords_of(row));
    });
    totals->risk = pool.finish();
}
