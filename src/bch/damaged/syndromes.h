// A damaged block's syndromes from its group remainders, through byte
// tables.
//
// Since rem_k(alpha^i) = alpha^(64 i) W'(alpha^i) and W'(alpha^i) =
// c(alpha^i) alpha^(i pad) (remainder_fast.h), S_i = c(alpha^i) is a
// GF(2)-linear function of the 64 bits of rem_k, the XOR over its eight
// bytes p of entries indexed by (p, byte value v): entry v holds the sum
// over the set bits q of v of alpha^(i (8 p + q) - i (64 + pad)).  Several
// syndromes of a group share an entry, each in a lane of 64 / lanes bits
// (four lanes for m <= 16, two above), so that the eight lookups of a word
// give them all: a group of c syndromes takes ceil(c / lanes) words, each
// 8 x 256 entries, the groups' words in order.  Three rows of 256 entries
// follow, for the squares that give the even syndromes: entry v of row b is
// (v x^(8 b))^2, squaring being GF(2)-linear too.  The tables are only read
// once built, so several threads may use the same ones at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bch/field/gf.h"
#include "bch/intact/remainder_fast.h"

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
