// One way to force the codec's paths (tests, benchmarks): a record that
// names, stage by stage, the path to take instead of the processor's
// choice.  The stages are the remainder engine of the intact check, the
// form of the short-block check, and the way the root finder splits a
// locator; every path of a stage gives the same results bit for bit.
#pragma once

// The remainder engines (intact/remainder_fast.h).  TABLE is the portable
// one; the others use carry-less multiplies on 128-, 256- and 512-bit
// registers and exist only on x86-64 processors that have them.
enum bch_remainder_impl : int {
    BCH_REMAINDER_AUTO,
    BCH_REMAINDER_TABLE,
    BCH_REMAINDER_CLMUL,
    BCH_REMAINDER_VPCLMUL256,
    BCH_REMAINDER_VPCLMUL512,
};

// How full blocks of the short codes whose rows are bytes are checked
// (intact/short_block.h): by the tables, or by GFNI where the processor
// has it.
enum bch_short_impl : int { BCH_SHORT_AUTO, BCH_SHORT_TABLE, BCH_SHORT_GFNI };

// How the trace splitting computes x^(2^s) mod Lambda and the traces
// (damaged/roots.h): on the log tables, or on 512-bit vectors.
enum bch_root_impl : int { BCH_ROOTS_AUTO, BCH_ROOTS_TABLE, BCH_ROOTS_VECTOR };

// The path of each stage; AUTO, each field's default, is the processor's
// choice.  The enums have int as their underlying type, so that any int
// read from a record is a value, one that bch_force_paths may refuse.
struct bch_forced_paths {
    bch_remainder_impl remainder = BCH_REMAINDER_AUTO;
    bch_short_impl short_block = BCH_SHORT_AUTO;
    bch_root_impl roots = BCH_ROOTS_AUTO;
};

// Forces paths for the whole process, every stage at once, so that
// bch_force_paths({}) returns all of them to the processor's choice and
// bch_force_paths({.roots = BCH_ROOTS_TABLE}) forces the root finder
// alone.  Returns 0; -1, changing nothing, when this build or processor
// lacks a path it names (or the environment hides the features it needs).
// Not while another thread decodes.
int bch_force_paths(const bch_forced_paths &paths);
