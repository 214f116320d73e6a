// The walk's events as the user sees them: the progress line, and the
// entries' warnings and errors on standard error.
#pragma once

#include "check/walk/walk_events.h"

// The events of a run: every message erases the progress line first.
extern const walk_events walk_messages;
