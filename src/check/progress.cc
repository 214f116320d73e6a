// Progress reporting; disabled until the --progress option exists.
#include "check/progress.h"

void progress_start(uint64_t, bool) {}
void progress_entry(const char *) {}
void progress_position(uint64_t) {}
void progress_finish() {}
