// Recording the walk: which entries are taken, and the row and totals of
// each taken entry from its decode.  The records are in rows.h, the verdict
// over them in verdict.h.
#pragma once

#include <cstdint>

#include "archive/archive.h"
#include "check/io/archive_io.h"
#include "check/options.h"
#include "check/walk/entry_decode.h"
#include "check/walk/row_store.h"
#include "check/walk/walk_events.h"

enum check_scope { scope_archive, scope_mount_root, scope_mount_dir, scope_mount_file };

// What check_entry did with the entry's stored bytes.  entry_out_of_memory:
// memory ran out, nothing was told, and the run ends through out_of_memory
// once the walk has let go of what it holds.
enum entry_result { entry_read, entry_unread, entry_stop, entry_out_of_memory };

// The scope of a run: which entries the named path covers.
struct check_target {
    check_scope scope;
    const char *path_inside; // null for scope_archive
};

// Decides whether the entry just read is taken and, if so, appends its row.
// On entry the archive's stream stands at the entry's first stored byte.
// entry_read: the stored bytes were consumed; entry_unread: they were not
// (the walk passes over them); entry_stop: ev was told why, and the run ends
// with status 3 (a read error, with --keep-going, is read past instead).
// Tells ev where it stands and the entry's messages.
entry_result check_entry(archive_io *io, const entry_header *h, const check_target *target,
                         const check_options *opts, const walk_events *ev, check_rows *rows,
                         check_totals *totals);

// check_entry in parts, for a walk that reads entries ahead of recording
// them (workers.h).

// Whether check_entry takes the entry: in scope, selected, not skipped.
bool entry_taken(const entry_header *h, const check_target *target, const check_options *opts);

// How a taken BCH entry is read and decoded (read_and_decode_entry's
// arguments).
struct bch_entry_plan {
    const bch_code *code = nullptr;
    bool to_the_end = false;
    bool past_read_errors = false;
};
bch_entry_plan plan_bch_entry(const entry_header *h, const check_options *opts);

// The row of a taken entry, as check_entry appends it once the entry's
// stored bytes were read: a BCH entry's read_and_decode_entry result and
// measure, its stored bytes at archive offset start.  Tells ev the entry's
// messages.  The result of check_entry.
entry_result record_entry(const entry_header *h, uint64_t start, decode_result result,
                          const entry_measure &m, const check_options *opts,
                          const walk_events *ev, check_rows *rows, check_totals *totals);

// Whether record_entry, for an entry without the BCH flag or with this
// decode, tells nothing and does not end the run: then it may record on any
// thread, into rows kept apart and totals of its own (add_totals), which
// memory run out leaves as std::bad_alloc.
bool record_is_quiet(const entry_header *h, decode_result result, const entry_measure &m);

// Adds the totals of entries recorded apart, into totals of their own, to
// those of the entries before them in file order.  The run's own figures
// (walk_failed, risk) are not the walk's and stay.
void add_totals(check_totals *totals, const check_totals &apart);
