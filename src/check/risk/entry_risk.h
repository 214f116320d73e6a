// Risk figures of the decoded entries and of their pool: what the corrected
// bit errors mean for the data if bit errors strike independently (--risk,
// --warn-uber, --fail-uber).
#pragma once

#include <cstdint>

#include "bch/bch.h"
#include "check/options.h"
#include "check/walk/row_store.h"

// The run computes risk figures: --risk, or a threshold on the UBER.
bool risk_wanted(const check_options *opts);

// The codewords of a payload of payload_size bytes under code.
codeword_layout payload_codewords(uint64_t payload_size, const bch_code *code);

// The payload size whose layout under code takes stored_size bytes, for a
// stored size that fits the code (that of a decoded row).
uint64_t stored_payload_size(uint64_t stored_size, const bch_code *code);

// Whether a row has risk figures: it was decoded.
bool row_has_risk(const check_row &row);

// The risk figures of a decoded row, from its corrected bits over the
// codewords of its payload.
row_risk row_risk_figures(const check_row &row);

// Once the walk is over: the pool's risk figures into totals->risk, from
// every decoded row.
void compute_risk(const check_rows *rows, check_totals *totals);
