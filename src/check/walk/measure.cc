// Entry selection and measurement, totals and the verdict.
#include "check/walk/measure.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/selector.h"
#include "bch/bch.h"
#include "check/output/progress.h"
#include "check/output/terminal.h"
#include "check/walk/entry_decode.h"
#include "util/util.h"

check_rows::~check_rows()
{
    for (check_row &r : rows) {
        std::free(r.path);
        std::free(r.codeword_hist);
    }
    for (row_unreadable &u : unreadable)
        std::free(u.ranges);
}

namespace {

bool in_scope(const check_target *target, const char *name)
{
    switch (target->scope) {
    case scope_archive:
    case scope_mount_root:
        return true;
    case scope_mount_dir:
        return selector_matches(target->path_inside, name);
    case scope_mount_file:
        return std::strcmp(name, target->path_inside) == 0;
    }
    return false;
}

// Marks the selectors that the taken entry name matches; each is tested
// only until its first match.
void note_selectors(const check_options *opts, const char *name, check_totals *totals)
{
    totals->selector_taken.resize(static_cast<size_t>(opts->selector_count));
    for (int i = 0; i < opts->selector_count; i++)
        if (!totals->selector_taken[i] && selector_matches(opts->selectors[i], name))
            totals->selector_taken[i] = 1;
}

// The codeword figures of a row whose codewords were decoded.  Only such
// rows carry a histogram, sized for their t, so that a walk over many
// entries keeps its rows small.
void add_codeword_figures(check_row *row, const entry_measure &m, check_totals *totals)
{
    row->worst_codeword = m.max_block;
    row->codewords = m.blocks;
    size_t hist_bytes = sizeof(uint64_t) * (static_cast<size_t>(row->t) + 1);
    row->codeword_hist = static_cast<uint64_t *>(must_alloc(hist_bytes));
    std::memcpy(row->codeword_hist, m.block_hist, hist_bytes);
    row->at_risk = codewords_at_risk(row->codeword_hist, row->t);
    totals->codewords += m.blocks;
    totals->at_risk_codewords += row->at_risk;
}

// The damage map of an entry decoded to its end past failed codewords.
void add_failed_figures(check_row *row, const entry_measure &m, check_totals *totals)
{
    add_codeword_figures(row, m, totals);
    row->failed_codewords = m.failed_blocks;
    row->first_failed_offset = m.first_failed_offset;
    totals->failed_codewords += m.failed_blocks;
}

// The warning for a BCH entry whose stored size does not fit its code.
void warn_stored_size(const entry_header *h)
{
    const bch_code *code = bch_find_code(h->poly);
    progress_clear();
    std::fprintf(stderr,
                 "%s: warning: %s: stored size %llu != %llu expected for BCH poly %04x; "
                 "cannot measure BER\n",
                 progname, h->name, static_cast<unsigned long long>(h->stored_size),
                 static_cast<unsigned long long>(bch_stored_size(h->payload_size, code)),
                 static_cast<unsigned>(h->poly));
}

// An entry read past unreadable ranges: the warning line, and the row
// "unreadable", unmeasured, with its ranges.  The codewords that were read
// whole keep their figures where they are known.
void record_unreadable(const entry_header *h, uint64_t stored_offset, const entry_measure &m,
                       decode_result result, check_row *row, check_rows *rows,
                       check_totals *totals)
{
    const media_ranges &u = m.unreadable;
    progress_clear();
    std::fprintf(stderr, "%s: warning: %s: %llu bytes unreadable from offset %llu: %s\n", progname,
                 h->name, static_cast<unsigned long long>(u.bytes),
                 static_cast<unsigned long long>(u.list.front().offset),
                 std::strerror(u.first_error));
    if (result == decode_unmeasured)
        warn_stored_size(h);
    row->status = "unreadable";
    row_unreadable ru{};
    ru.row = rows->rows.size();
    ru.stored_offset = stored_offset;
    ru.bytes = u.bytes;
    ru.lost_codewords = m.lost_blocks;
    ru.count = u.list.size();
    ru.ranges = static_cast<media_range *>(must_alloc(sizeof(media_range) * u.list.size()));
    std::memcpy(ru.ranges, u.list.data(), sizeof(media_range) * u.list.size());
    if (result != decode_unmeasured) {
        const bch_code *code = bch_find_code(h->poly);
        ru.codeword_bytes = bch_block_data_bytes(code) + bch_parity_bytes(code);
    }
    rows->unreadable.push_back(ru);
    if (result == decode_ok)
        add_codeword_figures(row, m, totals);
    else if (result == decode_uncorrectable && m.failed_blocks > 0)
        add_failed_figures(row, m, totals);
    totals->unreadable++;
    totals->unreadable_bytes += u.bytes;
    totals->lost_codewords += m.lost_blocks;
}

void add_row(check_rows *rows, check_totals *totals, const check_row &row)
{
    // Growth as 16, 32, 64, ... rows.
    if (rows->rows.size() == rows->rows.capacity())
        rows->rows.reserve(rows->rows.empty() ? 16 : 2 * rows->rows.capacity());
    rows->rows.push_back(row);
    totals->entries++;
}

} // namespace

