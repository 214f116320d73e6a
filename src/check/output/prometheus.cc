// Prometheus metrics of a run, for the node exporter's textfile collector.
//
// Every sample carries archive="<path>" so that the files of several
// archives can lie side by side in one collector directory.  Per-entry
// metrics are limited to the worst PROMETHEUS_MAX_ENTRIES entries with
// corrections or failures: an archive of a million clean entries gives a
// file of a few lines.  The file is replaced by rename, so the collector
// never reads a half-written one.
#include "check/output/prometheus.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "check/output/atomic_file.h"
#include "check/output/terminal.h"
#include "check/risk/entry_risk.h"

namespace {

using ull = unsigned long long;

// A metric family: its name and help text, written before its first sample.
// The help of a per-entry family ends with the sentence of listed_entries'
// choice, which names PROMETHEUS_MAX_ENTRIES.
struct family {
    const char *name;
    const char *help;
    bool per_entry = false;
};

// Writes one family's samples as they come; the header goes out with the
// first, so a family without samples leaves no trace.
struct family_writer {
    FILE *out;
    const char *archive;
    const family *fam;
    bool started = false;

    // The sample's name and labels, up to the value: the archive label first,
    // then an optional second label.
    void begin(const char *label = nullptr, const char *value = nullptr)
    {
        if (!started) {
            std::fprintf(out, "# HELP %s %s", fam->name, fam->help);
            if (fam->per_entry)
                std::fprintf(out, " (the %zu worst entries with corrections or failures).",
                             PROMETHEUS_MAX_ENTRIES);
            std::fprintf(out, "\n# TYPE %s gauge\n", fam->name);
            started = true;
        }
        std::fprintf(out, "%s{archive=", fam->name);
        prometheus_write_label_value(out, archive);
        if (label) {
            std::fprintf(out, ",%s=", label);
            prometheus_write_label_value(out, value);
        }
        std::fputs("} ", out);
    }
    void count(uint64_t v, const char *label = nullptr, const char *value = nullptr)
    {
        begin(label, value);
        std::fprintf(out, "%llu\n", static_cast<ull>(v));
    }
    // %.17g gives back the very double the JSON report holds.
    void real(double v, const char *label = nullptr, const char *value = nullptr)
    {
        begin(label, value);
        std::fprintf(out, "%.17g\n", v);
    }
};

const family exit_status_family{
    "ondrax_check_exit_status",
    "Exit status of the last check: 0 ok, 2 could not check, 3 data at risk."};
const family last_run_family{"ondrax_check_last_run_timestamp_seconds",
                             "Unix time at which the last check ended."};
const family duration_family{"ondrax_check_duration_seconds",
                             "Wall time of the last check in seconds."};
const family entries_family{
    "ondrax_check_entries",
    "Entries checked, by kind: bch (BCH-protected) or no_ecc (stored without BCH)."};
const family uncorrectable_family{"ondrax_check_uncorrectable_entries",
                                  "BCH entries that could not be decoded."};
// Information in bytes, counts of bits as bit errors: the exposition
// format's naming rules (and promtool) reject a unit of bits.
const family corrected_family{"ondrax_check_corrected_bit_errors",
                              "Bits corrected by the BCH decoder over all decoded entries."};
const family stored_family{"ondrax_check_stored_bytes",
                           "Stored bytes of the decoded entries; the BER counts 8 bits per byte."};
const family ber_family{"ondrax_check_ber",
                        "Overall bit error rate: corrected bits / stored bits of the decoded "
                        "entries."};
const family worst_ber_family{"ondrax_check_worst_entry_ber",
                              "Highest bit error rate of one decoded entry."};
const family codewords_family{"ondrax_check_codewords", "Codewords decoded."};
const family at_risk_family{"ondrax_check_at_risk_codewords",
                            "Decoded codewords with ceil(3t/4) or more corrected bits."};
const family unreadable_family{"ondrax_check_unreadable_entries",
                               "BCH entries with bytes that could not be read (media errors)."};
const family unreadable_bytes_family{"ondrax_check_unreadable_bytes",
                                     "Stored bytes that could not be read (media errors)."};
const family entry_ber_family{"ondrax_check_entry_ber", "Bit error rate of a correctable entry",
                              true};
const family entry_uncorrectable_family{
    "ondrax_check_entry_uncorrectable", "1 for an uncorrectable entry, 0 for a correctable one",
    true};

// With --risk: the pool's risk figures, and the UBER of the listed entries.
const family rber_upper_family{
    "ondrax_check_rber_upper",
    "95% upper confidence limit of the raw bit error rate over the decoded entries."};
const family uber_family{"ondrax_check_uber",
                         "Uncorrectable bit error rate: expected failed codewords at "
                         "ondrax_check_rber_upper per data bit, for independent bit errors; the "
                         "most the data allows at 95% confidence (--warn-uber)."};
const family uber_lower_family{
    "ondrax_check_uber_lower",
    "Uncorrectable bit error rate at the 95% lower confidence limit of the raw bit error rate; "
    "the least the data shows at 95% confidence (--fail-uber)."};
const family expected_failed_family{
    "ondrax_check_expected_failed_codewords",
    "Codewords expected to have more than t bit errors at ondrax_check_rber_upper."};
const family expected_at_risk_family{
    "ondrax_check_expected_at_risk_codewords",
    "Codewords expected at risk (ceil(3t/4) or more errors) from independent errors at the raw "
    "bit error rate fitted to the decoded codewords; compare ondrax_check_at_risk_codewords."};
const family entry_uber_family{"ondrax_check_entry_uber",
                               "Uncorrectable bit error rate of a correctable entry", true};

// What the per-entry metrics tell rows apart by, from the row's fields: a
// BCH row that was not measured is uncorrectable unless it is unreadable.
enum class entry_kind { other, correctable, uncorrectable };

entry_kind kind_of(const check_row &r)
{
    if (r.measured)
        return r.corrected > 0 ? entry_kind::correctable : entry_kind::other;
    if (r.t >= 1 && std::strcmp(r.status, "unreadable") != 0)
        return entry_kind::uncorrectable;
    return entry_kind::other;
}

// A row that gets per-entry metrics, with its own copy of the name (the
// rows are read back one at a time).
struct listed_entry {
    check_row row;
    std::string path;
    uint64_t index; // in archive order
    bool uncorrectable;
};

// The order of the listing: uncorrectable rows first, then the correctable
// ones by falling BER, archive order among equals.
bool listed_before(const listed_entry &a, const listed_entry &b)
{
    if (a.uncorrectable != b.uncorrectable)
        return a.uncorrectable;
    if (!a.uncorrectable && a.row.ber != b.row.ber)
        return a.row.ber > b.row.ber;
    return a.index < b.index;
}

// The rows that get per-entry metrics: the first PROMETHEUS_MAX_ENTRIES of
// listed_before's order, one row per name (a name stored twice would give
// two series with the same labels, which the collector rejects: the first
// of its rows in that order stands for it).  Kept as the rows are read, at
// most PROMETHEUS_MAX_ENTRIES at a time: a row enters when it comes before
// the last one kept, which it then replaces, unless a row of its name is
// kept, which it replaces only when it comes before that one.
std::vector<listed_entry> listed_entries(const check_rows *rows)
{
    std::vector<listed_entry> kept;
    kept.reserve(PROMETHEUS_MAX_ENTRIES);
    std::unordered_map<std::string_view, size_t> by_name; // into kept
    size_t last = 0; // the kept entry that comes last, once kept is full
    auto find_last = [&] {
        last = 0;
        for (size_t i = 1; i < kept.size(); i++)
            if (listed_before(kept[last], kept[i]))
                last = i;
    };
    // Replaces kept[at] by e, keeping by_name pointing at the copies.
    auto put = [&](size_t at, listed_entry &&e) {
        by_name.erase(kept[at].path);
        kept[at] = std::move(e);
        kept[at].row.path = kept[at].path.data();
        by_name[kept[at].path] = at;
    };
    for_each_row(rows, [&](const check_row &r, uint64_t index) {
        entry_kind kind = kind_of(r);
        if (kind == entry_kind::other)
            return;
        listed_entry e{r, {}, index, kind == entry_kind::uncorrectable};
        e.row.codeword_hist = nullptr;
        auto same = by_name.find(std::string_view(r.path));
        if (same != by_name.end()) {
            if (!listed_before(e, kept[same->second]))
                return;
            size_t at = same->second;
            e.path = r.path;
            put(at, std::move(e));
        } else if (kept.size() < PROMETHEUS_MAX_ENTRIES) {
            e.path = r.path;
            kept.push_back(std::move(e));
            kept.back().row.path = kept.back().path.data();
            by_name[kept.back().path] = kept.size() - 1;
            if (kept.size() < PROMETHEUS_MAX_ENTRIES)
                return;
        } else {
            if (!listed_before(e, kept[last]))
                return;
            e.path = r.path;
            put(last, std::move(e));
        }
        find_last();
    });
    std::sort(kept.begin(), kept.end(), listed_before);
    for (listed_entry &e : kept) // a short name moves with its string
        e.row.path = e.path.data();
    return kept;
}

void write_report_metrics(FILE *out, const char *archive, const check_report *rep)
{
    const check_totals *tot = rep->totals;
    family_writer entries{out, archive, &entries_family};
    entries.count(tot->bch_entries, "kind", "bch");
    entries.count(tot->no_ecc, "kind", "no_ecc");
    family_writer{out, archive, &uncorrectable_family}.count(tot->uncorrectable);
    family_writer{out, archive, &corrected_family}.count(tot->total_corrected);
    family_writer{out, archive, &stored_family}.count(tot->total_bits / 8);
    if (rep->verdict->has_overall)
        family_writer{out, archive, &ber_family}.real(rep->verdict->overall_ber);
    if (tot->worst_entry)
        family_writer{out, archive, &worst_ber_family}.real(tot->worst_ber);
    family_writer{out, archive, &codewords_family}.count(tot->codewords);
    family_writer{out, archive, &at_risk_family}.count(tot->at_risk_codewords);
    if (rep->opts->keep_going) {
        family_writer{out, archive, &unreadable_family}.count(tot->unreadable);
        family_writer{out, archive, &unreadable_bytes_family}.count(tot->unreadable_bytes);
    }

    bool risk = rep->opts->risk && tot->risk.has;
    if (risk) {
        family_writer{out, archive, &rber_upper_family}.real(tot->risk.rber_upper);
        family_writer{out, archive, &uber_family}.real(tot->risk.uber);
        family_writer{out, archive, &expected_failed_family}.real(tot->risk.expected_failed);
        family_writer{out, archive, &expected_at_risk_family}.real(tot->risk.expected_at_risk);
        family_writer{out, archive, &uber_lower_family}.real(tot->risk.uber_lower);
    }

    std::vector<listed_entry> listed = listed_entries(rep->rows);
    family_writer ber{out, archive, &entry_ber_family};
    for (const listed_entry &e : listed)
        if (e.row.measured)
            ber.real(e.row.ber, "entry", e.row.path);
    family_writer unc{out, archive, &entry_uncorrectable_family};
    for (const listed_entry &e : listed)
        unc.count(e.uncorrectable ? 1 : 0, "entry", e.row.path);
    if (risk) {
        family_writer uber{out, archive, &entry_uber_family};
        for (const listed_entry &e : listed)
            if (row_has_risk(e.row))
                uber.real(row_risk_figures(e.row).uber, "entry", e.row.path);
    }
}

} // namespace

