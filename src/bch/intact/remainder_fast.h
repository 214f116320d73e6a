// Fast intact check: the block's remainders modulo coprime groups of the
// generator's minimal polynomials.
//
// g(x) is the product of the distinct minimal polynomials M_1, M_3, ...,
// M_(2t-1), each of degree m.  They are packed in order into groups of
// floor(64/m), and P_k, the product of group k, has degree d_k <= 64, so a
// block is a codeword exactly when every P_k divides it.
//
// For m*t > 64 a code may instead use the wide layout: the M_j are packed in
// order into wide groups of floor(256/m), each with product Q_w of degree
// D_w <= 256, and each wide group is cut into the (64-bit) groups above, so
// every P_k divides one Q_w.  The carry-less engine then folds modulo
// Q'_w = Q_w * x^(256 - D_w) and reduces to the P_k only at the end of the
// block (remainder_clmul.cc); rem_k is the same either way.  The layout is
// chosen per code when the tables are built.
//
// A block of len whole bytes is read as W(x), first bit highest; masking the
// padding bits to zero gives W'(x) = c(x) * x^pad (pad = 8B - parity_bits),
// and since gcd(g, x) = 1, g divides W' exactly when g divides c.  Each group
// keeps a 64-bit register for P'_k = P_k * x^(64 - d_k), which has degree 64
// exactly, and the engines compute
//     rem_k = x^64 * W'(x) mod P'_k        (bit i: coefficient of x^i)
// which is 0 exactly when P_k divides W', and satisfies
// rem_k(a) = a^64 * W'(a) at every root a of P_k, which the decoder uses for
// syndromes.  The word-wide table engine and the carry-less multiply engine
// give the same rem_k bit for bit.
#pragma once

#include <cstdint>
#include <memory>

#include "bch/bch.h"
#include "bch/force.h"

// 17 groups for m 22, t 32 in the wide layout (wide groups of 11, 11 and 10
// minimal polynomials, cut 2+2+2+2+2+1 and 2+2+2+2+2).
inline constexpr int BCH_MAX_GROUPS = 20;
inline constexpr int BCH_MAX_WIDE = 4;
// Wide fold constants x^(256 j) mod Q'_w for j = 2 .. 1 + BCH_WIDE_STEP.
inline constexpr int BCH_WIDE_STEP = 3;
// Narrow fold constants for distances of 1 .. BCH_FOLD_MAX chunks.
inline constexpr int BCH_FOLD_MAX = 16;
// Blocks of up to this many 16-byte chunks are checked in batches.
inline constexpr int BCH_BATCH_CHUNKS = 16;

struct bch_fast_remainder {
    int groups = 0;
    int pad = 0;                          // padding bits in the last byte
    int first_j[BCH_MAX_GROUPS] = {};     // group k holds M_j for odd j from first_j[k]
    int count[BCH_MAX_GROUPS] = {};       // ... count[k] of them
    int degree[BCH_MAX_GROUPS] = {};      // d_k
    uint64_t poly[BCH_MAX_GROUPS] = {};   // P'_k without its x^64 term
    // Slicing tables, 8 x 256 words per group: slice[(k*8 + s)*256 + v] is
    // v(x) * x^(64 + 8s) mod P'_k.
    std::unique_ptr<uint64_t[]> slices;
    // Carry-less multiply constants per group: fold[k][2 (d - 1)] is
    // x^(128 d) mod P'_k and fold[k][2 (d - 1) + 1] is x^(128 d + 64) mod
    // P'_k, for d = 1 .. BCH_FOLD_MAX.
    uint64_t fold[BCH_MAX_GROUPS][2 * BCH_FOLD_MAX] = {};
    uint64_t barrett[BCH_MAX_GROUPS] = {};  // floor(x^128 / P'_k) without its x^64 term
    // The wide layout; wide_groups is 0 in the narrow one.  Wide group w
    // covers groups wide_first[w] .. wide_first[w] + wide_count[w] - 1, and
    // wide_fold[w][j - 2] is x^(256 j) mod Q'_w as four 64-bit limbs, lowest
    // first.
    int wide_groups = 0;
    int wide_first[BCH_MAX_WIDE] = {};
    int wide_count[BCH_MAX_WIDE] = {};
    uint64_t wide_fold[BCH_MAX_WIDE][BCH_WIDE_STEP][4] = {};
    // Full blocks of the wide layout in four lanes (remainder_clmul.cc):
    // for blocks of lane_len bytes (0: none), cut into 32-byte units from
    // the end, the units but the last, after lane_zeros zero units in
    // front, form four parts of 2 + 2 lane_steps units each.
    // lane_constants[w][c] holds, for wide group w, four 256-bit constants
    // modulo Q'_w, one per lane, laid out as the 512-bit registers that
    // multiply by them: c = 0 and 1 are x^768 and x^512 (the step) in every
    // lane; c = 2 and 3 in lane l are x^(256 (a + 1)) and x^(256 a), with a
    // the number of units of the parts after part l.  [f] is a Karatsuba
    // factor (0: limbs 3 and 2, 1: limbs 1 and 0, 2: their sums), [0] its
    // two limbs in lane l's quadwords 2l (low) and 2l + 1, [1] their sum in
    // quadword 2l.
    uint64_t lane_len = 0;
    uint64_t lane_steps = 0;
    uint64_t lane_zeros = 0;
    uint64_t lane_constants[BCH_MAX_WIDE][4][3][2][8] = {};
};

