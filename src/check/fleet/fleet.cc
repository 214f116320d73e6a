// The fleet run: lists the archives, checks each in its own process, and
// merges their outputs in order into one text report, one JSON document and
// one metrics file.
//
// Each archive's part of the output is the very bytes that a run on it
// alone prints, since a worker process makes them with the single-archive
// code; this file adds only the lines around them and the summary.
#include "check/fleet/fleet.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "check/fleet/listing.h"
#include "check/fleet/members.h"
#include "check/fleet/metrics.h"
#include "check/output/report.h"
#include "check/output/terminal.h"
#include "util/util.h"

bool fleet_wanted(const check_options *opts)
{
    return opts->recursive || opts->archives_from || opts->shard_set;
}

void fleet_write_record(FILE *record, const char *verdict_status,
                        const std::vector<char> &selector_taken)
{
    std::fputs(verdict_status ? verdict_status : "-", record);
    std::fputc(' ', record);
    for (char taken : selector_taken)
        std::fputc(taken ? '1' : '0', record);
    std::fputc('\n', record);
}

namespace {

// An archive file at least this large is decoded with the threads of
// --jobs, as a run on it alone decodes it; smaller ones, on the worker's one
// thread (starting threads would cost them more than it saves).
constexpr off_t THREADED_SIZE = off_t{16} << 20;

// The status of a member that found no archive magic: not an archive, no
// output, counted as skipped.
constexpr int status_not_archive = 125;

const char *plural(uint64_t n) { return n == 1 ? "" : "s"; }

// The FAIL line, without a prefix; empty when nothing failed.
std::string fail_line(const fleet_counts &c)
{
    if (c.at_risk == 0 && c.not_checked == 0)
        return {};
    char buf[256];
    if (c.at_risk > 0 && c.not_checked > 0)
        std::snprintf(buf, sizeof buf,
                      "FAIL: %llu archive%s with data at risk, %llu not checked. Run ondrax_heal, "
                      "then ondrax -t to fully verify.",
                      static_cast<unsigned long long>(c.at_risk), plural(c.at_risk),
                      static_cast<unsigned long long>(c.not_checked));
    else if (c.at_risk > 0)
        std::snprintf(buf, sizeof buf,
                      "FAIL: %llu archive%s with data at risk. Run ondrax_heal, then ondrax -t to "
                      "fully verify.",
                      static_cast<unsigned long long>(c.at_risk), plural(c.at_risk));
    else
        std::snprintf(buf, sizeof buf, "FAIL: %llu archive%s not checked.",
                      static_cast<unsigned long long>(c.not_checked), plural(c.not_checked));
    return buf;
}

// The merging of the members' results, in order.
struct fleet_run {
    const check_options *opts;
    bool terminal;            // standard output is a terminal: paths masked
    fleet_counts counts;
    std::vector<char> selector_taken; // over every archive
    fleet_metrics *metrics;   // with --prometheus
    bool first = true;        // no JSON element written yet
};

// The outcome of one archive from its status and record: its first line,
// then with --prometheus its metrics.
void count(fleet_run &run, const member_result &r, const std::string &all)
{
    size_t nl = all.find('\n');
    std::string record = all.substr(0, nl);
    fleet_counts &c = run.counts;
    c.archives++;
    if (r.status == exit_fail)
        c.at_risk++;
    else if (r.status != exit_ok)
        c.not_checked++;
    else if (record.compare(0, 8, "warning ") == 0)
        c.warnings++;
    else
        c.clean++;
    size_t space = record.find(' ');
    if (space != std::string::npos)
        for (size_t i = 0; i < run.selector_taken.size() && space + 1 + i < record.size(); i++)
            if (record[space + 1 + i] == '1')
                run.selector_taken[i] = 1;
    if (run.metrics && nl != std::string::npos)
        fleet_metrics_add(run.metrics, all.substr(nl + 1));
}

// The diagnostic of an archive that no worker checked, or whose worker
// died: it joins the archive's standard error.
void add_own_error(const fleet_item &item, member_result &r)
{
    std::string line;
    if (!item.error.empty())
        line = item.error;
    else if (r.spawn_errno != 0)
        line = "cannot check " + item.path + ": " + std::strerror(r.spawn_errno);
    else if (r.signal != 0)
        line = "the check of " + item.path + " ended by signal " + std::to_string(r.signal) +
               " (" + strsignal(r.signal) + ")";
    else
        return;
    if (!item.error.empty() || r.spawn_errno != 0)
        r.status = exit_env;
    line = std::string(progname) + ": " + line + "\n";
    r.err.append(line.data(), line.size());
}

void deliver_text(fleet_run &run, const fleet_item &item, member_result &r)
{
    add_own_error(item, r);
    std::string copy;
    std::printf("archive: %s\n", shown_name(item.path.c_str(), run.terminal, &copy));
    r.out.copy_to(stdout);
    if (!r.err.empty()) {
        std::fflush(stdout);
        r.err.copy_to(stderr);
    }
    std::putchar('\n');
}

void deliver_json(fleet_run &run, const fleet_item &item, member_result &r)
{
    add_own_error(item, r);
    std::fputs(run.first ? "\n    {\"path\": " : ",\n    {\"path\": ", stdout);
    run.first = false;
    json_write_string(stdout, item.path.c_str());
    std::printf(", \"exit_status\": %d, \"report\": ", r.status);
    // The document as the archive's own run writes it, without its last line
    // feed; anything else (a note instead of a document) is no report.
    if (r.out.first_line().compare(0, 1, "{") == 0)
        r.out.copy_to(stdout, r.out.last_byte() == '\n' ? 1 : 0);
    else
        std::fputs("null", stdout);
    std::fputs(", \"error\": ", stdout);
    if (r.err.empty())
        std::fputs("null", stdout);
    else
        json_write_string(stdout, r.err.first_line().c_str());
    std::fputc('}', stdout);
    if (!r.err.empty()) {
        std::fflush(stdout);
        r.err.copy_to(stderr);
    }
}

const char *json_status(const fleet_counts &c)
{
    if (c.at_risk > 0 || c.not_checked > 0)
        return "fail";
    return c.warnings > 0 ? "warning" : "ok";
}

void write_summary(const fleet_run &run)
{
    const fleet_counts &c = run.counts;
    using ull = unsigned long long;
    std::string fail = fail_line(c);
    if (run.opts->json) {
        std::printf("\n  ],\n  \"summary\": {\"archives\": %llu, \"clean\": %llu, "
                    "\"warning\": %llu, \"at_risk\": %llu, \"not_checked\": %llu, "
                    "\"skipped_files\": %llu},\n  \"status\": \"%s\"\n}\n",
                    static_cast<ull>(c.archives), static_cast<ull>(c.clean),
                    static_cast<ull>(c.warnings), static_cast<ull>(c.at_risk),
                    static_cast<ull>(c.not_checked), static_cast<ull>(c.skipped),
                    json_status(c));
        std::fflush(stdout);
        if (!fail.empty())
            std::fprintf(stderr, "%s: %s\n", progname, fail.c_str());
        return;
    }
    std::printf("%llu archive%s checked (%llu clean, %llu with warnings, %llu with data at risk, "
                "%llu not checked)\n",
                static_cast<ull>(c.archives), plural(c.archives), static_cast<ull>(c.clean),
                static_cast<ull>(c.warnings), static_cast<ull>(c.at_risk),
                static_cast<ull>(c.not_checked));
    std::printf("files skipped (not archives): %llu\n", static_cast<ull>(c.skipped));
    if (!fail.empty())
        std::printf("%s\n", fail.c_str());
}

// --require-match over the whole run: a line for each selector that matched
// no entry of any archive.
int unmatched(const fleet_run &run, int status)
{
    bool missed = false;
    for (size_t i = 0; i < run.selector_taken.size(); i++) {
        if (run.selector_taken[i])
            continue;
        if (!missed)
            std::fflush(stdout);
        missed = true;
        std::fprintf(stderr, "%s: no entry matches selector '%s'\n", progname,
                     run.opts->selectors[i]);
    }
    return missed && status != exit_fail ? exit_env : status;
}

// A run whose output did not reach its file cannot pass as checked.
int finish_stdout(int status)
{
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return status;
    std::fprintf(stderr, "%s: write error: %s\n", progname,
                 std::strerror(errno != 0 ? errno : EIO));
    return status == exit_fail ? exit_fail : exit_env;
}

} // namespace

