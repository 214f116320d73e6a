// What the damaged path needs of GF(2^m) beside the field's own tables,
// built once per m and kept until exit: the quadratic solver (echelon rows
// and byte rows); and for m <= 16 a table of the cubic z^3 + z = c indexed
// by c, and 16-bit log and antilog tables (log_domain.h: gf_logs16).  Only
// read once built, so several threads may use the same ones at once.
#pragma once

#include <cstdint>
#include <memory>

#include "bch/damaged/log_domain.h"
#include "bch/damaged/quadratic.h"

// cubic[c]: a y with y^3 + y = c in its low 16 bits (0 when there is
// none) and, when there is another, a second one in its high 16 bits (0
// when there is none).  log16 is a 16-bit copy of the log table, and exp16
// an antilog table of 4n entries (exp16[i] = alpha^i below 2n, 0 from 2n
// on), so that the decoder indexes it with a sum or difference of two
// logarithms, 2n standing for the logarithm of 0, and its tables take half
// the cache.
struct bch_root_tables {
    int m = 0;
    bch_quadratic quad;
    bch_quadratic_rows quad_rows;
    std::unique_ptr<uint32_t[]> cubic;
    std::unique_ptr<uint16_t[]> exp16;
    std::unique_ptr<uint16_t[]> log16;
};

// The tables for m, built on first use and kept until exit; null when
// memory runs out.  Safe to call from several threads.
const bch_root_tables *bch_root_tables_get(int m);

// The log-domain arithmetic over t's 16-bit tables (t->exp16 set).
inline gf_logs16 logs16(const bch_root_tables *t)
{
    return {t->exp16.get(), t->log16.get(), (1u << t->m) - 1, t->m};
}
