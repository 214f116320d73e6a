// Risk figures of the decoded entries and of their pool: what the corrected
// bit errors mean for the data if bit errors strike independently (--risk,
// --warn-uber, --fail-uber).
#pragma once

#include <cstdint>

#include "bch/bch.h"
#include "check/measure.h"
#include "check/options.h"

// The run computes risk figures: --risk, or a threshold on the UBER.
bool risk_wanted(const check_options *opts);

// The codewords of a payload of payload_size bytes under code.
codeword_layout payload_codewords(uint64_t payload_size, const bch_code *code);

// Appends the codewords of the decoded row that is about to become
// rows->rows[rows->rows.size()]: those of its payload under code.  Their
// figures come with compute_risk.
void add_row_risk(check_rows *rows, const bch_code *code, uint64_t payload_size);

// Once the walk is over: every row's risk figures from its corrected bits,
// and the pool's into totals->risk.
void compute_risk(check_rows *rows, check_totals *totals);
