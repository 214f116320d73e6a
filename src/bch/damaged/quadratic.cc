// The quadratic solver's echelon rows and byte rows (quadratic.h).
#include "bch/damaged/quadratic.h"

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

void bch_quadratic_rows_init(bch_quadratic_rows *rows, const bch_quadratic *q, int m)
{
    *rows = bch_quadratic_rows{};
    for (int b = 0; b < 3; ++b) {
        for (int k = 0; k < 8; ++k) {
            if (8 * b + k >= m)
                break;
            uint32_t z = 0;
            const uint32_t left = eliminate(q, 1u << (8 * b + k), &z);
            rows->row[b][1 << k] = uint64_t{left} << 32 | z;
        }
        gf_linear_row_fill(rows->row[b]);
    }
}
