// The wording of the walk's messages about single entries.
#include "check/output/walk_messages.h"

#include <cstdio>
#include <cstring>

#include "check/output/progress.h"
#include "util/util.h"

namespace {

void stored_size_mismatch(const entry_header *h, uint64_t expected)
{
    // The progress line has no line feed, so a message printed without this call would run on from
    // it; with no line shown the call does nothing.
    progress_clear();
    std::fprintf(stderr,
                 "%s: warning: %s: stored size %llu != %llu expected for BCH poly %04x; "
                 "cannot measure BER\n",
                 progname, h->name, static_cast<unsigned long long>(h->stored_size),
                 static_cast<unsigned long long>(expected), static_cast<unsigned>(h->poly));
}

// error is passed in, not read from errno here, because progress_clear writes to stderr and may
// change errno.
void unreadable(const char *name, uint64_t bytes, uint64_t offset, int error)
{
    progress_clear();
    std::fprintf(stderr, "%s: warning: %s: %llu bytes unreadable from offset %llu: %s\n", progname,
                 name, static_cast<unsigned long long>(bytes),
                 static_cast<unsigned long long>(offset), std::strerror(error));
}

void truncated(const char *name)
{
    progress_clear();
    std::fprintf(stderr, "%s: truncated data for %s\n", progname, name);
}

void read_error(const char *name, uint64_t offset, int error)
{
    progress_clear();
    std::fprintf(stderr, "%s: read error in %s at offset %llu: %s\n", progname, name,
                 static_cast<unsigned long long>(offset), std::strerror(error));
}

void threads_short(unsigned started, unsigned wanted, int error)
{
    // This erases the drawn line but leaves progress enabled, so a later progress_position can
    // draw it again below the message.
    progress_clear();
    std::fprintf(stderr, "%s: warning: started %u of %u worker threads: %s; going on with those.\n",
                 progname, started, wanted, std::strerror(error));
}

void bad_header()
{
    progress_clear();
    std::fprintf(stderr, "%s: truncated or corrupt entry header\n", progname);
}

} // namespace

// Filled by position, so the order must follow the members of walk_events: progress_entry and
// truncated share a signature, and swapping them would still compile. The header's extern
// declaration gives this const table external linkage.
const walk_events walk_messages = {progress_entry, progress_position, stored_size_mismatch,
                                   unreadable,     truncated,         read_error,
                                   threads_short,  bad_header};
