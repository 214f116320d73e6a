// Risk figures of the decoded entries and of their pool: what the corrected
// bit errors mean for the data if bit errors strike independently (--risk,
// --warn-uber, --fail-uber).
#pragma once

#include <cstdint>

#include "bch/bch.h"
#include "check/options.h"
#include "check/walk/rows.h"

// The run computes risk figures: --risk, or a threshold on the UBER.
bool risk_wanted(const check_options *opts);

// The codewords of a payload of payload_size bytes under code.
codeword_layout payload_codewords(uint64_t payload_size, const bch_code *code);

// The payload size whose layout under code takes stored_size bytes, for a
// stored size that fits the code (that of a decoded row).
uint64_t stored_payload_size(uint64_t stored_size, const bch_code *code);

// Once the walk is over: the risk figures of every decoded row into
// rows->risk, from its corrected bits over the codewords of its payload, and
// the pool's into totals->risk.
void compute_risk(check_rows *rows, check_totals *totals);
