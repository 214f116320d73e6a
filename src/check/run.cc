// The run flow: options, classification, opening, the walk, the finishing step.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "archive/archive.h"
#include "archive/crc32.h"
#include "check/check.h"
#include "check/classify.h"
#include "check/fleet/fleet.h"
#include "check/io/archive_io.h"
#include "check/io/media.h"
#include "check/options.h"
#include "check/output/html.h"
#include "check/output/progress.h"
#include "check/output/prometheus.h"
#include "check/output/report.h"
#include "check/output/verdict_lines.h"
#include "check/output/walk_messages.h"
#include "check/risk/entry_risk.h"
#include "check/walk/damage_map.h"
#include "check/walk/measure.h"
#include "check/walk/verdict.h"
#include "check/walk/workers.h"
#include "util/raii.h"
#include "util/util.h"

namespace {

// A stream over bytes already read, for the readers of src/archive.
file_ptr memory_file(unsigned char *bytes, size_t len)
{
    file_ptr m(fmemopen(bytes, len, "rb"));
    if (!m)
        out_of_memory();
    return m;
}

// read_archive_header, and 1 (with errno) when the header's bytes cannot be
// read; a failed read is made again by offset (media_stream_failed).
int read_archive_start(archive_io *io, uint32_t *archive_param)
{
    FILE *f = archive_io_stream(io);
    int r = read_archive_header(f, archive_param);
    if (r == 0 || !media_stream_failed(f))
        return r;
    unsigned char b[ARCHIVE_HEADER_SIZE];
    uint64_t bad;
    int error = 0;
    int s = media_read_exact(io, 0, b, sizeof b, &bad, &error);
    if (s < 0) {
        errno = error;
        return 1;
    }
    if (s > 0 || !media_stream_resume(f, ARCHIVE_HEADER_SIZE))
        return -1;
    return read_archive_header(memory_file(b, sizeof b).get(), archive_param);
}

// read_entry_header, and record_read_error (with the first unreadable byte
// and its errno) when the record's own bytes cannot be read; a failed read
// is made again by offset (media_stream_failed).
constexpr int record_read_error = -3;

int read_record(archive_io *io, entry_header *h, uint64_t *bad, int *error)
{
    // The record mostly lies whole in the stream's buffer already.
    const uint8_t *buffered;
    if (size_t n = archive_io_buffered(io, &buffered); n > 0) {
        size_t used = 0;
        int r = read_entry_header_from(buffered, n, h, &used);
        if (r != 2) {
            if (r >= 0)
                archive_io_skip_buffered(io, used);
            return r;
        }
    }
    FILE *f = archive_io_stream(io);
    off_t at = ftello(f);
    int r = read_entry_header(f, h);
    if (r >= 0 || at < 0 || !media_stream_failed(f))
        return r;
    const uint64_t start = static_cast<uint64_t>(at);
    std::vector<unsigned char> bytes(END_MARKER_SIZE);
    int s = media_read_exact(io, start, bytes.data(), bytes.size(), bad, error);
    if (s == 0 && (bytes[0] | bytes[1]) != 0) {
        bytes.resize(ENTRY_HEADER_SIZE + (bytes[0] | bytes[1] << 8));
        s = media_read_exact(io, start + END_MARKER_SIZE, bytes.data() + END_MARKER_SIZE,
                             bytes.size() - END_MARKER_SIZE, bad, error);
    }
    if (s < 0)
        return record_read_error;
    if (s > 0 || !media_stream_resume(f, start + bytes.size()))
        return -1;
    return read_entry_header(memory_file(bytes.data(), bytes.size()).get(), h);
}

// Once, when the file system refused direct reads: the warning that the
// file is read through the page cache instead.
void tell_direct_refusal(archive_io *io, const char *archive_path)
{
    if (!archive_io_take_refusal(io))
        return;
    progress_clear();
    std::fprintf(stderr,
                 "%s: warning: %s: the file system refuses direct reads; its cached pages were "
                 "dropped and it is read through the page cache\n",
                 progname, archive_path);
}

// How a walk ended, when not at the end marker or with a stop.
enum walk_end {
    walk_at_end,
    walk_read_error,
    walk_bad_header,
    walk_bad_seek,
    walk_stop_certain, // the pipeline is sure to stop at an entry handed over
};

// The status of a walk that ended as end without a stop of its own entry,
// with its message; bad and error: where a record could not be read, and why.
int tell_walk_end(walk_end end, uint64_t bad, int error, const check_options *opts,
                  const walk_events *ev, check_totals *totals)
{
    switch (end) {
    case walk_at_end:
        return exit_ok;
    case walk_read_error:
        // Nothing says where the next entry starts: the walk ends here.
        progress_clear();
        std::fprintf(stderr, "%s: read error at offset %llu: %s\n", progname,
                     static_cast<unsigned long long>(bad), std::strerror(error));
        if (!opts->keep_going)
            return exit_fail;
        totals->walk_failed = 1;
        totals->walk_failed_offset = bad;
        return exit_ok;
    case walk_bad_header:
        ev->bad_header();
        return exit_fail;
    case walk_bad_seek:
        progress_clear();
        std::fprintf(stderr, "%s: truncated archive\n", progname);
        return exit_fail;
    case walk_stop_certain:
        break;
    }
    return exit_fail;
}

// The damage map of --html, a fixed array made only for a run with the
// option, and filled by the codewords event from every decoding thread.
damage_map *html_map = nullptr;

void map_codewords(uint64_t offset, uint64_t len, int t, uint64_t decoded, uint32_t worst,
                   uint64_t failed)
{
    damage_map_codewords(html_map, offset, len, t, decoded, worst, failed);
}

struct pipeline_closer {
    void operator()(entry_pipeline *p) const { pipeline_end(p); }
};

// Walks every entry to the end marker.  exit_ok at the end marker, and with
// --keep-going after a read error in a record (totals->walk_failed is then
// set); exit_fail after a printed stop.  With --jobs the entries go to the
// pipeline of workers.h, which records them in order; the walk's own stop is
// told only after every entry before it was recorded without a stop.
int walk(archive_io *io, const char *archive_path, const check_target *target,
         const check_options *opts, const walk_events *ev, check_rows *rows,
         check_totals *totals)
{
    FILE *f = archive_io_stream(io);
    std::unique_ptr<entry_pipeline, pipeline_closer> pipe(
        opts->jobs ? pipeline_start(io, target, opts, ev, rows, totals, opts->jobs) : nullptr);
    walk_end end = walk_at_end;
    uint64_t bad = 0;
    int error = 0;
    for (;;) {
        tell_direct_refusal(io, archive_path);
        if (pipe && !opts->html) {
            entry_result took = pipeline_take_records(pipe.get());
            if (took == entry_out_of_memory) {
                pipe.reset();
                out_of_memory();
            }
            if (took == entry_stop)
                return exit_fail;
            if (took == entry_read) {
                if (pipeline_stop_certain(pipe.get())) {
                    end = walk_stop_certain;
                    break;
                }
                continue;
            }
        }
        entry_header h;
        const int64_t header_at = opts->html ? archive_io_tell(io) : 0;
        int r = read_record(io, &h, &bad, &error);
        if (r == 1)
            break;
        if (r == record_read_error) {
            end = walk_read_error;
            break;
        }
        if (r < 0) {
            end = walk_bad_header;
            break;
        }
        if (opts->html && r == 0 && entry_taken(&h, target, opts))
            if (int64_t at = archive_io_tell(io); header_at >= 0 && at >= 0)
                damage_map_entry(html_map, &h, static_cast<uint64_t>(header_at),
                                 static_cast<uint64_t>(at));
        entry_result er;
        const uint64_t stored_size = h.stored_size;
        if (pipe) {
            er = pipeline_entry(pipe.get(), &h);
        } else {
            owned_str name(h.name);
            progress_entry(h.name);
            er = check_entry(io, &h, target, opts, ev, rows, totals);
        }
        if (er == entry_out_of_memory) {
            pipe.reset(); // no worker may run on while the process ends
            out_of_memory();
        }
        if (er == entry_stop)
            return exit_fail;
        // A stored size of 2^63 or more is no seek distance: as a signed
        // offset it would move backwards and walk the same entry for ever.
        if (er == entry_unread &&
            (stored_size > static_cast<uint64_t>(INT64_MAX) ||
             fseeko(f, static_cast<off_t>(stored_size), SEEK_CUR) != 0)) {
            end = walk_bad_seek;
            break;
        }
        if (pipe && pipeline_stop_certain(pipe.get())) {
            end = walk_stop_certain;
            break;
        }
        // With entries in flight, the pipeline tells where the check stands.
        if (pipe && !pipeline_idle(pipe.get()))
            continue;
        if (int64_t pos = archive_io_tell(io); pos >= 0) {
            progress_position(static_cast<uint64_t>(pos));
            archive_io_consumed(io, static_cast<uint64_t>(pos));
        }
    }
    if (pipe) {
        int drained = pipeline_drain(pipe.get());
        if (drained == exit_env) {
            pipe.reset();
            out_of_memory();
        }
        if (drained != exit_ok)
            return exit_fail;
    }
    return tell_walk_end(end, bad, error, opts, ev, totals);
}

// The errno of the first failed flush of standard output, 0 while none
// failed.  It is kept because stdio drops the bytes of a failed flush: the
// next flush succeeds and only the stream's error flag remains.
int stdout_errno = 0;

void flush_stdout()
{
    errno = 0;
    if (std::fflush(stdout) != 0 && stdout_errno == 0)
        stdout_errno = errno != 0 ? errno : EIO;
}

// Flushes standard output after the last report byte.  A report that did not
// reach its file fails the run with exit_env, unless the run already failed
// with exit_fail: a caller must still see the data-loss verdict.
int finish_output(int status)
{
    flush_stdout();
    if (stdout_errno == 0 && !std::ferror(stdout))
        return status;
    // A write that failed before the flush leaves only the error flag.
    std::fprintf(stderr, "%s: write error: %s\n", progname,
                 std::strerror(stdout_errno != 0 ? stdout_errno : EIO));
    return status == exit_fail ? exit_fail : exit_env;
}

// What one run gathered, for the report and for the metrics file.
struct run_state {
    check_path where;
    check_rows rows;
    check_totals totals;
    check_verdict verdict{};
    bool reported = false; // the walk reached the end marker and its outcome was printed
    // The open archive's size or times differ after the walk from before it.
    bool changed = false;
    // Not changed, but its path names another file now.
    bool replaced = false;
    std::unique_ptr<damage_map> map; // the archive's cells (--html), once it was opened
    bool terminal = false; // standard output is taken as a terminal (names masked)
    bool tell_unmatched = true; // --require-match is told here, not by a fleet run's parent
};

// The rows kept in a temporary file could not all be read back for the
// report: what was printed may lack rows, so the run is no check (a status
// 3 stays 3).
int tell_rows_unread(const run_state *run, int status)
{
    if (!run->rows.read_errno)
        return status;
    std::fflush(stdout);
    std::fprintf(stderr, "%s: cannot read back the rows kept in a temporary file: %s\n", progname,
                 std::strerror(run->rows.read_errno));
    return status == exit_fail ? exit_fail : exit_env;
}

bool same_time(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The open archive was written to while it was checked: its size, mtime
// or ctime are not those of before.  A ctime that moved with the link
// count is the unlink of a name (a rename over the archive unlinks the old
// file), which leaves the bytes alone.
bool changed_since(archive_io *io, const struct stat &before)
{
    struct stat now;
    if (archive_io_stat(io, &now) != 0)
        return false;
    return now.st_size != before.st_size || !same_time(now.st_mtim, before.st_mtim) ||
           (!same_time(now.st_ctim, before.st_ctim) && now.st_nlink == before.st_nlink);
}

// The path names a file other than the open one (a rename put another in
// its place).  A path that names nothing now is left alone.
bool replaced_since(const char *path, const struct stat &before)
{
    struct stat now;
    return stat(path, &now) == 0 && (now.st_dev != before.st_dev || now.st_ino != before.st_ino);
}

// Compares the open archive with what it was before the walk.
void note_changes(archive_io *io, const char *path, bool have_before, const struct stat &before,
                  run_state *run)
{
    if (!have_before)
        return;
    run->changed = changed_since(io, before);
    run->replaced = !run->changed && replaced_since(path, before);
}

// The last lines of a run whose archive changed, or was replaced, while it
// was checked.
void tell_changes(const run_state *run)
{
    if (!run->changed && !run->replaced)
        return;
    std::fflush(stdout);
    if (run->changed)
        std::fprintf(stderr,
                     "%s: warning: %s changed while it was checked; its figures may mix old and "
                     "new contents.\n",
                     progname, run->where.archive_path);
    else
        std::fprintf(stderr,
                     "%s: note: %s was replaced while it was checked; the figures are those of the "
                     "file that was open.\n",
                     progname, run->where.archive_path);
}

// --require-match after the report: a line for each selector that no taken
// entry matched, and then the run cannot pass as checked (exit_env), unless
// it already failed on the data (exit_fail stays).
int unmatched_selectors(const check_options *opts, const check_totals *totals, int status)
{
    bool missed = false;
    for (int i = 0; i < opts->selector_count; i++) {
        if (static_cast<size_t>(i) < totals->selector_taken.size() && totals->selector_taken[i])
            continue;
        if (!missed)
            std::fflush(stdout);
        missed = true;
        std::fprintf(stderr, "%s: no entry matches selector '%s'\n", progname,
                     opts->selectors[i]);
    }
    return missed && status != exit_fail ? exit_env : status;
}

// Classification, the walk and the report.  Returns the exit status.
int run_check(const check_options *opts, run_state *run)
{
    check_path &where = run->where;
    if (int status = classify_path(opts, &where))
        return status;

    archive_io_options io_opts{opts->max_rate, opts->direct != 0};
    io_opts.request = opts->direct_request;
    io_opts.depth = opts->direct_depth;
    io_opts.threads = opts->jobs > 1 ? opts->jobs : 1;
    archive_io *opened = nullptr;
    int open_errno = 0;
    if (archive_io_open(where.archive_path, &io_opts, &opened, &open_errno) != 0) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", progname, where.archive_path,
                     std::strerror(open_errno));
        return exit_env;
    }
    archive_io_ptr io(opened);
    // The file as it was opened, to tell at the end whether it changed.
    struct stat before;
    const bool have_before = archive_io_stat(io.get(), &before) == 0;
    tell_direct_refusal(io.get(), where.archive_path);
    uint32_t archive_param;
    int header = read_archive_start(io.get(), &archive_param);
    if (header > 0) {
        // The path as given, unless the archive was found behind a mount.
        std::fprintf(stderr, "%s: cannot read %s: %s\n", progname,
                     where.scope == scope_archive ? opts->path : where.archive_path,
                     std::strerror(errno));
        return exit_env;
    }
    if (header != 0) {
        std::fprintf(stderr, "%s: %s is not an ondrax archive (bad magic/version)\n", progname,
                     where.archive_path);
        return exit_fail;
    }

