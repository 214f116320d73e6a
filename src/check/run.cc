// The run flow: options, classification, opening, the walk, the finishing step.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "archive/archive.h"
#include "archive/crc32.h"
#include "check/check.h"
#include "check/classify.h"
#include "check/measure.h"
#include "check/options.h"
#include "check/progress.h"
#include "check/report.h"
#include "util/raii.h"
#include "util/util.h"

namespace {

// Walks every entry to the end marker.  exit_ok at the end marker;
// exit_fail after a printed stop.
int walk(FILE *f, const check_target *target, const check_options *opts, check_rows *rows,
         check_totals *totals)
{
    for (;;) {
        entry_header h;
        int r = read_entry_header(f, &h);
        if (r == 1)
            return exit_ok;
        if (r < 0) {
            progress_clear();
            std::fprintf(stderr, "%s: truncated or corrupt entry header\n", progname);
            return exit_fail;
        }
        owned_str name(h.name);
        progress_entry(h.name);
        entry_result er = check_entry(f, &h, target, opts, rows, totals);
        if (er == entry_stop)
            return exit_fail;
        // A stored size of 2^63 or more is no seek distance: as a signed
        // offset it would move backwards and walk the same entry for ever.
        if (er == entry_unread &&
            (h.stored_size > static_cast<uint64_t>(INT64_MAX) ||
             fseeko(f, static_cast<off_t>(h.stored_size), SEEK_CUR) != 0)) {
            progress_clear();
            std::fprintf(stderr, "%s: truncated archive\n", progname);
            return exit_fail;
        }
        if (off_t pos = ftello(f); pos >= 0)
            progress_position(static_cast<uint64_t>(pos));
    }
}

} // namespace

int check_main(int argc, char **argv)
{
    progname = "ondrax_check";
    crc32_table_init();

    check_options opts;
    if (int status = parse_check_options(argc, argv, &opts))
        return status;

    check_path where;
    if (int status = classify_path(&opts, &where))
        return status;

    file_ptr f(std::fopen(where.archive_path, "rb"));
    if (!f) {
        std::fprintf(stderr, "%s: cannot open %s\n", progname, where.archive_path);
        return exit_env;
    }
    uint32_t archive_param;
    if (read_archive_header(f.get(), &archive_param) != 0) {
        std::fprintf(stderr, "%s: %s is not an ondrax archive (bad magic/version)\n", progname,
                     where.archive_path);
        return exit_fail;
    }

    struct stat st;
    progress_start(fstat(fileno(f.get()), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0,
                   opts.progress);

    check_target target{where.scope, where.path_inside};
    check_rows rows;
    check_totals totals;
    int walk_status = walk(f.get(), &target, &opts, &rows, &totals);
    progress_finish();
    if (walk_status)
        return walk_status;
    f.reset();

    check_verdict verdict = compute_verdict(&totals, &opts);
    check_report report{&opts, where.archive_path, &rows, &totals, &verdict};
    if (rows.rows.empty()) {
        if (where.scope == scope_mount_file)
            std::printf("note: %s exists in the mount on %s but is not in the on-disk archive yet "
                        "\u2014 it was created in the mount and is committed only on unmount or "
                        "fsync, so there is nothing committed to check.\n",
                        where.path_inside, where.mount_point);
        else if (opts.json)
            write_json_report(&report); // no rows: zero totals, status "ok"
        else if (opts.selector_count > 0 || where.scope == scope_mount_dir)
            std::printf("no entries match the given selector(s)\n");
        else
            std::printf("no entries in this archive\n");
        return exit_ok;
    }

    if (opts.json) {
        write_json_report(&report);
        std::fflush(stdout);
        write_verdict_line(&totals, &verdict, &opts);
    } else {
        write_text_report(&report);
    }
    return verdict.exit_status;
}
