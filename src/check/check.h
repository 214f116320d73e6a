// The checker command: one run from the command line to the exit status.
#pragma once

// Runs the checker and returns its exit status, one of the exit_code values
// of util/util.h.
int check_main(int argc, char **argv);