void prometheus_write_label_value(FILE *out, const char *text)
{
    std::fputc('"', out);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    size_t left = std::strlen(text);
    while (left > 0) {
        size_t len = 1;
        switch (*p) {
        case '\\': std::fputs("\\\\", out); break;
        case '"': std::fputs("\\\"", out); break;
        case '\n': std::fputs("\\n", out); break;
        default:
            len = utf8_length(p, left);
            if (len == 0) {
                std::fputs("\xef\xbf\xbd", out);
                len = 1;
            } else {
                std::fwrite(p, 1, len, out);
            }
        }
        p += len;
        left -= len;
    }
    std::fputc('"', out);
}

void write_prometheus_metrics(FILE *out, const prometheus_run *run)
{
    family_writer{out, run->archive, &exit_status_family}.count(
        static_cast<uint64_t>(run->exit_status));
    family_writer{out, run->archive, &last_run_family}.real(run->end_time);
    family_writer{out, run->archive, &duration_family}.real(run->duration);
    if (run->report)
        write_report_metrics(out, run->archive, run->report);
}

int write_prometheus_file(const char *path, const prometheus_run *run)
{
    // The leading dot and suffix of the temporary file keep the collector,
    // which reads only *.prom, away from it.
    return write_file_atomically(
        path,
        [](FILE *out, const void *context) {
            write_prometheus_metrics(out, static_cast<const prometheus_run *>(context));
        },
        run);
}
