// Solving z^2 + z = c in GF(2^m), for the closed forms of the root finder:
// the map z -> z^2 + z is GF(2)-linear with kernel {0, 1}, so a row echelon
// form of its images of the basis x^k, with each row's preimage carried
// along, solves it by elimination; and since that elimination is
// GF(2)-linear in c too, three byte rows of it solve it by three lookups.
#pragma once

#include <cstdint>

#include "bch/field/gf.h"

struct bch_quadratic {
    int rows = 0;
    uint32_t image[GF_MAX_M] = {};     // row r: z^2 + z, highest bit distinct, descending
    uint32_t preimage[GF_MAX_M] = {};  // row r: its z
    int top[GF_MAX_M] = {};            // row r: the position of image's highest bit
};

void bch_quadratic_init(bch_quadratic *q, int m);

// A z with z^2 + z = c, or -1 when there is none (the trace of c is 1).
int64_t bch_quadratic_solve(const bch_quadratic *q, uint32_t c);

// The elimination as byte rows: entry v of row b holds in its low 32 bits
// the z the elimination gives for c = v x^(8 b) and in its high 32 bits
// what it leaves of that c, so that the XOR of the rows' entries for the
// bytes of c holds a z and what remains of c, 0 exactly when z^2 + z = c.
// A few kilobytes that stay in the first-level cache, where a table of
// every c would not.
struct bch_quadratic_rows {
    uint64_t row[3][256] = {};
};

void bch_quadratic_rows_init(bch_quadratic_rows *rows, const bch_quadratic *q, int m);

// bch_quadratic_solve by the byte rows.
inline int64_t bch_quadratic_solve_rows(const bch_quadratic_rows *rows, uint32_t c)
{
    const uint64_t v =
        rows->row[0][c & 255] ^ rows->row[1][(c >> 8) & 255] ^ rows->row[2][c >> 16];
    return (v >> 32) != 0 ? -1 : int64_t(uint32_t(v));
}
