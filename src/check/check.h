// The checker command: one run from the command line to the exit status.
#pragma once

// Runs the checker and returns its exit status: 0 clean (or a warning, or
// nothing to check), 1 usage error, 2 path not found / not an archive / cannot
// be opened / out of memory, 3 failure (uncorrectable entries, BER above
// --fail-ber, damaged archive).
int check_main(int argc, char **argv);
