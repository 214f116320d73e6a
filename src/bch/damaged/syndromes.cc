// The syndrome byte tables and the syndromes of a damaged block from its
// group remainders (syndromes.h).
#include "bch/damaged/syndromes.h"

#include "bch/damaged/log_domain.h"

// A linear map is tabulated once and then applied by lookups: the build stores each group
// remainder bit's contribution to several odd syndromes, packed in lanes, and the evaluation XORs
// eight rows per word and unpacks them. Sizing, building and evaluation must walk groups and words
// in the same order, because the row pointer is advanced rather than stored; the square rows are
// found where that walk ends.
size_t bch_syndrome_table_entries(const bch_fast_remainder *fr, int m)
{
    const int lanes = bch_syndrome_lanes(m);
    size_t words = 0;
    for (int k = 0; k < fr->groups; ++k)
        words += size_t((fr->count[k] + lanes - 1) / lanes);
    // With four lanes, a single group of 5 syndromes needs 2 words, so (2 * 8 + 3) * 256 = 4864
    // entries.
    return (words * 8 + 3) * 256;
}

void bch_syndrome_table_build(const bch_fast_remainder *fr, int t, const gf_field *field,
                              uint64_t *table)
{
    const gf_field_logs g = field_logs(field);
    const int lanes = bch_syndrome_lanes(g.m);
    const int width = 64 / lanes;
    uint64_t *rows = table;
    for (int k = 0; k < fr->groups; ++k) {
        for (int w = 0; w < fr->count[k]; w += lanes, rows += 8 * 256) {
            for (int p = 0; p < 8; ++p) {
                uint64_t *row = rows + p * 256;
                // The lanes are ORed in below, so the single-bit entries must start at zero;
                // unused lanes then stay zero.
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
                    // Each further bit multiplies the entry by alpha^i, which adds li to the
                    // exponent modulo n.
                    for (int q = 0; q < 8; ++q, l = g.addm(l, li))
                        row[1 << q] |= uint64_t(g.at(l)) << (width * lane);
                }
                gf_linear_row_fill(row);
            }
        }
    }
    for (int b = 0; b < 3; ++b, rows += 256) {
        // The exponent is at most 2(m - 1), below n for m >= 7, so it needs no reduction.
        for (int q = 0; q < 8; ++q)
            rows[1 << q] = 8 * b + q < g.m ? g.at(uint32_t(2 * (8 * b + q))) : 0;
        gf_linear_row_fill(rows);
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
                // With first_j = 1, w = 4 and lane = 1, i is 11, stored in syndromes[10].
                const int i = fr->first_j[k] + 2 * (w + lane);
                if (i <= 2 * t)
                    syndromes[i - 1] = uint32_t((s >> (width * lane)) & lane_mask);
            }
        }
    }
    // rows now points at the square rows.
    for (int i = 2; i <= 2 * t; i += 2) {
        // Ascending order matters: i = 4 squares S_2, which the pass for i = 2 wrote.
        const uint32_t s = syndromes[i / 2 - 1];
        syndromes[i - 1] =
            uint32_t(rows[s & 255] ^ rows[256 + ((s >> 8) & 255)] ^ rows[512 + (s >> 16)]);
    }
}
