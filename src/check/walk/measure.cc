// Entry selection and the recording of each taken entry.
#include "check/walk/measure.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/selector.h"
#include "bch/bch.h"
#include "check/walk/entry_decode.h"
#include "util/util.h"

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
// rows carry a histogram (borrowed from m until the row is stored), of t + 1
// counts, so that a walk over many entries keeps its records small.
void add_codeword_figures(check_row *row, const entry_measure &m, check_totals *totals)
{
    row->worst_codeword = m.max_codeword;
    row->codewords = m.codewords;
    row->codeword_hist = const_cast<uint64_t *>(m.codeword_hist);
    row->at_risk = codewords_at_risk(row->codeword_hist, row->t);
    totals->codewords += m.codewords;
    totals->at_risk_codewords += row->at_risk;
}

// The damage map of an entry decoded to its end past failed codewords.
void add_failed_figures(check_row *row, const entry_measure &m, check_totals *totals)
{
    add_codeword_figures(row, m, totals);
    row->failed_codewords = m.failed_codewords;
    row->first_failed_offset = m.first_failed_offset;
    totals->failed_codewords += m.failed_codewords;
}

// The warning for a BCH entry whose sizes do not fit its code's layout.  It
// states the stored size the code gives payload_size, modulo 2^64 as the
// header's fields hold it: a payload_size whose stored size wraps round to
// the entry's own does not fit the layout all the same, and is only
// uncorrectable, without the warning that would state two equal sizes.
void warn_stored_size(const entry_header *h, const walk_events *ev)
{
    const uint64_t expected = bch_stored_size(h->payload_size, bch_find_code(h->poly));
    if (h->stored_size != expected)
        ev->stored_size_mismatch(h, expected);
}

// An entry read past unreadable ranges: the warning line, and the row
// "unreadable", unmeasured, with its ranges; or "uncorrectable", the stronger
// finding, when a codeword that was read whole did not decode (it counts in
// both totals).  The codewords that were read whole keep their figures where
// they are known.
void record_unreadable(const entry_header *h, uint64_t stored_offset, const entry_measure &m,
                       decode_result result, const walk_events *ev, check_row *row,
                       check_rows *rows, check_totals *totals)
{
    const media_ranges &u = m.unreadable;
    ev->unreadable(h->name, u.bytes, u.list.front().offset, u.first_error);
    if (result == decode_unmeasured)
        warn_stored_size(h, ev);
    row->status = "unreadable";
    if (result == decode_uncorrectable) {
        row->status = "uncorrectable";
        totals->uncorrectable++;
    }
    row_unreadable ru{};
    ru.row = row_count(rows);
    ru.path = must_strdup(h->name);
    ru.stored_offset = stored_offset;
    ru.bytes = u.bytes;
    ru.lost_codewords = m.lost_codewords;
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
    else if (result == decode_uncorrectable && m.failed_codewords > 0)
        add_failed_figures(row, m, totals);
    totals->unreadable++;
    totals->unreadable_bytes += u.bytes;
    totals->lost_codewords += m.lost_codewords;
}

// A row that decoded: its BER, status and codeword figures, and the totals
// of the decoded rows.
void record_measured(const entry_measure &m, check_row *row, check_totals *totals)
{
    row->measured = 1;
    row->corrected = m.corrected;
    row->ber = static_cast<double>(m.corrected) / static_cast<double>(row->stored_bits);
    if (m.corrected <= 0) {
        row->status = "clean";
    } else {
        row->status = "correctable";
        totals->with_errors++;
    }
    add_codeword_figures(row, m, totals);
    totals->total_corrected += static_cast<uint64_t>(m.corrected);
    totals->total_bits += row->stored_bits;
    if (!totals->worst_entry || row->ber > totals->worst_ber) {
        totals->worst_path = row->path;
        totals->worst_entry = totals->worst_path.c_str();
        totals->worst_ber = row->ber;
    }
}