// AUTO: the layout measured faster for the code (the wide one where the
// processor has carry-less multiplies, it takes fewer of them per byte and
// there are at least two wide groups to overlap).  WIDE and NARROW force one
// (tests, benchmarks); WIDE is NARROW when m*t <= 64.
enum bch_group_layout { BCH_LAYOUT_AUTO, BCH_LAYOUT_NARROW, BCH_LAYOUT_WIDE };

// Fills fr for code: groups, polynomials, tables and constants.  Returns 0,
// or -1 when memory runs out.
int bch_fast_remainder_init(bch_fast_remainder *fr, const bch_code *code,
                            bch_group_layout layout = BCH_LAYOUT_AUTO);

// The minimal polynomial of alpha^j in GF(2^m), degree m for every odd j < 2t
// of a code, as bits (bit i: coefficient of x^i, x^m included).
uint64_t bch_minimal_poly(int m, uint32_t j);

// rem[k] for every group of the block's len bytes (len >= 1).
using bch_group_remainder_fn = void (*)(const bch_fast_remainder *fr, const uint8_t *block,
                                        uint64_t len, uint64_t *rem);

// For count (at most 64) consecutive blocks of len bytes each (len >= 1):
// returns a mask whose bit i is set when block i has a nonzero remainder in
// some group, that is when it is damaged, and writes the remainders of
// those blocks, rem_k of block i at rem[i * groups + k] (room for count *
// groups; an intact block's may be left unwritten).
using bch_batch_remainder_fn = uint64_t (*)(const bch_fast_remainder *fr, const uint8_t *blocks,
                                            uint64_t len, uint64_t count, uint64_t *rem);

// The batch check done block by block with an engine's groups function.
uint64_t bch_batch_one_by_one(const bch_fast_remainder *fr, const uint8_t *blocks, uint64_t len,
                              uint64_t count, bch_group_remainder_fn groups, uint64_t *rem);

// The word-wide table engine, portable.
void bch_group_remainder_table(const bch_fast_remainder *fr, const uint8_t *block, uint64_t len,
                               uint64_t *rem);
uint64_t bch_batch_remainder_table(const bch_fast_remainder *fr, const uint8_t *blocks,
                                   uint64_t len, uint64_t count, uint64_t *rem);

// The remainder engines (bch_remainder_impl, force.h): TABLE is the
// portable one above.  All give the same rem_k bit for bit.
struct bch_remainder_engine {
    bch_remainder_impl impl;
    const char *name;
    bch_group_remainder_fn groups;
    bch_batch_remainder_fn batch;
};

// The engine of impl (not AUTO), or null when this build or processor lacks
// it (or the environment disables the processor's features).
const bch_remainder_engine *bch_remainder_engine_of(bch_remainder_impl impl);

// What impl needs, in words, for a test that has to skip it.
const char *bch_remainder_impl_needs(bch_remainder_impl impl);

// The engine in use: the fastest one the processor has, unless one is
// forced (bch_force_paths).  Safe to call from several threads; the choice
// is made once.
const bch_remainder_engine *bch_get_remainder_engine();

// bch_force_paths' step for this stage, for an impl it has checked: AUTO
// returns to the processor's choice.
void bch_remainder_impl_take(bch_remainder_impl impl);