bool entry_taken(const entry_header *h, const check_target *target, const check_options *opts)
{
    return in_scope(target, h->name) &&
           any_selector_matches(h->name, opts->selectors.data(), opts->selector_count) &&
           !(h->flags & ENTRY_FLAG_SKIP);
}

bch_entry_plan plan_bch_entry(const entry_header *h, const check_options *opts)
{
    bch_entry_plan plan;
    plan.code = bch_find_code(h->poly);
    plan.size_fits =
        h->stored_size != 0 && h->stored_size == bch_stored_size(h->payload_size, plan.code);
    // Only these options show the codewords after a failed one; without them
    // the decoder need not go on.
    plan.to_the_end = opts->margin || opts->fail_at_risk_set || opts->prometheus;
    plan.past_read_errors = opts->keep_going;
    return plan;
}

entry_result record_entry(const entry_header *h, uint64_t start, decode_result result,
                          const entry_measure &m, const check_options *opts, check_rows *rows,
                          check_totals *totals)
{
    if (opts->require_match)
        note_selectors(opts, h->name, totals);

    check_row row{};
    row.path = must_strdup(h->name);
    row.stored_bits = 8 * h->stored_size;
    row.corrected = -1;

    if (!(h->flags & ENTRY_FLAG_BCH)) {
        row.status = "no-ecc";
        totals->no_ecc++;
        add_row(rows, totals, row);
        return entry_unread;
    }

    const bch_code *code = bch_find_code(h->poly);
    row.poly = h->poly;
    row.t = code->t;
    row.status = "uncorrectable";
    totals->bch_entries++;
    row.read_checked = 1;
    if (result == decode_truncated || result == decode_read_error) {
        progress_clear();
        if (result == decode_truncated)
            std::fprintf(stderr, "%s: truncated data for %s\n", progname, h->name);
        else
            std::fprintf(stderr, "%s: read error in %s at offset %llu: %s\n", progname, h->name,
                         static_cast<unsigned long long>(m.bad_offset), std::strerror(m.error));
        std::free(row.path);
        return entry_stop;
    }
    if (!m.unreadable.list.empty()) {
        record_unreadable(h, start, m, result, &row, rows, totals);
        add_row(rows, totals, row);
        return entry_read;
    }
    switch (result) {
    case decode_truncated:
    case decode_read_error:
        break;
    case decode_unmeasured:
        warn_stored_size(h);
        totals->uncorrectable++;
        break;
    case decode_uncorrectable:
        totals->uncorrectable++;
        if (m.failed_blocks > 0)
            add_failed_figures(&row, m, totals);
        break;
    case decode_ok:
        row.measured = 1;
        row.corrected = m.corrected;
        row.ber = static_cast<double>(m.corrected) / static_cast<double>(row.stored_bits);
        if (m.corrected <= 0) {
            row.status = "clean";
        } else {
            row.status = "correctable";
            totals->with_errors++;
        }
        add_codeword_figures(&row, m, totals);
        totals->total_corrected += static_cast<uint64_t>(m.corrected);
        totals->total_bits += row.stored_bits;
        if (!totals->worst_entry || row.ber > totals->worst_ber) {
            totals->worst_entry = row.path;
            totals->worst_ber = row.ber;
        }
        break;
    }
    add_row(rows, totals, row);
    return entry_read;
}