void add_row(check_rows *rows, check_totals *totals, const check_row &row)
{
    append_row(rows, row);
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
    // Only these options show the codewords after a failed one; without them
    // the decoder need not go on.
    plan.to_the_end = opts->margin || opts->fail_at_risk_set || opts->prometheus || opts->html;
    plan.past_read_errors = opts->keep_going;
    return plan;
}

entry_result record_entry(const entry_header *h, uint64_t start, decode_result result,
                          const entry_measure &m, const check_options *opts,
                          const walk_events *ev, check_rows *rows, check_totals *totals)
{
    if (result == decode_out_of_memory)
        return entry_out_of_memory;
    if (opts->require_match)
        note_selectors(opts, h->name, totals);

    check_row row{};
    row.path = h->name;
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
        if (result == decode_truncated)
            ev->truncated(h->name);
        else
            ev->read_error(h->name, m.bad_offset, m.error);
        return entry_stop;
    }
    if (!m.unreadable.list.empty()) {
        record_unreadable(h, start, m, result, ev, &row, rows, totals);
        add_row(rows, totals, row);
        return entry_read;
    }
    switch (result) {
    case decode_truncated:
    case decode_read_error:
    case decode_out_of_memory:
        break;
    case decode_unmeasured:
        warn_stored_size(h, ev);
        totals->uncorrectable++;
        break;
    case decode_uncorrectable:
        totals->uncorrectable++;
        if (m.failed_codewords > 0)
            add_failed_figures(&row, m, totals);
        break;
    case decode_ok:
        record_measured(m, &row, totals);
        break;
    }
    add_row(rows, totals, row);
    return entry_read;
}

entry_result check_entry(archive_io *io, const entry_header *h, const check_target *target,
                         const check_options *opts, const walk_events *ev, check_rows *rows,
                         check_totals *totals)
{
    if (!entry_taken(h, target, opts))
        return entry_unread;
    entry_measure m;
    if (!(h->flags & ENTRY_FLAG_BCH))
        return record_entry(h, 0, decode_ok, m, opts, ev, rows, totals);
    bch_entry_plan plan = plan_bch_entry(h, opts);
    int64_t start = archive_io_tell(io);
    decode_result result =
        read_and_decode_entry(io, h, plan.code, plan.to_the_end, plan.past_read_errors, ev, &m);
    return record_entry(h, start > 0 ? static_cast<uint64_t>(start) : 0, result, m, opts, ev,
                        rows, totals);
}

bool record_is_quiet(const entry_header *h, decode_result result, const entry_measure &m)
{
    return !(h->flags & ENTRY_FLAG_BCH) ||
           ((result == decode_ok || result == decode_uncorrectable) && m.unreadable.list.empty());
}

void add_totals(check_totals *totals, const check_totals &apart)
{
    totals->entries += apart.entries;
    totals->bch_entries += apart.bch_entries;
    totals->no_ecc += apart.no_ecc;
    totals->with_errors += apart.with_errors;
    totals->uncorrectable += apart.uncorrectable;
    totals->total_corrected += apart.total_corrected;
    totals->total_bits += apart.total_bits;
    // The first entry of the highest rate is the worst, as record_measured
    // keeps it.
    if (apart.worst_entry && (!totals->worst_entry || apart.worst_ber > totals->worst_ber)) {
        totals->worst_path = apart.worst_path;
        totals->worst_entry = totals->worst_path.c_str();
        totals->worst_ber = apart.worst_ber;
    }
    totals->codewords += apart.codewords;
    totals->at_risk_codewords += apart.at_risk_codewords;
    totals->failed_codewords += apart.failed_codewords;
    if (totals->selector_taken.size() < apart.selector_taken.size())
        totals->selector_taken.resize(apart.selector_taken.size());
    for (size_t i = 0; i < apart.selector_taken.size(); i++)
        totals->selector_taken[i] |= apart.selector_taken[i];
    totals->unreadable += apart.unreadable;
    totals->unreadable_bytes += apart.unreadable_bytes;
    totals->lost_codewords += apart.lost_codewords;
}
