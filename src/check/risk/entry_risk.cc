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

void compute_risk(check_rows *rows, check_totals *totals)
{
    // Everything in one pass after the walk, which the option leaves alone:
    // the code and its tables stay in the caches, where between decodes each
    // row would find them cold.
    risk_totals pool;
    // Full blocks by code (their length is the code's), shorter last blocks
    // by length and t, packed as bits << 8 | t.
    uint64_t full_blocks[BCH_CODE_COUNT] = {};
    std::unordered_map<uint64_t, uint64_t> last_blocks;
    rows->risk.clear();
    rows->risk.reserve(rows->rows.size());
    for (size_t i = 0; i < rows->rows.size(); i++) {
        const check_row &row = rows->rows[i];
        if (!row.measured || row.t < 1)
            continue;
        // The table is in the order of the ids, 1 up.
        const bch_code *code = &bch_code_table[row.poly - 1];
        uint64_t payload = stored_payload_size(row.stored_bits / 8, code);
        codeword_layout layout = payload_codewords(payload, code);
        uint64_t corrected = static_cast<uint64_t>(row.corrected);
        row_risk r{};
        r.row = i;
        r.codeword_bits = codeword_bits(layout);
        r.rber_upper = risk_rber_upper(r.codeword_bits, corrected);
        r.expected_failed = expected_failed(layout, r.rber_upper, row.t);
        r.uber = payload ? r.expected_failed / static_cast<double>(8 * payload) : 0;
        rows->risk.push_back(r);

        pool.entries++;
        pool.codeword_bits += r.codeword_bits;
        pool.data_bits += 8 * payload;
        pool.corrected += corrected;
        pool.at_risk_codewords += row.at_risk;
        full_blocks[row.poly - 1] += layout.full;
        if (layout.last_bits)
            last_blocks[uint64_t{layout.last_bits} << 8 | static_cast<uint64_t>(row.t)] += 1;
    }
    if (pool.entries == 0) {
        totals->risk = pool;
        return;
    }
    pool.has = 1;
    pool.rber_upper = risk_rber_upper(pool.codeword_bits, pool.corrected);
    double point = static_cast<double>(pool.corrected) / static_cast<double>(pool.codeword_bits);
    // In a fixed order, so that the sums come out the same from run to run.
    std::vector<std::pair<uint64_t, uint64_t>> groups(last_blocks.begin(), last_blocks.end());
    for (int i = 0; i < BCH_CODE_COUNT; i++)
        if (full_blocks[i]) {
            const bch_code &c = bch_code_table[i];
            uint64_t bits = 8 * uint64_t{bch_block_data_bytes(&c)} + c.parity_bits;
            groups.push_back({bits << 8 | c.t, full_blocks[i]});
        }
    std::sort(groups.begin(), groups.end());
    for (const auto &[key, count] : groups) {
        uint64_t bits = key >> 8;
        int t = static_cast<int>(key & 0xff);
        double n = static_cast<double>(count);
        pool.expected_failed += n * risk_binomial_above(bits, pool.rber_upper, t);
        pool.expected_at_risk += n * risk_binomial_at_least(bits, point, margin_risk_level(t));
    }
    pool.uber = pool.data_bits ? pool.expected_failed / static_cast<double>(pool.data_bits) : 0;
    // Far more codewords at risk than independent errors would put there:
    // the errors come together (a bad sector, a worn page).
    pool.errors_cluster =
        pool.at_risk_codewords > 0 &&
        risk_poisson_at_least(pool.expected_at_risk, pool.at_risk_codewords) < 0.001;
    totals->risk = pool;
}