entry_result check_entry(archive_io *io, const entry_header *h, const check_target *target,
                         const check_options *opts, check_rows *rows, check_totals *totals)
{
    if (!entry_taken(h, target, opts))
        return entry_unread;
    entry_measure m;
    if (!(h->flags & ENTRY_FLAG_BCH))
        return record_entry(h, 0, decode_ok, m, opts, rows, totals);
    bch_entry_plan plan = plan_bch_entry(h, opts);
    off_t start = ftello(archive_io_stream(io));
    decode_result result = read_and_decode_entry(io, h, plan.code, plan.size_fits,
                                                 plan.to_the_end, plan.past_read_errors, &m);
    return record_entry(h, start > 0 ? static_cast<uint64_t>(start) : 0, result, m, opts, rows,
                        totals);
}

namespace {

// The element of list (by ascending row) that belongs to row index, or null.
template <typename T> const T *find_by_row(const std::vector<T> &list, size_t index)
{
    auto it = std::lower_bound(list.begin(), list.end(), index,
                               [](const T &e, size_t i) { return e.row < i; });
    return it != list.end() && it->row == index ? &*it : nullptr;
}

} // namespace

const row_unreadable *find_unreadable(const check_rows *rows, size_t index)
{
    return find_by_row(rows->unreadable, index);
}

const row_risk *find_risk(const check_rows *rows, size_t index)
{
    return find_by_row(rows->risk, index);
}

int margin_risk_level(int t) { return (3 * t + 3) / 4; }

uint64_t codewords_at_risk(const uint64_t *hist, int t)
{
    uint64_t n = 0;
    for (int k = margin_risk_level(t); k <= t && k <= 32; k++)
        n += hist[k];
    return n;
}

check_verdict compute_verdict(const check_rows *rows, const check_totals *totals,
                              const check_options *opts)
{
    check_verdict v{};
    v.has_overall = totals->total_bits != 0;
    v.overall_ber = v.has_overall ? static_cast<double>(totals->total_corrected) /
                                        static_cast<double>(totals->total_bits)
                                  : 0.0;
    v.fail_ber_exceeded = opts->fail_ber_set && v.has_overall && v.overall_ber > opts->fail_ber;
    v.warned = opts->warn_ber_set && v.has_overall && v.overall_ber > opts->warn_ber;
    if (opts->warn_entry_ber_set || opts->fail_entry_ber_set)
        for (const check_row &r : rows->rows) {
            if (!r.measured)
                continue;
            v.entries_above_warn += opts->warn_entry_ber_set && r.ber > opts->warn_entry_ber;
            v.entries_above_fail += opts->fail_entry_ber_set && r.ber > opts->fail_entry_ber;
        }
    v.at_risk_exceeded = opts->fail_at_risk_set && totals->at_risk_codewords > opts->fail_at_risk;
    // An empty pool has no UBER: neither threshold fires.
    v.uber_warned = opts->warn_uber_set && totals->risk.has && totals->risk.uber > opts->warn_uber;
    v.uber_failed =
        opts->fail_uber_set && totals->risk.has && totals->risk.uber_lower > opts->fail_uber;
    if (totals->uncorrectable > 0 || v.fail_ber_exceeded || v.entries_above_fail > 0 ||
        v.at_risk_exceeded || totals->unreadable > 0 || totals->walk_failed || v.uber_failed)
        v.exit_status = exit_fail;
    v.status = v.exit_status == exit_fail                                 ? "fail"
               : v.warned || v.entries_above_warn > 0 || v.uber_warned ? "warning"
                                                                          : "ok";
    return v;
}
