// The walk with decoding threads (--jobs N).
//
// The walking thread walks the entries in order, as without threads, and
// hands every taken entry to a pipeline: N workers check runs of tiny
// entries copied out of the stream, their headers unread by the walking
// thread (tiny_batch.h); read and decode entries of some KiB in batches (one
// read for a run of them); and read and decode the chunks of a large entry
// at their offsets.
// Entries are recorded on the walking thread in file order, with the same
// rows, totals and messages as check_entry gives one after another; the
// first entry that stops the run is the one a walk without threads stops at.
// Memory: a buffer per worker, a bounded number of tasks and entries in
// flight, whatever the size and number of entries.
#pragma once

#include "archive/archive.h"
#include "check/io/archive_io.h"
#include "check/options.h"
#include "check/walk/measure.h"
#include "check/walk/walk_events.h"

struct entry_pipeline;

// Starts jobs (at least 1) decoding threads for a walk of io, once the
// first task is handed out; when fewer start, ev is told once and the walk
// goes on with those (with none, the walking thread runs the tasks).  Never
// null.  The recording thread tells ev what check_entry tells it.
entry_pipeline *pipeline_start(archive_io *io, const check_target *target,
                               const check_options *opts, const walk_events *ev,
                               check_rows *rows, check_totals *totals, unsigned jobs);

// The pipeline's check_entry, for the entry whose header was just read (the
// stream stands at its first stored byte).  Takes the name of *h (h->name is
// null afterwards).  entry_read: the stored bytes were consumed from the
// stream; entry_unread: the walk passes over them; entry_stop: an entry
// before it, or it, stopped the run (its message printed);
// entry_out_of_memory: memory ran out there (see measure.h).
entry_result pipeline_entry(entry_pipeline *p, entry_header *h);

// Takes the records of tiny entries that lie whole in the stream's buffer
// as they are, their headers unread, and consumes them: the workers read and
// check the headers, select the entries and decode them, and a corrupt
// header ends the walk in its turn (told as the walk tells it).  entry_read
// when it took any, entry_unread when the next record is not such a record
// (the walk reads it), else entry_stop or entry_out_of_memory as
// pipeline_entry gives them.  The damage map's walk (--html) marks every
// entry as its header is read, and reads them itself.
entry_result pipeline_take_records(entry_pipeline *p);

// True once the run is sure to stop at an entry already handed over: the
// walk need not read on.
bool pipeline_stop_certain(const entry_pipeline *p);

// True while no entry handed over waits to be recorded.
bool pipeline_idle(const entry_pipeline *p);

// Waits for every entry handed over and records them.  exit_ok, exit_fail
// when one stopped the run, or exit_env when memory ran out (nothing told:
// the caller ends the run through out_of_memory once the pipeline ended).
int pipeline_drain(entry_pipeline *p);

// Stops the threads and releases everything; what was not recorded is
// dropped.
void pipeline_end(entry_pipeline *p);
