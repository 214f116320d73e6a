// The reference single-block decoder: a hard-decision binary BCH decoder,
// written as literally as possible.  It is the oracle for the fast decoder of
// codec.cc and builds everything it needs per call except the field, which
// it takes from the shared cache.
//
// Steps: remainder check (an intact block costs one byte-wise pass and no
// field work); syndromes S_i = c(alpha^i) from the remainder register;
// Berlekamp-Massey for the error locator Lambda; a Chien search over the
// block's own N = 8 * data_len + parity_bits bit positions only; the flips;
// and a final remainder check of the corrected block.
//
// Bit j of a block (top bit of byte 0 is j = 0) is the coefficient of
// x^(N-1-j), so an error there has locator alpha^(N-1-j) and Lambda vanishes
// at alpha^-(N-1-j).  Padding bits are never looked at.
#include "bch/reference/reference.h"

#include <cstring>

#include "bch/alloc.h"
#include "bch/field/gf.h"
#include "bch/field/remainder.h"

int bch_error_locator(const uint32_t *syndromes, int t, int m, uint32_t prim_poly,
                      const gf_field *field, uint32_t *locator)
{
    uint32_t sigma[BCH_MAX_T + 1] = {1};
    uint32_t beta[BCH_MAX_T + 1] = {1};
    int L = 0;
    uint32_t b = 1;  // discrepancy at the last length change
    int s = 1;       // shift applied to beta
    for (int i = 0; i < 2 * t; ++i) {
        uint32_t d = syndromes[i];
        for (int k = 1; k <= L; ++k)
            if (sigma[k] != 0 && i - k >= 0 && syndromes[i - k] != 0)
                d ^= gf_mul_bitwise(sigma[k], syndromes[i - k], m, prim_poly);
        if (d == 0) {
            ++s;
            continue;
        }
        uint32_t theta[BCH_MAX_T + 1];
        std::memcpy(theta, sigma, sizeof sigma);
        uint32_t q = gf_div(d, b, field);
        for (int k = s; k <= BCH_MAX_T; ++k)
            sigma[k] ^= gf_mul_bitwise(q, beta[k - s], m, prim_poly);
        if (2 * L <= i) {
            L = i + 1 - L;
            std::memcpy(beta, theta, sizeof theta);
            b = d;
            s = 1;
        } else {
            ++s;
        }
        // L never decreases: past t the block is lost whatever follows, and
        // stopping here keeps sigma's degree within its BCH_MAX_T + 1
        // coefficients.
        if (L > t)
            return L;
    }
    std::memcpy(locator, sigma, sizeof(uint32_t) * (L + 1));
    return L;
}

int bch_chien_search_reference(const uint32_t *lambda, int L, uint64_t N, const gf_field *field,
                               uint64_t *positions)
{
    // X_i starts at Lambda_i * alpha^-(N-1)i and is multiplied by alpha^i per
    // position, so at position j the sum is Lambda(alpha^-(N-1-j)): only the
    // block's own positions are tested.
    const int m = field->m;
    const uint32_t n = field->n;
    const uint32_t prim_poly = field->prim_poly;
    const uint32_t f0 = field->exp_table[(n - ((N - 1) % n)) % n];
    uint32_t X[BCH_MAX_T + 1];
    uint32_t P[BCH_MAX_T + 1];
    for (int i = 0; i <= L; ++i) {
        X[i] = lambda[i] == 0 ? 0 : gf_mul(lambda[i], gf_pow(f0, uint64_t(i), m, prim_poly), field);
        P[i] = field->exp_table[uint32_t(i) % n];
    }
    int found = 0;
    for (uint64_t j = 0;; ++j) {
        uint32_t sum = 0;
        for (int i = 0; i <= L; ++i)
            sum ^= X[i];
        if (sum == 0)
            positions[found++] = j;
        for (int i = 1; i <= L; ++i)
            if (X[i] != 0)
                X[i] = gf_mul(X[i], P[i], field);
        if (j + 1 == N || found == L)
            break;
    }
    return found;
}

int bch_decode_block_reference(const uint8_t *block, uint64_t block_size, uint64_t data_len,
                               const bch_code *code, uint8_t *out_data, int32_t *out_corrected)
{
    if (!bch_block_size_fits(block_size, data_len, code))
        return -1;
    const uint32_t B = bch_parity_bytes(code);

    bch_remainder_table_ptr table(bch_remainder_table_new(code));
    if (!table)
        return -1;
    std::unique_ptr<uint8_t[]> reg = bch_new_array<uint8_t>(B);
    if (!reg)
        return -1;

    bch_remainder(block, data_len, block + data_len, table.get(), reg.get());
    bool intact = true;
    for (uint32_t i = 0; i < B; ++i)
        intact = intact && reg[i] == 0;
    if (intact) {
        if (data_len > 0)
            std::memcpy(out_data, block, data_len);
        if (out_corrected)
            *out_corrected = 0;
        return 0;
    }

    std::unique_ptr<uint8_t[]> work = bch_new_array<uint8_t>(block_size);
    if (!work)
        return -1;
    std::memcpy(work.get(), block, block_size);
    const int m = code->m;
    const gf_field *field = gf_get_field(m);
    if (!field)
        return -1;
    const uint32_t n = field->n;
    const uint32_t prim_poly = field->prim_poly;
    const int t = code->t;
    const int pbits = code->parity_bits;

    // The register is x^parity_bits * c(x) mod g(x) and g(alpha^i) = 0, so its
    // value at alpha^i times alpha^-(parity_bits * i) is c(alpha^i).
    uint32_t syndromes[64];
    for (int i = 1; i <= 2 * t; ++i) {
        uint32_t v = gf_poly_eval(reg.get(), pbits, field->exp_table[i % n], m, prim_poly);
        uint64_t k = (uint64_t(pbits) * uint64_t(i)) % n;
        uint32_t f = k != 0 ? field->exp_table[n - k] : 1;
        syndromes[i - 1] = gf_mul(v, f, field);
    }

    uint32_t lambda[BCH_MAX_T + 1] = {0};
    int L = bch_error_locator(syndromes, t, m, prim_poly, field, lambda);
    if (L <= 0 || L > t)
        return -1;

    const uint64_t N = 8 * data_len + uint64_t(pbits);
    uint64_t roots[BCH_MAX_T + 1];
    int found = bch_chien_search_reference(lambda, L, N, field, roots);
    for (int r = 0; r < found; ++r)
        work[roots[r] / 8] ^= static_cast<uint8_t>(0x80u >> (roots[r] % 8));
    if (found != L)
        return -1;

    bch_remainder(work.get(), data_len, work.get() + data_len, table.get(), reg.get());
    for (uint32_t i = 0; i < B; ++i)
        if (reg[i] != 0)
            return -1;
    if (data_len > 0)
        std::memcpy(out_data, work.get(), data_len);
    if (out_corrected)
        *out_corrected = found;
    return 0;
}
