// Fast damaged-block arithmetic: syndromes from the group remainders through
// byte tables, Berlekamp-Massey with products by table, and root finding
// without a walk over the bit positions.  Every function here only reads
// its tables, so several threads may use the same ones at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "bch/bch.h"
#include "bch/field/gf.h"
#include "bch/intact/remainder_fast.h"

// Solving z^2 + z = c in GF(2^m): the map z -> z^2 + z is GF(2)-linear with
// kernel {0, 1}, so a row echelon form of its images of the basis x^k, with
// each row's preimage carried along, solves it by elimination.
struct bch_quadratic {
    int rows = 0;
    uint32_t image[GF_MAX_M] = {};     // row r: z^2 + z, highest bit distinct, descending
    uint32_t preimage[GF_MAX_M] = {};  // row r: its z
    int top[GF_MAX_M] = {};            // row r: the position of image's highest bit
};

void bch_quadratic_init(bch_quadratic *q, int m);

// A z with z^2 + z = c, or -1 when there is none (the trace of c is 1).
int64_t bch_quadratic_solve(const bch_quadratic *q, uint32_t c);

// What root finding in GF(2^m) needs beside the field: the quadratic
// solver, and the same solver as three byte rows (half_rows: its
// elimination is GF(2)-linear in c, so the XOR of the rows' entries for
// the bytes of c holds in its low 32 bits a z and in its high 32 bits what
// remains of c, 0 exactly when z^2 + z = c); for m <= 16 tables indexed by
// c: cubic[c] a y with
// y^3 + y = c in its low 16 bits (0 when there is none) and, when there is
// another, a second one in its high 16 bits (0 when there is none); and a
// 16-bit copy of the log table (log16) with an antilog table of 4n entries
// (exp16[i] = alpha^i below 2n, 0 from 2n on), so that the decoder indexes
// it with a sum or difference of two logarithms, 2n standing for the
// logarithm of 0, and its tables take half the cache.
struct bch_root_tables {
    int m = 0;
    bch_quadratic quad;
    uint64_t half_rows[3][256] = {};
    std::unique_ptr<uint32_t[]> cubic;
    std::unique_ptr<uint16_t[]> exp16;
    std::unique_ptr<uint16_t[]> log16;
};

// bch_quadratic_solve by the byte rows: a few kilobytes that stay in the
// first-level cache, where a table of every c would not.
inline int64_t bch_quadratic_solve_rows(const bch_root_tables *t, uint32_t c)
{
    const uint64_t v =
        t->half_rows[0][c & 255] ^ t->half_rows[1][(c >> 8) & 255] ^ t->half_rows[2][c >> 16];
    return (v >> 32) != 0 ? -1 : int64_t(uint32_t(v));
}

// The tables for m, built on first use and kept until exit; null when
// memory runs out.  Safe to call from several threads.
const bch_root_tables *bch_root_tables_get(int m);

// a * b through the tables, for every m; 0 when either is 0.
inline uint32_t gf_mul_table(uint32_t a, uint32_t b, const gf_field *f)
{
    if (a == 0 || b == 0)
        return 0;
    uint32_t s = f->log_table[a] + f->log_table[b];
    if (s >= f->n)
        s -= f->n;
    return f->exp_table[s];
}

// The byte tables that turn a block's group remainders into its t odd
// syndromes.  Since rem_k(alpha^i) = alpha^(64 i) W'(alpha^i) and
// W'(alpha^i) = c(alpha^i) alpha^(i pad), S_i = c(alpha^i) is a GF(2)-linear
// function of the 64 bits of rem_k, the XOR over its eight bytes p of
// entries indexed by (p, byte value v): entry v holds the sum over the set
// bits q of v of alpha^(i (8 p + q) - i (64 + pad)).  Several syndromes of a
// group share an entry, each in a lane of 64 / lanes bits (four lanes for
// m <= 16, two above), so that the eight lookups of a word give them all: a
// group of c syndromes takes ceil(c / lanes) words, each 8 x 256 entries,
// the groups' words in order.  Three rows of 256 entries follow, for the
// squares that give the even syndromes: entry v of row b is (v x^(8 b))^2,
// squaring being GF(2)-linear too.
inline constexpr int bch_syndrome_lanes(int m) { return m <= 16 ? 4 : 2; }

// The number of entries of the tables for the groups of fr in GF(2^m).
size_t bch_syndrome_table_entries(const bch_fast_remainder *fr, int m);

// Fills table (bch_syndrome_table_entries(fr, field->m) entries) for the
// groups of fr, for the syndromes S_i with i <= 2t.
void bch_syndrome_table_build(const bch_fast_remainder *fr, int t, const gf_field *field,
                              uint64_t *table);

// S_1 .. S_2t (syndromes[i] is S_(i+1)) of the block whose group remainders
// are rem: the t odd ones from the byte tables, S_2i = S_i^2 by the square
// rows.
void bch_syndromes_from_groups(const bch_fast_remainder *fr, const uint64_t *table,
                               const uint64_t *rem, int t, const gf_field *field,
                               uint32_t *syndromes);

// bch_error_locator (reference.h) with products by table and every array
// bounded by t: the same results.  The steps that use an even syndrome
// index are not computed: for a binary word S_2i = S_i^2, and then the
// discrepancy of those steps is always 0.
int bch_error_locator_table(const uint32_t *syndromes, int t, const gf_field *field,
                            uint32_t *locator);

// The roots of Lambda (degree L >= 1, Lambda_0 = 1) when it splits into L
// distinct linear factors over GF(2^m): writes them to roots and returns L;
// otherwise returns -1.  Degrees 1 and 2 in closed form, 3 by the cubic
// table (through an affine multiple without it), 4 through an affine one,
// higher ones split by the Berlekamp Trace Algorithm into factors of
// degree 4 at most.
int bch_locator_roots(const uint32_t *lambda, int L, const gf_field *field,
                      const bch_root_tables *tables, uint32_t *roots);

// How the trace splitting computes x^(2^s) mod Lambda and the traces:
// AUTO is VECTOR for locators of degree 12 and more in fields of m <= 16
// where the processor has AVX-512 F and BW with the ZMM state (the 512-bit
// engine's features), else TABLE, products through the log tables.  Both
// give the same roots.
enum bch_root_impl { BCH_ROOTS_AUTO, BCH_ROOTS_TABLE, BCH_ROOTS_VECTOR };

// Forces impl for the whole process (tests, benchmarks; not while another
// thread decodes); returns 0, or -1 when this processor or build lacks it.
int bch_set_root_impl(bch_root_impl impl);
bool bch_root_impl_available(bch_root_impl impl);
