// Merging the metrics of a fleet run.
//
// The text format wants every sample of a family together under one HELP and
// TYPE line, so each family's samples are gathered in a temporary file of
// their own (the archives of a large tree would not fit in memory) and
// written family by family at the end, the families in the order in which
// the archives' files bring them.  Of the per-entry families
// (ondrax_check_entry_*) only the samples of the PROMETHEUS_MAX_ENTRIES worst
// entries of the run are kept, ranked as a single run ranks its own:
// uncorrectable first, then by falling BER, then in the order of the run.
#include "check/fleet/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "check/output/prometheus.h"
#include "util/util.h"

namespace {

struct metric_family {
    std::string name;
    std::string header;     // its "# HELP" and "# TYPE" lines
    FILE *samples = nullptr; // the samples of the per-archive families
    bool per_entry = false;
};

// One entry's samples, a candidate for the kept entries.
struct entry_samples {
    uint64_t order = 0;
    std::string labels; // the text between the braces, and the braces
    bool uncorrectable = false;
    double ber = 0;
    std::vector<std::pair<std::string, std::string>> lines; // family name, sample line
};

bool ranks_before(const entry_samples &a, const entry_samples &b)
{
    if (a.uncorrectable != b.uncorrectable)
        return a.uncorrectable;
    if (a.ber != b.ber)
        return a.ber > b.ber;
    return a.order < b.order;
}

constexpr char ENTRY_PREFIX[] = "ondrax_check_entry_";

} // namespace

struct fleet_metrics {
    std::vector<metric_family> families; // in the order of the output
    std::vector<entry_samples> kept;     // at most PROMETHEUS_MAX_ENTRIES, ranked
    uint64_t entries_seen = 0;
    bool failed = false;                 // a temporary file could not be made or written
    int error = 0;

    size_t find(const std::string &name) const
    {
        for (size_t i = 0; i < families.size(); i++)
            if (families[i].name == name)
                return i;
        return families.size();
    }
};

void fleet_metrics_closer::operator()(fleet_metrics *m) const
{
    for (metric_family &f : m->families)
        if (f.samples)
            std::fclose(f.samples);
    delete m;
}

fleet_metrics *fleet_metrics_start() { return new fleet_metrics; }

namespace {

// The family named by a header or sample line.
std::string family_of(const std::string &line, size_t from)
{
    size_t end = line.find_first_of("{ ", from);
    return line.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// The family's place, made after the one at after (or first) when new.
size_t family_at(fleet_metrics *m, const std::string &name, size_t after)
{
    size_t i = m->find(name);
    if (i < m->families.size())
        return i;
    size_t at = after < m->families.size() ? after + 1 : 0;
    metric_family f;
    f.name = name;
    f.per_entry = name.compare(0, sizeof ENTRY_PREFIX - 1, ENTRY_PREFIX) == 0;
    if (!f.per_entry) {
        f.samples = std::tmpfile();
        if (!f.samples && !m->failed) {
            m->failed = true;
            m->error = errno;
        }
    }
    m->families.insert(m->families.begin() + static_cast<long>(at), std::move(f));
    return at;
}

// Takes the entries of one archive into the kept ones.
void keep_entries(fleet_metrics *m, std::vector<entry_samples> &entries)
{
    for (entry_samples &e : entries)
        m->kept.push_back(std::move(e));
    std::stable_sort(m->kept.begin(), m->kept.end(), ranks_before);
    if (m->kept.size() > PROMETHEUS_MAX_ENTRIES)
        m->kept.resize(PROMETHEUS_MAX_ENTRIES);
}

} // namespace

void fleet_metrics_add(fleet_metrics *m, const std::string &text)
{
    size_t last = m->families.size(); // none yet: a new family goes first
    std::vector<entry_samples> entries;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.compare(0, 7, "# HELP ") == 0 || line.compare(0, 7, "# TYPE ") == 0) {
            last = family_at(m, family_of(line, 7), last);
            if (m->families[last].header.find(line) == std::string::npos)
                m->families[last].header += line + "\n";
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        std::string name = family_of(line, 0);
        last = family_at(m, name, last);
        metric_family &f = m->families[last];
        if (!f.per_entry) {
            if (f.samples && std::fprintf(f.samples, "%s\n", line.c_str()) < 0 && !m->failed) {
                m->failed = true;
                m->error = errno;
            }
            continue;
        }
        // The entry is told by its labels: the text between the braces.
        size_t open = line.find('{'), value = line.rfind(' ');
        std::string labels = open != std::string::npos && value != std::string::npos && value > open
                                 ? line.substr(open, value - open)
                                 : line;
        auto e = std::find_if(entries.begin(), entries.end(),
                              [&](const entry_samples &c) { return c.labels == labels; });
        if (e == entries.end()) {
            entries.emplace_back();
            entries.back().order = m->entries_seen++;
            entries.back().labels = labels;
            e = entries.end() - 1;
        }
        double v = value != std::string::npos ? std::strtod(line.c_str() + value + 1, nullptr) : 0;
        if (name == "ondrax_check_entry_uncorrectable")
            e->uncorrectable = v == 1;
        else if (name == "ondrax_check_entry_ber")
            e->ber = v;
        e->lines.emplace_back(name, line);
    }
    keep_entries(m, entries);
}