int fleet_main(const check_options *opts, fleet_check_fn check_one)
{
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    fleet_list list;
    if (int status = list_fleet(opts, &list))
        return status;

    fleet_run run{opts, isatty(STDOUT_FILENO) != 0, {}, {}, nullptr};
    run.counts.skipped = list.skipped;
    run.selector_taken.assign(static_cast<size_t>(opts->selector_count), 0);
    fleet_metrics_ptr metrics(opts->prometheus ? fleet_metrics_start() : nullptr);
    run.metrics = metrics.get();

    // Each archive runs as a check of its path alone; the options that
    // concern the whole run are the parent's.
    check_options one = *opts;
    one.recursive = 0;
    one.archives_from = nullptr;
    one.shard_set = 0;
    one.progress = 0;

    if (opts->json)
        std::fputs("{\n  \"archives\": [", stdout);
    member_plan plan;
    plan.count = list.items.size();
    plan.jobs = opts->jobs ? opts->jobs : 1;
    plan.needs_process = [&](size_t i) { return list.items[i].error.empty(); };
    plan.body = [&](size_t i, FILE *record) {
        if (list.items[i].unverified && !fleet_archive_candidate(list.items[i].path))
            return status_not_archive;
        one.path = list.items[i].path.c_str();
        struct stat st;
        bool large = stat(one.path, &st) == 0 && st.st_size >= THREADED_SIZE;
        one.jobs = list.items.size() == 1 || large ? opts->jobs : 0;
        return check_one(&one, run.terminal, record);
    };
    plan.deliver = [&](size_t i, member_result &r) {
        const fleet_item &item = list.items[i];
        if (r.status == status_not_archive && r.out.empty() && r.err.empty()) {
            run.counts.skipped++;
            return;
        }
        if (opts->json)
            deliver_json(run, item, r);
        else
            deliver_text(run, item, r);
        count(run, r, r.record.text());
    };
    run_members(plan);
    write_summary(run);

    const fleet_counts &c = run.counts;
    int status = c.at_risk > 0 ? exit_fail : c.not_checked > 0 ? exit_env : exit_ok;
    if (opts->require_match)
        status = unmatched(run, status);
    status = finish_stdout(status);
    if (metrics)
        status = fleet_metrics_finish(metrics.get(), opts, run.counts, status, start);
    return status;
}