    uint64_t archive_size = 0;
    archive_io_size(io.get(), &archive_size);
    progress_start(archive_size, opts->progress);

    walk_events events = walk_messages;
    if (opts->html) {
        run->map.reset(new (std::nothrow) damage_map);
        if (!run->map)
            out_of_memory();
        html_map = run->map.get();
        damage_map_reset(html_map, archive_size);
        events.codewords = map_codewords;
        events.codeword_span = html_map->cell_bytes;
    }
    check_target target{where.scope, where.path_inside};
    int walk_status =
        walk(io.get(), where.archive_path, &target, opts, &events, &run->rows, &run->totals);
    progress_finish();
    note_changes(io.get(), where.archive_path, have_before, before, run);
    if (walk_status)
        return walk_status;
    io.reset();

    if (risk_wanted(opts))
        compute_risk(&run->rows, &run->totals);
    run->verdict = compute_verdict(&run->rows, &run->totals, opts);
    run->reported = true;
    check_report report{opts, where.archive_path, &run->rows, &run->totals, &run->verdict,
                        run->terminal};
    report.changed_while_checked = run->changed;
    // A walk that a read error ended reports what it checked, even nothing.
    if (row_count(&run->rows) == 0 && !run->totals.walk_failed) {
        if (where.scope == scope_mount_file)
            std::printf("note: %s exists in the mount on %s but is not in the on-disk archive yet "
                        "\u2014 it was created in the mount and is committed only on unmount or "
                        "fsync, so there is nothing committed to check.\n",
                        where.path_inside, where.mount_point);
        else if (opts->json)
            write_json_report(&report); // no rows: zero totals, status "ok"
        else if (opts->selector_count > 0 || where.scope == scope_mount_dir)
            std::printf("no entries match the given selector(s)\n");
        else
            std::printf("no entries in this archive\n");
    } else if (opts->json) {
        write_json_report(&report);
        flush_stdout(); // the document before the verdict line
        write_verdict_lines(stderr, verdict_form::json_stderr, &run->totals, &run->verdict, opts, false);
    } else {
        write_text_report(&report);
    }
    int status = row_count(&run->rows) == 0 && !run->totals.walk_failed ? exit_ok
                                                                     : run->verdict.exit_status;
    return opts->require_match && run->tell_unmatched
               ? unmatched_selectors(opts, &run->totals, status)
               : status;
}

