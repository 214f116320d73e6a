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

// Appends the risk figures of the decoded row that is about to become
// rows->rows[rows->rows.size()]: corrected bits over the codewords of its
// payload under code.
void add_row_risk(check_rows *rows, const bch_code *code, uint64_t payload_size,
                  uint64_t corrected);

// Fills totals->risk from the rows' risk figures, once the walk is over.
void pool_risk(const check_rows *rows, check_totals *totals);
