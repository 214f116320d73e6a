// The roots of a damaged block's error locator without a walk over the bit
// positions (roots.cc): closed forms up to degree 4 (closed_forms.h), the
// trace splitting into such factors above.  Only reads its tables, so
// several threads may use the same ones at once.
#pragma once

#include <cstdint>

#include "bch/damaged/root_tables.h"
#include "bch/force.h"
#include "bch/field/gf.h"

// The roots of Lambda (degree L >= 1, Lambda_0 = 1) when it splits into L
// distinct linear factors over GF(2^m): writes them to roots and returns L;
// otherwise returns -1.  Degrees 1 and 2 in closed form, 3 by the cubic
// table (through an affine multiple without it), 4 through an affine one,
// higher ones split by the Berlekamp Trace Algorithm into factors of
// degree 4 at most.
int bch_locator_roots(const uint32_t *lambda, int L, const gf_field *field,
                      const bch_root_tables *tables, uint32_t *roots);

// How the trace splitting computes x^(2^s) mod Lambda and the traces
// (bch_root_impl, force.h): AUTO is VECTOR for locators of degree 12 and
// more in fields of m <= 16 where the processor has AVX-512 F and BW with
// the ZMM state (BCH_ROOTS_AVX512_NEEDS), else TABLE, products through the
// log tables.  Both give the same roots.
bool bch_root_impl_available(bch_root_impl impl);

// bch_force_paths' step for this stage, for an impl it has checked.
void bch_root_impl_take(bch_root_impl impl);