double seconds(const timespec &ts) { return static_cast<double>(ts.tv_sec) + 1e-9 * ts.tv_nsec; }

// Writes the --prometheus file for a run that ended with status (or, with to
// set, the metrics to that stream) and returns the run's exit status: a file
// that cannot be written makes a clean run exit with exit_env, so the failure
// does not pass unseen, and leaves any other status as it was.
int write_metrics(const check_options *opts, const run_state *run, int status,
                  const timespec &start, FILE *to = nullptr)
{
    timespec now, end;
    clock_gettime(CLOCK_MONOTONIC, &now);
    clock_gettime(CLOCK_REALTIME, &end);
    check_report report{opts, run->where.archive_path, &run->rows, &run->totals, &run->verdict};
    prometheus_run metrics{run->where.archive_path ? run->where.archive_path : opts->path, status,
                           seconds(end), seconds(now) - seconds(start),
                           run->reported ? &report : nullptr};
    if (to) {
        write_prometheus_metrics(to, &metrics);
        return status;
    }
    if (write_prometheus_file(opts->prometheus, &metrics) != 0) {
        int err = errno;
        std::fflush(stdout);
        std::fprintf(stderr, "%s: cannot write %s: %s\n", progname, opts->prometheus,
                     std::strerror(err));
        return status == exit_ok ? exit_env : status;
    }
    return status;
}

