// The error locator of a damaged block from its syndromes: Berlekamp-Massey
// with products through the log tables (log_domain.h), every array bounded
// by t.
#pragma once

#include <cstdint>

#include "bch/field/gf.h"

// bch_error_locator (reference.h) with products by table: the same
// results.  The steps that use an even syndrome index are not computed:
// for a binary word S_2i = S_i^2, and then the discrepancy of those steps
// is always 0.  Uses the 16-bit tables of bch_root_tables_get where the
// field has them.
int bch_error_locator_table(const uint32_t *syndromes, int t, const gf_field *field,
                            uint32_t *locator);