namespace {

void run_sample(FILE *out, const char *name, const check_options *opts, const char *label,
                const char *value)
{
    std::fprintf(out, "%s{run=", name);
    prometheus_write_label_value(out, opts->archives_from ? opts->archives_from : opts->path);
    if (opts->shard_set)
        std::fprintf(out, ",shard=\"%u/%u\"", opts->shard_index, opts->shard_count);
    if (label) {
        std::fprintf(out, ",%s=", label);
        prometheus_write_label_value(out, value);
    }
    std::fputs("} ", out);
}

void run_family(FILE *out, const char *name, const char *help)
{
    std::fprintf(out, "# HELP %s %s\n# TYPE %s gauge\n", name, help, name);
}

double seconds(const timespec &ts) { return static_cast<double>(ts.tv_sec) + 1e-9 * ts.tv_nsec; }

// Writes the whole file to out.
void write_all(fleet_metrics *m, FILE *out, const check_options *opts, const fleet_counts &c,
               int status, const timespec &start)
{
    for (metric_family &f : m->families) {
        std::string lines;
        if (f.per_entry) {
            for (const entry_samples &e : m->kept)
                for (const auto &[name, line] : e.lines)
                    if (name == f.name)
                        lines += line + "\n";
            if (lines.empty())
                continue;
        }
        std::fputs(f.header.c_str(), out);
        std::fputs(lines.c_str(), out);
        if (f.samples) {
            std::rewind(f.samples);
            char buf[65536];
            size_t got;
            while ((got = std::fread(buf, 1, sizeof buf, f.samples)) > 0)
                std::fwrite(buf, 1, got, out);
        }
    }
    using ull = unsigned long long;
    run_family(out, "ondrax_check_archives",
               "Archives of the last run over many archives, by outcome: clean, warning, "
               "at_risk (exit 3), not_checked (exit 2).");
    const std::pair<const char *, uint64_t> outcomes[] = {
        {"clean", c.clean}, {"warning", c.warnings}, {"at_risk", c.at_risk},
        {"not_checked", c.not_checked}};
    for (const auto &[outcome, n] : outcomes) {
        run_sample(out, "ondrax_check_archives", opts, "outcome", outcome);
        std::fprintf(out, "%llu\n", static_cast<ull>(n));
    }
    run_family(out, "ondrax_check_skipped_files",
               "Files below the directories of the last run over many archives that are no "
               "archives.");
    run_sample(out, "ondrax_check_skipped_files", opts, nullptr, nullptr);
    std::fprintf(out, "%llu\n", static_cast<ull>(c.skipped));
    timespec now, end;
    clock_gettime(CLOCK_MONOTONIC, &now);
    clock_gettime(CLOCK_REALTIME, &end);
    run_family(out, "ondrax_check_run_exit_status",
               "Exit status of the last run over many archives: 0 ok, 2 an archive could not "
               "be checked, 3 an archive has data at risk.");
    run_sample(out, "ondrax_check_run_exit_status", opts, nullptr, nullptr);
    std::fprintf(out, "%d\n", status);
    run_family(out, "ondrax_check_run_last_run_timestamp_seconds",
               "Unix time at which the last run over many archives ended.");
    run_sample(out, "ondrax_check_run_last_run_timestamp_seconds", opts, nullptr, nullptr);
    std::fprintf(out, "%.17g\n", seconds(end));
    run_family(out, "ondrax_check_run_duration_seconds",
               "Wall time of the last run over many archives in seconds.");
    run_sample(out, "ondrax_check_run_duration_seconds", opts, nullptr, nullptr);
    std::fprintf(out, "%.17g\n", seconds(now) - seconds(start));
}

// Writes the file atomically: 0, or -1 with errno.
int write_file(fleet_metrics *m, const char *path, const check_options *opts,
               const fleet_counts &c, int status, const timespec &start)
{
    if (m->failed) {
        errno = m->error;
        return -1;
    }
    std::string tmp = std::string(path) + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0)
        return -1;
    FILE *out = fdopen(fd, "w");
    if (!out) {
        int err = errno;
        close(fd);
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    write_all(m, out, opts, c, status, start);
    errno = 0;
    bool ok = std::fflush(out) == 0 && !std::ferror(out) && fchmod(fd, 0644) == 0 &&
              fsync(fd) == 0;
    int err = errno != 0 ? errno : EIO;
    if (std::fclose(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), path) == 0)
        return 0;
    if (ok)
        err = errno;
    unlink(tmp.c_str());
    errno = err;
    return -1;
}

} // namespace

int fleet_metrics_finish(fleet_metrics *m, const check_options *opts, const fleet_counts &counts,
                         int status, const timespec &start)
{
    if (write_file(m, opts->prometheus, opts, counts, status, start) == 0)
        return status;
    int err = errno;
    std::fflush(stdout);
    std::fprintf(stderr, "%s: cannot write %s: %s\n", progname, opts->prometheus,
                 std::strerror(err));
    return status == exit_ok ? exit_env : status;
}