// Writes the --html page for a run that ended with status and returns the
// run's exit status, as write_metrics does for its file.
int write_page(const check_options *opts, const run_state *run, int status, int argc,
               char **argv)
{
    timespec end;
    clock_gettime(CLOCK_REALTIME, &end);
    html_page page{opts,
                   argc,
                   argv,
                   run->where.archive_path ? run->where.archive_path : opts->path,
                   status,
                   seconds(end),
                   run->map ? &run->rows : nullptr,
                   run->map ? &run->totals : nullptr,
                   run->reported ? &run->verdict : nullptr,
                   run->map.get()};
    if (write_html_file(opts->html, &page) != 0) {
        int err = errno;
        std::fflush(stdout);
        std::fprintf(stderr, "%s: cannot write %s: %s\n", progname, opts->html, std::strerror(err));
        return status == exit_ok ? exit_env : status;
    }
    return status;
}

// One archive of a fleet run, in a worker process: the run of check_main on
// opts->path, then its record (and with --prometheus its metrics) to record.
int check_fleet_member(const check_options *opts, bool terminal, FILE *record)
{
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    stdout_errno = 0; // a worker checks one archive after another
    run_state run;
    run.terminal = terminal;
    run.tell_unmatched = false;
    int status = finish_output(run_check(opts, &run));
    // Figures read from a file that changed meanwhile are no check.
    if (run.changed)
        status = exit_env;
    fleet_write_record(record, run.reported ? run.verdict.status : nullptr,
                       run.totals.selector_taken);
    if (opts->prometheus)
        status = write_metrics(opts, &run, status, start, record);
    status = tell_rows_unread(&run, status);
    tell_changes(&run);
    return status;
}

} // namespace

int check_main(int argc, char **argv)
{
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    stdout_errno = 0;
    progname = "ondrax_check";
    crc32_table_init();

    // The containers of the run throw when memory runs out; that ends the
    // run as every allocation that fails does, once the walk's threads were
    // stopped by the unwinding.
    try {
        check_options opts;
        if (int status = parse_check_options(argc, argv, &opts))
            return status;
        if (fleet_wanted(&opts))
            return fleet_main(&opts, check_fleet_member);
        run_state run;
        run.terminal = isatty(STDOUT_FILENO);
        int status = finish_output(run_check(&opts, &run));
        // Figures read from a file that changed meanwhile are no check.
        if (run.changed)
            status = exit_env;
        if (opts.html)
            status = write_page(&opts, &run, status, argc, argv);
        if (opts.prometheus)
            status = write_metrics(&opts, &run, status, start);
        status = tell_rows_unread(&run, status);
        tell_changes(&run);
        return status;
    } catch (const std::bad_alloc &) {
        out_of_memory();
    }
}

